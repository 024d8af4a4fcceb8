// Where each screen is scrolled to. The window scrolls as one page for every
// screen, so without this a screen would open where the last one was left:
// each opens at its top the first time, and where the user left it when they
// come back to it.
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';

// The name of the screen the navigation is on (useNavigation.js): a tab of
// the people screen, a person or album open on it, or another screen.
export function screenPlace({ screen, tab, openPerson, openAlbum }) {
  if (screen !== 'people') return screen;
  if (tab === 'albums') return openAlbum ? `album:${openAlbum.id}` : 'albums';
  if (tab === 'search') return 'search';
  return openPerson ? `person:${openPerson.id}` : 'people';
}

// The place a screen is scrolled back to may lie below what it shows at first
// (its list still being read): it is scrolled to as the screen grows, until it
// is reached or the user scrolls, presses or types.
const userMoves = ['wheel', 'pointerdown', 'keydown', 'touchstart'];

export function useScreenPlace(place) {
  const places = useRef(new Map());
  const shown = useRef(null);
  const restoring = useRef(false);

  useEffect(() => {
    const note = () => {
      if (!restoring.current && shown.current !== null) places.current.set(shown.current, window.scrollY);
    };
    window.addEventListener('scroll', note, { passive: true });
    return () => window.removeEventListener('scroll', note);
  }, []);

  // Before the screen is painted, so that it never shows at the last one's place.
  useLayoutEffect(() => {
    shown.current = place;
    const target = places.current.get(place) ?? 0;
    window.scrollTo({ top: target, behavior: 'instant' });
    if (window.scrollY >= target) return undefined;
    restoring.current = true;
    const content = document.getElementById('root') ?? document.body;
    const growing = new ResizeObserver(() => {
      window.scrollTo({ top: target, behavior: 'instant' });
      if (window.scrollY >= target) stop();
    });
    function stop() {
      restoring.current = false;
      growing.disconnect();
      for (const name of userMoves) window.removeEventListener(name, stop, true);
    }
    growing.observe(content);
    for (const name of userMoves) window.addEventListener(name, stop, true);
    return stop;
  }, [place]);
}
