// The base controls: Button, Input, Progress, Separator, Keycap, Segmented and
// the footer of paged lists.
import { cloneElement, toChildArray } from 'preact';
import { texts } from '../texts/index.js';
import { cx, html } from './html.js';
import { Icon } from './icons.js';

// Button({variant, size, asChild, icon, class, ...button attributes, ref}).
export function Button({ variant = 'default', size = 'default', asChild = false, icon, class: className, className: otherClass,
  children, type, ...attributes }) {
  const classes = cx('quillo-button', `quillo-button-${variant}`, size === 'default' ? '' : `quillo-button-size-${size}`,
    className, otherClass);
  if (asChild) {
    const [child] = toChildArray(children);
    if (child && typeof child === 'object') {
      return cloneElement(child, { ...attributes, class: cx(classes, child.props.class, child.props.className) });
    }
  }
  return html`<button type=${type ?? 'button'} ...${attributes} class=${classes}>
    ${children}${icon ? html`<${Icon} name=${icon} size=${17} />` : null}
  </button>`;
}

// Input({...input attributes, ref}): no completion, correction or capitals and
// no spell checking unless the caller asks for them.
export function Input({ class: className, className: otherClass, ...attributes }) {
  return html`<input autocomplete="off" autocorrect="off" autocapitalize="off" spellcheck=${false}
    ...${attributes} class=${cx('quillo-input', className, otherClass)} />`;
}

// Progress({value 0..100 or none, label}).
export function Progress({ value, label, class: className }) {
  const known = typeof value === 'number' && Number.isFinite(value);
  const shown = known ? Math.min(100, Math.max(0, value)) : null;
  return html`<div role="progressbar" aria-label=${label} aria-valuemin="0" aria-valuemax="100"
      aria-valuenow=${known ? shown : undefined}
      class=${cx('quillo-progress', known ? '' : 'quillo-progress-indeterminate', className)}>
    <div class="quillo-progress-indicator" style=${known ? { width: `${shown}%` } : undefined}></div>
  </div>`;
}

export function Separator({ class: className }) {
  return html`<div role="separator" class=${cx('quillo-separator', className)}></div>`;
}

// Keycap({children}): the shortcut of the button it sits in.
export function Keycap({ children }) {
  return html`<kbd class="keycap" aria-hidden="true">${children}</kbd>`;
}

// Segmented({label, value, options: [{value, label, language}], onChange}).
export function Segmented({ label, value, options, onChange, class: className }) {
  return html`<div role="radiogroup" aria-label=${label} class=${cx('segmented', className)}>
    ${options.map((option) => html`<button type="button" role="radio" key=${option.value}
        aria-checked=${option.value === value ? 'true' : 'false'} class=${option.value === value ? 'is-active' : undefined}
        lang=${option.language} onClick=${() => onChange?.(option.value)}>${option.label}</button>`)}
  </div>`;
}

// LoadMore({list, onError}): the footer of a paged list: how much is shown,
// "Start over" once items were dropped from the front, and the next page.
export function LoadMore({ list, onError }) {
  const { items, start, total, hasMore, loadingMore } = list;
  const shown = start > 0 ? texts.showingRange(start + 1, start + items.length, total) : texts.shownOfTotal(items.length, total);
  const startOver = () => Promise.resolve().then(() => list.reload()).catch((failure) => onError?.(failure));
  return html`<div class="result-load-more">
    <span class="result-load-more-count">${shown}</span>
    ${start > 0 ? html`<${Button} variant="ghost" size="sm" disabled=${loadingMore} onClick=${startOver}>${texts.startOver}<//>` : null}
    ${hasMore ? html`<${Button} variant="secondary" size="sm" disabled=${loadingMore} onClick=${() => list.loadMore()}>
      ${loadingMore ? texts.loading : texts.loadMore}<//>` : null}
  </div>`;
}
