// The album picker: adds one photo or a selection to albums, creates an album
// for them, and for one photo shows and toggles the albums that hold it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { addPhotosToAlbum, createAlbum, listAlbums, removePhotosFromAlbum } from '../../bridge/index.js';
import { texts, translateError } from '../../texts/index.js';
import { Button, Fan, Icon, Input, html } from '../../widgets/index.js';
import { ModalDialog } from '../photos/photo-parts.js';

export function albumPhotoCountText(count) {
  return texts.albumPhotoCount(count ?? 0);
}

// The albums of a read again in the order the picker shows them already, so
// that an album does not move away from under the pointer once a photo is
// added to it; an album new to the list (one just created here) comes first.
export function inShownOrder(shown, fresh) {
  const place = new Map(shown.map((album, i) => [album.id, i]));
  const added = fresh.filter((album) => !place.has(album.id));
  const kept = fresh.filter((album) => place.has(album.id)).sort((a, b) => place.get(a.id) - place.get(b.id));
  return [...added, ...kept];
}

// AlbumPickerDialog({photoIds, onClose, onChanged, returnFocus}): the focus
// goes back to the control that opened it, else to `returnFocus()`.
export function AlbumPickerDialog({ photoIds, onClose, onChanged, returnFocus }) {
  const [albums, setAlbums] = useState([]);
  const [name, setName] = useState('');
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const single = photoIds.length === 1;
  const live = useRef(true);
  const reads = useRef(0);
  useEffect(() => () => { live.current = false; }, []);

  const read = () => {
    const mine = ++reads.current;
    return listAlbums('', single ? photoIds[0] : null).then((list) => {
      if (live.current && mine === reads.current) setAlbums((shown) => inShownOrder(shown, Array.isArray(list) ? list : []));
    });
  };
  useEffect(() => {
    read().catch((failure) => live.current && setError(translateError(failure)));
  }, [photoIds.join(',')]);

  const act = async (work) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await work();
      onChanged?.();
      await read();
    } catch (failure) {
      if (live.current) setError(translateError(failure));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const create = (event) => {
    event.preventDefault();
    const trimmed = name.trim();
    if (trimmed === '') return;
    act(async () => {
      await createAlbum(trimmed, photoIds);
      if (live.current) setName('');
    });
  };

  const press = (album) => act(() => (single && album.containsPhoto
    ? removePhotosFromAlbum(album.id, photoIds) : addPhotosToAlbum(album.id, photoIds)));

  return html`<${ModalDialog} class="album-picker" label=${single ? texts.albumsForThisPhoto : texts.addPhotos(photoIds.length)}
      onClose=${onClose} returnFocus=${returnFocus}>
    <div class="album-picker-frame">
      <div class="lightbox-top">
        <strong class="lightbox-file-name">${single ? texts.albumsForThisPhoto : texts.addPhotos(photoIds.length)}</strong>
        <${Button} variant="ghost" size="icon" aria-label=${texts.closeAlbums} onClick=${onClose}><${Icon} name="x" size=${18} /><//>
      </div>
      <form class="album-create" onSubmit=${create}>
        <label>
          <span>${texts.newAlbum}</span>
          <${Input} value=${name} maxLength=${80} placeholder=${texts.albumName} disabled=${busy}
            onInput=${(event) => setName(event.currentTarget.value)} />
        </label>
        <${Button} type="submit" size="sm" disabled=${busy || name.trim() === ''}>${texts.create}<//>
      </form>
      ${error ? html`<p class="form-error" role="alert">${error}</p>` : null}
      ${albums.length === 0 ? html`<p class="merge-empty">${texts.noAlbumsYet}</p>` : html`<div class="album-picker-list">
        ${albums.map((album) => {
          const inside = single && album.containsPhoto === true;
          return html`<button type="button" key=${album.id} disabled=${busy} aria-pressed=${single ? String(inside) : undefined}
              class=${inside ? 'is-in' : undefined} onClick=${() => press(album)}>
            <${Fan} sources=${album.previewThumbnails ?? []} count=${Math.max(1, album.photoCount ?? 0)}>
              <${Icon} name="album" size=${16} /><//>
            <span class="album-picker-name"><strong>${album.name}</strong><small>${albumPhotoCountText(album.photoCount)}</small></span>
            <${Icon} name=${inside ? 'check' : 'plus'} size=${16} />
          </button>`;
        })}
      </div>`}
      <p class="folder-footnote">${single ? texts.photoInManyAlbums : texts.eachAlbumGetsAll}</p>
    </div>
  <//>`;
}
