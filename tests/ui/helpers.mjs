// Shared pieces of the interface's unit tests: a scripted desktop shell on a
// stand-in window object, deterministic timers and a microtask flush.

// Installs (or, with null, removes) a window whose shell answers from
// `answers`: a value, a function of the arguments, or an Error to reject with.
export function installShell(answers = {}, { marker = true } = {}) {
  const calls = [];
  const handlers = new Map();
  const storage = new Map();
  globalThis.window = {
    inDesktopShell: marker,
    localStorage: {
      getItem: (k) => (storage.has(k) ? storage.get(k) : null),
      setItem: (k, v) => storage.set(k, String(v)),
      removeItem: (k) => storage.delete(k),
    },
    __KAVRO_IPC__: {
      invoke(name, args) {
        calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
        if (!(name in answers)) return Promise.reject(new Error(`Unknown command: ${name}`));
        const answer = typeof answers[name] === 'function' ? answers[name](args) : answers[name];
        return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
      },
      listen(event, handler) {
        handlers.set(event, [...(handlers.get(event) ?? []), handler]);
        return Promise.resolve(() => handlers.set(event, handlers.get(event).filter((h) => h !== handler)));
      },
    },
  };
  return {
    calls,
    storage,
    fire: (event, payload) => (handlers.get(event) ?? []).forEach((h) => h(payload)),
    listeners: (event) => (handlers.get(event) ?? []).length,
  };
}

// Browser preview mode: a window with local storage and no shell.
export function installBrowser(storage = new Map()) {
  const shell = installShell({}, { marker: false });
  delete globalThis.window.__KAVRO_IPC__;
  for (const [k, v] of storage) shell.storage.set(k, v);
  return shell;
}

// Timers driven by hand: nothing fires until advance() passes its time.
export function manualClock() {
  let now = 1_000_000;
  let next = 1;
  const waiting = new Map();
  return {
    now: () => now,
    set(fn, ms) {
      const id = next++;
      waiting.set(id, { at: now + Math.max(0, ms), fn });
      return id;
    },
    clear: (id) => waiting.delete(id),
    pending: () => waiting.size,
    async advance(ms) {
      const until = now + ms;
      for (;;) {
        const due = [...waiting.entries()].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        waiting.delete(due[0]);
        now = due[1].at;
        due[1].fn();
        await flush();
      }
      now = until;
      await flush();
    },
  };
}

export function flush() {
  return new Promise((resolve) => setImmediate(resolve));
}

// A promise settled by hand, for answers that arrive late or out of order.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}
