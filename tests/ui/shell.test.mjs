// The built interface in headless Chromium, with a scripted shell object in
// place of the desktop shell (or none, for browser preview mode).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeEach, describe, test } from 'node:test';
import { drawn, freshPage, origin, pageSuite, root } from './views-fixture.mjs';

const dist = process.env.KAVRO_UI_DIST ?? join(root, 'build/ui/dist');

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
  const suite = pageSuite();
  let page;

  // A page as a fresh profile gives it: no storage carries over.
  beforeEach(async () => { page = await freshPage(suite.browser); });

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
    await drawn(page);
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
    await drawn(page);
    assert.equal(await page.getByLabel('Photo folder path').inputValue(), '');
  });

  test('in the shell: a failing dialog shows its error', async () => {
    await page.addInitScript(scriptedShell, setupAnswers({}));
    await page.goto(`${origin}/`);
    await page.getByRole('button', { name: 'Browse' }).click();
    assert.equal(await page.getByRole('alert').textContent(), 'no answer for shell:open_dialog');
  });
});
