// The search tab: the whole library narrowed by the filter, as a paged grid
// with a lightbox, selection into albums, export, adding every result to an
// album, saving the filter as an automatic album, and search by photo.
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  assignToAlbum, createCollectionCommand, fileNameOf, formatDayTimeText, listAlbums, onFileDrop, openPhoto,
  originalUnavailableText, personName, photoCountText, pickImage, previewAlbumAssignment, previewAlbumRule, revealPhoto,
  searchByPhoto, searchPhotos, usePagedList, useRevisionRefresh,
} from '../../bridge/index.js';
import { formatNumber, texts, translateBackendText, translateError } from '../../texts/index.js';
import {
  Button, Fan, Icon, Input, LightboxStage, LightboxTop, LoadMore, PhotoMenu, Segmented, cx, fileManagerName, html, offlineNote,
  originalMenuItems,
} from '../../widgets/index.js';
import { AlbumPickerDialog } from '../albums/AlbumPickerDialog.js';
import { ExportPanel } from '../export/ExportPanel.js';
import { AlbumChoiceList } from '../search-filters/CollectionFilterEditor.js';
import { DescribeSearchBox } from '../search-filters/DescriptionFilterEditor.js';
import { FilterBar, useFilterLookups } from '../search-filters/FilterBar.js';
import { emptyFilter, isEmptyFilter } from '../search-filters/filter.js';
import { LightboxError, ModalDialog, PhotoCaption, SearchResultTile, tileIndex, useLightboxKeys, usePhotoGrid } from '../photos/photo-parts.js';
import './search.css';

const hasDescription = (filter) => typeof filter.description === 'string' && filter.description.trim() !== '';

// A first page that failed is shown in place of the results, by the key it
// belongs to; the error line is not told of it a second time.
const shownInPlace = Symbol('shown in place of the results');

function reducedMotion() {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

// SearchView({filter, setFilter | onFilter, folders, revision, onOpenAlbum, onOpenPerson, indexing, describeReady, offer}).
export function SearchView({ filter, setFilter, onFilter, folders, revision, onOpenAlbum, onOpenPerson, indexing,
  describeReady, offer }) {
  const changeFilter = onFilter ?? setFilter;
  const key = JSON.stringify(filter);
  const [summary, setSummary] = useState({ key: null, missingDates: 0, problems: [], failure: null });
  const {
    error, setErrorText, lightbox, setLightbox, selecting, setSelecting, selected, setSelected, pickerIds, setPickerIds,
    menu, setMenu, exportRequest, setExportRequest, live, fail, fileManager,
  } = usePhotoGrid();
  const [panel, setPanel] = useState(null);
  const failList = (failure) => failure === shownInPlace || fail(failure);
  const lookups = useFilterLookups(filter, folders, fail);
  const lookup = usePhotoLookup();

  const list = usePagedList(key, (cursor) => searchPhotos(filter, cursor).then((answer) => {
    if (cursor === null) {
      setSummary({ key, missingDates: answer?.missingDates ?? 0, problems: Array.isArray(answer?.problems) ? answer.problems : [],
        failure: null });
    }
    return answer?.photos;
  }, (failure) => {
    if (cursor !== null) throw failure;
    if (live.current) setSummary({ key, missingDates: 0, problems: [], failure: translateError(failure) });
    throw shownInPlace;
  }), failList, 250);
  useRevisionRefresh(list, revision, failList, 1000);

  // "Show photos" of search by photo: once its results are in, they are
  // brought into view, since the lookup panel above can hide them.
  const resultsBar = useRef(null);
  const [revealFor, setRevealFor] = useState(null);
  useEffect(() => {
    if (revealFor === null) return;
    if (revealFor !== key) {
      setRevealFor(null);
      return;
    }
    if (list.loading) return;
    setRevealFor(null);
    resultsBar.current?.scrollIntoView({ block: 'start', behavior: reducedMotion() ? 'auto' : 'smooth' });
  }, [revealFor, key, list.loading]);
  const showPhotosOf = (person) => {
    const next = { ...filter, people: [person.id] };
    setRevealFor(JSON.stringify(next));
    changeFilter(next);
  };

  useEffect(() => {
    setSelected([]);
    setLightbox(null);
    setExportRequest(null);
  }, [key]);

  const current = summary.key === key ? summary : { missingDates: 0, problems: [], failure: null };
  const problems = current.problems;
  const failed = current.failure !== null;
  const empty = isEmptyFilter(filter);
  const total = list.total;
  const note = `${list.loading ? texts.searching : hasDescription(filter) ? texts.resultsMatchAbout(total) : texts.resultsMatch(total)}${
    empty ? texts.everyPhotoHint : ''}${current.missingDates > 0 ? texts.missingDatesHint(current.missingDates) : ''}`;

  const reveal = (photo) => revealPhoto(photo.id).catch(fail);
  const closePicker = () => {
    setPickerIds(null);
    setSelecting(false);
    setSelected([]);
  };
  const togglePanel = (name) => setPanel((open) => (open === name ? null : name));
  // Closing the picker of a selection ends selection mode, and its button
  // with it: the focus then goes to the button that starts selecting.
  const selectButton = useRef(null);
  const shown = lightbox !== null && !selecting ? list.items[lightbox] : null;

  return html`<div class="person-detail-body search-body">
    <section class="search-filters" aria-label=${texts.filters}>
      <${FilterBar} value=${filter} onChange=${changeFilter} lookups=${lookups} onError=${fail}
        onClearAll=${() => changeFilter(emptyFilter())} descriptionBox=${describeReady}
        actions=${html`<${Button} variant="secondary" size="sm" onClick=${() => lookup.choose().catch(fail)}>
          <${Icon} name="image" size=${15} />${texts.searchByPhoto}<//>`} />
    </section>
    ${describeReady ? html`<${DescribeSearchBox} value=${filter} onChange=${changeFilter} onError=${fail} />` : offer ?? null}
    ${lookup.lookup ? html`<${PhotoLookupPanel} lookup=${lookup.lookup} indexing=${indexing}
      onChooseAnother=${() => lookup.choose().catch(fail)} onClose=${lookup.close}
      onShowPhotos=${showPhotosOf} onOpenPerson=${onOpenPerson} />` : null}
    ${lookup.dragging ? html`<${PhotoDropOverlay} />` : null}

    <div class="search-results-bar" ref=${resultsBar}>
      <p class="matched-face-note search-results-note" role="status">${failed ? null : note}</p>
      <div class="search-results-actions">
        <${Button} ref=${selectButton} variant="ghost" size="sm" disabled=${total === 0}
          onClick=${() => { setSelecting(!selecting); setSelected([]); }}>${selecting ? texts.doneSelecting : texts.select}<//>
        <${Button} variant="secondary" size="sm" disabled=${total === 0 || problems.length > 0 || failed}
          aria-expanded=${exportRequest ? 'true' : 'false'}
          onClick=${() => setExportRequest(exportRequest ? null : { label: texts.searchResultsName, scope: { type: 'filter', filter } })}>
          ${texts.exportEllipsis}<//>
        ${!empty ? html`
          <${Button} variant="secondary" size="sm" disabled=${total === 0} aria-expanded=${panel === 'addAll' ? 'true' : 'false'}
            onClick=${() => togglePanel('addAll')}>${texts.addAllToAlbum}<//>
          <${Button} size="sm" disabled=${problems.length > 0 || failed} aria-expanded=${panel === 'save' ? 'true' : 'false'}
            onClick=${() => togglePanel('save')}><${Icon} name="sparkle" size=${15} />${texts.saveAsAutomaticAlbum}<//>` : null}
      </div>
    </div>
    ${panel === 'save' ? html`<${SaveAutomaticAlbumPanel} filter=${filter} onClose=${() => setPanel(null)} onError=${fail}
      onSaved=${(album) => { setPanel(null); onOpenAlbum?.(album); }} />` : null}
    ${panel === 'addAll' ? html`<${AddAllResultsPanel} filter=${filter} total=${total} onClose=${() => setPanel(null)}
      onError=${fail} />` : null}
    ${selecting ? html`<div class="selection-bar" role="status">
      <span>${texts.explicitlySelected(selected.length)}</span>
      <${Button} size="sm" disabled=${selected.length === 0} onClick=${() => setPickerIds(selected)}>${texts.addToAlbum}<//>
      <${Button} variant="secondary" size="sm" disabled=${selected.length === 0}
        onClick=${() => setExportRequest({ label: texts.searchResultsName, scope: { type: 'photos', photoIds: selected } })}>
        ${texts.exportEllipsis}<//>
    </div>` : null}
    ${exportRequest ? html`<${ExportPanel} request=${exportRequest} onClose=${() => setExportRequest(null)} onError=${fail} />` : null}
    ${error && !shown ? html`<p class="form-error" role="alert">${error}</p>` : null}
    ${failed ? html`<p class="form-error search-failure" role="alert">${current.failure}</p>` : null}
    ${problems.map((problem, i) => html`<p class="form-error" role="alert" key=${i}>${translateBackendText(problem)}</p>`)}

    ${list.loading ? null : list.items.length > 0 ? html`<div class="person-photo-grid">
        ${list.items.map((photo, i) => html`<figure key=${photo.id} style=${tileIndex(i)}>
          <${SearchResultTile} photo=${photo} fileManager=${fileManager} selecting=${selecting}
            selected=${selected.includes(photo.id)} onOpen=${() => setLightbox(i)}
            onToggle=${() => setSelected((ids) => (ids.includes(photo.id) ? ids.filter((id) => id !== photo.id) : [...ids, photo.id]))}
            onReveal=${() => reveal(photo)} onMenu=${(event) => setMenu({ x: event.clientX, y: event.clientY, photo })} />
          <${PhotoCaption} photo=${photo} />
        </figure>`)}
      </div>`
      : problems.length === 0 && !failed ? html`<${SearchEmptyState} filter=${filter} />` : null}
    ${!list.loading && list.items.length > 0 ? html`<${LoadMore} list=${list} onError=${failList} />` : null}

    ${menu ? html`<${PhotoMenu} x=${menu.x} y=${menu.y} note=${offlineNote(menu.photo)} onClose=${() => setMenu(null)}
      groups=${[[{ label: texts.addToAlbum, icon: 'plus', select: () => setPickerIds([menu.photo.id]) }],
        originalMenuItems(menu.photo, fileManager, () => openPhoto(menu.photo.id).catch(fail), () => reveal(menu.photo))]} />` : null}
    ${pickerIds ? html`<${AlbumPickerDialog} photoIds=${pickerIds} onClose=${closePicker}
      returnFocus=${() => selectButton.current} />` : null}
    ${shown ? html`<${SearchLightbox} photos=${list.items} index=${lightbox} onIndex=${setLightbox} error=${error}
      onClose=${() => { setLightbox(null); setErrorText(null); }} onError=${fail} onAction=${() => setErrorText(null)} />` : null}
  </div>`;
}

function SearchEmptyState({ filter }) {
  const described = hasDescription(filter);
  const rest = { ...filter, description: '', descriptionReach: 'usual' };
  return html`<section class="fan-state">
    <${Fan} class="fan-state-fan" glow=${true} count=${3}><${Icon} name="search" size=${22} /><//>
    <h2>${described ? texts.nothingLooksLikeTitle(filter.description.trim()) : texts.nothingMatchesTitle}</h2>
    <p class="fan-state-lede">${described ? (isEmptyFilter(rest) ? texts.nothingLooksLikeLede : texts.nothingLooksLikeFilteredLede)
      : texts.nothingMatchesLede}</p>
  </section>`;
}

export function SearchLightbox({ photos, index, error, onIndex, onClose, onError, onAction }) {
  const [picker, setPicker] = useState(false);
  const photo = photos[index];
  useLightboxKeys({ paused: picker, canBack: index > 0, canForward: index < photos.length - 1,
    onBack: () => onIndex(index - 1), onForward: () => onIndex(index + 1) });
  return html`<${ModalDialog} class="photo-lightbox" label=${photo.fileName} onClose=${onClose}>
    <div class="lightbox-frame">
      <${LightboxTop} fileName=${photo.fileName} fileManager=${fileManagerName()}
        onOpenOriginal=${() => { onAction?.(); openPhoto(photo.id).catch(onError); }}
        onReveal=${() => { onAction?.(); revealPhoto(photo.id).catch(onError); }}
        onClose=${onClose} />
      <${LightboxError} text=${error} />
      <${LightboxStage} photo=${photo} index=${index} count=${photos.length} onIndex=${onIndex} />
      <div class="lightbox-meta">
        <div class="lightbox-actions">
          <${Button} size="sm" onClick=${() => setPicker(true)}><${Icon} name="plus" size=${15} />${texts.addToAlbum}<//>
        </div>
        ${photo.capturedAt ? html`<p>${texts.takenAt(formatDayTimeText(photo.capturedAt))}</p>` : null}
        ${photo.originalAvailable === false ? html`<p class="form-error" role="status">${originalUnavailableText(photo)}</p>` : null}
      </div>
    </div>
    ${picker ? html`<${AlbumPickerDialog} photoIds=${[photo.id]} onClose=${() => setPicker(false)} />` : null}
  <//>`;
}

// Every result into one manual album. A preview answer counts only for the
// album and the filter it was asked for, so the panel never shows the counts
// of another choice; a changed filter asks again for the chosen album.
export function AddAllResultsPanel({ filter, total, onClose, onError }) {
  const [albums, setAlbums] = useState([]);
  const [chosen, setChosen] = useState(null);
  const [preview, setPreview] = useState(null);
  const [status, setStatus] = useState(null);
  const [working, setWorking] = useState(false);
  const asked = useRef(0);
  const live = useRef(true);
  useEffect(() => () => { live.current = false; }, []);
  const key = JSON.stringify(filter);

  useEffect(() => {
    listAlbums('', null).then((list) => {
      if (live.current) setAlbums((list ?? []).filter((album) => !album.rule));
    }, (failure) => live.current && onError?.(failure));
  }, []);

  const ask = (album) => {
    const mine = ++asked.current;
    setPreview(null);
    previewAlbumAssignment(album.id, { type: 'filter', filter }).then((answer) => {
      if (live.current && mine === asked.current) setPreview(answer);
    }, (failure) => live.current && mine === asked.current && onError?.(failure));
  };
  useEffect(() => {
    if (chosen) ask(chosen);
  }, [key]);

  const choose = (album) => {
    setChosen(album);
    setStatus(null);
    ask(album);
  };
  const add = async () => {
    if (!chosen || working) return;
    setWorking(true);
    try {
      const album = await assignToAlbum(chosen.id, { type: 'filter', filter });
      if (!live.current) return;
      asked.current++;
      setPreview(null);
      setStatus(texts.albumNowHas(album.name, album.photoCount));
    } catch (failure) {
      onError?.(failure);
    } finally {
      if (live.current) setWorking(false);
    }
  };

  const samples = (preview?.samples ?? []).map((sample) => (typeof sample === 'string' ? sample : sample?.thumbnail)).filter(Boolean);
  return html`<section class="scope-panel" role="dialog" aria-label=${texts.addEveryResult}>
    <div class="scope-panel-head">
      <strong>${texts.addAllResults(total)}</strong>
      <${Button} variant="ghost" size="icon" aria-label=${texts.cancel} onClick=${onClose}><${Icon} name="x" size=${16} /><//>
    </div>
    <p class="filter-hint">${texts.addAllHint}</p>
    <div class="scope-panel-list">
      <${AlbumChoiceList} albums=${albums} selected=${chosen ? [chosen.id] : []} onChoose=${choose}
        emptyCopy=${texts.noManualCollectionsMakeOne} />
    </div>
    ${chosen && preview ? html`<div class="scope-preview">
      <${Fan} sources=${samples} count=${Math.min(3, preview.total ?? 0)} />
      <span>${texts.willBeAdded((preview.total ?? 0) - (preview.alreadyIn ?? 0), chosen.name, preview.alreadyIn ?? 0)}</span>
      <${Button} size="sm" disabled=${working || preview.total === preview.alreadyIn} onClick=${add}>
        ${working ? texts.adding : texts.addThem}<//>
    </div>` : null}
    ${status ? html`<p class="filter-hint" role="status">${status}</p>` : null}
  </section>`;
}

export function SaveAutomaticAlbumPanel({ filter, onSaved, onClose, onError }) {
  const [count, setCount] = useState(null);
  const [name, setName] = useState('');
  const [kind, setKind] = useState('album');
  const [saving, setSaving] = useState(false);
  const key = JSON.stringify(filter);
  useEffect(() => {
    let cancelled = false;
    previewAlbumRule(null, filter).then((answer) => {
      if (!cancelled) setCount(answer?.total ?? 0);
    }, () => {});
    return () => { cancelled = true; };
  }, [key]);

  const save = async (event) => {
    event.preventDefault();
    const trimmed = name.trim();
    if (trimmed === '' || saving) return;
    setSaving(true);
    try {
      const album = await createCollectionCommand({
        name: trimmed, kind, rule: filter,
        eventStart: kind === 'event' ? filter.dateFrom ?? null : null,
        eventEnd: kind === 'event' ? filter.dateTo ?? null : null,
      });
      onSaved?.(album);
    } catch (failure) {
      onError?.(failure);
      setSaving(false);
    }
  };
  const counted = count === null ? texts.countingMatches
    : hasDescription(filter) ? texts.matchNowAbout(count) : texts.matchNow(count);
  return html`<form class="scope-panel" aria-label=${texts.saveAsAutomaticAlbum} onSubmit=${save}>
    <div class="scope-panel-head">
      <strong>${texts.saveAsAutomaticAlbum}</strong>
      <${Button} variant="ghost" size="icon" aria-label=${texts.cancel} onClick=${onClose}><${Icon} name="x" size=${16} /><//>
    </div>
    <p class="filter-hint">${counted}${texts.automaticAlbumExplainer}</p>
    <div class="filter-inline">
      <${Input} value=${name} maxLength=${80} aria-label=${texts.albumName} placeholder=${texts.automaticNamePlaceholder}
        onInput=${(event) => setName(event.currentTarget.value)} />
      <${Segmented} label=${texts.kind} value=${kind} onChange=${setKind}
        options=${[{ value: 'album', label: texts.album }, { value: 'event', label: texts.event }]} />
      <${Button} type="submit" size="sm" disabled=${name.trim() === '' || saving}>${saving ? texts.saving : texts.save}<//>
    </div>
  </form>`;
}

// --- search by photo ------------------------------------------------------------

export function usePhotoLookup() {
  const [lookup, setLookup] = useState(null);
  const [dragging, setDragging] = useState(false);
  const counter = useRef(0);
  const search = (path) => {
    const mine = ++counter.current;
    setLookup({ name: fileNameOf(path), answer: null, error: null });
    searchByPhoto(path).then((answer) => {
      if (mine === counter.current) setLookup({ name: fileNameOf(path), answer, error: null });
    }, (failure) => {
      if (mine === counter.current) setLookup({ name: fileNameOf(path), answer: null, error: translateError(failure) });
    });
  };
  const latest = useRef(search);
  latest.current = search;
  useEffect(() => {
    let live = true;
    let stop = null;
    onFileDrop((event) => {
      if (!live) return;
      if (event.type === 'enter' || event.type === 'over') setDragging(true);
      else setDragging(false);
      if (event.type === 'drop' && event.paths.length > 0) latest.current(event.paths[0]);
    }).then((unlisten) => {
      if (live) stop = unlisten;
      else unlisten?.();
    }, () => {});
    return () => {
      live = false;
      stop?.();
      counter.current++;
    };
  }, []);
  return {
    lookup,
    dragging,
    choose: async () => {
      const path = await pickImage(texts.chooseSearchPhoto);
      if (path) latest.current(path);
    },
    close: () => {
      counter.current++;
      setLookup(null);
    },
  };
}

export function lookupSummary(answer, indexing) {
  const faces = answer.faces ?? [];
  const uncompared = answer.uncompared ?? [];
  if (faces.length === 0) return uncompared.length === 0 ? texts.noFacesInPhoto : texts.facesNotClear(uncompared.length);
  if (answer.knownPeople === 0) return texts.noOneToCompare;
  const known = faces.filter((face) => face.outcome !== 'unknown').length;
  if (faces.length === 1) return known === 1 ? texts.faceLooksLikeSomeone : texts.faceIsNoOne;
  return texts.facesLookLikeSomeone(known, faces.length) + (indexing ? texts.stillFindingPeople : '');
}

export function PhotoLookupPanel({ lookup, indexing, onChooseAnother, onClose, onShowPhotos, onOpenPerson }) {
  const [focus, setFocus] = useState(null);
  const { answer } = lookup;
  const faces = answer?.faces ?? [];
  const uncompared = answer?.uncompared ?? [];
  return html`<section class="scope-panel photo-lookup" aria-label=${texts.whoIsInPhoto}>
    <div class="scope-panel-head">
      <strong class="photo-lookup-title">${texts.whoIsIn(lookup.name)}</strong>
      <div class="photo-lookup-head-actions">
        <${Button} variant="ghost" size="sm" onClick=${onChooseAnother}>${texts.chooseAnother}<//>
        <${Button} variant="ghost" size="icon" aria-label=${texts.closeSearchByPhoto} onClick=${onClose}><${Icon} name="x" size=${16} /><//>
      </div>
    </div>
    ${lookup.error ? html`<p class="form-error" role="alert">${lookup.error}</p>`
      : !answer ? html`<p class="photo-lookup-working"><span class="scan-spinner" aria-hidden="true"></span>${texts.lookingAtFaces}</p>`
      : html`<div class="photo-lookup-body">
        <div class="photo-lookup-photo"><div class="photo-lookup-frame">
          <img src=${answer.preview} alt=${texts.thePhoto(lookup.name)} />
          ${uncompared.map((box, i) => html`<span key=${`u${i}`} class="lookup-box is-uncompared" style=${boxStyleOf(box)}></span>`)}
          ${faces.map((face, i) => html`<span key=${`f${i}`} style=${boxStyleOf(face.bounds)}
              class=${cx('lookup-box', face.outcome !== 'unknown' ? 'is-known' : '', focus === i ? 'is-focus' : '')}>
            <span class="lookup-number">${formatNumber(i + 1)}</span></span>`)}
        </div></div>
        <div class="photo-lookup-answers">
          <p class="photo-lookup-summary" role="status">${lookupSummary(answer, indexing)}</p>
          ${faces.length > 0 ? html`<ol class="lookup-answers">${faces.map((face, i) => html`<li key=${i} class="lookup-answer"
              onMouseEnter=${() => setFocus(i)} onMouseLeave=${() => setFocus(null)}>
            <${LookupFaceAnswer} face=${face} number=${i + 1} onShowPhotos=${onShowPhotos} onOpenPerson=${onOpenPerson} />
          </li>`)}</ol>` : null}
          ${faces.length > 0 && uncompared.length > 0 ? html`<p class="filter-hint">${texts.moreFacesUncompared(uncompared.length)}</p>` : null}
          <p class="filter-hint">${texts.photoNotKept}</p>
        </div>
      </div>`}
  </section>`;
}

function boxStyleOf(box) {
  const [x, y, width, height] = Array.isArray(box) ? box : [0, 0, 0, 0];
  return { left: `${x * 100}%`, top: `${y * 100}%`, width: `${width * 100}%`, height: `${height * 100}%` };
}

function LookupFaceAnswer({ face, number, onShowPhotos, onOpenPerson }) {
  return html`<img class="lookup-face" src=${face.crop} alt=${texts.faceNumber(number)} />
    <span class="lookup-number">${formatNumber(number)}</span>
    <div class="lookup-answer-copy">
      ${face.outcome === 'unknown' ? html`<strong class="lookup-verdict">${texts.notInLibrary}</strong>
          <p class="filter-hint">${texts.notInLibraryHint}</p>`
        : html`<strong class="lookup-verdict">${face.outcome === 'match' ? texts.looksLike : texts.couldBeEither}</strong>
          ${(face.people ?? []).map((person) => html`<${LookupPersonRow} key=${person.id} person=${person}
            onShowPhotos=${onShowPhotos} onOpenPerson=${onOpenPerson} />`)}
          ${face.outcome === 'ambiguous' ? html`<p class="filter-hint">${texts.tooAlike}</p>` : null}`}
    </div>`;
}

function LookupPersonRow({ person, onShowPhotos, onOpenPerson }) {
  const name = personName(person);
  return html`<div class="lookup-person">
    ${person.representativeThumbnail ? html`<img class="lookup-person-cover" src=${person.representativeThumbnail} alt="" />`
      : html`<span class="lookup-person-cover"><${Icon} name="people" size=${16} /></span>`}
    <span><strong>${name}</strong> <small>${photoCountText(person.photoCount)}</small></span>
    <div class="lookup-person-actions">
      <${Button} variant="secondary" size="sm" aria-label=${texts.showPhotosOf(name)} onClick=${() => onShowPhotos(person)}>
        ${texts.showPhotos}<//>
      <${Button} variant="ghost" size="sm" aria-label=${texts.openNamed(name)} onClick=${() => onOpenPerson?.(person)}>${texts.open}<//>
    </div>
  </div>`;
}

export function PhotoDropOverlay() {
  return html`<div class="photo-drop-overlay" aria-hidden="true">
    <${Icon} name="image" size=${34} />
    <strong>${texts.dropPhotoTitle}</strong>
    <p>${texts.dropPhotoLede}</p>
  </div>`;
}
