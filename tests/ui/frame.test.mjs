// The window's frame in headless Chromium against a scripted shell: the
// toolbar with its tabs stays at the top while the page scrolls, a face index
// state that an event brought outlives the slower first read, and the result
// of an export keeps to one line on a narrow window, in English and Arabic.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import {
  fire, holdAnswers, indexState, libraryAnswers, openPage, page as resultPage, pageSuite, person, root,
} from './views-fixture.mjs';

const shots = join(root, 'build/screenshots');
mkdirSync(shots, { recursive: true });

const suite = pageSuite();
let page;


const exported = {
  status: 'complete', name: 'Search results – 12 photos.zip', destination: '/home/me/Search results – 12 photos.zip',
  total: 12, completed: 12, bytes: 9000, totalBytes: 9000, size: 680_000, error: null,
  skipped: [{ fileName: 'IMG_2.jpg', path: '/p/IMG_2.jpg', reason: 'unreadable', volumeLabel: null, detail: 'Permission denied' }],
};

describe('the window frame', () => {
  test('the toolbar with its tabs stays at the top of a scrolled page', async () => {
    const many = Array.from({ length: 40 }, (_, i) => person(i + 1, `Person ${i + 1}`, 3));
    page = await openPage(suite.browser, libraryAnswers({ get_people_page: resultPage(many) }), { viewport: { width: 900, height: 600 } });
    await page.locator('.person-card').nth(39).waitFor();
    await page.mouse.move(450, 400);
    await page.mouse.wheel(0, 1500);
    await page.waitForFunction(() => window.scrollY > 1000);
    const toolbar = await page.locator('.gallery-toolbar').boundingBox();
    assert.equal(toolbar.y, 0);
    assert.equal(await page.getByRole('tab', { name: 'Albums' }).isVisible(), true);
    // A card reached with the keyboard is not left under the toolbar.
    await page.locator('.person-card').nth(2).focus();
    const card = await page.locator('.person-card').nth(2).boundingBox();
    assert.ok(card.y >= toolbar.height, `the focused card at ${card.y} is under the toolbar (${toolbar.height})`);
  });

  test('a face index state from an event is not replaced by the slower first read', async () => {
    // The page was reloaded while faces are being indexed: the scan it starts
    // is refused, and the job's events keep coming.
    page = await openPage(suite.browser, libraryAnswers({
      begin_library_index: { $error: 'Wait for the current scan, face index, or export to finish' },
    }));
    await holdAnswers(page, 'get_face_index_state');
    await page.reload();
    await page.waitForFunction(() => window.__pending.length === 1);
    await fire(page, 'face-index-progress', indexState({ status: 'indexing', completed: 4, currentFile: '/p/a.jpg', revision: 4 }));
    await page.evaluate((older) => window.__pending[0].resolve(older), indexState({ status: 'complete', revision: 3 }));
    await page.locator('.app-error').waitFor();
    assert.equal(await page.locator('.scan-strip.scan-active .scan-label').textContent(), 'Finding and grouping faces…');
  });

  for (const language of ['en', 'ar']) {
    test(`${language}: on a narrow window the result of an export keeps to one line`, async () => {
      page = await openPage(suite.browser, libraryAnswers({ get_export_progress: exported }), { language,
        viewport: { width: 420, height: 720 } });
      await page.locator('.person-card').first().waitFor();
      await fire(page, 'export-progress', exported);
      const line = page.locator('.export-result .export-result-line');
      await line.waitFor();
      const label = line.locator('.scan-label');
      const [lineHeight, height] = await label.evaluate((l) => [parseFloat(getComputedStyle(l).lineHeight) ||
        parseFloat(getComputedStyle(l).fontSize) * 1.45, l.getBoundingClientRect().height]);
      assert.ok(height < lineHeight * 1.5, `the file name takes ${height} px, more than a line of ${lineHeight}`);
      const show = line.getByRole('button', { name: language === 'ar' ? /إظهار/ : 'Show in folder' });
      assert.equal(await show.isVisible(), true);
      assert.equal(await show.locator('.export-show-label').isVisible(), false, 'the button is an icon');
      assert.equal(await label.getAttribute('title'), await label.textContent());
      await page.screenshot({ path: join(shots, `export-result-narrow-${language}.png`) });
    });
  }
});
