// The people editor of the filter bar: the chosen people, how they combine,
// and a paged list to pick more from.
import { useState } from 'preact/hooks';
import { getPeoplePage, personName, photoCountText, usePagedList } from '../../bridge/index.js';
import { texts } from '../../texts/index.js';
import { Button, FilterPopoverHead, html, Icon, Input, Segmented } from '../../widgets/index.js';
import { pickedName } from './filter.js';
import { useInitialFocus } from './editor-parts.js';

export function PeopleFilterEditor({ value, onChange, lookup, remember, onError }) {
  const [query, setQuery] = useState('');
  const search = useInitialFocus();
  const list = usePagedList(`filter-people:${query}`,
    (cursor) => getPeoplePage(true, query, 'photos', cursor), onError, 160);
  const candidates = list.items.filter((person) => !value.people.includes(person.id));
  const hint = value.peopleMode === 'any' ? texts.anyOfThemHint : texts.allTogetherHint;

  return html`<div class="filter-editor filter-people-editor">
    <${FilterPopoverHead} title=${texts.people} hint=${texts.peopleEditorHint} />
    ${value.people.length > 0 ? html`<div class="filter-chosen">
      ${value.people.map((id) => {
        const record = lookup(id);
        const name = pickedName(id, record);
        return html`<span class="filter-chip is-person" key=${id}>
          ${record?.representativeThumbnail ? html`<img src=${record.representativeThumbnail} alt="" />` : null}
          <bdi>${name}</bdi>
          <button type="button" aria-label=${texts.removeNamed(record ? name : texts.removePerson)}
            onClick=${() => onChange({ ...value, people: value.people.filter((other) => other !== id) })}>
            <${Icon} name="x" size=${13} /></button>
        </span>`;
      })}
    </div>` : null}
    ${value.people.length >= 2 ? html`<div class="filter-popover-choice">
      <${Segmented} label=${texts.howPeopleCombine} value=${value.peopleMode}
        options=${[{ value: 'all', label: texts.allTogether }, { value: 'any', label: texts.anyOfThem }]}
        onChange=${(peopleMode) => onChange({ ...value, peopleMode })} />
      <p class="filter-hint">${hint}</p>
    </div>` : null}
    <div class="search-box">
      <${Icon} name="search" size=${16} />
      <${Input} ref=${search} value=${query} aria-label=${texts.findAPerson} placeholder=${texts.findAPerson}
        onInput=${(event) => setQuery(event.currentTarget.value)} />
    </div>
    ${list.loading ? html`<p class="move-menu-status" role="status">${texts.loadingPeople}</p>`
      : candidates.length === 0 ? html`<p class="move-menu-status">${query.trim() !== '' ? texts.noOneMatches : texts.noOneElseToAdd}</p>`
      : html`<ul class="move-menu-list">${candidates.map((person) => html`<li key=${person.id}>
        <button type="button" onClick=${() => {
          remember(person);
          onChange({ ...value, people: [...value.people, person.id] });
          // The typed name has found its person; the field is ready for the next.
          if (query !== '') {
            setQuery('');
            search.current?.focus({ preventScroll: true });
          }
        }}>
          <span class="move-menu-face">${person.representativeThumbnail
            ? html`<img src=${person.representativeThumbnail} alt="" loading="lazy" />` : html`<${Icon} name="image" size=${16} />`}</span>
          <span class="move-menu-name"><bdi>${personName(person)}</bdi></span>
          <span class="move-menu-count">${photoCountText(person.photoCount)}</span>
        </button>
      </li>`)}</ul>`}
    ${list.hasMore ? html`<${Button} variant="ghost" size="sm" disabled=${list.loadingMore} onClick=${() => list.loadMore()}>
      ${list.loadingMore ? texts.loading : texts.morePeople}<//>` : null}
  </div>`;
}
