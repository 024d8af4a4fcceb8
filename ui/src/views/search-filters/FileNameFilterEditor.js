// The file-name editor of the filter bar.
import { texts } from '../../texts/index.js';
import { FilterPopoverHead, html, Input } from '../../widgets/index.js';
import { useInitialFocus } from './editor-parts.js';

export function FileNameFilterEditor({ value, onChange }) {
  const field = useInitialFocus();
  return html`<div class="filter-editor">
    <${FilterPopoverHead} title=${texts.filterFileName} hint=${texts.fileNameEditorHint} />
    <${Input} ref=${field} value=${value.text} aria-label=${texts.fileNameContains} placeholder=${texts.fileNamePlaceholder}
      onInput=${(event) => onChange({ ...value, text: event.currentTarget.value })} />
  </div>`;
}
