// Floating panels: the photo context menu and the filter popovers.
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { texts } from '../texts/index.js';
import { availabilityLabel } from '../bridge/format.js';
import { cx, html } from './html.js';
import { Icon } from './icons.js';

const EDGE = 8;

// PhotoMenu({x, y, groups: [[{label, icon, select, disabled}]], note, onClose}).
export function PhotoMenu({ x, y, groups, note, onClose }) {
  const ref = useRef(null);
  const close = useRef(onClose);
  close.current = onClose;
  // The control that had the focus when the menu opened (the photo's tile):
  // a chosen item or Escape gives the focus back to it, so a dialog that the
  // item opens returns there too.
  const opener = useRef(undefined);
  if (opener.current === undefined) {
    const focused = document.activeElement;
    opener.current = focused && focused !== document.body ? focused : null;
  }
  const giveBack = () => {
    if (opener.current?.isConnected) opener.current.focus({ preventScroll: true });
  };

  // Opened at the pointer: its start edge at x (its right edge in
  // right-to-left), kept 8 px inside the window.
  useLayoutEffect(() => {
    const menu = ref.current;
    if (!menu) return;
    const { width, height } = menu.getBoundingClientRect();
    const rtl = getComputedStyle(menu).direction === 'rtl';
    const left = Math.max(EDGE, Math.min(rtl ? x - width : x, window.innerWidth - width - EDGE));
    const top = Math.max(EDGE, Math.min(y, window.innerHeight - height - EDGE));
    menu.style.left = `${left}px`;
    menu.style.top = `${top}px`;
    menu.querySelector('[role="menuitem"]:not(:disabled)')?.focus({ preventScroll: true });
  }, [x, y]);

  useEffect(() => {
    const inside = (target) => target instanceof Node && ref.current?.contains(target);
    const onPress = (event) => { if (!inside(event.target)) close.current?.(); };
    const onScroll = (event) => { if (!inside(event.target)) close.current?.(); };
    const onBlur = () => close.current?.();
    const onKey = (event) => {
      if (event.key === 'Escape' || event.key === 'Tab') {
        event.preventDefault();
        giveBack();
        close.current?.();
        return;
      }
      const items = [...(ref.current?.querySelectorAll('[role="menuitem"]:not(:disabled)') ?? [])];
      if (items.length === 0) return;
      const at = items.indexOf(document.activeElement);
      let next = null;
      if (event.key === 'ArrowDown') next = at < 0 ? 0 : (at + 1) % items.length;
      else if (event.key === 'ArrowUp') next = at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length;
      else if (event.key === 'Home') next = 0;
      else if (event.key === 'End') next = items.length - 1;
      if (next === null) return;
      event.preventDefault();
      items[next].focus({ preventScroll: true });
    };
    window.addEventListener('mousedown', onPress, true);
    window.addEventListener('scroll', onScroll, true);
    window.addEventListener('blur', onBlur);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('mousedown', onPress, true);
      window.removeEventListener('scroll', onScroll, true);
      window.removeEventListener('blur', onBlur);
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  const shown = groups.filter((group) => group && group.length > 0);
  return html`<div ref=${ref} class="photo-menu" role="menu" aria-label=${texts.photoActions} style=${{ left: `${x}px`, top: `${y}px` }}>
    ${shown.map((group, i) => [
      i > 0 ? html`<div role="separator" class="photo-menu-separator"></div>` : null,
      ...group.map((item) => html`<button type="button" role="menuitem" class="photo-menu-item" disabled=${item.disabled}
          onClick=${() => { giveBack(); close.current?.(); item.select?.(); }}>
        <${Icon} name=${item.icon} size=${15} /><span>${item.label}</span>
      </button>`),
    ])}
    ${note ? html`<p class="photo-menu-note">${note}</p>` : null}
  </div>`;
}

// The two standard items of a photo: open the original, show it in the file manager.
export function originalMenuItems(photo, fileManager, open, reveal) {
  const disabled = photo.originalAvailable === false;
  return [
    { label: texts.openOriginal, icon: 'external', select: open, disabled },
    { label: texts.showIn(fileManager), icon: 'folder', select: reveal, disabled },
  ];
}

// Where an unavailable original lives, for the menu's note; none when it can be opened.
export function offlineNote(photo) {
  if (photo.originalAvailable === true) return null;
  return texts.onVolume(photo.volumeLabel, availabilityLabel(photo.originalStatus ?? 'disconnected'));
}

const POPOVER_GAP = 8;
const POPOVER_LEAST = 120;

// Keeps a popover inside the window: below its anchor where it fits, else
// on the side with more room (never under the toolbar that stays at the top),
// scrolling inside when even that side is too short. A popover that the
// narrow layout fixes to the bottom of the window is left where it is.
function placePopover(popover) {
  const anchor = popover?.parentElement;
  if (!anchor) return;
  popover.classList.remove('is-above');
  popover.style.maxHeight = '';
  if (getComputedStyle(popover).position === 'fixed') return;
  const toolbar = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--toolbar-height')) || 0;
  const box = anchor.getBoundingClientRect();
  const below = window.innerHeight - box.bottom - POPOVER_GAP - EDGE;
  const above = box.top - POPOVER_GAP - EDGE - toolbar;
  // The height it takes uncapped (its style's own limit aside): its box
  // alone can still read a cap set a moment before when this runs again
  // for the change of size that cap made.
  const rect = popover.getBoundingClientRect();
  const limit = parseFloat(getComputedStyle(popover).maxHeight);
  const height = Math.min(Math.max(rect.height, popover.scrollHeight + rect.height - popover.clientHeight),
    Number.isFinite(limit) ? limit : Infinity);
  if (height <= below) return;
  const side = above > below ? above : below;
  if (above > below) popover.classList.add('is-above');
  if (height > side) popover.style.maxHeight = `${Math.max(POPOVER_LEAST, side)}px`;
}

// FilterPopover({label, wide, onClose, children}): beside its anchor, both
// inside one parent; pressing the anchor does not close it.
export function FilterPopover({ label, wide = false, onClose, children }) {
  const ref = useRef(null);
  const body = useRef(null);
  const close = useRef(onClose);
  close.current = onClose;
  // Placed again whenever its content changes size or the window does.
  useLayoutEffect(() => {
    const place = () => placePopover(ref.current);
    place();
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(place) : null;
    if (body.current) observer?.observe(body.current);
    window.addEventListener('resize', place);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', place);
    };
  }, []);
  // Listening from the moment the popover is in the page: a press that comes
  // before the next paint closes it too.
  useLayoutEffect(() => {
    const onPress = (event) => {
      const parent = ref.current?.parentElement;
      if (parent && !(event.target instanceof Node && parent.contains(event.target))) close.current?.();
    };
    // Bubbling to the window: an inner field that took Escape already has
    // claimed it (its default is prevented).
    const onKey = (event) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      event.preventDefault();
      close.current?.();
    };
    window.addEventListener('mousedown', onPress, true);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('mousedown', onPress, true);
      window.removeEventListener('keydown', onKey);
    };
  }, []);
  return html`<div ref=${ref} role="dialog" aria-label=${label} class=${cx('move-menu', 'filter-popover', wide ? 'is-wide' : '')}>
    <div class="filter-popover-body" ref=${body}>${children}</div>
  </div>`;
}

export function FilterPopoverHead({ title, hint }) {
  return html`<div class="filter-popover-head">
    <strong>${title}</strong>
    ${hint ? html`<p class="filter-popover-hint">${hint}</p>` : null}
  </div>`;
}
