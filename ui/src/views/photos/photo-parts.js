// Pieces that the photo grids of the person page, the search tab and the
// album page share: the modal frame, the arrow keys of the lightboxes, the
// tile caption, the face outline, the photo tile of search results and album
// pages, and the state every photo grid keeps (usePhotoGrid).
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { availabilityLabel, boxStyle, formatDayTimeText, isUnavailable } from '../../bridge/index.js';
import { navigationKeys, texts, translateError } from '../../texts/index.js';
import { Icon, cx, fileManagerName, html, isTypingTarget } from '../../widgets/index.js';
import './photos.css';

// The element that has the keyboard focus, if any does.
function focusedElement() {
  const element = document.activeElement;
  return element && element !== document.body && element !== document.documentElement ? element : null;
}

// A modal dialog opened as a modal when shown; Escape (the web view's cancel
// request) and a press on its own backdrop go to onClose. When it goes, the
// focus goes back to the control that opened it, or, when that control went
// with the same change (a selection bar that closes with the dialog), to
// `returnFocus()`; never away from an element that took the focus meanwhile.
export function ModalDialog({ class: className, label, onClose, returnFocus, children }) {
  const ref = useRef(null);
  const close = useRef(onClose);
  close.current = onClose;
  const fallback = useRef(returnFocus);
  fallback.current = returnFocus;
  // Noted while the dialog is first drawn, before it takes the focus.
  const opener = useRef(undefined);
  if (opener.current === undefined) opener.current = focusedElement();
  useLayoutEffect(() => {
    const dialog = ref.current;
    if (dialog && !dialog.open && typeof dialog.showModal === 'function') dialog.showModal();
    return () => {
      if (dialog?.open) dialog.close();
      // After the whole change is drawn, when the focus was lost with the dialog.
      queueMicrotask(() => {
        if (focusedElement()) return;
        const target = opener.current?.isConnected ? opener.current : fallback.current?.();
        if (target?.isConnected) target.focus({ preventScroll: true });
      });
    };
  }, []);
  return html`<dialog ref=${ref} class=${className} aria-label=${label}
      onCancel=${(event) => { event.preventDefault(); close.current?.(); }}
      onClick=${(event) => { if (event.target === ref.current) close.current?.(); }}>
    ${children}
  </dialog>`;
}

// The back and forward keys of the reading direction step a lightbox, except
// from text fields and while `paused` (its album picker is open).
export function useLightboxKeys({ paused, canBack, canForward, onBack, onForward }) {
  const latest = useRef(null);
  latest.current = { paused, canBack, canForward, onBack, onForward };
  useEffect(() => {
    const onKey = (event) => {
      const now = latest.current;
      if (now.paused || isTypingTarget(event.target)) return;
      const keys = navigationKeys();
      if (event.key === keys.back && now.canBack) {
        event.preventDefault();
        now.onBack();
      } else if (event.key === keys.forward && now.canForward) {
        event.preventDefault();
        now.onForward();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

// Where a cropped preview stands in its tile (see .matched-photo-crop): the
// photo's shape (width over height) and the centre of the face, which the
// crop brings as near the tile's middle as the photo allows.
export function cropStyle(bounds, aspect) {
  const [x, y, width, height] = Array.isArray(bounds) && bounds.length === 4 ? bounds : [0, 0, 1, 1];
  const centre = (start, size) => Math.min(1, Math.max(0, start + size / 2));
  return { '--aspect': aspect, '--cx': centre(x, width), '--cy': centre(y, height) };
}

export function FaceOutline({ bounds }) {
  if (!Array.isArray(bounds) || bounds.length !== 4) return null;
  return html`<span class="face-outline" aria-hidden="true" style=${boxStyle(bounds)}></span>`;
}

// The caption under a search or album tile: file name, capture time, and
// where an unreachable original lives.
export function PhotoCaption({ photo }) {
  return html`<figcaption>
    <span class="photo-file-name">${photo.fileName}</span>
    ${photo.capturedAt ? html`<span class="photo-taken">${formatDayTimeText(photo.capturedAt)}</span>` : null}
    ${photo.originalStatus && isUnavailable(photo.originalStatus)
      ? html`<span class="photo-offline">${texts.onVolume(photo.volumeLabel, availabilityLabel(photo.originalStatus))}</span>` : null}
  </figcaption>`;
}

// The failure of an action taken inside a lightbox, shown there, right under
// the buttons that took it: the page behind the backdrop is out of sight.
export function LightboxError({ text }) {
  return text ? html`<p class="form-error lightbox-error" role="alert">${text}</p>` : null;
}

export const tileIndex = (i, cap = 16) => ({ '--i': Math.min(i, cap) });

export { cx };

// One photo of a search result or an album page: opens the lightbox, or, while
// selecting, toggles its selection; the folder button shows the original.
export function SearchResultTile({ photo, fileManager, selecting, selected, onOpen, onToggle, onReveal, onMenu, children }) {
  const label = selecting ? (selected ? texts.deselectFile(photo.fileName) : texts.selectFile(photo.fileName))
    : texts.openFile(photo.fileName);
  return html`<div class=${cx('matched-photo', selected ? 'is-selected' : '')}
      onContextMenu=${(event) => { if (selecting) return; event.preventDefault(); onMenu(event); }}>
    <button type="button" class=${cx('matched-photo-open', photo.thumbnail ? '' : 'matched-photo-missing')} aria-label=${label}
        aria-pressed=${selecting ? String(selected) : undefined} onClick=${selecting ? onToggle : onOpen}>
      ${photo.thumbnail ? html`<img class="print-image" src=${photo.thumbnail} alt="" loading="lazy" decoding="async" />`
        : html`<span class="preview-unavailable">${texts.previewUnavailable}</span>`}
    </button>
    ${children}
    ${selecting ? html`<span class=${cx('photo-check', selected ? 'is-selected' : '')} aria-hidden="true">
        ${selected ? html`<${Icon} name="check" size=${14} />` : null}</span>`
      : html`<button type="button" class="reveal-photo" aria-label=${texts.showIn(fileManager)} onClick=${onReveal}>
        <${Icon} name="folder" size=${16} /></button>`}
  </div>`;
}

// The state a photo grid keeps: its error line, the photo open in the
// lightbox, the selection, the photos the album picker is open for, the open
// tile menu and the export request; `live` is false once the grid is gone,
// and `fail` shows a failure on the grid while it is there.
export function usePhotoGrid() {
  const [error, setErrorText] = useState(null);
  const [lightbox, setLightbox] = useState(null);
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState([]);
  const [pickerIds, setPickerIds] = useState(null);
  const [menu, setMenu] = useState(null);
  const [exportRequest, setExportRequest] = useState(null);
  const live = useRef(true);
  useEffect(() => () => { live.current = false; }, []);
  const fail = (failure) => live.current && setErrorText(translateError(failure));
  return {
    error, setErrorText, lightbox, setLightbox, selecting, setSelecting, selected, setSelected, pickerIds, setPickerIds,
    menu, setMenu, exportRequest, setExportRequest, live, fail, fileManager: fileManagerName(),
  };
}
