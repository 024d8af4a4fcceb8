// The filter bar and its seven editors. The filter belongs to its owner: every
// edit hands the owner a whole new value.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import {
  compositionOptions, getPeople, getPeoplePage, listAlbums, photoCountText, personName, pickFolder,
  resolveFolderScope, formatDayRange, usePagedList,
} from '../../bridge/index.js';
import { texts } from '../../texts/index.js';
import { Button, DayField, Fan, FilterPopover, FilterPopoverHead, Icon, Input, Segmented, cx, html } from '../../widgets/index.js';
import { useDescribeModelStatus } from '../settings/describe.js';
import {
  clearedFilterKind, filterKind, filterKinds, folderScopeLabel, pickedName, reachOptions, sameDescription,
  sameFolderScope, splitPeopleFromDescription, tokenLabel,
} from './filter.js';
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
  const [open, setOpen] = useState(null); // null | {where: 'menu'} | {where: 'add', kind} | {where: 'token', kind}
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
  const menu = html`<ul class="filter-kind-list" role="list">
    ${offered.map((entry) => html`<li key=${entry.kind}>
      <button type="button" class="filter-kind" onClick=${() => setOpen(entry.isSet(value)
        ? { where: 'token', kind: entry.kind } : { where: 'add', kind: entry.kind })}>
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
      ${set.map(token)}
      <div class="filter-anchor">
        <${Button} variant="secondary" size="sm" class="filter-add" aria-expanded=${addOpen ? 'true' : 'false'}
          onClick=${() => setOpen(addOpen ? null : { where: 'menu' })}>
          <${Icon} name="plus" size=${16} />${set.length === 0 ? texts.addAFilter : texts.filter}
        <//>
        ${addOpen ? html`<${FilterPopover} label=${addKind ? addKind.label() : texts.addAFilter}
            wide=${addKind ? addKind.wide : false} onClose=${() => setOpen(null)}>
          ${addKind ? editor(addKind.kind) : menu}
        <//>` : null}
      </div>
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

function useInitialFocus() {
  const ref = useRef(null);
  useEffect(() => ref.current?.focus({ preventScroll: true }), []);
  return ref;
}

function CheckMark({ selected }) {
  return html`<span class=${cx('photo-check', selected ? 'is-selected' : '')} aria-hidden="true">
    ${selected ? html`<${Icon} name="check" size=${14} />` : null}</span>`;
}

// --- people -----------------------------------------------------------------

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

// --- albums and events ------------------------------------------------------

function albumChoiceCaption(album) {
  const count = photoCountText(album.photoCount);
  if (album.kind !== 'event') return count;
  return [texts.event, formatDayRange(album.eventStart, album.eventEnd), count].filter((part) => part).join(' · ');
}

export function AlbumChoiceList({ albums, selected, onChoose, emptyCopy }) {
  const [query, setQuery] = useState('');
  const field = useRef(null);
  const list = useRef(null);
  const searchable = albums.length > 6;
  // The field takes the focus when it first appears, also when the albums
  // arrive after the list opened, unless the user has put the focus elsewhere
  // by then.
  const focusedAtStart = useRef(undefined);
  if (focusedAtStart.current === undefined) focusedAtStart.current = document.activeElement;
  const focused = useRef(false);
  useEffect(() => {
    if (!searchable || focused.current || !field.current) return;
    focused.current = true;
    const now = document.activeElement;
    const moved = now && now !== document.body && now !== focusedAtStart.current && !list.current?.contains(now);
    if (!moved) field.current.focus({ preventScroll: true });
  }, [searchable]);
  const wanted = query.trim().toLowerCase();
  const shown = albums.filter((album) => album.name.toLowerCase().includes(wanted));
  return html`<div class="filter-album-choices" ref=${list}>
    ${searchable ? html`<div class="search-box">
      <${Icon} name="search" size=${16} />
      <${Input} ref=${field} value=${query} aria-label=${texts.findAlbumOrEvent} placeholder=${texts.findAlbumOrEvent}
        onInput=${(event) => setQuery(event.currentTarget.value)} />
    </div>` : null}
    ${shown.length === 0 ? html`<p class="move-menu-status">${wanted !== '' ? texts.nothingMatches : (emptyCopy ?? texts.noAlbumsOrEvents)}</p>`
      : html`<ul class="album-picker-list filter-collection-list">${shown.map((album) => {
        const isSelected = selected.includes(album.id);
        return html`<li key=${album.id}><button type="button" aria-pressed=${isSelected ? 'true' : 'false'}
            onClick=${() => onChoose(album)}>
          <${Fan} class="picker-fan" sources=${album.previewThumbnails ?? []} count=${album.photoCount}>
            <${Icon} name="album" size=${14} /><//>
          <span class="album-picker-copy">
            <span class="album-picker-name"><bdi>${album.name}</bdi></span>
            <span class="album-picker-count">${albumChoiceCaption(album)}</span>
          </span>
          <${CheckMark} selected=${isSelected} />
        </button></li>`;
      })}</ul>`}
  </div>`;
}

export function CollectionFilterEditor({ value, onChange, albums }) {
  const manual = albums.filter((album) => !album.rule);
  return html`<div class="filter-editor">
    <${FilterPopoverHead} title=${texts.filterCollection} hint=${texts.collectionEditorHint} />
    <${AlbumChoiceList} albums=${manual} selected=${value.collections} emptyCopy=${texts.noManualCollections}
      onChoose=${(album) => onChange({ ...value, collections: value.collections.includes(album.id)
        ? value.collections.filter((id) => id !== album.id) : [...value.collections, album.id] })} />
  </div>`;
}

// The person page's album-or-event restriction.
export function AlbumFilterToken({ albums, value, onChange }) {
  const [open, setOpen] = useState(false);
  const album = value === null ? null : albums.find((entry) => entry.id === value);
  const name = album ? album.name : texts.deletedAlbum;
  return html`<div class="filter-anchor">
    <div class=${cx('filter-token', value === null ? 'is-plain' : '', open ? 'is-open' : '')}>
      <button type="button" class="filter-token-main" aria-expanded=${open ? 'true' : 'false'}
        aria-label=${value === null ? texts.onlyPhotosInCollection : texts.onlyPhotosInNamed(name)}
        onClick=${() => setOpen(!open)}>
        <${Icon} name="album" size=${16} />
        <span class="filter-token-label">${value === null ? texts.inEveryAlbum : texts.inNamed(name)}</span>
        ${value === null ? html`<${Icon} name="chevron-down" size=${14} />` : null}
      </button>
      ${value !== null ? html`<button type="button" class="filter-token-clear" aria-label=${texts.showEveryAlbum}
        onClick=${() => { onChange(null); setOpen(false); }}><${Icon} name="x" size=${14} /></button>` : null}
    </div>
    ${open ? html`<${FilterPopover} label=${texts.filterCollection} wide=${true} onClose=${() => setOpen(false)}>
      <${FilterPopoverHead} title=${texts.onlyPhotosIn} />
      <${AlbumChoiceList} albums=${albums} selected=${value === null ? [] : [value]} emptyCopy=${texts.noCollectionsWithPhotos}
        onChoose=${(chosen) => { onChange(chosen.id === value ? null : chosen.id); setOpen(false); }} />
    <//>` : null}
  </div>`;
}

// --- folders ----------------------------------------------------------------

export function FolderFilterEditor({ value, onChange, folders, onError }) {
  const toggle = (scope) => onChange({ ...value, folders: value.folders.some((other) => sameFolderScope(other, scope))
    ? value.folders.filter((other) => !sameFolderScope(other, scope)) : [...value.folders, scope] });
  const rows = [
    ...folders.map((folder) => ({ scope: { folderId: folder.id, path: null }, second: folder.path, isolate: true })),
    ...value.folders.filter((scope) => scope.path).map((scope) => ({ scope, second: texts.insideYourLibrary, isolate: false })),
  ];
  const choose = async () => {
    try {
      const path = await pickFolder(texts.chooseFolderInLibrary, folders[0]?.path);
      if (!path) return;
      const scope = await resolveFolderScope(path);
      if (!value.folders.some((other) => sameFolderScope(other, scope))) onChange({ ...value, folders: [...value.folders, scope] });
    } catch (failure) {
      onError?.(failure);
    }
  };
  return html`<div class="filter-editor">
    <${FilterPopoverHead} title=${texts.filterFolder} hint=${texts.foldersEditorHint} />
    <ul class="album-picker-list filter-collection-list">${rows.map(({ scope, second, isolate }) => {
      const picked = value.folders.some((other) => sameFolderScope(other, scope));
      return html`<li key=${`${scope.folderId}:${scope.path ?? ''}`}><button type="button" aria-pressed=${picked ? 'true' : 'false'}
          onClick=${() => toggle(scope)}>
        <span class="filter-folder-icon"><${Icon} name="folder" size=${17} /></span>
        <span class="album-picker-copy">
          <span class="album-picker-name"><bdi>${folderScopeLabel(scope, folders)}</bdi></span>
          <span class="album-picker-count"><bdi dir=${isolate ? 'ltr' : undefined}>${second}</bdi></span>
        </span>
        <${CheckMark} selected=${picked} />
      </button></li>`;
    })}</ul>
    <${Button} variant="secondary" size="sm" onClick=${choose}>${texts.chooseFolderInside}<//>
  </div>`;
}

// --- dates, keywords, file name ---------------------------------------------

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

export function FileNameFilterEditor({ value, onChange }) {
  const field = useInitialFocus();
  return html`<div class="filter-editor">
    <${FilterPopoverHead} title=${texts.filterFileName} hint=${texts.fileNameEditorHint} />
    <${Input} ref=${field} value=${value.text} aria-label=${texts.fileNameContains} placeholder=${texts.fileNamePlaceholder}
      onInput=${(event) => onChange({ ...value, text: event.currentTarget.value })} />
  </div>`;
}

// --- description ------------------------------------------------------------

// The typed descriptions of one owner that are not committed yet. An owner
// that acts on its filter (saving a rule) first has them committed, so the
// last keystrokes before the click are part of what it saves.
export class PendingDescriptions {
  constructor() {
    this.waiting = new Set();  // commits of text still waiting for its pause
    this.running = new Set();  // splits under way
  }

  // Commits every waiting text now and resolves once no split is under way;
  // rejects with the failure of a split, whose text then is not in the filter.
  async settle() {
    for (const commit of [...this.waiting]) commit();
    while (this.running.size > 0) await Promise.all([...this.running]);
  }
}

// The typed description lives apart from the filter and is committed 450 ms
// after the last keystroke, at Enter, and when the field goes away. The split
// answer lands on the owner's filter as it is when the answer arrives
// (`current`, when the owner outlives the field), so a change made meanwhile
// stays; `pending` lets the owner wait for the commits.
export function useDescriptionText(value, onChange, onError, { current, pending } = {}) {
  const [text, setTextState] = useState(value.description);
  const known = useRef(value.description);
  const latest = useRef({ value, onChange, onError, current, pending, text });
  latest.current = { value, onChange, onError, current, pending, text: latest.current.text };
  const timer = useRef(null);
  const waiting = useRef(null);
  const filterNow = () => latest.current.current?.() ?? latest.current.value;

  useEffect(() => {
    if (value.description !== known.current) {
      known.current = value.description;
      latest.current.text = value.description;
      setTextState(value.description);
    }
  }, [value.description]);

  const stopWaiting = () => {
    clearTimeout(timer.current);
    timer.current = null;
    if (waiting.current) latest.current.pending?.waiting.delete(waiting.current);
    waiting.current = null;
  };

  const commit = (typed) => {
    stopWaiting();
    if (sameDescription(typed, filterNow().description)) return;
    // The names found in the text join the people picked when the answer
    // comes, not those of the moment the text was sent.
    const split = splitPeopleFromDescription({ ...filterNow(), people: [] }, typed).then((next) => {
      if (latest.current.text !== typed) return;
      known.current = next.description;
      if (!sameDescription(next.description, typed)) {
        latest.current.text = next.description;
        setTextState(next.description);
      }
      const now = filterNow();
      const people = [...now.people, ...next.people.filter((id) => !now.people.includes(id))];
      latest.current.onChange({ ...now, people, description: next.description });
    });
    split.catch((failure) => latest.current.onError?.(failure));
    const { pending } = latest.current;
    if (pending) {
      const done = () => pending.running.delete(split);
      pending.running.add(split);
      split.then(done, done);
    }
  };

  const setText = (typed) => {
    latest.current.text = typed;
    setTextState(typed);
    stopWaiting();
    timer.current = setTimeout(() => commit(typed), 450);
    waiting.current = () => commit(latest.current.text);
    latest.current.pending?.waiting.add(waiting.current);
  };

  useEffect(() => () => {
    if (timer.current !== null) commit(latest.current.text);
  }, []);

  return [text, setText, () => commit(latest.current.text)];
}

export function DescriptionFilterEditor({ value, onChange, onError, current, pending }) {
  const [text, setText, commitNow] = useDescriptionText(value, onChange, onError, { current, pending });
  const field = useInitialFocus();
  return html`<div class="filter-editor">
    <${FilterPopoverHead} title=${texts.filterDescription} hint=${texts.descriptionEditorHint} />
    <${Input} ref=${field} dir="auto" maxLength=${200} value=${text} aria-label=${texts.describeField}
      placeholder=${texts.describeField} onInput=${(event) => setText(event.currentTarget.value)}
      onKeyDown=${(event) => { if (event.key === 'Enter') { event.preventDefault(); commitNow(); } }} />
    <${Segmented} label=${texts.describeReach} value=${value.descriptionReach} options=${reachOptions()}
      onChange=${(descriptionReach) => onChange({ ...value, descriptionReach })} />
  </div>`;
}

export function DescribeSearchBox({ value, onChange, onError }) {
  const [text, setText, commitNow] = useDescriptionText(value, onChange, onError);
  return html`<section class="describe-search" aria-label=${texts.describeTitle}>
    <div class="search-box describe-box">
      <${Icon} name="sparkle" size=${17} />
      <${Input} dir="auto" maxLength=${200} value=${text} aria-label=${texts.describeField} placeholder=${texts.describeField}
        onInput=${(event) => setText(event.currentTarget.value)}
        onKeyDown=${(event) => { if (event.key === 'Enter') { event.preventDefault(); commitNow(); } }} />
      ${text !== '' ? html`<button type="button" class="search-clear" aria-label=${texts.describeClear}
        onClick=${() => {
          setText('');
          onChange({ ...value, description: '', descriptionReach: 'usual' });
        }}><${Icon} name="x" size=${14} /></button>` : null}
    </div>
    ${value.description.trim() !== ''
      ? html`<${Segmented} label=${texts.describeReach} value=${value.descriptionReach} options=${reachOptions()}
          onChange=${(descriptionReach) => onChange({ ...value, descriptionReach })} />`
      : html`<p class="filter-hint">${texts.describeFieldHint}</p>`}
  </section>`;
}
