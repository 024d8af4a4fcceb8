// The search tab in headless Chromium against a scripted shell: every photo
// for an empty filter, problems that disable export and saving, search by a
// dropped photo, the latest lookup only, and the add-all panel that never
// shows the counts of an album other than the chosen one.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { calls, fire, libraryAnswers, openPage, origin, page as resultPage, pageSuite, person, root, setAnswer } from './views-fixture.mjs';

const shots = join(root, 'build/screenshots');
mkdirSync(shots, { recursive: true });

const suite = pageSuite();
let page;

const photo = (id, extra = {}) => ({
  id, fileName: `DSC_${id}.jpg`, path: `/home/me/Pictures/DSC_${id}.jpg`, thumbnail: `${origin}/face/s${id}.png`,
  capturedAt: '2024-05-03T10:20:00', originalAvailable: true, originalStatus: 'available', volumeLabel: 'This computer', ...extra,
});
const results = (photos, extra = {}) => ({ photos: resultPage(photos), missingDates: 0, problems: [], ...extra });
const lookupAnswer = {
  preview: `${origin}/face/preview.png`,
  faces: [{ bounds: [0.1, 0.1, 0.2, 0.3], crop: `${origin}/face/c1.png`, outcome: 'match', people: [person(1, 'Amira', 9)] },
    { bounds: [0.6, 0.2, 0.2, 0.3], crop: `${origin}/face/c2.png`, outcome: 'unknown', people: [] }],
  uncompared: [[0.4, 0.6, 0.1, 0.1]],
  knownPeople: 2,
};

function searchAnswers(extra = {}) {
  return libraryAnswers({
    search_photos: results([photo(1), photo(2), photo(3, { originalAvailable: false, originalStatus: 'missing' })]),
    list_albums: [{ id: 5, name: 'Summer', rule: null, photoCount: 2, previewThumbnails: [] },
      { id: 6, name: 'Winter', rule: null, photoCount: 1, previewThumbnails: [] }],
    search_by_photo: lookupAnswer,
    ...extra,
  });
}

async function openSearch(answers, options) {
  page = await openPage(suite.browser, answers, options);
  await page.locator('.gallery-switch [role=tab]').nth(2).click();
  await page.locator('.search-body').waitFor();
}

describe('search tab', () => {
  test('an empty filter lists every photo with its hint and offers neither add-all nor saving', async () => {
    await openSearch(searchAnswers());
    await page.locator('.person-photo-grid figure').nth(2).waitFor();
    assert.equal(await page.locator('.search-results-note').textContent(),
      '3 photos match. Every photo, in the order it was taken. Add a filter to turn the result into an album.');
    assert.equal(await page.getByRole('button', { name: 'Add all to album…' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Save as automatic album' }).count(), 0);
    writeFileSync(join(shots, 'search-tab-en.png'), await page.screenshot());
    await page.getByRole('button', { name: 'Open DSC_1.jpg' }).click();
    await page.locator('dialog.photo-lightbox').waitFor();
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => document.querySelector('.lightbox-file-name')?.textContent === 'DSC_2.jpg');
    await page.keyboard.press('Escape');
    await page.locator('dialog.photo-lightbox').waitFor({ state: 'detached' });
  });

  test('a dropped photo shows who is in it; only the latest lookup answers; show photos filters by the person', async () => {
    await openSearch(searchAnswers({ search_photos: results([photo(1)], { problems: ['The album in this filter no longer exists'] }) }));
    await page.locator('.person-photo-grid figure').first().waitFor();
    await page.waitForFunction(() => window.__listeners('shell:file-drop') > 0);
    // The first drop never answers; the second one does.
    await page.evaluate(() => {
      const invoke = window.__KAVRO_IPC__.invoke;
      window.__KAVRO_IPC__.invoke = (name, args) => (name === 'search_by_photo' && args.path.endsWith('first.jpg')
        ? new Promise((resolve) => { window.__releaseFirst = () => resolve({ ...window.__answers.search_by_photo, faces: [] }); })
        : invoke(name, args));
    });
    await fire(page, 'shell:file-drop', { type: 'drop', paths: ['/tmp/first.jpg'] });
    await page.locator('.photo-lookup-working').waitFor();
    await fire(page, 'shell:file-drop', { type: 'drop', paths: ['/tmp/second.jpg'] });
    await page.locator('.photo-lookup-summary').waitFor();
    await page.evaluate(() => window.__releaseFirst());
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.equal(await page.locator('.photo-lookup-title').textContent(), 'Who is in “second.jpg”');
    assert.equal(await page.locator('.photo-lookup-summary').textContent(), '1 of 2 faces look like someone in your library. Kavro is still finding people, so this may change.');
    assert.equal(await page.locator('.lookup-box.is-uncompared').count(), 1);
    assert.equal(await page.locator('.lookup-box.is-known').count(), 1);
    writeFileSync(join(shots, 'search-by-photo-en.png'), await page.screenshot({ fullPage: true }));
    await page.getByRole('button', { name: 'Show photos of Amira' }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.name === 'search_photos' && c.args.filter.people.length === 1));
    // The problem line stands, export and saving are refused, and no empty state shows.
    await page.locator('.form-error[role=alert]').first().waitFor();
    assert.equal(await page.getByRole('button', { name: 'Export…' }).isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Save as automatic album' }).isDisabled(), true);
    assert.equal(await page.locator('.fan-state').count(), 0);
  });

  test('the add-all panel drops a preview asked for an album that is no longer chosen', async () => {
    await openSearch(searchAnswers({ search_by_photo: lookupAnswer,
      assign_to_album: { id: 6, name: 'Winter', rule: null, photoCount: 4, previewThumbnails: [] } }));
    await page.waitForFunction(() => window.__listeners('shell:file-drop') > 0);
    await fire(page, 'shell:file-drop', { type: 'drop', paths: ['/tmp/p.jpg'] });
    await page.getByRole('button', { name: 'Show photos of Amira' }).click();
    await page.getByRole('button', { name: 'Add all to album…' }).click();
    await page.evaluate(() => {
      const invoke = window.__KAVRO_IPC__.invoke;
      window.__KAVRO_IPC__.invoke = (name, args) => {
        if (name !== 'preview_album_assignment') return invoke(name, args);
        if (args.albumId === 5) return new Promise((resolve) => { window.__releaseSummer = () => resolve({ total: 9, alreadyIn: 1, samples: [] }); });
        return Promise.resolve({ total: 3, alreadyIn: 0, samples: [] });
      };
    });
    await page.locator('.scope-panel .album-picker-list button').first().waitFor();
    await page.locator('.scope-panel .album-picker-list button', { hasText: 'Summer' }).click();
    await page.locator('.scope-panel .album-picker-list button', { hasText: 'Winter' }).click();
    await page.locator('.scope-preview').waitFor();
    await page.evaluate(() => window.__releaseSummer());
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.equal(await page.locator('.scope-preview span').textContent(), '3 will be added to “Winter”; 0 are already in it.');
    await page.getByRole('button', { name: 'Add them' }).click();
    await page.getByText('“Winter” now has 4 photos.').waitFor();
    const [assigned] = await calls(page, 'assign_to_album');
    assert.equal(assigned.args.albumId, 6);
    assert.deepEqual(assigned.args.scope.filter.people, [1]);
  });

  test('in Arabic the tab reads right to left', async () => {
    await openSearch(searchAnswers(), { language: 'ar' });
    await page.locator('.person-photo-grid figure').nth(2).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
    await page.waitForFunction(() => window.__listeners('shell:file-drop') > 0);
    await fire(page, 'shell:file-drop', { type: 'drop', paths: ['/tmp/p.jpg'] });
    await page.locator('.photo-lookup-summary').waitFor();
    writeFileSync(join(shots, 'search-tab-ar.png'), await page.screenshot({ fullPage: true }));
  });
});
