// The albums tab and album page in headless Chromium against a scripted
// shell: the first-album state, creating from the grid without opening, the
// album page with its cover mark, removing a selection, the picker that
// toggles one photo, deleting only after confirmation, and Arabic.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { calls, drawn, libraryAnswers, openPage, origin, page as resultPage, pageSuite, root, setAnswer } from './views-fixture.mjs';

const shots = join(root, 'build/screenshots');
mkdirSync(shots, { recursive: true });

const suite = pageSuite();
let page;

const album = (id, name, extra = {}) => ({
  id, name, kind: 'album', eventStart: null, eventEnd: null, location: null, rule: null, ruleProblems: [], canUndoRule: false,
  excludedCount: 0, coverPhotoId: null, photoCount: 3, previewThumbnails: [`${origin}/face/a${id}.png`], ...extra,
});
const photo = (id, extra = {}) => ({
  id, fileName: `IMG_${id}.jpg`, path: `/p/IMG_${id}.jpg`, thumbnail: `${origin}/face/x${id}.png`, capturedAt: null,
  originalAvailable: true, originalStatus: 'available', volumeLabel: 'This computer', ...extra,
});

function albumAnswers(extra = {}) {
  return libraryAnswers({
    list_albums: [album(1, 'Summer 2024/05'), album(2, 'Trip', { kind: 'event', eventStart: '2024-06-01', eventEnd: '2024-06-03' }),
      album(3, 'Auto', { rule: { version: 2 }, ruleProblems: ['The person in this rule is gone'] })],
    get_album_page: { album: album(1, 'Summer 2024/05', { coverPhotoId: 12 }), photos: resultPage([photo(11), photo(12), photo(13)]) },
    ...extra,
  });
}

async function openAlbums(answers, options) {
  page = await openPage(suite.browser, answers, options);
  await page.locator('.gallery-switch [role=tab]').nth(1).click();
}

describe('albums', () => {
  test('settings opened from an album page has its own title, and back returns to the album', async () => {
    for (const language of ['en', 'ar']) {
      await openAlbums(albumAnswers(), { language });
      await page.locator('button.album-card').first().click();
      await page.locator('.person-photo-grid figure').nth(2).waitFor();
      await page.locator('.settings-button').click();
      await page.locator('.settings-body').waitFor();
      assert.equal(await page.locator('.toolbar-title').textContent(), language === 'en' ? 'Settings' : 'الإعدادات');
      await page.locator('.toolbar-back').click();
      await page.locator('.person-photo-grid figure').nth(2).waitFor();
      assert.equal(await page.locator('.inline-title-text').textContent(), 'Summer 2024/05');
    }
  });

  test('no albums: the first-album state; a created album goes first in the grid without opening', async () => {
    await openAlbums(albumAnswers({ list_albums: [], create_album: album(9, 'Beach', { photoCount: 0, previewThumbnails: [] }) }));
    await page.getByRole('heading', { name: 'Start your first album' }).or(page.locator('.fan-state h2')).first().waitFor();
    await page.getByLabel('Album name').fill('  Beach ');
    await page.locator('.fan-state-form button[type=submit]').click();
    await page.locator('.album-card', { hasText: 'Beach' }).waitFor();
    assert.deepEqual((await calls(page, 'create_album')).map((c) => c.args), [{ name: 'Beach', photoIds: [] }]);
    assert.equal(await page.locator('.collection-summary').count(), 0);
  });

  test('the grid shows badges; the album page marks the cover, removes a selection and deletes only when confirmed', async () => {
    const answers = albumAnswers({ remove_photos_from_album: album(1, 'Summer 2024/05', { photoCount: 2, coverPhotoId: 12 }) });
    await openAlbums(answers);
    await page.locator('button.album-card').nth(2).waitFor();
    assert.deepEqual(await page.locator('.collection-badge').allTextContents(), ['Event · Jun 1 – 3, 2024', 'Needs repair']
      .map((text, i) => (i === 0 ? text : text)));
    writeFileSync(join(shots, 'albums-tab-en.png'), await page.screenshot());
    await page.locator('button.album-card').first().click();
    await page.locator('.person-photo-grid figure').nth(2).waitFor();
    assert.equal(await page.locator('.cover-mark').count(), 1);
    assert.equal(await page.locator('figure').nth(1).locator('.cover-mark').textContent(), 'Cover');
    writeFileSync(join(shots, 'album-page-en.png'), await page.screenshot());
    await page.getByRole('button', { name: 'Select photos' }).click();
    await page.getByRole('button', { name: 'Select IMG_11.jpg' }).click();
    await setAnswer(page, 'get_album_page', { album: album(1, 'Summer 2024/05', { photoCount: 2, coverPhotoId: 12 }),
      photos: resultPage([photo(12), photo(13)]) });
    await page.getByRole('button', { name: 'Remove from album' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.person-photo-grid figure').length === 2);
    assert.deepEqual((await calls(page, 'remove_photos_from_album')).map((c) => c.args), [{ albumId: 1, photoIds: [11] }]);
    assert.equal(await page.locator('.selection-bar').count(), 0);
    await page.evaluate(() => { window.__confirmAnswer = false; });
    await page.getByRole('button', { name: 'Delete album' }).click();
    await drawn(page);  // what the refused confirmation set off has run
    assert.equal((await calls(page, 'delete_album')).length, 0);
    assert.equal(await page.evaluate(() => window.__confirms[0]), 'Delete “Summer 2024/05”? Photos stay in your library.');
  });

  test('the picker for one photo toggles its albums; the export name replaces the slash', async () => {
    const answers = albumAnswers({ add_photos_to_album: album(2, 'Trip'),
      prepare_export: { total: 3, totalBytes: 0, unavailable: [] }, 'shell:save_dialog': null });
    await openAlbums(answers);
    await page.locator('button.album-card').first().click();
    await page.locator('.person-photo-grid figure').first().waitFor();
    await setAnswer(page, 'list_albums', [album(1, 'Summer 2024/05', { containsPhoto: true }), album(2, 'Trip', { containsPhoto: false })]);
    await page.locator('.matched-photo').first().click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Add to album…' }).or(page.locator('.photo-menu-item').first()).first().click();
    await page.locator('dialog.album-picker .album-picker-list button').nth(1).waitFor();
    assert.deepEqual(await page.locator('dialog.album-picker .album-picker-list button').evaluateAll(
      (buttons) => buttons.map((b) => b.getAttribute('aria-pressed'))), ['true', 'false']);
    // The core lists the album just changed first; the picker keeps the
    // order it shows, so the next press lands on the album under it.
    await setAnswer(page, 'list_albums', [album(2, 'Trip', { containsPhoto: true }), album(1, 'Summer 2024/05', { containsPhoto: true })]);
    await page.locator('dialog.album-picker .album-picker-list button').nth(1).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.name === 'add_photos_to_album'));
    assert.deepEqual((await calls(page, 'add_photos_to_album')).map((c) => c.args), [{ albumId: 2, photoIds: [11] }]);
    await page.waitForFunction(() => [...document.querySelectorAll('dialog.album-picker .album-picker-list button')]
      .every((b) => b.getAttribute('aria-pressed') === 'true'));
    assert.deepEqual(await page.locator('dialog.album-picker .album-picker-name strong').allTextContents(), ['Summer 2024/05', 'Trip']);
    await page.keyboard.press('Escape');
    await page.locator('dialog.album-picker').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Export…' }).click();
    await page.getByRole('button', { name: 'Save as zip…' }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.name === 'shell:save_dialog'));
    assert.equal((await calls(page, 'shell:save_dialog'))[0].args.defaultPath, 'Summer 2024-05 – 3 photos.zip');
  });

  test('in Arabic the grid and the album page read right to left', async () => {
    await openAlbums(albumAnswers(), { language: 'ar' });
    await page.locator('button.album-card').nth(2).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
    writeFileSync(join(shots, 'albums-tab-ar.png'), await page.screenshot());
    await page.locator('button.album-card').first().click();
    await page.locator('.person-photo-grid figure').nth(2).waitFor();
    writeFileSync(join(shots, 'album-page-ar.png'), await page.screenshot());
  });
});
