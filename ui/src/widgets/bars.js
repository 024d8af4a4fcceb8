// Bars and titles: the toolbar, the top row of photo dialogs and the title
// that can be renamed in place.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { texts } from '../texts/index.js';
import { Button, Input } from './controls.js';
import { cx, html } from './html.js';
import { Icon } from './icons.js';

// The word for the system's file manager, from the web view's user agent.
export function fileManagerName(userAgent = typeof navigator === 'undefined' ? '' : navigator.userAgent) {
  if (/Mac OS X|Macintosh/.test(userAgent)) return texts.fileManagerMac;
  if (/Windows NT|Win64|Windows/.test(userAgent)) return texts.fileManagerWindows;
  return texts.fileManagerOther;
}

// True while the key press goes to editable text; views then leave their
// keyboard shortcuts alone.
export function isTypingTarget(element) {
  if (!element || typeof element !== 'object') return false;
  if (element.isContentEditable) return true;
  return ['INPUT', 'SELECT', 'TEXTAREA'].includes(element.tagName);
}

// LightboxTop({fileName, fileManager, busy, onOpenOriginal, onReveal, onClose}).
export function LightboxTop({ fileName, fileManager, busy = false, onOpenOriginal, onReveal, onClose }) {
  const show = texts.showIn(fileManager);
  return html`<div class="lightbox-top">
    <span class="lightbox-file-name">${fileName}</span>
    <div class="lightbox-file-actions">
      <${Button} variant="ghost" size="sm" disabled=${busy} aria-label=${texts.openOriginal} onClick=${onOpenOriginal}>
        <${Icon} name="external" size=${15} /><span class="lightbox-button-label">${texts.openOriginal}</span>
      <//>
      <${Button} variant="ghost" size="sm" disabled=${busy} aria-label=${show} onClick=${onReveal}>
        <${Icon} name="folder" size=${15} /><span class="lightbox-button-label">${show}</span>
      <//>
    </div>
    <${Button} variant="ghost" size="icon" class="lightbox-close" aria-label=${texts.closePhoto} onClick=${onClose}>
      <${Icon} name="x" size=${18} />
    <//>
  </div>`;
}

// LightboxStage({photo, index, count, onIndex, innerClass, children}): the
// photo of a lightbox between its previous and next buttons; children are
// drawn over the photo (a face outline).
export function LightboxStage({ photo, index, count, onIndex, innerClass, children }) {
  return html`<div class="lightbox-stage">
    <${Button} variant="ghost" size="icon" class="lightbox-nav" aria-label=${texts.previousPhoto} disabled=${index <= 0}
      onClick=${() => onIndex(index - 1)}><${Icon} name="arrow-left" size=${18} /><//>
    <div class="lightbox-photo">
      ${photo.thumbnail ? html`<div class=${cx(innerClass, 'lightbox-photo-inner')}>
          <img class="print-image" src=${photo.thumbnail} alt=${photo.fileName} />${children}</div>`
        : html`<span class="preview-unavailable">${texts.previewUnavailable}</span>`}
    </div>
    <${Button} variant="ghost" size="icon" class="lightbox-nav" aria-label=${texts.nextPhoto}
      disabled=${index >= count - 1} onClick=${() => onIndex(index + 1)}><${Icon} name="arrow-right" size=${18} /><//>
  </div>`;
}

const present = (content) => content !== undefined && content !== null && content !== false;

// Toolbar({start, title, center, end}): the title is the page's main heading,
// in the start slot when there is no start content, else in the centre when
// there is no centre content.
export function Toolbar({ start, title, center, end }) {
  const heading = present(title) ? html`<h1 class="toolbar-title">${title}</h1>` : null;
  const ref = useRef(null);
  // The toolbar stays at the top of the window: its height tells scrolling
  // (and the popovers) where the visible page begins.
  useLayoutEffect(() => {
    const header = ref.current;
    const root = document.documentElement;
    if (!header || getComputedStyle(header).position !== 'sticky') return undefined;
    const measure = () => root.style.setProperty('--toolbar-height', `${header.getBoundingClientRect().height}px`);
    measure();
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    observer?.observe(header);
    return () => {
      observer?.disconnect();
      root.style.removeProperty('--toolbar-height');
    };
  }, []);
  return html`<header class="gallery-toolbar" ref=${ref}>
    <div class="toolbar-start">${present(start) ? start : heading}</div>
    <div class=${cx('toolbar-center', present(center) ? 'has-center' : '')}>
      ${present(center) ? center : present(start) ? heading : null}
    </div>
    <div class="toolbar-end">${present(end) ? end : null}</div>
  </header>`;
}

// InlineTitle({value, fallback, placeholder, allowEmpty, onSave, onError}).
export function InlineTitle({ value, fallback, placeholder, allowEmpty = false, onSave, onError }) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(value ?? '');
  const [saving, setSaving] = useState(null);
  const live = useRef(false);  // an edit is open; only the first way out ends it
  const pencil = useRef(null);
  const input = useRef(null);
  const refocus = useRef(false);
  const current = useRef(value);
  current.current = value;

  useEffect(() => {
    live.current = false;
    setEditing(false);
    setDraft(value ?? '');
  }, [value]);

  // Focus and select as the field appears, before the next key can arrive: a
  // later effect would select what was already typed and the next key would
  // replace it.
  useLayoutEffect(() => {
    if (editing) {
      input.current?.focus();
      input.current?.select();
    } else if (refocus.current) {
      refocus.current = false;
      pencil.current?.focus();
    }
  }, [editing]);

  const begin = () => {
    if (saving !== null) return;
    setDraft(value ?? '');
    live.current = true;
    setEditing(true);
  };

  const finish = (commit, returnFocus) => {
    if (!live.current) return;
    live.current = false;
    refocus.current = returnFocus;
    setEditing(false);
    const text = draft.trim();
    const was = (current.current ?? '').trim();
    if (!commit || text === was || (text === '' && !allowEmpty)) {
      setDraft(current.current ?? '');
      return;
    }
    setSaving(text);
    Promise.resolve().then(() => onSave(text)).then(() => setSaving(null), (failure) => {
      setSaving(null);
      setDraft(current.current ?? '');
      onError?.(failure);
    });
  };

  if (editing) {
    return html`<form class="inline-title is-editing" onSubmit=${(event) => { event.preventDefault(); finish(true, true); }}>
      <${Input} ref=${input} value=${draft} maxLength=${80} aria-label=${texts.name} placeholder=${placeholder}
        onInput=${(event) => setDraft(event.currentTarget.value)}
        onBlur=${() => finish(true, false)}
        onKeyDown=${(event) => {
          if (event.key !== 'Escape') return;
          event.preventDefault();
          finish(false, true);
        }} />
    </form>`;
  }
  const shown = saving ?? (value || fallback || placeholder);
  return html`<div class="inline-title">
    <h1 class=${cx('inline-title-text', !saving && !value && !fallback ? 'is-placeholder' : '')}>${shown}</h1>
    <${Button} ref=${pencil} variant="ghost" size="icon" aria-label=${texts.editName} onClick=${begin}>
      <${Icon} name="pencil" size=${16} />
    <//>
  </div>`;
}
