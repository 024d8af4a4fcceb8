// The albums-and-events editor of the filter bar, the list of albums it
// chooses from, and the album token of the person page.
import { useEffect, useRef, useState } from 'preact/hooks';
import { formatDayRange, photoCountText } from '../../bridge/index.js';
import { texts } from '../../texts/index.js';
import { cx, Fan, FilterPopover, FilterPopoverHead, html, Icon, Input } from '../../widgets/index.js';
import { CheckMark } from './editor-parts.js';

function albumChoiceCaption(album) {
  const count = photoCountText(album.photoCount);
  if (album.kind !== 'event') return count;
  return [texts.event, formatDayRange(album.eventStart, album.eventEnd), count].filter((part) => part).join(' · ');
}

export function AlbumChoiceList({ albums, selected, onChoose, emptyCopy }) {
  const [query, setQuery] = useState('');
  const field = useRef(null);
  const list = useRef(null);
  const searchable = albums.length > 6;
  // The field takes the focus when it first appears, also when the albums
  // arrive after the list opened, unless the user has put the focus elsewhere
  // by then.
  const focusedAtStart = useRef(undefined);
  if (focusedAtStart.current === undefined) focusedAtStart.current = document.activeElement;
  const focused = useRef(false);
  useEffect(() => {
    if (!searchable || focused.current || !field.current) return;
    focused.current = true;
    const now = document.activeElement;
    const moved = now && now !== document.body && now !== focusedAtStart.current && !list.current?.contains(now);
    if (!moved) field.current.focus({ preventScroll: true });
  }, [searchable]);
  const wanted = query.trim().toLowerCase();
  const shown = albums.filter((album) => album.name.toLowerCase().includes(wanted));
  return html`<div class="filter-album-choices" ref=${list}>
    ${searchable ? html`<div class="search-box">
      <${Icon} name="search" size=${16} />
      <${Input} ref=${field} value=${query} aria-label=${texts.findAlbumOrEvent} placeholder=${texts.findAlbumOrEvent}
        onInput=${(event) => setQuery(event.currentTarget.value)} />
    </div>` : null}
    ${shown.length === 0 ? html`<p class="move-menu-status">${wanted !== '' ? texts.nothingMatches : (emptyCopy ?? texts.noAlbumsOrEvents)}</p>`
      : html`<ul class="album-picker-list filter-collection-list">${shown.map((album) => {
        const isSelected = selected.includes(album.id);
        return html`<li key=${album.id}><button type="button" aria-pressed=${isSelected ? 'true' : 'false'}
            onClick=${() => onChoose(album)}>
          <${Fan} class="picker-fan" sources=${album.previewThumbnails ?? []} count=${album.photoCount}>
            <${Icon} name="album" size=${14} /><//>
          <span class="album-picker-copy">
            <span class="album-picker-name"><bdi>${album.name}</bdi></span>
            <span class="album-picker-count">${albumChoiceCaption(album)}</span>
          </span>
          <${CheckMark} selected=${isSelected} />
        </button></li>`;
      })}</ul>`}
  </div>`;
}

export function CollectionFilterEditor({ value, onChange, albums }) {
  const manual = albums.filter((album) => !album.rule);
  return html`<div class="filter-editor">
    <${FilterPopoverHead} title=${texts.filterCollection} hint=${texts.collectionEditorHint} />
    <${AlbumChoiceList} albums=${manual} selected=${value.collections} emptyCopy=${texts.noManualCollections}
      onChoose=${(album) => onChange({ ...value, collections: value.collections.includes(album.id)
        ? value.collections.filter((id) => id !== album.id) : [...value.collections, album.id] })} />
  </div>`;
}

// The person page's album-or-event restriction.
export function AlbumFilterToken({ albums, value, onChange }) {
  const [open, setOpen] = useState(false);
  const album = value === null ? null : albums.find((entry) => entry.id === value);
  const name = album ? album.name : texts.deletedAlbum;
  return html`<div class="filter-anchor">
    <div class=${cx('filter-token', value === null ? 'is-plain' : '', open ? 'is-open' : '')}>
      <button type="button" class="filter-token-main" aria-expanded=${open ? 'true' : 'false'}
        aria-label=${value === null ? texts.onlyPhotosInCollection : texts.onlyPhotosInNamed(name)}
        onClick=${() => setOpen(!open)}>
        <${Icon} name="album" size=${16} />
        <span class="filter-token-label">${value === null ? texts.inEveryAlbum : texts.inNamed(name)}</span>
        ${value === null ? html`<${Icon} name="chevron-down" size=${14} />` : null}
      </button>
      ${value !== null ? html`<button type="button" class="filter-token-clear" aria-label=${texts.showEveryAlbum}
        onClick=${() => { onChange(null); setOpen(false); }}><${Icon} name="x" size=${14} /></button>` : null}
    </div>
    ${open ? html`<${FilterPopover} label=${texts.filterCollection} wide=${true} onClose=${() => setOpen(false)}>
      <${FilterPopoverHead} title=${texts.onlyPhotosIn} />
      <${AlbumChoiceList} albums=${albums} selected=${value === null ? [] : [value]} emptyCopy=${texts.noCollectionsWithPhotos}
        onChoose=${(chosen) => { onChange(chosen.id === value ? null : chosen.id); setOpen(false); }} />
    <//>` : null}
  </div>`;
}
