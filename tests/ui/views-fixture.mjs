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
// to fail with that sentence, {$hang: true} to never answer, or {$seq: [...]}
// for successive answers (the last one repeats).
function scriptedShell({ answers, language, reducedConfirm }) {
  if (language) localStorage.setItem('kavro.language', language);
  window.__lang = language;
  const handlers = new Map();
  window.__answers = answers;
  window.__calls = [];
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
      if (answer && typeof answer === 'object' && typeof answer.$error === 'string') return Promise.reject(new Error(answer.$error));
      return Promise.resolve(JSON.parse(JSON.stringify(answer ?? null)));
    },
    listen(event, handler) {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return Promise.resolve(() => handlers.set(event, (handlers.get(event) ?? []).filter((h) => h !== handler)));
    },
  };
}

export async function launch() {
  assert.ok(existsSync(join(dist, 'index.html')), `${dist} is not built`);
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run',
      '--disable-component-update', '--disable-sync'],
  });
}

// A tiny JPEG-free image: face crops in tests are served as this PNG.
const face = readFileSync(join(root, 'ui/src/kavro-logo.png'));

// The pages opened since the last test ended.
const opened = new Set();

// One browser for the test file; after each test every page it opened is
// closed, and none of them may have thrown.
export function pageSuite() {
  const suite = { browser: null };
  before(async () => { suite.browser = await launch(); });
  after(async () => suite.browser?.close());
  afterEach(async () => {
    const pages = [...opened];
    opened.clear();
    const errors = pages.flatMap((p) => p.errors);
    for (const p of pages) await p.context().close();
    assert.deepEqual(errors, []);
  });
  return suite;
}

export async function openPage(browser, answers, { language, reducedMotion = 'reduce', viewport, gallery = false } = {}) {
  const served = gallery ? join(dist, '../gallery') : dist;
  const context = await browser.newContext({ reducedMotion, viewport: viewport ?? { width: 1280, height: 860 } });
  const page = await context.newPage();
  page.errors = [];
  opened.add(page);
  page.on('pageerror', (e) => page.errors.push(e.message));
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== origin) return route.abort();
    if (url.pathname.startsWith('/face/')) return route.fulfill({ status: 200, contentType: 'image/png', body: face });
    const file = join(served, url.pathname === '/' ? 'index.html' : url.pathname);
    if (!file.startsWith(served) || !existsSync(file)) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: types[extname(file)], body: readFileSync(file) });
  });
  await page.addInitScript(scriptedShell, { answers, language });
  await page.goto(gallery ? `${origin}/index.html?lang=${language ?? 'en'}&filters` : `${origin}/`);
  return page;
}

export const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => !n || c.name === n), name);
export const setAnswer = (page, name, value) => page.evaluate(([n, v]) => { window.__answers[n] = v; }, [name, value]);
export const fire = (page, event, payload) => page.evaluate(([e, p]) => window.__fire(e, p), [event, payload]);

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
