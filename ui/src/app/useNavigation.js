// Where the page is: the screen (setup, people, review, settings), the tab of
// the people screen (people, albums, search), the person or album open on it,
// the merge review under way, and the ways between them.
import { useRef, useState } from 'preact/hooks';
import { getPeople } from '../bridge/index.js';

export function useNavigation({ mounted, clearError }) {
  const [screen, setScreen] = useState('setup');
  const [tab, setTab] = useState('people');
  const [openPerson, setOpenPerson] = useState(null);
  const [openAlbum, setOpenAlbum] = useState(null);
  const [reviewSession, setReviewSession] = useState(null);
  // Where settings was opened from, for its back button.
  const settingsFrom = useRef(null);

  // Nothing open any more: no person, no album, no review.
  const closeAll = () => {
    setOpenPerson(null);
    setOpenAlbum(null);
    setReviewSession(null);
  };

  const openSearch = () => {
    closeAll();
    clearError();
    setTab('search');
    setScreen('people');
  };

  // Settings keeps the place it was opened from (the tab and an open album
  // stay as they are; an open person is closed and comes back on return).
  const openSettings = () => {
    settingsFrom.current = openPerson;
    setOpenPerson(null);
    clearError();
    setScreen('settings');
  };

  // From settings, back to where the user was; the person is read again, and
  // stays closed when settings made them go (a folder removed, faces found
  // anew).
  const backFromSettings = () => {
    const person = settingsFrom.current;
    settingsFrom.current = null;
    clearError();
    setScreen('people');
    if (!person) return;
    setOpenPerson(person);
    getPeople([person.id]).then(([fresh] = []) => {
      if (!mounted.current) return;
      setOpenPerson((shown) => (shown?.id !== person.id ? shown : fresh ?? null));
    }, () => {});
  };

  const back = () => {
    if (screen === 'settings') {
      backFromSettings();
      return;
    }
    if (!openPerson && openAlbum) setOpenAlbum(null);
    setOpenPerson(null);
    setReviewSession(null);
    clearError();
    setScreen('people');
  };

  const switchTab = (next) => {
    setTab(next);
    setOpenAlbum(null);
    clearError();
  };

  return {
    screen, setScreen, tab, setTab, openPerson, setOpenPerson, openAlbum, setOpenAlbum, reviewSession, setReviewSession,
    settingsFrom, openSearch, openSettings, back, switchTab, closeAll,
  };
}
