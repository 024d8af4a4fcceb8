// Small parts the filter editors share: the first focus and the tick of a chosen row.
import { useEffect, useRef } from 'preact/hooks';
import { cx, html, Icon } from '../../widgets/index.js';

export function useInitialFocus() {
  const ref = useRef(null);
  useEffect(() => ref.current?.focus({ preventScroll: true }), []);
  return ref;
}

export function CheckMark({ selected }) {
  return html`<span class=${cx('photo-check', selected ? 'is-selected' : '')} aria-hidden="true">
    ${selected ? html`<${Icon} name="check" size=${14} />` : null}</span>`;
}
