// A paged list with a window of at most 600 items. One generation counter
// guards every answer: a request notes the counter when it starts, and its
// answer (or failure) is applied only while the counter still has that value,
// so answers for an older key or an earlier reload are dropped.
import { useEffect, useRef, useState } from 'preact/hooks';

export const PAGED_LIST_WINDOW = 600;

function startingState() {
  return { items: [], start: 0, total: 0, cursor: null, pages: 0, loading: true, loadingMore: false, revision: 0 };
}

function firstPageState(page) {
  return {
    items: Array.isArray(page?.items) ? page.items : [],
    start: 0,
    total: page?.total ?? 0,
    cursor: page?.nextCursor ?? null,
    pages: 1,
    loading: false,
    loadingMore: false,
    revision: page?.revision ?? 0,
  };
}

// Whether two values read from the core (JSON: texts, numbers, lists,
// records) are the same.
function sameValue(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => Object.prototype.hasOwnProperty.call(b, k) && sameValue(a[k], b[k]));
}

// The items of a page read again, each one that is the same as a loaded item
// (its id and every value) given as the loaded one, and the loaded list
// itself when the page holds just those in the same order: a view that draws
// its items as they change draws again only what did.
export function keepLoaded(loaded, fresh) {
  if (loaded.length === 0) return fresh;
  const byId = new Map(loaded.map((item) => [item?.id, item]));
  let same = loaded.length === fresh.length;
  const items = fresh.map((item, i) => {
    const old = byId.get(item?.id);
    const kept = old !== undefined && sameValue(old, item) ? old : item;
    if (kept !== loaded[i]) same = false;
    return kept;
  });
  return same ? loaded : items;
}

const realTimers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (id) => clearTimeout(id),
};

// The list's logic without the component library: `fetch(cursor)`,
// `onError(failure)` and `onChange()` are read from the instance on each use,
// so the hook can hand it the view's newest functions.
export class PagedList {
  constructor({ fetch, onError = () => {}, onChange = () => {}, timers = realTimers } = {}) {
    this.fetch = fetch;
    this.onError = onError;
    this.onChange = onChange;
    this.timers = timers;
    this.generation = 0;
    this.timer = null;
    this.state = startingState();
    this.loadMore = this.loadMore.bind(this);
    this.reload = this.reload.bind(this);
    this.refresh = this.refresh.bind(this);
    this.update = this.update.bind(this);
  }

  set(state) {
    this.state = state;
    this.onChange();
  }

  request(cursor) {
    try {
      return Promise.resolve(this.fetch(cursor));
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  // A new key (or delay): start over, then fetch the first page after the delay.
  start(delay = 0) {
    this.stop();
    this.set(startingState());
    this.timer = this.timers.set(() => {
      this.timer = null;
      const generation = this.generation;
      this.request(null).then((page) => {
        if (generation === this.generation) this.set(firstPageState(page));
      }, (failure) => {
        if (generation !== this.generation) return;
        this.set({ ...this.state, loading: false });
        this.onError(failure);
      });
    }, delay);
  }

  // The view goes or the key changes: nothing under way is applied any more.
  stop() {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.generation++;
  }

  // The first page's state, keeping the loaded items that it repeats.
  againFirstPage(page) {
    const state = firstPageState(page);
    return { ...state, items: keepLoaded(this.state.items, state.items) };
  }

  reload() {
    const generation = ++this.generation;
    return this.request(null).then((page) => {
      if (generation === this.generation) this.set(this.againFirstPage(page));
      return page;
    }, (failure) => this.failIfCurrent(generation, failure));
  }

  // A failure of a superseded request is dropped silently.
  failIfCurrent(generation, failure) {
    if (generation === this.generation) throw failure;
  }

  refresh() {
    if (this.state.loading) return Promise.resolve();
    const generation = this.generation;
    return this.request(null).then((page) => {
      if (generation !== this.generation) return page;
      if (this.state.pages <= 1) {
        this.set(this.againFirstPage(page));
      } else {
        this.set({ ...this.state, total: page?.total ?? 0, revision: page?.revision ?? this.state.revision });
      }
      return page;
    }, (failure) => this.failIfCurrent(generation, failure));
  }

  loadMore() {
    const { cursor, loadingMore } = this.state;
    if (cursor === null || loadingMore) return Promise.resolve();
    const generation = this.generation;
    this.set({ ...this.state, loadingMore: true });
    return this.request(cursor).then((page) => {
      if (generation !== this.generation) return;
      const seen = new Set(this.state.items.map((item) => item.id));
      const added = (Array.isArray(page?.items) ? page.items : []).filter((item) => {
        if (seen.has(item.id)) return false;
        seen.add(item.id);
        return true;
      });
      let items = this.state.items.concat(added);
      let start = this.state.start;
      if (items.length > PAGED_LIST_WINDOW) {
        const dropped = items.length - PAGED_LIST_WINDOW;
        items = items.slice(dropped);
        start += dropped;
      }
      this.set({
        ...this.state,
        items,
        start,
        total: page?.total ?? 0,
        cursor: page?.nextCursor ?? null,
        pages: this.state.pages + 1,
        loadingMore: false,
      });
    }, (failure) => {
      if (generation !== this.generation) return;
      this.set({ ...this.state, loadingMore: false });
      this.onError(failure);
    });
  }

  update(change) {
    this.set({ ...this.state, items: change(this.state.items) });
  }

  // What a view sees: the state, `hasMore` and the four operations.
  view(state = this.state) {
    return {
      ...state,
      hasMore: state.cursor !== null,
      loadMore: this.loadMore,
      reload: this.reload,
      refresh: this.refresh,
      update: this.update,
    };
  }
}

// usePagedList(key, fetch, onError, delay = 0): the paged list for the view's
// current key; a new key shows the empty starting state at once.
export function usePagedList(key, fetch, onError, delay = 0) {
  const [, redraw] = useState(0);
  const ref = useRef(null);
  if (ref.current === null) ref.current = { list: new PagedList(), key: undefined, delay: undefined };
  const holder = ref.current;
  const { list } = holder;
  list.fetch = fetch;
  list.onError = (failure) => onError?.(failure);
  list.onChange = () => redraw((n) => n + 1);

  useEffect(() => {
    holder.key = key;
    holder.delay = delay;
    list.start(delay);
    return () => list.stop();
  }, [key, delay]);

  const current = holder.key === key && holder.delay === delay;
  return list.view(current ? list.state : startingState());
}
