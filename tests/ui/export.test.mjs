// The export panel and the export strip in headless Chromium over a scripted
// shell: counting with photos on a disconnected drive, the default zip name,
// a cancelled save dialog, an answer for an older scope, failures, and the
// strip's running, complete, stopped and failed states, in English and Arabic.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { calls, drawn, openPage, origin, pageSuite, root, setAnswer } from './views-fixture.mjs';

const shots = join(root, 'build/screenshots');
mkdirSync(shots, { recursive: true });

const suite = pageSuite();
let page;

async function openPanels(answers, language = 'en') {
  const opened = await openPage(suite.browser, answers, { gallery: true, query: 'panels', language,
    viewport: { width: 900, height: 640 } });
  await opened.waitForFunction(() => window.__panels);
  return opened;
}
const show = (p, name, props) => p.evaluate(([n, v]) => window.__panels.show(n, v), [name, props]);
const log = (p) => p.evaluate(() => window.__panels.log);

const plan = (extra = {}) => ({ total: 10, totalBytes: 48_200_000, unavailable: [], ...extra });
const tripDisk = { volumeLabel: 'Trip disk', path: '/media/me/Trip disk/2024', availability: 'disconnected', count: 4 };
const albumRequest = { label: 'Trip 2024/05: "best"', scope: { type: 'album', albumId: 7 } };

describe('export panel', () => {
  for (const language of ['en', 'ar']) {
    test(`${language}: 4 of 10 photos offline: the drive named once, the others exported under a safe default name`, async () => {
      page = await openPanels({
        prepare_export: plan({ unavailable: [tripDisk] }), 'shell:save_dialog': '/home/me/Trip.zip', begin_export: null,
      }, language);
      await show(page, 'ExportPanel', { request: albumRequest });
      const panel = page.locator('.export-panel');
      await panel.locator('.export-offline').waitFor();
      await page.screenshot({ path: join(shots, `export-panel-${language}.png`) });
      if (language === 'ar') {
        assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
        return;
      }
      assert.equal(await panel.getAttribute('aria-label'), 'Export 10 photos as a zip');
      assert.equal(await panel.locator('.scope-panel-head strong').textContent(), 'Export 10 photos as a zip');
      assert.equal(await panel.locator('.export-offline').textContent(),
        "4 photos are on Trip disk, which isn't connected. Connect it, or export the other 6.");
      assert.match(await panel.locator('p.filter-hint').first().textContent(), /originals stay where they are\. About 48\.2\u00a0MB\.$/);
      await panel.getByRole('checkbox').check();
      await panel.getByRole('button', { name: 'Export the other 6…' }).click();
      await page.waitForFunction(() => window.__panels.log.closes === 1);
      const [dialog] = await calls(page, 'shell:save_dialog');
      assert.equal(dialog.args.defaultPath, 'Trip 2024-05- -best- – 6 photos.zip');
      assert.equal(dialog.args.title, 'Save the photos as a zip');
      assert.deepEqual(dialog.args.filters, [{ name: 'Zip archive', extensions: ['zip'] }]);
      const [begun] = await calls(page, 'begin_export');
      assert.deepEqual(begun.args, { scope: { type: 'album', albumId: 7 }, destination: '/home/me/Trip.zip', nameByDate: true });
    });
  }

  test('every photo offline: the all-offline note and a disabled button', async () => {
    page = await openPanels({ prepare_export: plan({ total: 4, unavailable: [tripDisk] }) });
    await show(page, 'ExportPanel', { request: albumRequest });
    const note = page.locator('.export-offline');
    await note.waitFor();
    assert.match(await note.textContent(), /^None of these photos can be read now: they are on Trip disk/);
    assert.equal(await page.getByRole('button', { name: 'Save as zip…' }).isDisabled(), true);
  });

  test('a cancelled save dialog leaves the panel open and sends nothing; a refused start keeps it open', async () => {
    page = await openPanels({ prepare_export: plan(), 'shell:save_dialog': null,
      begin_export: { $error: 'Another job is running. Wait for it to finish or stop it.' } });
    await show(page, 'ExportPanel', { request: { label: 'Amira', scope: { type: 'person', personId: 1 } } });
    const save = page.getByRole('button', { name: 'Save as zip…' });
    await save.click();
    await page.waitForFunction(() => window.__calls.some((c) => c.name === 'shell:save_dialog'));
    await drawn(page);  // what the dialog's answer set off has run
    assert.equal(await save.isEnabled(), true);
    assert.equal((await calls(page, 'begin_export')).length, 0);
    assert.equal((await log(page)).closes, 0);
    await setAnswer(page, 'shell:save_dialog', '/home/me/Amira.zip');
    await save.click();
    await page.getByRole('alert').waitFor();
    assert.equal((await calls(page, 'shell:save_dialog')).at(-1).args.defaultPath, 'Amira – 10 photos.zip');
    assert.equal(await save.isEnabled(), true);
    assert.equal((await log(page)).closes, 0);
    assert.deepEqual((await log(page)).errors, ['Another job is running. Wait for it to finish or stop it.']);
  });

  test('a failed count closes the panel and reports the sentence', async () => {
    page = await openPanels({ prepare_export: { $error: 'Open the Kavro desktop app to export photos.' } });
    await show(page, 'ExportPanel', { request: albumRequest });
    await page.waitForFunction(() => window.__panels.log.closes === 1);
    assert.equal(await page.locator('.export-panel').count(), 0);
    assert.deepEqual((await log(page)).errors, ['Open the Kavro desktop app to export photos.']);
  });

  test('the count of an older scope is dropped when it arrives after the scope changed', async () => {
    page = await openPanels({});
    await page.evaluate(() => {
      window.__pending = [];
      const invoke = window.__KAVRO_IPC__.invoke;
      window.__KAVRO_IPC__.invoke = (name, args) => (name === 'prepare_export'
        ? new Promise((resolve) => window.__pending.push({ args, resolve })) : invoke(name, args));
    });
    await show(page, 'ExportPanel', { request: { label: 'Results', scope: { type: 'filter', filter: { text: 'a' } } } });
    await page.waitForFunction(() => window.__pending.length === 1);
    await page.evaluate(() => window.__panels.update({ request: { label: 'Results', scope: { type: 'photos', photoIds: [1, 2] } } }));
    await page.waitForFunction(() => window.__pending.length === 2);
    assert.deepEqual(await page.evaluate(() => window.__pending[1].args.scope), { type: 'photos', photoIds: [1, 2] });
    await page.evaluate(() => window.__pending[1].resolve({ total: 2, totalBytes: 0, unavailable: [] }));
    await page.getByText('Export 2 photos as a zip', { exact: true }).waitFor();
    await page.evaluate(() => window.__pending[0].resolve({ total: 500, totalBytes: 0, unavailable: [] }));
    await drawn(page);
    assert.equal(await page.locator('.scope-panel-head strong').textContent(), 'Export 2 photos as a zip');
    assert.doesNotMatch(await page.locator('p.filter-hint').first().textContent(), /About/, 'no size for 0 bytes');
  });
});

const running = (extra = {}) => ({ status: 'running', name: 'Trip – 6 photos.zip', total: 6, completed: 3, bytes: 0,
  totalBytes: 0, size: null, skipped: [], error: null, ...extra });

describe('export strip', () => {
  test('running: name, counts, bytes and a bar that follows photos when the byte total is 0, else empty', async () => {
    page = await openPanels({});
    await show(page, 'ExportStatusStrip', { progress: running(), fileManager: 'the file manager' });
    const strip = page.locator('.scan-strip.scan-active');
    await strip.waitFor();
    assert.equal(await strip.locator('.scan-label').textContent(), 'Saving “Trip – 6 photos.zip”');
    assert.equal(await strip.locator('.scan-count').textContent(), '3 of 6');
    assert.equal(await strip.getByRole('progressbar', { name: 'Export progress' }).getAttribute('aria-valuenow'), '50');
    assert.equal(await strip.getByRole('button', { name: 'Stop' }).count(), 1);
    await page.evaluate(() => window.__panels.update({ progress: { status: 'running', name: 'a.zip', total: 0, completed: 0,
      bytes: 0, totalBytes: 0, skipped: [] } }));
    assert.equal(await strip.getByRole('progressbar').getAttribute('aria-valuenow'), '0');
    await page.evaluate(() => window.__panels.update({ progress: { status: 'running', name: 'a.zip', total: 4, completed: 1,
      bytes: 750, totalBytes: 1000, skipped: [] } }));
    assert.equal(await strip.getByRole('progressbar').getAttribute('aria-valuenow'), '75');
    assert.equal(await strip.locator('.scan-rate').textContent(), '750\u00a0byte / 1\u00a0kB');
  });

  for (const language of ['en', 'ar']) {
    test(`${language}: complete with 2 photos left out in a closed disclosure; show in the file manager; dismiss`, async () => {
      page = await openPanels({ reveal_export: { $error: 'The zip is no longer where it was saved.' } }, language);
      await show(page, 'ExportStatusStrip', { fileManager: 'the file manager', progress: {
        status: 'complete', name: 'Trip – 6 photos.zip', total: 6, completed: 6, bytes: 9000, totalBytes: 9000, size: 1_500_000,
        error: null, skipped: [
          { fileName: 'IMG_0001.jpg', path: '/media/t/IMG_0001.jpg', reason: 'offline', volumeLabel: 'Trip disk', detail: null },
          { fileName: '<b>bad</b>.jpg', path: '/p/<b>bad</b>.jpg', reason: 'unreadable', volumeLabel: null, detail: 'Permission denied' },
        ] } });
      const result = page.locator('.export-result');
      await result.waitFor();
      const details = result.locator('details.export-skipped');
      assert.equal(await details.evaluate((d) => d.open), false);
      await details.locator('summary').click();
      await page.screenshot({ path: join(shots, `export-result-${language}.png`) });
      assert.equal(await result.locator('b').count(), 0, 'a file name is never markup');
      if (language === 'ar') return;
      assert.equal(await result.locator('.scan-label').textContent(), 'Saved “Trip – 6 photos.zip”, 1.5\u00a0MB.');
      assert.equal(await details.locator('summary').textContent(), '2 photos were left out:');
      assert.deepEqual(await details.locator('li').allTextContents(), [
        "IMG_0001.jpg · on Trip disk, which isn't connected", '<b>bad</b>.jpg · could not be read: Permission denied']);
      await result.getByRole('button', { name: 'Show in the file manager' }).click();
      await page.waitForFunction(() => window.__panels.log.errors.length === 1);
      assert.deepEqual((await log(page)).errors, ['The zip is no longer where it was saved.']);
      await result.getByRole('button', { name: 'Dismiss' }).click();
      assert.equal((await log(page)).dismissals, 1);
    });
  }

  // Where, across the strip, a part of the label's text is drawn.
  const drawnAt = (p, part) => p.locator('.scan-label').evaluate((label, wanted) => {
    const node = label.firstChild;
    const range = document.createRange();
    const start = node.textContent.indexOf(wanted);
    range.setStart(node, start);
    range.setEnd(node, start + wanted.length);
    return range.getBoundingClientRect().left;
  }, part);

  test('ar: the zip named in Arabic reads from its start to its extension, a Latin name from left to right', async () => {
    page = await openPanels({}, 'ar');
    // The Arabic panel offers names like this one.
    await show(page, 'ExportStatusStrip', { fileManager: 'the file manager', progress: running({
      status: 'complete', name: 'نتائج البحث – ١٢ صورة.zip', size: 2_200_000 }) });
    await page.locator('.export-result').waitFor();
    assert.ok(await drawnAt(page, '.zip') < await drawnAt(page, 'نتائج'), 'the extension drawn before the name in reading order');
    await page.evaluate(() => window.__panels.update({ progress: { status: 'running', name: 'Trip – 6 photos.zip', total: 6,
      completed: 3, bytes: 0, totalBytes: 0, skipped: [] } }));
    await page.locator('.scan-strip.scan-active').waitFor();
    assert.ok(await drawnAt(page, 'Trip') < await drawnAt(page, '.zip'), 'a Latin name turned around');
  });

  test('stopped says no zip was saved; failed adds the backend sentence; idle draws nothing', async () => {
    page = await openPanels({});
    await show(page, 'ExportStatusStrip', { progress: running({ status: 'stopped' }), fileManager: 'the file manager' });
    const result = page.locator('.export-result');
    assert.equal(await result.locator('.scan-label').textContent(), 'Export stopped. No zip was saved.');
    await page.evaluate(() => window.__panels.update({ progress: { status: 'failed', name: 'a.zip', total: 1, completed: 0,
      bytes: 0, totalBytes: 0, skipped: [], error: 'No space left on device' } }));
    assert.equal(await result.locator('.scan-label').textContent(), 'The zip could not be saved. No space left on device');
    assert.equal(await result.getByRole('button', { name: 'Dismiss' }).count(), 1);
    await page.evaluate(() => window.__panels.update({ progress: { status: 'idle' } }));
    assert.equal(await page.locator('main').evaluate((m) => m.children.length), 0);
  });
});
