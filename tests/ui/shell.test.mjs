// The built interface in headless Chromium, with a scripted shell object in
// place of the desktop shell (or none, for browser preview mode).
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, beforeEach, afterEach, describe, test } from 'node:test';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const dist = process.env.KAVRO_UI_DIST ?? join(root, 'build/ui/dist');
const { chromium } = createRequire(join(root, 'ui/package.json'))('playwright-core');
const origin = 'http://kavro.test';
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

// Installed before the page loads: records every call and lets the test fire events.
function scriptedShell(answers) {
  const calls = [];
  const handlers = new Map();
  window.__shellCalls = calls;
  window.__fire = (event, payload) => (handlers.get(event) ?? []).forEach((h) => h(payload));
  window.__listenerCount = (event) => (handlers.get(event) ?? []).length;
  window.inDesktopShell = true;
  window.__KAVRO_IPC__ = {
    invoke(name, args) {
      calls.push({ name, args });
      return name in answers ? Promise.resolve(answers[name]) : Promise.reject(new Error(`no answer for ${name}`));
    },
    listen(event, handler) {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return Promise.resolve(() => handlers.set(event, (handlers.get(event) ?? []).filter((h) => h !== handler)));
    },
  };
}

// The answers of a first start: no folder yet, so the setup page shows.
function setupAnswers(extra) {
  return {
    get_library_state: { folders: [], catalogPath: '/c', scan: { status: 'idle', stage: 'idle', totalKnown: true, total: 0, completed: 0, failed: 0 } },
    get_face_index_state: { status: 'idle', total: 0, completed: 0, failed: 0, faces: 0, people: 0, modelVersion: 'test', detectorSize: 640 },
    get_people_page: { items: [], total: 0, nextCursor: null, revision: 0 },
    ...extra,
  };
}

describe('the interface', () => {
  let browser;
  let page;

  before(async () => {
    assert.ok(existsSync(join(dist, 'index.html')), `${dist} is not built`);
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run',
        '--disable-component-update', '--disable-sync'],
    });
  });
  after(async () => browser?.close());

  beforeEach(async () => {
    // A fresh context is a fresh profile: no storage carries over.
    const context = await browser.newContext();
    page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    await context.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.origin !== origin) return route.abort();
      const file = join(dist, url.pathname === '/' ? 'index.html' : url.pathname);
      if (!file.startsWith(dist) || !existsSync(file)) return route.fulfill({ status: 404, body: '' });
      return route.fulfill({ status: 200, contentType: types[extname(file)], body: readFileSync(file) });
    });
  });
  afterEach(async () => {
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('entry page: one script module, one style sheet, the title and an empty root', () => {
    const html = readFileSync(join(dist, 'index.html'), 'utf8');
    assert.match(html, /<title>Kavro — People in your photos<\/title>/);
    assert.match(html, /<script type="module" crossorigin src="\/assets\/index-[A-Z0-9]+\.js"><\/script>/);
    assert.match(html, /<link rel="stylesheet" crossorigin href="\/assets\/index-[A-Z0-9]+\.css">/);
    assert.match(html, /<div id="root"><\/div>/);
    assert.doesNotMatch(html, /<script>(?!<)/, 'no inline script, which the policy would block');
  });

  test('browser preview mode: the setup page renders, and the folder dialog answers nothing', async () => {
    await page.goto(`${origin}/`);
    await page.getByRole('heading', { name: 'Find the people in your photo library.' }).waitFor();
    assert.equal(await page.locator('img.brand-mark').evaluate((img) => img.naturalWidth), 96);
    await page.getByRole('button', { name: 'Browse' }).click();
    await page.waitForTimeout(100);
    assert.equal(await page.getByLabel('Photo folder path').inputValue(), '');
  });

  test('in the shell: the folder dialog is the shell command with its options', async () => {
    await page.addInitScript(scriptedShell, setupAnswers({ 'shell:open_dialog': '/home/user/Photos' }));
    await page.goto(`${origin}/`);
    await page.getByRole('button', { name: 'Browse' }).click();
    await page.waitForFunction(() => document.querySelector('input[aria-label="Photo folder path"]').value === '/home/user/Photos');
    const calls = await page.evaluate(() => window.__shellCalls.filter((c) => c.name.startsWith('shell:')));
    assert.deepEqual(calls, [
      { name: 'shell:open_dialog', args: { directory: true, multiple: false, title: 'Add a photo folder' } },
    ]);
  });

  test('in the shell: a dialog answer that is not one path counts as cancelled', async () => {
    await page.addInitScript(scriptedShell, setupAnswers({ 'shell:open_dialog': ['/a', '/b'] }));
    await page.goto(`${origin}/`);
    await page.getByRole('button', { name: 'Browse' }).click();
    await page.waitForFunction(() => window.__shellCalls.some((c) => c.name === 'shell:open_dialog'));
    await page.waitForTimeout(100);
    assert.equal(await page.getByLabel('Photo folder path').inputValue(), '');
  });

  test('in the shell: a failing dialog shows its error', async () => {
    await page.addInitScript(scriptedShell, setupAnswers({}));
    await page.goto(`${origin}/`);
    await page.getByRole('button', { name: 'Browse' }).click();
    assert.equal(await page.getByRole('alert').textContent(), 'no answer for shell:open_dialog');
  });
});
