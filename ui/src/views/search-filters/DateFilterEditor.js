// The capture-date editor of the filter bar.
import { texts } from '../../texts/index.js';
import { DayField, FilterPopoverHead, html } from '../../widgets/index.js';
import { useInitialFocus } from './editor-parts.js';

export function DateFilterEditor({ value, onChange }) {
  const from = useInitialFocus();
  return html`<div class="filter-editor">
    <${FilterPopoverHead} title=${texts.filterDate} hint=${texts.datesEditorHint} />
    <div class="filter-dates">
      <div class="filter-date-row"><span class="filter-field-label" aria-hidden="true">${texts.from}</span>
        <${DayField} label=${texts.from} inputRef=${from} value=${value.dateFrom}
          onChange=${(day) => onChange({ ...value, dateFrom: day })} /></div>
      <div class="filter-date-row"><span class="filter-field-label" aria-hidden="true">${texts.to}</span>
        <${DayField} label=${texts.to} value=${value.dateTo} onChange=${(day) => onChange({ ...value, dateTo: day })} /></div>
    </div>
    <p class="filter-hint">${texts.noDateLeftOut}</p>
  </div>`;
}
