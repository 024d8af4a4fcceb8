// The fan: one to three prints stacked and fanned out, for covers, empty
// states, pickers and the loading screen.
import { useEffect, useState } from 'preact/hooks';
import { cx, html } from './html.js';

// Print positions: the front is index 0, the left 1, the right 2; they are
// drawn left, right, front so that the front lies on top.
const ORDER = [[1, 'is-left'], [2, 'is-right'], [0, 'is-front']];

function FanPrint({ side, source, placeholder, caption, captionMuted, front }) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [source]);
  const image = source && !failed;
  return html`<div class=${cx('fan-print', side, image ? '' : 'is-empty')}>
    <div class="print-photo">
      ${image ? html`<img src=${source} alt="" loading="lazy" decoding="async" onError=${() => setFailed(true)} />`
        : front ? placeholder : null}
    </div>
    ${caption !== undefined && caption !== null
      ? html`<div class=${cx('print-caption', captionMuted ? 'is-muted' : '')}>${front ? caption : ''}</div>` : null}
  </div>`;
}

// Fan({sources, count = 3, open, glow, caption, captionMuted, class, style, children}).
export function Fan({ sources = [], count = 3, open = false, glow = false, caption, captionMuted = false,
  class: className, style, children }) {
  const n = Number.isFinite(count) ? Math.min(3, Math.max(1, Math.round(count))) : 3;
  const hasCaption = caption !== undefined && caption !== null;
  return html`<div aria-hidden="true" style=${style}
      class=${cx('fan', open ? 'is-open' : '', glow ? 'has-glow' : '', hasCaption ? 'has-caption' : '', className)}>
    ${ORDER.filter(([index]) => index < n).map(([index, side]) => html`<${FanPrint} key=${side} side=${side}
      source=${sources[index]} placeholder=${children} caption=${hasCaption ? caption : undefined}
      captionMuted=${captionMuted} front=${index === 0} />`)}
  </div>`;
}
