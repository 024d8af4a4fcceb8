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

// Progress({value 0..100 or none, label, step}). Without a value the bar
// slides; given `step` (the count of work done) it moves one step along each
// time the count moves instead, as the bar of a long job, and stands while
// the work does.
export function Progress({ value, label, step, class: className }) {
  const known = typeof value === 'number' && Number.isFinite(value);
  const shown = known ? Math.min(100, Math.max(0, value)) : null;
  const stepped = !known && Number.isFinite(step);
  const style = known ? { width: `${shown}%` } : stepped ? { '--step': ((Math.trunc(step) % 8) + 8) % 8 } : undefined;
  return html`<div role="progressbar" aria-label=${label} aria-valuemin="0" aria-valuemax="100"
      aria-valuenow=${known ? shown : undefined}
      class=${cx('quillo-progress', known ? '' : 'quillo-progress-indeterminate', stepped ? 'is-stepped' : '', className)}>
    <div class="quillo-progress-indicator" style=${style}></div>
  </div>`;
}

// StepSpinner({step}): the spinner of a long job, which turns one step each
// time `step` (the count of work done) moves and stands while the work does.
export function StepSpinner({ step }) {
  const turn = Number.isFinite(step) ? ((Math.trunc(step) % 8) + 8) % 8 : 0;
  return html`<span class="scan-spinner is-stepped" style=${{ '--step': turn }} aria-hidden="true"></span>`;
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
