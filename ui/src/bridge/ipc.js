// The one door to the desktop shell: command calls, event listening and the
// ring of recent errors that the diagnostic report carries. Outside the shell
// (the page opened in an ordinary browser) the wrappers answer by themselves;
// the decision is taken per call, so the same script runs in both places.

export function inDesktopShell() {
  return typeof window !== 'undefined' && window.inDesktopShell === true &&
    typeof window.__KAVRO_IPC__ === 'object' && window.__KAVRO_IPC__ !== null;
}

// --- recent errors ---------------------------------------------------------

export const RECENT_ERROR_LIMIT = 30;
const ring = [];

// The message of a failure: an error object's own message, anything else as text.
export function failureText(failure) {
  if (failure !== null && typeof failure === 'object' && typeof failure.message === 'string') return failure.message;
  return String(failure);
}

export function recordError(source, failure, time = new Date()) {
  ring.push({ time, source: String(source), message: failureText(failure) });
  if (ring.length > RECENT_ERROR_LIMIT) ring.splice(0, ring.length - RECENT_ERROR_LIMIT);
}

export function recentErrors() {
  return ring.map((entry) => ({ ...entry }));
}

let timeOfDay = null;
// The ring as the diagnostic report takes it: one line per entry, oldest first.
export function recentErrorLines() {
  // Latin digits whatever the locale, like every other time in the report.
  timeOfDay ??= new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
    numberingSystem: 'latn' });
  return ring.map((entry) => `${timeOfDay.format(entry.time)} · ${entry.source} · ${entry.message}`);
}

// Only for tests: a fresh page starts with an empty ring.
export function clearRecentErrors() {
  ring.length = 0;
}

if (typeof window !== 'undefined' && typeof window.addEventListener === 'function') {
  window.addEventListener('error', (event) => recordError('interface', event.message));
  window.addEventListener('unhandledrejection', (event) => recordError('interface', event.reason));
}

// --- calls and events ------------------------------------------------------

// Invokes one command. A failure is kept in the ring under the command's name
// and passed on; the shell rejects with an Error, the views get the core's
// sentence itself.
export function callCommand(name, args = {}) {
  let answer;
  try {
    answer = window.__KAVRO_IPC__.invoke(name, args);
  } catch (failure) {
    answer = Promise.reject(failure);
  }
  return Promise.resolve(answer).catch((failure) => {
    const sentence = failure instanceof Error ? failure.message : failure;
    recordError(name, sentence);
    throw sentence;
  });
}

// Subscribes to an event of the shell; resolves with the unsubscribe
// function, or null outside the shell.
export function listenEvent(event, handler) {
  if (!inDesktopShell()) return Promise.resolve(null);
  try {
    return Promise.resolve(window.__KAVRO_IPC__.listen(event, (payload) => handler(payload)));
  } catch (failure) {
    return Promise.reject(failure);
  }
}
