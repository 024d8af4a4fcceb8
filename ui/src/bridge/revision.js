// Refreshes a paged list when the backend revision has grown past the list's
// own, at most once per gap: the first refresh after a quiet time runs at
// once, later ones start at least the gap apart, however many events arrive.
import { useEffect, useRef } from 'preact/hooks';

const realClock = {
  now: () => (typeof performance !== 'undefined' ? performance.now() : Date.now()),
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (id) => clearTimeout(id),
};

export class RevisionRefresher {
  constructor(clock = realClock) {
    this.clock = clock;
    this.lastStart = -Infinity;
    this.running = false;
    this.timer = null;
    this.refresh = () => Promise.resolve();
    this.onError = () => {};
  }

  // Called whenever the backend revision, the list's loading flag, the
  // list's revision or the gap change.
  check({ backendRevision, loading, revision, gap }) {
    if (backendRevision === undefined || backendRevision === null || loading) return;
    if (!(backendRevision > revision) || this.running || this.timer !== null) return;
    const wait = Math.max(0, this.lastStart + gap - this.clock.now());
    this.timer = this.clock.set(() => this.fire(), wait);
  }

  fire() {
    this.timer = null;
    this.running = true;
    this.lastStart = this.clock.now();
    let run;
    try {
      run = Promise.resolve(this.refresh());
    } catch (failure) {
      run = Promise.reject(failure);
    }
    return run.catch((failure) => this.onError(failure)).finally(() => {
      this.running = false;
    });
  }

  stop() {
    if (this.timer !== null) this.clock.clear(this.timer);
    this.timer = null;
  }
}

// useRevisionRefresh(list, backendRevision, onError, gap = 1000); an
// undefined backend revision turns it off.
export function useRevisionRefresh(list, backendRevision, onError, gap = 1000) {
  const ref = useRef(null);
  if (ref.current === null) ref.current = new RevisionRefresher();
  const refresher = ref.current;
  refresher.refresh = list.refresh;
  refresher.onError = (failure) => onError?.(failure);
  useEffect(() => {
    refresher.check({ backendRevision, loading: list.loading, revision: list.revision, gap });
  }, [backendRevision, list.loading, list.revision, gap]);
  useEffect(() => () => refresher.stop(), []);
}
