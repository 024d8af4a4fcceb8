// The person page: one person's photos with the matched face outlined, and
// the corrections of the person (merge, cover, not a person) and of single
// faces (remove, not a face, move, composition) in the lightbox.
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  getPeople, getPeoplePage, getPersonCompositionCounts, getPersonPhotosPage, getPhotoComposition, ignoreFace, listAlbums,
  mergePeople, moveFace, openOriginal, originalUnavailableText, personName, photoCountText, pickImage, rejectFace,
  rejectPerson, resetPersonCover, revealInFolder, setPersonCoverFromFace, setPersonCoverImage, setPhotoComposition,
  availabilityLabel, compositionOptions, isUnavailable, usePagedList, useRevisionRefresh,
} from '../../bridge/index.js';
import { formatNumber, texts, translateBackendText, translateError } from '../../texts/index.js';
import {
  Button, Icon, Input, LightboxStage, LightboxTop, LoadMore, PhotoMenu, cx, fileManagerName, html, offlineNote, originalMenuItems,
} from '../../widgets/index.js';
import { AlbumPickerDialog } from '../albums/AlbumPickerDialog.js';
import { ExportPanel } from '../export/ExportPanel.js';
import { AlbumFilterToken } from '../search-filters/CollectionFilterEditor.js';
import { emptyFilter } from '../search-filters/filter.js';
import { cropStyle, FaceOutline, LightboxError, ModalDialog, tileIndex, useLightboxKeys, usePhotoGrid } from '../photos/photo-parts.js';
import './person.css';

const hasText = (text) => typeof text === 'string' && text.trim() !== '';

// The person's edits, one at a time, a failure in the page's error line:
// the cover, "not a person", a merge, and the corrections of single faces,
// after which the person and both lists are read again.
function usePersonEdits({ person, photos, candidates, filtered, grid, changed, onMerged }) {
  const { setErrorText, setLightbox, live, fail } = grid;
  const [busy, setBusy] = useState(false);
  const busyNow = useRef(false);
  const name = personName(person);
  // The edit frame: one edit at a time, its failure in the error line.
  const edit = async (action) => {
    if (busyNow.current) return;
    busyNow.current = true;
    setBusy(true);
    setErrorText(null);
    try {
      await action();
    } catch (failure) {
      fail(failure);
    } finally {
      busyNow.current = false;
      if (live.current) setBusy(false);
    }
  };

  const giveCover = (answer) => { if (answer) changed?.(answer); };
  const chooseCover = () => edit(async () => {
    const path = await pickImage(texts.chooseCoverFor(name));
    if (!path) return;
    giveCover(await setPersonCoverImage(person.id, path));
  });
  const coverFromFace = (photo) => edit(async () => giveCover(await setPersonCoverFromFace(person.id, photo.id)));
  const automaticCover = () => edit(async () => giveCover(await resetPersonCover(person.id)));

  const notAPerson = () => {
    if (busyNow.current || !window.confirm(texts.confirmNotAPerson(name))) return;
    edit(async () => {
      await rejectPerson(person.id);
      changed?.(null);
    });
  };

  const merge = (target) => edit(async () => {
    const merged = await mergePeople(person.id, target.id);
    onMerged?.();
    setLightbox(null);
    changed?.(merged);
  });

  // After a face correction both lists are read again together; the photo
  // count shown by the shell comes from the core, not from a guess. The core
  // deletes a person whose last visible face went (and then refuses to page
  // their photos), so the person is read first and the page closes when they
  // are gone, whatever the filter.
  const correct = (call) => edit(async () => {
    await call();
    const [fresh] = await getPeople([person.id]);
    if (!fresh) {
      setLightbox(null);
      changed?.(null);
      return;
    }
    const [page] = await Promise.all([photos.reload(), candidates.reload()]);
    const total = page?.total ?? 0;
    if (total === 0 && !filtered) {
      setLightbox(null);
      changed?.(null);
      return;
    }
    const length = Array.isArray(page?.items) ? page.items.length : 0;
    setLightbox((index) => (index === null ? null : length === 0 ? null : Math.min(index, length - 1)));
    changed?.(fresh);
  });

  return { busy, busyNow, chooseCover, coverFromFace, automaticCover, notAPerson, merge, correct };
}

// The person's own actions: merge, select, export, the cover, not a person.
function PersonActions({ person, busy, mergeOpen, selecting, exporting, onMerge, onSelect, onExport, onChooseCover,
  onAutomaticCover, onNotAPerson }) {
  return html`<div class="person-actions">
    <${Button} variant="secondary" disabled=${busy} aria-expanded=${mergeOpen ? 'true' : 'false'}
      onClick=${onMerge}>${mergeOpen ? texts.cancelMerge : texts.mergeWith}<//>
    <${Button} variant="secondary" disabled=${busy} onClick=${onSelect}>
      ${selecting ? texts.doneSelecting : texts.selectPhotos}<//>
    <${Button} variant="secondary" disabled=${busy || person.photoCount === 0} aria-expanded=${exporting ? 'true' : 'false'}
      onClick=${onExport}>${texts.exportEllipsis}<//>
    <div class="cover-actions" role="group" aria-label=${texts.cover}>
      <${Button} variant="secondary" class="cover-choose" disabled=${busy} onClick=${onChooseCover}>
        ${person.representativeThumbnail ? html`<img class="cover-print" src=${person.representativeThumbnail} alt="" />`
          : html`<${Icon} name="image" size=${13} />`}
        ${person.coverSource === 'user' ? texts.changeCoverImage : texts.chooseCoverImage}<//>
      ${person.coverSource === 'user' ? html`<${Button} variant="ghost" disabled=${busy} onClick=${onAutomaticCover}>
        ${texts.useAutomaticCover}<//>` : null}
    </div>
    <${Button} variant="ghost" disabled=${busy} title=${texts.notAPersonHint} onClick=${onNotAPerson}>${texts.notAPerson}<//>
  </div>`;
}

// The composition filter with its counts, and the album filter.
function PersonFilters({ composition, setComposition, counts, albums, albumFilter, setAlbumFilter }) {
  const options = compositionOptions();
  const countOf = { any: 'all', single: 'single', group: 'group', unclassified: 'unclassified' };
  const hint = options.find((option) => option.value === composition)?.hint;
  return html`<div class="person-filters">
    <div role="radiogroup" aria-label=${texts.composition} class="segmented">
      ${options.map((option) => html`<button type="button" role="radio" key=${option.value}
          aria-checked=${option.value === composition ? 'true' : 'false'}
          class=${option.value === composition ? 'is-active' : undefined} onClick=${() => setComposition(option.value)}>
        ${option.label}${counts ? html` <span class="segmented-count">${formatNumber(counts[countOf[option.value]] ?? 0)}</span>` : null}
      </button>`)}
    </div>
    <${AlbumFilterToken} albums=${albums} value=${albumFilter} onChange=${setAlbumFilter} />
  </div>
  <p class="filter-hint person-filter-hint">${hint}</p>`;
}

// PersonDetail({person, revision, onChanged}).
export function PersonDetail({ person, revision, onChanged }) {
  const changed = onChanged;
  const grid = usePhotoGrid();
  const {
    error, setErrorText, lightbox, setLightbox, selecting, setSelecting, selected, setSelected, pickerIds, setPickerIds,
    menu, setMenu, exportRequest, setExportRequest, live, fail, fileManager,
  } = grid;
  const [mergeOpen, setMergeOpen] = useState(false);
  const [mergeSearch, setMergeSearch] = useState('');
  const [composition, setComposition] = useState('any');
  const [albumFilter, setAlbumFilter] = useState(null);
  const [albums, setAlbums] = useState([]);
  const [counts, setCounts] = useState(null);
  const name = personName(person);
  const filtered = composition !== 'any' || albumFilter !== null;

  const photos = usePagedList(`${person.id}:${composition}:${albumFilter ?? ''}`,
    (cursor) => getPersonPhotosPage(person.id, cursor, { composition, collectionId: albumFilter }), fail);
  useRevisionRefresh(photos, revision, fail, 1500);
  const candidates = usePagedList(`${person.id}:${mergeSearch}`,
    (cursor) => getPeoplePage(true, mergeSearch, 'photos', cursor), fail, 180);

  // A new person: selection, filters and the export request start over.
  useEffect(() => {
    setSelecting(false);
    setSelected([]);
    setComposition('any');
    setAlbumFilter(null);
    setExportRequest(null);
    setAlbums([]);
    let current = true;
    listAlbums('', null).then((list) => {
      if (current && Array.isArray(list)) setAlbums(list.filter((album) => !album.rule));
    }, () => {});
    return () => { current = false; };
  }, [person.id]);

  const countReads = useRef(0);
  const readCounts = () => {
    const mine = ++countReads.current;
    getPersonCompositionCounts(person.id, albumFilter).then((answer) => {
      if (live.current && mine === countReads.current) setCounts(answer);
    }, () => {});
  };
  useEffect(readCounts, [person.id, albumFilter, photos.revision]);

  const edits = usePersonEdits({ person, photos, candidates, filtered, grid, changed, onMerged: () => setMergeOpen(false) });
  const { busy, chooseCover, coverFromFace, automaticCover, notAPerson, merge, correct } = edits;

  const original = (call, faceId) => {
    setErrorText(null);
    call(faceId).catch(fail);
  };

  // What failed inside the lightbox was read there; the page does not keep it.
  const closeLightbox = () => {
    setLightbox(null);
    setErrorText(null);
  };

  const toggle = (photo) => setSelected((ids) => (ids.includes(photo.photoId)
    ? ids.filter((id) => id !== photo.photoId) : [...ids, photo.photoId]));
  const closePicker = () => {
    setPickerIds(null);
    setSelecting(false);
    setSelected([]);
  };
  const openExport = () => {
    if (exportRequest) {
      setExportRequest(null);
      return;
    }
    const scope = filtered
      ? { type: 'filter', filter: { ...emptyFilter(), people: [person.id], composition, collections: albumFilter === null ? [] : [albumFilter] } }
      : { type: 'person', personId: person.id };
    setExportRequest({ label: name, scope });
  };

  const shown = lightbox !== null && !selecting ? photos.items[lightbox] : null;

  return html`<div class="person-detail-body">
    <${PersonActions} person=${person} busy=${busy} mergeOpen=${mergeOpen} selecting=${selecting} exporting=${!!exportRequest}
      onMerge=${() => setMergeOpen(!mergeOpen)} onSelect=${() => { setSelecting(!selecting); setSelected([]); }}
      onExport=${openExport} onChooseCover=${chooseCover} onAutomaticCover=${automaticCover} onNotAPerson=${notAPerson} />
    <${PersonFilters} composition=${composition} setComposition=${setComposition} counts=${counts}
      albums=${albums} albumFilter=${albumFilter} setAlbumFilter=${setAlbumFilter} />

    ${mergeOpen ? html`<${MergePicker} person=${person} list=${candidates} search=${mergeSearch} setSearch=${setMergeSearch}
      busy=${busy} onChoose=${merge} onError=${fail} />` : null}

    ${selecting ? html`<div class="selection-bar" role="status">
      <span>${texts.selectedCount(selected.length)}</span>
      <${Button} size="sm" disabled=${busy || selected.length === 0} onClick=${() => setPickerIds(selected)}>${texts.addToAlbum}<//>
      <${Button} variant="secondary" size="sm" disabled=${busy || selected.length === 0}
        onClick=${() => setExportRequest({ label: name, scope: { type: 'photos', photoIds: selected } })}>${texts.exportEllipsis}<//>
    </div>` : null}

    ${exportRequest ? html`<${ExportPanel} request=${exportRequest} onClose=${() => setExportRequest(null)} onError=${fail} />` : null}
    ${error && !shown ? html`<p class="form-error" role="alert">${error}</p>` : null}
    <p class="matched-face-note">${texts.matchedFaceNote}</p>

    ${photos.loading ? html`<p class="gallery-status" role="status">${texts.loadingMatchingPhotos}</p>`
      : photos.items.length === 0 && filtered ? html`<p class="gallery-status" role="status">${texts.noPhotosOfPerson(name)}</p>`
      : html`<div class="person-photo-grid">
        ${photos.items.map((photo, i) => html`<figure key=${photo.id} style=${tileIndex(i)}>
          <${PersonPhotoTile} photo=${photo} fileManager=${fileManager} selecting=${selecting}
            selected=${selected.includes(photo.photoId)} onOpen=${() => setLightbox(i)} onToggle=${() => toggle(photo)}
            onReveal=${() => original(revealInFolder, photo.id)}
            onMenu=${(event) => setMenu({ x: event.clientX, y: event.clientY, photo })} />
          <figcaption>
            <span class="photo-file-name">${photo.fileName}</span>
            ${photo.originalStatus && isUnavailable(photo.originalStatus) ? html`<span class="photo-offline">
              ${texts.onVolume(photo.volumeLabel, availabilityLabel(photo.originalStatus))}</span>` : null}
          </figcaption>
        </figure>`)}
      </div>`}
    ${!photos.loading ? html`<${LoadMore} list=${photos} onError=${fail} />` : null}

    ${menu ? html`<${PhotoMenu} x=${menu.x} y=${menu.y} note=${offlineNote(menu.photo)} onClose=${() => setMenu(null)}
      groups=${[
        [{ label: texts.addToAlbum, icon: 'plus', select: () => setPickerIds([menu.photo.photoId]) },
          { label: texts.useAsCover, icon: 'image', disabled: busy || menu.photo.originalAvailable === false,
            select: () => coverFromFace(menu.photo) }],
        originalMenuItems(menu.photo, fileManager, () => original(openOriginal, menu.photo.id),
          () => original(revealInFolder, menu.photo.id)),
      ]} />` : null}
    ${pickerIds ? html`<${AlbumPickerDialog} photoIds=${pickerIds} onClose=${closePicker} />` : null}
    ${shown ? html`<${PersonLightbox} photos=${photos.items} index=${lightbox} person=${person} fileManager=${fileManager}
      busy=${busy} error=${error} onIndex=${setLightbox} onClose=${closeLightbox}
      onReveal=${(faceId) => original(revealInFolder, faceId)} onOpenOriginal=${(faceId) => original(openOriginal, faceId)}
      onRemove=${(faceId) => correct(() => ignoreFace(faceId))} onNotAFace=${(faceId) => correct(() => rejectFace(faceId))}
      onMove=${(faceId, personId) => correct(() => moveFace(faceId, personId))}
      onCompositionChanged=${() => { photos.refresh().catch(fail); readCounts(); }} onError=${fail} />` : null}
  </div>`;
}

// A candidate's face, so that people without a name can be told apart; the
// paper face of a print when there is none.
function CandidateFace({ person }) {
  return person.representativeThumbnail
    ? html`<img class="move-face" src=${person.representativeThumbnail} alt="" loading="lazy" />`
    : html`<span class="move-face is-empty" aria-hidden="true"></span>`;
}

function MergePicker({ person, list, search, setSearch, busy, onChoose, onError }) {
  const others = list.items.filter((candidate) => candidate.id !== person.id);
  return html`<div class="merge-picker">
    <${Input} value=${search} aria-label=${texts.findPersonToMerge} placeholder=${texts.findPersonToMerge}
      onInput=${(event) => setSearch(event.currentTarget.value)} />
    ${others.length === 0 ? html`<p class="merge-empty">${hasText(search) ? texts.noMatchingPeople : texts.noOneToMerge}</p>`
      : html`<div class="merge-candidates">${others.map((candidate) => html`<button type="button" key=${candidate.id}
          class="merge-candidate" disabled=${busy} onClick=${() => onChoose(candidate)}>
        <${CandidateFace} person=${candidate} />
        <span class="merge-candidate-copy"><strong><bdi>${personName(candidate)}</bdi></strong>
          <small>${photoCountText(candidate.photoCount)}</small></span>
      </button>`)}</div>`}
    ${list.hasMore ? html`<${Button} variant="secondary" size="sm" disabled=${list.loadingMore}
      onClick=${() => list.loadMore().catch?.(onError)}>${list.loadingMore ? texts.loading : texts.loadMorePeople}<//>` : null}
  </div>`;
}

// The tile's preview, cropped to the tile around the matched face, with the
// outline in the photo's own coordinates. Until the preview's shape is known
// it fills the tile from its middle and the outline waits.
function FaceCrop({ photo }) {
  const [aspect, setAspect] = useState(null);
  const image = useRef(null);
  const measure = () => {
    const img = image.current;
    if (img?.complete && img.naturalWidth > 0 && img.naturalHeight > 0) setAspect(img.naturalWidth / img.naturalHeight);
  };
  useEffect(measure, [photo.thumbnail]);
  return html`<span class="matched-photo-frame">
    <span class=${cx('matched-photo-crop', aspect ? 'is-placed' : '')} style=${aspect ? cropStyle(photo.bounds, aspect) : undefined}>
      <img ref=${image} class="print-image" src=${photo.thumbnail} alt="" loading="lazy" decoding="async" onLoad=${measure} />
      <${FaceOutline} bounds=${photo.bounds} />
    </span>
  </span>`;
}

export function PersonPhotoTile({ photo, fileManager, selecting, selected, onOpen, onToggle, onReveal, onMenu }) {
  const label = selecting ? (selected ? texts.deselectFile(photo.fileName) : texts.selectFile(photo.fileName))
    : texts.openFile(photo.fileName);
  return html`<div class=${cx('matched-photo', selected ? 'is-selected' : '')}
      onContextMenu=${(event) => { if (selecting) return; event.preventDefault(); onMenu(event); }}>
    <button type="button" class=${cx('matched-photo-open', photo.thumbnail ? '' : 'matched-photo-missing')} aria-label=${label}
        aria-pressed=${selecting ? String(selected) : undefined} aria-haspopup=${selecting ? undefined : 'dialog'}
        onClick=${selecting ? onToggle : onOpen}>
      ${photo.thumbnail ? html`<${FaceCrop} photo=${photo} />`
        : html`<span class="preview-unavailable">${texts.previewUnavailable}</span>`}
    </button>
    ${selecting ? html`<span class=${cx('photo-check', selected ? 'is-selected' : '')} aria-hidden="true">
        ${selected ? html`<${Icon} name="check" size=${14} />` : null}</span>`
      : html`<button type="button" class="reveal-photo" aria-label=${texts.showIn(fileManager)} onClick=${onReveal}>
        <${Icon} name="folder" size=${16} /></button>`}
  </div>`;
}

export function PersonLightbox({ photos, index, person, fileManager, busy, error, onIndex, onClose, onReveal, onOpenOriginal,
  onRemove, onNotAFace, onMove, onCompositionChanged, onError }) {
  const [picker, setPicker] = useState(false);
  const photo = photos[index];
  useLightboxKeys({ paused: picker, canBack: index > 0, canForward: index < photos.length - 1,
    onBack: () => onIndex(index - 1), onForward: () => onIndex(index + 1) });
  const name = personName(person);
  return html`<${ModalDialog} class="photo-lightbox" label=${photo.fileName} onClose=${onClose}>
    <div class="lightbox-frame">
      <${LightboxTop} fileName=${photo.fileName} fileManager=${fileManager} busy=${busy}
        onOpenOriginal=${() => onOpenOriginal(photo.id)} onReveal=${() => onReveal(photo.id)} onClose=${onClose} />
      <${LightboxError} text=${error} />
      <${LightboxStage} photo=${photo} index=${index} count=${photos.length} onIndex=${onIndex} innerClass="matched-photo">
        <${FaceOutline} bounds=${photo.bounds} /><//>
      <div class="lightbox-meta">
        <div class="lightbox-actions">
          <${Button} size="sm" disabled=${busy} onClick=${() => setPicker(true)}><${Icon} name="plus" size=${15} />${texts.addToAlbum}<//>
          <div class="lightbox-correction" role="group" aria-label=${texts.correctThisMatch}>
            <span>${texts.wrongMatch}</span>
            <${Button} variant="destructive" size="sm" disabled=${busy} onClick=${() => onRemove(photo.id)}>${texts.removeFrom(name)}<//>
            <${MoveFaceButton} key=${photo.id} personId=${person.id} busy=${busy} onMove=${(personId) => onMove(photo.id, personId)} />
            <${Button} variant="ghost" size="sm" disabled=${busy} title=${texts.notAFaceHint}
              onClick=${() => onNotAFace(photo.id)}>${texts.notAFace}<//>
          </div>
        </div>
        <${CompositionRow} key=${photo.photoId} photoId=${photo.photoId} personId=${person.id} busy=${busy}
          onChanged=${onCompositionChanged} onError=${onError} />
        ${photo.originalAvailable === false ? html`<p class="form-error" role="status">${originalUnavailableText(photo)}</p>` : null}
      </div>
    </div>
    ${picker ? html`<${AlbumPickerDialog} photoIds=${[photo.photoId]} onClose=${() => setPicker(false)} />` : null}
  <//>`;
}

export function CompositionRow({ photoId, personId, busy, onChanged, onError }) {
  const [record, setRecord] = useState(null);
  const asked = useRef(0);
  useEffect(() => {
    const mine = ++asked.current;
    setRecord(null);
    getPhotoComposition(photoId, personId).then((answer) => {
      if (mine === asked.current) setRecord(answer);
    }, () => {});
    return () => { asked.current++; };
  }, [photoId, personId]);
  // While the reading loads the row keeps its place, so that the lightbox
  // (centred on the screen) does not move its buttons under the pointer.
  if (!record) return html`<div class="composition-row" aria-busy="true"></div>`;
  const labelOf = (value) => compositionOptions().find((option) => option.value === value)?.label ?? value;
  const current = record.overrideValue ?? record.automatic;
  const send = (value) => {
    const mine = asked.current;
    setPhotoComposition(photoId, value, personId).then((answer) => {
      if (mine !== asked.current) return;
      setRecord(answer);
      onChanged?.();
    }, (failure) => onError?.(failure));
  };
  return html`<div class="composition-row" role="group" aria-label=${texts.singleOrGroup}>
    <span class="composition-reading"><strong>${labelOf(current)}</strong>${record.overrideValue
      ? texts.setByYou : ` · ${translateBackendText(record.reason ?? '')}`}</span>
    ${record.overrideValue ? html`<${Button} variant="ghost" size="sm" disabled=${busy}
        onClick=${() => send(null)}>${texts.useAutomaticReading(labelOf(record.automatic))}<//>`
      : html`${record.automatic !== 'single' ? html`<${Button} variant="ghost" size="sm" disabled=${busy}
          onClick=${() => send('single')}>${texts.markAsSingle}<//>` : null}
        ${record.automatic !== 'group' ? html`<${Button} variant="ghost" size="sm" disabled=${busy}
          onClick=${() => send('group')}>${texts.markAsGroup}<//>` : null}`}
  </div>`;
}

export function MoveFaceButton({ personId, busy, onMove }) {
  const [open, setOpen] = useState(false);
  const box = useRef(null);
  useEffect(() => {
    if (!open) return undefined;
    const onPress = (event) => {
      if (!(event.target instanceof Node && box.current?.contains(event.target))) setOpen(false);
    };
    window.addEventListener('mousedown', onPress, true);
    return () => window.removeEventListener('mousedown', onPress, true);
  }, [open]);
  return html`<div class="move-person" ref=${box}>
    <${Button} variant="secondary" size="sm" disabled=${busy} aria-expanded=${open ? 'true' : 'false'} aria-haspopup="dialog"
      onClick=${() => setOpen(!open)}>${texts.moveTo}<${Icon} name="chevron-down" size=${15} /><//>
    ${open ? html`<${MoveFacePicker} personId=${personId} busy=${busy} onClose=${() => setOpen(false)}
      onMove=${(id) => { setOpen(false); onMove(id); }} />` : null}
  </div>`;
}

export function MoveFacePicker({ personId, busy, onMove, onClose }) {
  const [search, setSearch] = useState('');
  const [error, setError] = useState(null);
  const field = useRef(null);
  const list = usePagedList(search, (cursor) => getPeoplePage(true, search, 'photos', cursor),
    (failure) => setError(translateError(failure)), 180);
  useEffect(() => field.current?.focus({ preventScroll: true }), []);
  const others = list.items.filter((candidate) => candidate.id !== personId);
  return html`<div class="move-menu" role="dialog" aria-label=${texts.moveFaceToPerson}
      onKeyDown=${(event) => {
        if (event.key !== 'Escape') return;
        event.preventDefault();
        event.stopPropagation();
        onClose();
      }}>
    <div class="search-box"><${Icon} name="search" size=${16} />
      <${Input} ref=${field} value=${search} aria-label=${texts.findAPerson} placeholder=${texts.findAPerson}
        onInput=${(event) => setSearch(event.currentTarget.value)} /></div>
    ${error ? html`<p class="form-error" role="alert">${error}</p>` : null}
    ${list.loading ? html`<p class="move-menu-status" role="status">${texts.loadingPeople}</p>`
      : others.length === 0 ? html`<p class="move-menu-status">${hasText(search) ? texts.noOneMatches : texts.noOtherPeople}</p>`
      : html`<div class="move-menu-list">${others.map((candidate) => html`<button type="button" key=${candidate.id}
          disabled=${busy} onClick=${() => onMove(candidate.id)}>
        <${CandidateFace} person=${candidate} />
        <span><strong>${personName(candidate)}</strong><small>${photoCountText(candidate.photoCount)}</small></span>
      </button>`)}</div>`}
    ${list.hasMore ? html`<${Button} variant="ghost" size="sm" disabled=${list.loadingMore || busy}
      onClick=${() => list.loadMore()}>${list.loadingMore ? texts.loading : texts.morePeople}<//>` : null}
  </div>`;
}
