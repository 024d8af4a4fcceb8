// The people list every view shares (its search, sort and one-photo switch),
// kept at the catalog's revision, and the merge suggestions of the people tab.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { getMergeSuggestions, getPeoplePage, usePagedList, useRevisionRefresh } from '../bridge/index.js';

export function usePeopleList({ revision, busy, fail }) {
  const [peopleSearch, setPeopleSearch] = useState('');
  const [peopleSort, setPeopleSort] = useState('photos');
  const [includeSingles, setIncludeSingles] = useState(false);
  const people = usePagedList(`${includeSingles}:${peopleSort}:${peopleSearch}`,
    (cursor) => getPeoplePage(includeSingles, peopleSearch, peopleSort, cursor), fail, 200);
  useRevisionRefresh(people, revision, fail, 1500);
  // Whether the page has nothing left to do until something happens: no job
  // runs and the people list holds the catalog's revision as the page knows
  // it (no refresh of it due or under way). Set with the drawing that shows
  // it; the end-to-end tests wait for it before they watch a window left alone.
  const quiet = !busy && !people.loading && people.revision >= revision;
  useLayoutEffect(() => {
    document.documentElement.dataset.quiet = String(quiet);
    document.documentElement.dataset.revision = String(revision);
  }, [quiet, revision]);
  const reloadPeople = () => Promise.resolve().then(() => people.reload()).catch(fail);
  return {
    people, reloadPeople, peopleSearch, setPeopleSearch, peopleSort, setPeopleSort, includeSingles, setIncludeSingles,
  };
}

// The pairs the people tab offers to review, read again as the folders, the
// screen or the face pass change; none while faces are being found.
export function useMergeSuggestions({ folders, openPerson, screen, faceIndex, mounted, fail }) {
  const [suggestions, setSuggestions] = useState([]);
  const suggestionRead = useRef(0);
  const folderIds = folders.map((folder) => folder.id).join(',');
  useEffect(() => {
    const mine = ++suggestionRead.current;
    if (folders.length === 0 || openPerson || screen !== 'people') return;
    if (faceIndex?.status === 'indexing') {
      setSuggestions([]);
      return;
    }
    getMergeSuggestions().then((list) => {
      if (mounted.current && mine === suggestionRead.current) setSuggestions(list ?? []);
    }, (failure) => mine === suggestionRead.current && fail(failure));
  }, [folderIds, openPerson?.id ?? null, screen, faceIndex?.status]);
  return [suggestions, setSuggestions];
}
