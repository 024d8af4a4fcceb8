// The keywords editor of the filter bar.
import { useState } from 'preact/hooks';
import { texts } from '../../texts/index.js';
import { Button, FilterPopoverHead, html, Icon, Input } from '../../widgets/index.js';
import { useInitialFocus } from './editor-parts.js';

export function KeywordFilterEditor({ value, onChange }) {
  const [draft, setDraft] = useState('');
  const field = useInitialFocus();
  const submit = (event) => {
    event.preventDefault();
    const keyword = draft.trim();
    if (keyword !== '' && !value.keywords.some((other) => other.toLowerCase() === keyword.toLowerCase())) {
      onChange({ ...value, keywords: [...value.keywords, keyword] });
    }
    setDraft('');
  };
  return html`<div class="filter-editor">
    <${FilterPopoverHead} title=${texts.filterKeywords} hint=${texts.keywordsEditorHint} />
    ${value.keywords.length > 0 ? html`<div class="filter-chosen">${value.keywords.map((keyword) => html`<span class="filter-chip" key=${keyword}>
      <bdi>${keyword}</bdi>
      <button type="button" aria-label=${texts.removeNamed(keyword)}
        onClick=${() => onChange({ ...value, keywords: value.keywords.filter((other) => other !== keyword) })}>
        <${Icon} name="x" size=${13} /></button></span>`)}</div>` : null}
    <form class="filter-popover-form" onSubmit=${submit}>
      <${Input} ref=${field} value=${draft} aria-label=${texts.filterKeywords} placeholder=${texts.keywordPlaceholder}
        onInput=${(event) => setDraft(event.currentTarget.value)} />
      <${Button} type="submit" size="sm" disabled=${draft.trim() === ''}>${texts.add}<//>
    </form>
  </div>`;
}
