// The albums tab (the album grid, its name search and creating albums) and
// the album page (its photos, selection, cover, removal, deletion, export).
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  createAlbum, deleteAlbum, formatDayRange, formatDaySpan, getAlbumPage, listAlbums, openPhoto, originalUnavailableText,
  removePhotosFromAlbum, revealPhoto, setAlbumCover, formatDayTimeText, usePagedList, useRevisionRefresh,
} from '../../bridge/index.js';
import { texts, translateError } from '../../texts/index.js';
import {
  Button, Fan, Icon, Input, LightboxStage, LightboxTop, LoadMore, PhotoMenu, fileManagerName, html, offlineNote, originalMenuItems,
} from '../../widgets/index.js';
import { ExportPanel } from '../export/ExportPanel.js';
import {
  AddFolderPanel, AlbumDetailsForm, EventSuggestionsPanel, RuleEditor, RuleSummary,
} from '../album-rules/AlbumRules.js';
import { LightboxError, ModalDialog, PhotoCaption, SearchResultTile, tileIndex, useLightboxKeys, usePhotoGrid } from '../photos/photo-parts.js';
import { AlbumPickerDialog, albumPhotoCountText } from './AlbumPickerDialog.js';
import './albums.css';

const blank = (text) => typeof text !== 'string' || text.trim() === '';

// AlbumsView({search, faces, onSelect, onCreated, onBrowsePeople}).
export function AlbumsView({ search, faces = [], onSelect, onCreated, onBrowsePeople }) {
  const [albums, setAlbums] = useState([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState(null);
  const [name, setName] = useState('');
  const [creating, setCreating] = useState(false);
  const live = useRef(true);
  useEffect(() => () => { live.current = false; }, []);

  useEffect(() => {
    let current = true;
    const timer = setTimeout(() => {
      listAlbums(search, null).then((list) => {
        if (!current) return;
        setAlbums(Array.isArray(list) ? list : []);
        setLoading(false);
      }, (failure) => {
        if (!current) return;
        setError(translateError(failure));
        setLoading(false);
      });
    }, 160);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [search]);

  const create = async (event) => {
    event?.preventDefault();
    const trimmed = name.trim();
    if (creating || trimmed === '') return;
    setError(null);
    setCreating(true);
    try {
      const album = await createAlbum(trimmed, []);
      if (!live.current) return;
      setName('');
      setAlbums((list) => [album, ...list.filter((entry) => entry.id !== album.id)]);
      onCreated?.(album);
    } catch (failure) {
      if (live.current) setError(translateError(failure));
    } finally {
      if (live.current) setCreating(false);
    }
  };

  if (loading) return html`<div class="people-body albums-body"><p class="gallery-status" role="status">${texts.loadingAlbums}</p></div>`;
  if (albums.length === 0 && blank(search)) {
    return html`<div class="people-body albums-body"><${FirstAlbumState} faces=${faces} name=${name} setName=${setName}
      creating=${creating} error=${error} onCreate=${create} onBrowsePeople=${onBrowsePeople} /></div>`;
  }
  return html`<div class="people-body albums-body">
    ${error ? html`<p class="form-error" role="alert">${error}</p>` : null}
    ${albums.length > 0 ? html`<div class="people-grid albums-grid">
        ${blank(search) ? html`<${NewAlbumCard} name=${name} setName=${setName} creating=${creating} onCreate=${create} />` : null}
        ${albums.map((album, i) => html`<${AlbumCard} key=${album.id} album=${album} index=${i} onSelect=${onSelect} />`)}
      </div>`
      : html`<p class="gallery-status" role="status">${texts.noAlbumsMatch(search.trim())}</p>`}
  </div>`;
}

export function CollectionBadges({ album }) {
  const badges = [];
  if (album.kind === 'event') {
    const range = formatDayRange(album.eventStart, album.eventEnd);
    badges.push(html`<span class="collection-badge" key="event">${range ? `${texts.event} · ${range}` : texts.event}</span>`);
  }
  if (album.rule) {
    const problem = Array.isArray(album.ruleProblems) && album.ruleProblems.length > 0;
    badges.push(html`<span class=${problem ? 'collection-badge is-problem' : 'collection-badge'} key="rule">
      ${problem ? texts.needsRepair : texts.automatic}</span>`);
  }
  return badges.length > 0 ? html`<span class="collection-badges">${badges}</span>` : null;
}

function AlbumCard({ album, index, onSelect }) {
  const countText = albumPhotoCountText(album.photoCount);
  return html`<button type="button" class="person-card album-card" style=${tileIndex(index, 12)}
      aria-label=${texts.openNamedWithCount(album.name, countText)} onClick=${() => onSelect?.(album)}>
    <div class="album-cover"><${Fan} sources=${album.previewThumbnails ?? []} count=${album.photoCount}>
      <${Icon} name="album" size=${22} /><//></div>
    <span class="person-name">${album.name}</span>
    <span class="person-count">${countText}</span>
    <${CollectionBadges} album=${album} />
  </button>`;
}

function NewAlbumCard({ name, setName, creating, onCreate }) {
  const typed = !blank(name);
  return html`<form class="person-card album-card album-new" onSubmit=${onCreate}>
    <div class="album-cover"><${Fan} count=${typed ? 3 : 1} open=${typed}><${Icon} name="plus" size=${22} /><//></div>
    <div class="album-new-row">
      <${Input} class="album-new-name" value=${name} maxLength=${80} placeholder=${texts.newAlbum} aria-label=${texts.newAlbum}
        disabled=${creating} onInput=${(event) => setName(event.currentTarget.value)} />
      ${typed ? html`<${Button} type="submit" size="sm" disabled=${creating}>${creating ? texts.creating : texts.create}<//>` : null}
    </div>
    <span class="person-count">${typed ? texts.pressEnterToCreate : texts.nameItToStart}</span>
  </form>`;
}

function FirstAlbumState({ faces, name, setName, creating, error, onCreate, onBrowsePeople }) {
  const typed = !blank(name);
  return html`<section class="fan-state">
    <${Fan} class="fan-state-fan" sources=${faces} glow=${true} open=${typed} caption=${typed ? name : texts.untitledAlbum}
      captionMuted=${!typed}><${Icon} name="album" size=${22} /><//>
    <h2>${texts.firstAlbumTitle}</h2>
    <p class="fan-state-lede">${texts.firstAlbumLede}</p>
    <form class="fan-state-form" onSubmit=${onCreate}>
      <${Input} value=${name} maxLength=${80} aria-label=${texts.albumName} placeholder=${texts.albumNamePlaceholder}
        disabled=${creating} onInput=${(event) => setName(event.currentTarget.value)} />
      <${Button} type="submit" disabled=${creating || !typed}>${creating ? texts.creating : texts.createAlbum}<//>
    </form>
    ${error ? html`<p class="form-error" role="alert">${error}</p>` : null}
    <p class="fan-state-alt">${texts.pickPhotosFirst}
      <button type="button" class="fan-state-action" onClick=${onBrowsePeople}>${texts.chooseThemInPeople}
        <${Icon} name="arrow-right" size=${14} /></button></p>
  </section>`;
}

export function collectionSummary(album) {
  const parts = [];
  if (album.kind === 'event') {
    const event = [texts.event, formatDaySpan(album.eventStart, album.eventEnd), album.location].filter((part) => !blank(part));
    parts.push(event.join(' · '));
  }
  if (album.rule) parts.push(album.excludedCount > 0 ? texts.automaticRemoved(album.excludedCount) : texts.automatic);
  return parts.join(' · ');
}

// AlbumDetail({album, folders, revision, onChanged, onDeleted, onBrowsePeople}).
export function AlbumDetail({ album, folders, revision, onChanged, onDeleted, onBrowsePeople }) {
  const changed = onChanged;
  const [panel, setPanel] = useState(null);
  const [busy, setBusy] = useState(false);
  const {
    error, setErrorText, lightbox, setLightbox, selecting, setSelecting, selected, setSelected, pickerIds, setPickerIds,
    menu, setMenu, exportRequest, setExportRequest, live, fail, fileManager,
  } = usePhotoGrid();
  const automatic = Boolean(album.rule);

  const list = usePagedList(String(album.id), (cursor) => getAlbumPage(album.id, cursor).then((answer) => {
    if (answer?.album) changed?.(answer.album);
    return answer?.photos;
  }), fail);
  useRevisionRefresh(list, automatic ? revision : undefined, fail, 1000);

  useEffect(() => {
    setSelected([]);
    setExportRequest(null);
    setPanel(null);
  }, [album.id]);
  const togglePanel = (name) => setPanel((open) => (open === name ? null : name));
  // A panel's change: the new record, the panel closed, the photos from the first page.
  const applied = (answer) => {
    if (answer) changed?.(answer);
    setPanel(null);
    list.reload().then(keepIndex, fail);
  };
  const panelButton = (name, label, variant = 'secondary') => html`<${Button} variant=${variant}
    disabled=${busy} aria-expanded=${panel === name ? 'true' : 'false'} onClick=${() => togglePanel(name)}>${label}<//>`;

  const keepIndex = (page) => {
    const length = Array.isArray(page?.items) ? page.items.length : 0;
    setLightbox((index) => (index === null ? null : length === 0 ? null : Math.min(index, length - 1)));
  };
  const removeSelection = async () => {
    if (busy || selected.length === 0) return;
    setBusy(true);
    setErrorText(null);
    try {
      const answer = await removePhotosFromAlbum(album.id, selected);
      const page = await list.reload();
      setSelected([]);
      setSelecting(false);
      if (answer) changed?.(answer);
      keepIndex(page);
    } catch (failure) {
      fail(failure);
    } finally {
      if (live.current) setBusy(false);
    }
  };
  const remove = () => {
    if (busy || !window.confirm(texts.confirmDeleteAlbum(album.name))) return;
    setBusy(true);
    setErrorText(null);
    deleteAlbum(album.id).then(() => onDeleted?.(), (failure) => {
      fail(failure);
      if (live.current) setBusy(false);
    });
  };
  const cover = (photo) => {
    setErrorText(null);
    setAlbumCover(album.id, album.coverPhotoId === photo.id ? null : photo.id).then((answer) => answer && changed?.(answer), fail);
  };
  const original = (call, photo) => {
    setErrorText(null);
    call(photo.id).catch(fail);
  };
  // What failed inside the lightbox was read there; the page does not keep it.
  const closeLightbox = () => {
    setLightbox(null);
    setErrorText(null);
  };
  const loadedEmpty = !list.loading && list.items.length === 0;
  const summary = collectionSummary(album);
  const shown = lightbox !== null && !selecting ? list.items[lightbox] : null;

  return html`<div class="person-detail-body">
    ${summary ? html`<p class="collection-summary">${summary}</p>` : null}
    ${album.rule ? html`<${RuleSummary} album=${album} folders=${folders ?? []} onChanged=${applied}
      onEdit=${() => togglePanel('rule')} onError=${fail} />` : null}
    <div class="person-actions">
      ${!loadedEmpty ? html`
        <${Button} variant="secondary" disabled=${busy} onClick=${() => { setSelecting(!selecting); setSelected([]); }}>
          ${selecting ? texts.doneSelecting : texts.selectPhotos}<//>
        <${Button} variant="secondary" disabled=${busy} aria-expanded=${exportRequest ? 'true' : 'false'}
          onClick=${() => setExportRequest(exportRequest ? null : { label: album.name, scope: { type: 'album', albumId: album.id } })}>
          ${texts.exportEllipsis}<//>` : null}
      ${panelButton('details', texts.details)}
      ${panelButton('folder', texts.addAFolderEllipsis)}
      ${album.kind === 'event' ? panelButton('suggestions', texts.suggestedPhotos) : null}
      ${!album.rule ? panelButton('rule', texts.makeAutomaticEllipsis, 'ghost') : null}
      <${Button} variant="destructive" disabled=${busy} onClick=${remove}>${texts.deleteAlbum}<//>
    </div>
    ${panel === 'details' ? html`<${AlbumDetailsForm} album=${album} onError=${fail}
      onSaved=${(answer) => { if (answer) changed?.(answer); setPanel(null); }} onClose=${() => setPanel(null)} />` : null}
    ${panel === 'rule' ? html`<${RuleEditor} album=${album} folders=${folders ?? []} onSaved=${applied}
      onClose=${() => setPanel(null)} onError=${fail} />` : null}
    ${panel === 'folder' ? html`<${AddFolderPanel} album=${album} folders=${folders ?? []} onAssigned=${applied}
      onClose=${() => setPanel(null)} onError=${fail} />` : null}
    ${panel === 'suggestions' ? html`<${EventSuggestionsPanel} album=${album} onAssigned=${applied}
      onClose=${() => setPanel(null)} onError=${fail} />` : null}
    ${selecting ? html`<div class="selection-bar" role="status">
      <span>${texts.explicitlySelected(selected.length)}</span>
      <${Button} size="sm" disabled=${busy || selected.length === 0} onClick=${() => setPickerIds(selected)}>${texts.addToAnotherAlbum}<//>
      <${Button} variant="secondary" size="sm" disabled=${busy || selected.length === 0} onClick=${removeSelection}>
        ${texts.removeFromAlbum}<//>
      <${Button} variant="secondary" size="sm" disabled=${busy || selected.length === 0}
        onClick=${() => setExportRequest({ label: album.name, scope: { type: 'photos', photoIds: selected } })}>${texts.exportEllipsis}<//>
    </div>` : null}
    ${exportRequest ? html`<${ExportPanel} request=${exportRequest} onClose=${() => setExportRequest(null)} onError=${fail} />` : null}
    ${error && !shown ? html`<p class="form-error" role="alert">${error}</p>` : null}
    ${!loadedEmpty ? html`<p class="matched-face-note">${automatic ? texts.automaticAlbumNote : texts.manualAlbumNote}</p>` : null}
    ${list.loading ? html`<p class="gallery-status" role="status">${texts.loadingAlbumPhotos}</p>`
      : list.items.length > 0 ? html`<div class="person-photo-grid">
        ${list.items.map((photo, i) => html`<figure key=${photo.id} style=${tileIndex(i)}>
          <${SearchResultTile} photo=${photo} fileManager=${fileManager} selecting=${selecting}
            selected=${selected.includes(photo.id)} onOpen=${() => setLightbox(i)}
            onToggle=${() => setSelected((ids) => (ids.includes(photo.id) ? ids.filter((id) => id !== photo.id) : [...ids, photo.id]))}
            onReveal=${() => original(revealPhoto, photo)} onMenu=${(event) => setMenu({ x: event.clientX, y: event.clientY, photo })}>
            ${!selecting && album.coverPhotoId === photo.id ? html`<span class="cover-mark">${texts.cover}</span>` : null}
          <//>
          <${PhotoCaption} photo=${photo} />
        </figure>`)}
      </div>`
      : html`<section class="fan-state">
        <${Fan} class="fan-state-fan" glow=${true} caption=${album.name}><${Icon} name="album" size=${22} /><//>
        <h2>${texts.emptyAlbumTitle}</h2>
        <p class="fan-state-lede">${automatic ? texts.emptyAutomaticAlbum : texts.emptyManualAlbum}</p>
        <${Button} variant="secondary" onClick=${onBrowsePeople}>${texts.goToPeople}<${Icon} name="arrow-right" size=${15} /><//>
      </section>`}
    ${!list.loading && list.items.length > 0 ? html`<${LoadMore} list=${list} onError=${fail} />` : null}

    ${menu ? html`<${PhotoMenu} x=${menu.x} y=${menu.y} note=${offlineNote(menu.photo)} onClose=${() => setMenu(null)}
      groups=${[[{ label: texts.addToAlbum, icon: 'plus', select: () => setPickerIds([menu.photo.id]) },
        { label: album.coverPhotoId === menu.photo.id ? texts.useFirstPhotoAsCover : texts.useAsAlbumCover, icon: 'image',
          disabled: busy, select: () => cover(menu.photo) }],
        originalMenuItems(menu.photo, fileManager, () => original(openPhoto, menu.photo), () => original(revealPhoto, menu.photo))]} />`
      : null}
    ${pickerIds ? html`<${AlbumPickerDialog} photoIds=${pickerIds} onClose=${() => setPickerIds(null)}
      onChanged=${() => list.reload().then(keepIndex, fail)} />` : null}
    ${shown ? html`<${AlbumLightbox} photos=${list.items} index=${lightbox} album=${album} onAlbum=${changed}
      fileManager=${fileManager} busy=${busy} error=${error} onIndex=${setLightbox} onClose=${closeLightbox}
      onReveal=${(photo) => original(revealPhoto, photo)} onOpenOriginal=${(photo) => original(openPhoto, photo)}
      onError=${fail} onRemoved=${() => list.reload().then(keepIndex, fail)} />` : null}
  </div>`;
}

export function AlbumLightbox({ photos, index, album, onAlbum, fileManager, busy, error, onIndex, onClose, onReveal, onOpenOriginal,
  onError, onRemoved }) {
  const [picker, setPicker] = useState(false);
  const [removing, setRemoving] = useState(false);
  const photo = photos[index];
  const held = busy || removing;
  useLightboxKeys({ paused: picker, canBack: index > 0, canForward: index < photos.length - 1,
    onBack: () => onIndex(index - 1), onForward: () => onIndex(index + 1) });
  const isCover = album.coverPhotoId === photo.id;
  const cover = () => setAlbumCover(album.id, isCover ? null : photo.id).then((answer) => answer && onAlbum?.(answer), onError);
  const remove = async () => {
    if (removing) return;
    setRemoving(true);
    try {
      const answer = await removePhotosFromAlbum(album.id, [photo.id]);
      if (answer) onAlbum?.(answer);
      await onRemoved?.();
    } catch (failure) {
      onError?.(failure);
    } finally {
      setRemoving(false);
    }
  };
  return html`<${ModalDialog} class="photo-lightbox" label=${photo.fileName} onClose=${onClose}>
    <div class="lightbox-frame">
      <${LightboxTop} fileName=${photo.fileName} fileManager=${fileManager} busy=${held}
        onOpenOriginal=${() => onOpenOriginal(photo)} onReveal=${() => onReveal(photo)} onClose=${onClose} />
      <${LightboxError} text=${error} />
      <${LightboxStage} photo=${photo} index=${index} count=${photos.length} onIndex=${onIndex} />
      <div class="lightbox-meta">
        <div class="lightbox-actions">
          <${Button} size="sm" disabled=${held} onClick=${() => setPicker(true)}><${Icon} name="plus" size=${15} />${texts.addToAlbum}<//>
          <${Button} variant="secondary" size="sm" disabled=${held} onClick=${cover}>
            ${isCover ? texts.useFirstPhotoAsCover : texts.useAsAlbumCover}<//>
          <div class="lightbox-correction">
            <${Button} variant="destructive" size="sm" disabled=${held} onClick=${remove}>
              ${album.rule ? texts.removeAndKeepOut : texts.removeFromThisAlbum}<//>
          </div>
        </div>
        ${photo.capturedAt ? html`<p>${texts.takenAt(formatDayTimeText(photo.capturedAt))}</p>` : null}
        ${photo.originalAvailable === false ? html`<p class="form-error" role="status">${originalUnavailableText(photo)}</p>` : null}
      </div>
    </div>
    ${picker ? html`<${AlbumPickerDialog} photoIds=${[photo.id]} onClose=${() => setPicker(false)}
      onChanged=${() => onRemoved?.()} />` : null}
  <//>`;
}
