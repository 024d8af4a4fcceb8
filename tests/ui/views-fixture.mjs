// The built interface in headless Chromium with a scripted desktop shell: a
// page per test, answers set before the page loads and changeable after, every
// call recorded, events fired by the test.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, afterEach, before } from 'node:test';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const dist = process.env.KAVRO_UI_DIST ?? join(root, 'build/ui/dist');
const { chromium } = createRequire(join(root, 'ui/package.json'))('playwright-core');
export const origin = 'http://kavro.test';
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

// Runs in the page before its scripts. An answer is a value, {$error: text}
// to fail with that sentence, {$hang: true} to never answer, {$wait: key} to
// answer when the test releases that key, or {$seq: [...]} for successive
// answers (the last one repeats).
function scriptedShell({ answers, language, reducedConfirm }) {
  if (language) localStorage.setItem('kavro.language', language);
  window.__lang = language;
  const handlers = new Map();
  window.__answers = answers;
  window.__calls = [];
  window.__waiting = {};
  window.__confirms = [];
  window.__confirmAnswer = reducedConfirm ?? true;
  window.confirm = (text) => {
    window.__confirms.push(text);
    return window.__confirmAnswer;
  };
  window.__fire = (event, payload) => (handlers.get(event) ?? []).forEach((h) => h(payload));
  window.__listeners = (event) => (handlers.get(event) ?? []).length;
  window.inDesktopShell = true;
  window.__KAVRO_IPC__ = {
    invoke(name, args) {
      window.__calls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (!(name in window.__answers)) return Promise.reject(new Error(`Unknown command: ${name}`));
      let answer = window.__answers[name];
      if (answer && typeof answer === 'object' && Array.isArray(answer.$seq)) {
        answer = answer.$seq.length > 1 ? answer.$seq.shift() : answer.$seq[0];
      }
      if (answer && typeof answer === 'object' && answer.$hang) return new Promise(() => {});
      if (answer && typeof answer === 'object' && typeof answer.$wait === 'string') {
        return new Promise((resolve) => { (window.__waiting[answer.$wait] ??= []).push(resolve); });
      }
      if (answer && typeof answer === 'object' && typeof answer.$error === 'string') return Promise.reject(new Error(answer.$error));
      return Promise.resolve(JSON.parse(JSON.stringify(answer ?? null)));
    },
    listen(event, handler) {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return Promise.resolve(() => handlers.set(event, (handlers.get(event) ?? []).filter((h) => h !== handler)));
    },
  };
}

// The headless shell draws the same pages as the full browser for about half
// its processor time (no window compositor of its own); the full browser
// stands in where the shell is not installed.
const executable = process.env.CHROMIUM ?? ['/usr/bin/chromium-headless-shell', '/usr/bin/chromium'].find(existsSync);

export async function launch() {
  assert.ok(existsSync(join(dist, 'index.html')), `${dist} is not built`);
  return chromium.launch({
    executablePath: executable,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run',
      '--disable-component-update', '--disable-sync'],
  });
}

// A stand-in photo of any size: grey, with a red box where its face is
// (`w`, `h` in pixels, `box` as fractions x,y,width,height of the photo).
function standInPhoto(params) {
  const w = Number(params.get('w'));
  const h = Number(params.get('h'));
  const [x, y, bw, bh] = params.get('box').split(',').map(Number);
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">` +
    `<rect width="${w}" height="${h}" fill="#9a9a9a"/>` +
    `<rect x="${x * w}" y="${y * h}" width="${bw * w}" height="${bh * h}" fill="#ff0000"/></svg>`;
}

// A tiny JPEG-free image: face crops in tests are served as this PNG.
const face = readFileSync(join(root, 'ui/src/kavro-logo.png'));
const blank = '<!doctype html><title></title>';

// Opening a page costs a renderer process, most of a second of processor time,
// which is more than a test spends on anything else. So every page opened for
// a browser is kept and handed to the next test that asks, reset to what a new
// profile gives: no storage or cookies, no init script, the pointer outside
// the window, a blank document, and the viewport and motion preference the
// test asks for.
const pools = new WeakMap();
// The pages handed out since the last test ended, and the errors of those
// already given back.
const opened = new Set();
let releasedErrors = [];
const defaultViewport = { width: 1280, height: 720 };

async function newPooledPage(browser, locale) {
  const context = await browser.newContext(locale ? { locale } : {});
  const page = await context.newPage();
  page.pool = { locale, busy: true, scripts: [], served: dist };
  page.errors = [];
  page.on('pageerror', (e) => { if (!page.expectErrors) page.errors.push(e.message); });
  // Scripts the test adds are removed when the page goes back to the pool.
  const addInitScript = page.addInitScript.bind(page);
  page.addInitScript = async (...args) => {
    const script = await addInitScript(...args);
    page.pool.scripts.push(script);
    return script;
  };
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== origin) return route.abort();
    if (url.pathname === '/__blank') return route.fulfill({ status: 200, contentType: 'text/html', body: blank });
    if (url.pathname.startsWith('/face/')) return route.fulfill({ status: 200, contentType: 'image/png', body: face });
    if (url.pathname === '/photo.svg') return route.fulfill({ status: 200, contentType: 'image/svg+xml', body: standInPhoto(url.searchParams) });
    const served = page.pool.served;
    const file = join(served, url.pathname === '/' ? 'index.html' : url.pathname);
    if (!file.startsWith(served) || !existsSync(file)) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: types[extname(file)], body: readFileSync(file) });
  });
  return page;
}

// A page of `browser` for one test: `served` is the folder its files come from.
export async function freshPage(browser, { locale, viewport = defaultViewport, reducedMotion = 'no-preference', served = dist } = {}) {
  if (!pools.has(browser)) pools.set(browser, []);
  const pool = pools.get(browser);
  let page = pool.find((p) => !p.pool.busy && p.pool.locale === locale && !p.isClosed());
  if (page) {
    page.pool.busy = true;
  } else {
    page = await newPooledPage(browser, locale);
    pool.push(page);
  }
  opened.add(page);
  page.pool.served = served;
  page.errors = [];
  page.expectErrors = false;
  await page.setViewportSize(viewport);
  await page.emulateMedia({ reducedMotion });
  return page;
}

// Gives the page a new size and waits until its layout has it: the page
// sees a new size only at its next frame, and a popover placed before that
// frame is placed for the old window (and placed again as the resize comes).
export async function resizeTo(page, size) {
  await page.setViewportSize(size);
  await page.evaluate(async ({ width, height }) => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    while (window.innerWidth !== width || window.innerHeight !== height) await frame();
    await frame();
    await frame();
  }, size);
}

// Back to the pool (a page the test closed is dropped).
export async function releasePage(page) {
  const pool = page.pool;
  if (page.isClosed()) return;
  for (const script of pool.scripts.splice(0)) await script.dispose();
  // Out of the window first, so the next document does not start hovered.
  await page.mouse.move(-1, -1);
  await page.goto(`${origin}/__blank`);
  await page.evaluate(() => {
    localStorage.clear();
    sessionStorage.clear();
  });
  await page.context().clearCookies();
  pool.busy = false;
}

// Ends a page before the test does: its errors still count at the end.
export async function closePage(page) {
  if (!opened.delete(page)) return;
  releasedErrors.push(...page.errors);
  await releasePage(page);
}

// One browser for the test file; after each test every page it opened goes
// back to the pool, and none of them may have thrown.
export function pageSuite() {
  const suite = { browser: null };
  before(async () => { suite.browser = await launch(); });
  after(async () => suite.browser?.close());
  afterEach(async () => {
    const pages = [...opened];
    opened.clear();
    const errors = [...releasedErrors, ...pages.flatMap((p) => p.errors)];
    releasedErrors = [];
    for (const p of pages) await releasePage(p);
    assert.deepEqual(errors, []);
  });
  return suite;
}

// The interface (or, with `gallery`, the widget gallery with `query`) over a
// scripted shell that gives `answers`; `locale` is the browser's own language.
export async function openPage(browser, answers, { language, locale, reducedMotion = 'reduce', viewport, gallery = false,
  query = 'filters' } = {}) {
  const page = await freshPage(browser, { locale, reducedMotion, viewport: viewport ?? { width: 1280, height: 860 },
    served: gallery ? join(dist, '../gallery') : dist });
  await page.addInitScript(scriptedShell, { answers, language });
  await page.goto(gallery ? `${origin}/index.html?lang=${language ?? 'en'}&${query}` : `${origin}/`);
  return page;
}

// Answers of one command held until the test settles them (window.__pending
// lists {args, resolve}), from the next load of the page on.
export const holdAnswers = (page, command) => page.addInitScript((name) => {
  window.__pending = [];
  const shell = window.__KAVRO_IPC__;
  const invoke = shell.invoke;
  shell.invoke = (n, args) => (n === name
    ? new Promise((resolve) => { window.__calls.push({ name: n, args }); window.__pending.push({ args, resolve }); })
    : invoke(n, args));
}, command);

// Waits until what the page was set off to do so far has been drawn: the
// promise callbacks an answer runs, the drawing they ask for and the effects
// that run after that drawing's frame, twice over for an effect that draws
// again. An order of events, not a time: a loaded machine makes it come
// later, never sooner than the work it waits for.
export const drawn = (page) => page.evaluate(async () => {
  for (let round = 0; round < 2; round++) {
    await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
  }
});
export const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => !n || c.name === n), name);
export const setAnswer = (page, name, value) => page.evaluate(([n, v]) => { window.__answers[n] = v; }, [name, value]);
// Answers the calls waiting on `key` (see {$wait}) with `value`, once at
// least one is waiting.
export const release = async (page, key, value) => {
  await page.waitForFunction((k) => (window.__waiting[k] ?? []).length > 0, key);
  await page.evaluate(([k, v]) => window.__waiting[k].splice(0).forEach((resolve) => resolve(v)), [key, value]);
};
// An event sent before the interface listens for it would be lost, so wait
// for a listener first (the interface subscribes once its start-up has run).
export const fire = async (page, event, payload) => {
  await page.waitForFunction((e) => window.__listeners(e) > 0, event);
  await page.evaluate(([e, p]) => window.__fire(e, p), [event, payload]);
};

// --- records ---------------------------------------------------------------

export const person = (id, name = null, photoCount = 3) => ({
  id, name, photoCount, representativeThumbnail: `${origin}/face/${id}.png`, coverSource: 'automatic',
});
export const folder = (id, path, extra = {}) => ({
  id, path, volumeLabel: 'This computer', available: true, availability: 'available', photoCount: 10, ...extra,
});
export const scanState = (extra = {}) => ({
  status: 'complete', stage: 'complete', totalKnown: true, total: 10, completed: 10, failed: 0, currentFile: null,
  error: null, message: null, startedAt: '2026-01-01T00:00:00Z', revision: 3, ...extra,
});
export const indexState = (extra = {}) => ({
  status: 'complete', total: 10, completed: 10, failed: 0, faces: 20, people: 3, modelVersion: 'test', detectorSize: 640,
  currentFile: null, error: null, revision: 3, ...extra,
});
export const page = (items, extra = {}) => ({ items, total: items.length, nextCursor: null, revision: 3, ...extra });

// A library with one folder whose automatic scan starts and is answered.
export function libraryAnswers(extra = {}) {
  return {
    get_library_state: { folders: [folder(1, '/home/me/Pictures')], catalogPath: '/home/me/.local/share/kavro/catalog.sqlite', scan: scanState() },
    get_face_index_state: indexState(),
    begin_library_index: scanState({ status: 'scanning', stage: 'discovering', totalKnown: false, total: 0, completed: 0, startedAt: '2026-01-02T00:00:00Z' }),
    get_people_page: page([person(1, 'Amira', 9), person(2, null, 4)]),
    get_merge_suggestions: [],
    get_analysis_state: { progress: { stage: 'idle', status: 'idle', total: 0, completed: 0, failed: 0, revision: 3 },
      details: { read: 10, pending: 0, failed: 0, withDate: 8, withLocation: 2 }, composition: { analyzed: 10, pending: 0, failed: 0, overrides: 0 }, describe: null },
    get_export_progress: null,
    get_update_status: null,
    get_describe_model_status: null,
    get_photo_failures: [],
    stop_operation: null,
    ...extra,
  };
}
