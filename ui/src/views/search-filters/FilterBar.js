// The filter bar; its seven editors are in files of their own beside it. The
// filter belongs to its owner: every edit hands the owner a whole new value.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { compositionOptions, getPeople, listAlbums } from '../../bridge/index.js';
import { texts } from '../../texts/index.js';
import { Button, cx, FilterPopover, html, Icon, Segmented } from '../../widgets/index.js';
import { useDescribeModelStatus } from '../settings/describe.js';
import { clearedFilterKind, filterKind, filterKinds, tokenLabel } from './filter.js';
import { CollectionFilterEditor } from './CollectionFilterEditor.js';
import { DateFilterEditor } from './DateFilterEditor.js';
import { DescriptionFilterEditor } from './DescriptionFilterEditor.js';
import { FileNameFilterEditor } from './FileNameFilterEditor.js';
import { FolderFilterEditor } from './FolderFilterEditor.js';
import { KeywordFilterEditor } from './KeywordFilterEditor.js';
import { PeopleFilterEditor } from './PeopleFilterEditor.js';
import './filters.css';

// --- lookups ----------------------------------------------------------------

export function useFilterLookups(filter, folders, onError) {
  const [people, setPeople] = useState(() => new Map());
  const [albums, setAlbums] = useState([]);
  const failed = useRef(onError);
  failed.current = onError;
  const ids = filter.people.join(',');

  useEffect(() => {
    let live = true;
    if (filter.people.length === 0) {
      setPeople(new Map());
      return () => { live = false; };
    }
    getPeople(filter.people).then((list) => {
      if (live) setPeople(new Map((list ?? []).map((person) => [person.id, person])));
    }, (failure) => live && failed.current?.(failure));
    return () => { live = false; };
  }, [ids]);

  useEffect(() => {
    let live = true;
    listAlbums('', null).then((list) => live && setAlbums(list ?? []), (failure) => live && failed.current?.(failure));
    return () => { live = false; };
  }, []);

  return useMemo(() => ({
    people,
    collections: new Map(albums.map((album) => [album.id, album])),
    folders: folders ?? [],
    albums,
  }), [people, albums, folders]);
}

// --- the bar ----------------------------------------------------------------

// FilterBar({value, onChange, lookups, onError, onClearAll, actions,
// descriptionBox, pending}): `pending`, a PendingDescriptions, lets the owner
// have a typed description committed before it acts on the filter.
export function FilterBar({ value, onChange: handOver, lookups, onError, onClearAll, actions, descriptionBox = false, pending }) {
  // null | {where: 'menu', before} | {where: 'add', kind, before} | {where: 'token', kind}; `before`: the
  // kinds set when the add popover opened.
  const [open, setOpen] = useState(null);
  // The filter as the owner last got it: an editor's late answer (a closed
  // description field's split) builds on it rather than on the value of the
  // moment it was sent.
  const shown = useRef(value);
  shown.current = value;
  const onChange = (next) => {
    shown.current = next;
    handOver(next);
  };
  const current = () => shown.current;
  const [remembered, setRemembered] = useState(() => new Map());
  const [describe] = useDescribeModelStatus();
  const person = (id) => remembered.get(id) ?? lookups.people.get(id);
  const remember = (record) => setRemembered((map) => new Map(map).set(record.id, record));

  const offered = filterKinds.filter((entry) => entry.kind !== 'description' ||
    (!descriptionBox && (describe?.ready === true || entry.isSet(value))));
  const set = offered.filter((entry) => entry.isSet(value));
  const compositionHint = compositionOptions().find((option) => option.value === value.composition);

  const editor = (kind) => html`<${KindEditor} kind=${kind} value=${value} onChange=${onChange} lookups=${lookups}
    person=${person} remember=${remember} onError=${onError} current=${current} pending=${pending} />`;

  const token = (entry) => {
    const isOpen = open?.where === 'token' && open.kind === entry.kind;
    const label = tokenLabel(entry.kind, value, lookups, person);
    const faces = entry.kind === 'people'
      ? value.people.slice(0, 3).map((id) => person(id)?.representativeThumbnail).filter(Boolean) : [];
    return html`<div class="filter-anchor" key=${entry.kind}>
      <div class=${cx('filter-token', isOpen ? 'is-open' : '')}>
        <button type="button" class="filter-token-main" aria-label=${texts.editFilter(entry.label(), label)}
          aria-expanded=${isOpen ? 'true' : 'false'}
          onClick=${() => setOpen(isOpen ? null : { where: 'token', kind: entry.kind })}>
          ${faces.length > 0
            ? html`<span class="filter-token-faces">${faces.map((src) => html`<img src=${src} alt="" />`)}</span>`
            : html`<${Icon} name=${entry.icon} size=${16} />`}
          <span class="filter-token-label">${label}</span>
        </button>
        <button type="button" class="filter-token-clear" aria-label=${texts.removeFilter(entry.label())}
          onClick=${() => {
            onChange(clearedFilterKind(value, entry.kind));
            if (isOpen) setOpen(null);
          }}><${Icon} name="x" size=${14} /></button>
      </div>
      ${isOpen ? html`<${FilterPopover} label=${entry.label()} wide=${entry.wide} onClose=${() => setOpen(null)}>
        ${editor(entry.kind)}<//>` : null}
    </div>`;
  };

  const addOpen = open?.where === 'menu' || open?.where === 'add';
  const addKind = open?.where === 'add' ? filterKind(open.kind) : null;
  // While the add popover is open the button it hangs from keeps its place
  // and its label: a filter set from it shows after the button until the
  // popover closes, rather than before it, where it would push the button
  // (and the popover with the field being typed in) along.
  const before = addOpen ? open.before : null;
  const ahead = before ? set.filter((entry) => before.includes(entry.kind)) : set;
  const behind = before ? set.filter((entry) => !before.includes(entry.kind)) : [];
  const menu = html`<ul class="filter-kind-list" role="list">
    ${offered.map((entry) => html`<li key=${entry.kind}>
      <button type="button" class="filter-kind" onClick=${() => setOpen(entry.isSet(value)
        ? { where: 'token', kind: entry.kind } : { where: 'add', kind: entry.kind, before: open?.before ?? [] })}>
        <${Icon} name=${entry.icon} size=${17} />
        <span class="filter-kind-copy">
          <strong>${entry.label()}</strong>
          <span>${entry.isSet(value) ? tokenLabel(entry.kind, value, lookups, person) : entry.hint()}</span>
        </span>
      </button>
    </li>`)}
  </ul>`;

  return html`<div class="filter-editor-bar">
    <div class=${cx('filter-bar', actions ? 'has-actions' : '')}>
      ${ahead.map(token)}
      <div class="filter-anchor">
        <${Button} variant="secondary" size="sm" class="filter-add" aria-expanded=${addOpen ? 'true' : 'false'}
          onClick=${() => setOpen(addOpen ? null : { where: 'menu', before: set.map((entry) => entry.kind) })}>
          <${Icon} name="plus" size=${16} />${ahead.length === 0 ? texts.addAFilter : texts.filter}
        <//>
        ${addOpen ? html`<${FilterPopover} label=${addKind ? addKind.label() : texts.addAFilter}
            wide=${addKind ? addKind.wide : false} onClose=${() => setOpen(null)}>
          ${addKind ? editor(addKind.kind) : menu}
        <//>` : null}
      </div>
      ${behind.map(token)}
      ${onClearAll && set.length > 0 ? html`<${Button} variant="ghost" size="sm" class="filter-clear-all"
        onClick=${() => { setOpen(null); onClearAll(); }}>${texts.clearAll}<//>` : null}
      <div class="filter-bar-end">
        <${Segmented} label=${texts.singleOrGroup} value=${value.composition} options=${compositionOptions()}
          onChange=${(composition) => onChange({ ...value, composition })} />
      </div>
      ${actions ? html`<div class="filter-bar-actions">${actions}</div>` : null}
    </div>
    ${value.composition !== 'any' && compositionHint ? html`<p class="filter-hint filter-bar-hint">
      ${compositionHint.hint}${value.people.length > 0 ? texts.judgedForSelected : ''}</p>` : null}
  </div>`;
}

function KindEditor({ kind, value, onChange, lookups, person, remember, onError, current, pending }) {
  switch (kind) {
    case 'people':
      return html`<${PeopleFilterEditor} value=${value} onChange=${onChange} lookup=${person} remember=${remember} onError=${onError} />`;
    case 'collections':
      return html`<${CollectionFilterEditor} value=${value} onChange=${onChange} albums=${lookups.albums} />`;
    case 'folders':
      return html`<${FolderFilterEditor} value=${value} onChange=${onChange} folders=${lookups.folders} onError=${onError} />`;
    case 'dates':
      return html`<${DateFilterEditor} value=${value} onChange=${onChange} />`;
    case 'keywords':
      return html`<${KeywordFilterEditor} value=${value} onChange=${onChange} />`;
    case 'text':
      return html`<${FileNameFilterEditor} value=${value} onChange=${onChange} />`;
    default:
      return html`<${DescriptionFilterEditor} value=${value} onChange=${onChange} onError=${onError} current=${current}
        pending=${pending} />`;
  }
}
