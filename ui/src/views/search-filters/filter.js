// The search filter value and its plain helpers: the empty filter, the seven
// kinds the filter bar edits, token labels, rule chips and the split of a
// typed description into saved people and the rest. Nothing here draws.
import { compositionOptions, formatDayRange, formatDaySpan, formatDayText, personName, pickPeopleFromDescription } from '../../bridge/index.js';
import { texts } from '../../texts/index.js';

export function emptyFilter() {
  return {
    version: 2,
    people: [],
    peopleMode: 'all',
    collections: [],
    folders: [],
    dateFrom: null,
    dateTo: null,
    keywords: [],
    composition: 'any',
    text: '',
    description: '',
    descriptionReach: 'usual',
  };
}

const blank = (text) => typeof text !== 'string' || text.trim() === '';
const hasDay = (day) => typeof day === 'string' && day !== '';

export function isEmptyFilter(filter) {
  return filter.people.length === 0 && filter.collections.length === 0 && filter.folders.length === 0 &&
    filter.keywords.length === 0 && !hasDay(filter.dateFrom) && !hasDay(filter.dateTo) &&
    filter.composition === 'any' && blank(filter.text) && blank(filter.description);
}

// The kinds in the order the bar and the add menu list them; composition has
// its own switch and is not one of them.
export const filterKinds = [
  { kind: 'people', label: () => texts.people, hint: () => texts.filterPeopleHint, icon: 'people', wide: true,
    isSet: (f) => f.people.length > 0, cleared: { people: [], peopleMode: 'all' } },
  { kind: 'collections', label: () => texts.filterCollection, hint: () => texts.filterCollectionHint, icon: 'album', wide: true,
    isSet: (f) => f.collections.length > 0, cleared: { collections: [] } },
  { kind: 'folders', label: () => texts.filterFolder, hint: () => texts.filterFolderHint, icon: 'folder', wide: true,
    isSet: (f) => f.folders.length > 0, cleared: { folders: [] } },
  { kind: 'dates', label: () => texts.filterDate, hint: () => texts.filterDateHint, icon: 'calendar', wide: false,
    isSet: (f) => hasDay(f.dateFrom) || hasDay(f.dateTo), cleared: { dateFrom: null, dateTo: null } },
  { kind: 'keywords', label: () => texts.filterKeywords, hint: () => texts.filterKeywordsHint, icon: 'tag', wide: false,
    isSet: (f) => f.keywords.length > 0, cleared: { keywords: [] } },
  { kind: 'text', label: () => texts.filterFileName, hint: () => texts.filterFileNameHint, icon: 'text', wide: false,
    isSet: (f) => !blank(f.text), cleared: { text: '' } },
  { kind: 'description', label: () => texts.filterDescription, hint: () => texts.filterDescriptionHint, icon: 'sparkle',
    wide: false, isSet: (f) => !blank(f.description), cleared: { description: '', descriptionReach: 'usual' } },
];

export function filterKind(kind) {
  return filterKinds.find((entry) => entry.kind === kind);
}

export function hasFilterKind(filter, kind) {
  return filterKind(kind).isSet(filter);
}

export function clearedFilterKind(filter, kind) {
  return { ...filter, ...structuredClone(filterKind(kind).cleared) };
}

export function sameFolderScope(a, b) {
  return a.folderId === b.folderId && (a.path ?? null) === (b.path ?? null);
}

// The last non-empty component of a path, split at "/" or "\".
function lastComponent(path) {
  const parts = String(path).split(/[\\/]/).filter((part) => part !== '');
  return parts.length > 0 ? parts[parts.length - 1] : String(path);
}

export function folderScopeLabel(scope, folders) {
  const folder = folders.find((entry) => entry.id === scope.folderId);
  const base = folder ? lastComponent(folder.path) : texts.removedFolder;
  return scope.path ? `${base}/${scope.path}` : base;
}

export function reachOptions() {
  return [
    { value: 'fewer', label: texts.reachFewer },
    { value: 'usual', label: texts.reachUsual },
    { value: 'more', label: texts.reachMore },
  ];
}

// A name or keyword inside an interface sentence keeps its own direction
// (first-strong isolation), so Latin names read right in Arabic and back.
export const isolated = (text) => `\u2068${text}\u2069`;

// The name shown for a picked person: the record's name, or its number when
// the record is not at hand.
export function pickedName(id, person) {
  return person ? personName(person) : texts.personNumber(id);
}

function firstAndMore(label, count) {
  return count > 1 ? texts.firstAndMore(label, count - 1) : label;
}

// The label of a set kind's token. `person(id)` gives a record or undefined.
export function tokenLabel(kind, filter, lookups, person) {
  switch (kind) {
    case 'people': {
      const names = filter.people.map((id) => isolated(pickedName(id, person(id))));
      if (names.length === 1) return names[0];
      const head = names.length === 2 ? texts.twoNames(names[0], names[1]) : texts.nameAndMore(names[0], names.length - 1);
      return `${head} · ${filter.peopleMode === 'any' ? texts.any : texts.together}`;
    }
    case 'collections': {
      const album = lookups.collections.get(filter.collections[0]);
      return firstAndMore(album ? isolated(album.name) : texts.deletedAlbum, filter.collections.length);
    }
    case 'folders':
      return firstAndMore(folderScopeLabel(filter.folders[0], lookups.folders), filter.folders.length);
    case 'dates':
      if (hasDay(filter.dateFrom) && hasDay(filter.dateTo)) return formatDayRange(filter.dateFrom, filter.dateTo);
      if (hasDay(filter.dateFrom)) return texts.dateFrom(formatDayText(filter.dateFrom));
      return texts.dateUntil(formatDayText(filter.dateTo));
    case 'keywords':
      return firstAndMore(isolated(filter.keywords[0]), filter.keywords.length);
    case 'text':
      return texts.quoted(filter.text.trim());
    case 'description': {
      const quoted = texts.quoted(filter.description.trim());
      if (filter.descriptionReach === 'fewer') return `${quoted} · ${texts.reachFewer}`;
      if (filter.descriptionReach === 'more') return `${quoted} · ${texts.reachMore}`;
      return quoted;
    }
    default:
      return '';
  }
}

// Both trimmed, every run of white space one space.
export function sameDescription(a, b) {
  const norm = (text) => String(text ?? '').trim().replace(/\s+/gu, ' ');
  return norm(a) === norm(b);
}

// Saved people named in a typed description become a people filter; the rest
// stays the description.
export async function splitPeopleFromDescription(filter, text) {
  if (String(text).trim() === '') return { ...filter, description: '' };
  const picked = await pickPeopleFromDescription(text);
  const people = [...filter.people];
  for (const id of picked?.people ?? []) if (!people.includes(id)) people.push(id);
  return { ...filter, people, description: String(picked?.rest ?? '').trim() };
}

// The saved rule of an automatic album as a row of chips.
export function ruleChips(rule, lookups) {
  const chips = [];
  if (rule.people.length > 0) {
    const names = rule.people.map((id) => isolated(pickedName(id, lookups.people.get(id))));
    chips.push({ key: 'people', label: names.length === 1 ? names[0] : texts.namesJoined(names, rule.peopleMode !== 'any') });
  }
  for (const id of rule.collections) {
    const album = lookups.collections.get(id);
    chips.push({ key: `collection:${id}`, label: album ? texts.inQuoted(isolated(album.name)) : texts.inDeletedAlbum });
  }
  for (const scope of rule.folders) {
    const folder = lookups.folders.find((entry) => entry.id === scope.folderId);
    const label = folder ? texts.folderNamed(lastComponent(folder.path)) : texts.aRemovedFolder;
    chips.push({ key: `folder:${scope.folderId}:${scope.path ?? ''}`, label: scope.path ? `${label}/${scope.path}` : label });
  }
  if (hasDay(rule.dateFrom) && hasDay(rule.dateTo)) chips.push({ key: 'dates', label: texts.takenRange(formatDaySpan(rule.dateFrom, rule.dateTo)) });
  else if (hasDay(rule.dateFrom)) chips.push({ key: 'dates', label: texts.takenFrom(formatDayText(rule.dateFrom)) });
  else if (hasDay(rule.dateTo)) chips.push({ key: 'dates', label: texts.takenUntil(formatDayText(rule.dateTo)) });
  if (rule.keywords.length > 0) chips.push({ key: 'keywords', label: texts.tagged(rule.keywords) });
  if (rule.composition !== 'any') {
    const option = compositionOptions().find((entry) => entry.value === rule.composition);
    chips.push({ key: 'composition', label: option ? option.label : rule.composition });
  }
  if (!blank(rule.text)) chips.push({ key: 'text', label: texts.fileNameContainsQuoted(rule.text.trim()) });
  if (!blank(rule.description)) chips.push({ key: 'description', label: texts.describedAs(rule.description.trim()) });
  return chips;
}

