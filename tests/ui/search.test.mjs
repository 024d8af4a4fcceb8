// The search tab in headless Chromium against a scripted shell: every photo
// for an empty filter, problems that disable export and saving, search by a
// dropped photo, the latest lookup only, and the add-all panel that never
// shows the counts of an album other than the chosen one.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { calls, closePage, drawn, fire, libraryAnswers, openPage, origin, page as resultPage, pageSuite, person, root, setAnswer } from './views-fixture.mjs';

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

  test('an original of a search result that cannot be opened or shown says so inside the lightbox', async () => {
    for (const [language, command, sentence] of [['en', 'open_photo', 'Could not open that original photo'],
      ['ar', 'reveal_photo', 'The file manager could not show that file']]) {
      await openSearch(searchAnswers({ [command]: { $error: sentence } }), { language });
      await page.locator('.person-photo-grid figure').first().waitFor();
      await page.locator('.person-photo-grid .matched-photo-open').first().click();
      const lightbox = page.locator('dialog.photo-lightbox');
      await lightbox.waitFor();
      await lightbox.locator('.lightbox-file-actions button').nth(command === 'open_photo' ? 0 : 1).click();
      await lightbox.getByRole('alert').waitFor();
      assert.equal(await lightbox.getByRole('alert').textContent(), language === 'en' ? sentence : 'تعذّر على مدير الملفات إظهار هذا الملف');
      assert.equal(await page.locator('.search-body > .form-error').count(), 0, 'the failure is also behind the lightbox');
      await page.keyboard.press('Escape');
      await lightbox.waitFor({ state: 'detached' });
      assert.equal(await page.locator('.search-body .form-error[role=alert]').count(), 0, 'a stale failure on the page');
      await closePage(page);
    }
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
    await drawn(page);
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
    await drawn(page);
    assert.equal(await page.locator('.scope-preview span').textContent(), '3 will be added to “Winter”; 0 are already in it.');
    await page.getByRole('button', { name: 'Add them' }).click();
    await page.getByText('“Winter” now has 4 photos.').waitFor();
    const [assigned] = await calls(page, 'assign_to_album');
    assert.equal(assigned.args.albumId, 6);
    assert.deepEqual(assigned.args.scope.filter.people, [1]);
  });

  for (const language of ['en', 'ar']) {
    test(`${language}: a search that fails shows its sentence alone, until a search works again`, async () => {
      await openSearch(searchAnswers({ search_photos: { $error: 'The start date is after the end date' } }), { language });
      const failure = page.locator('.search-failure[role=alert]');
      await failure.waitFor();
      assert.equal(await page.locator('.fan-state').count(), 0, 'no empty state');
      assert.equal(await page.locator('.search-results-note').textContent(), '', 'no count');
      assert.equal(await page.locator('.form-error[role=alert]').count(), 1, 'the sentence once');
      await page.screenshot({ path: join(shots, `search-failed-${language}.png`) });
      if (language === 'ar') {
        assert.equal(await failure.textContent(), 'تاريخ البداية يقع بعد تاريخ النهاية');
        return;
      }
      assert.equal(await failure.textContent(), 'The start date is after the end date');
      await page.getByRole('radio', { name: 'Group' }).click();
      await page.waitForFunction(() => window.__calls.some((c) => c.name === 'search_photos' && c.args.filter.composition === 'group'));
      await page.getByRole('button', { name: 'Save as automatic album' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Save as automatic album' }).isDisabled(), true);
      assert.equal(await page.getByRole('button', { name: 'Export…' }).isDisabled(), true);
      await setAnswer(page, 'search_photos', results([photo(1)]));
      await page.getByRole('radio', { name: 'Single' }).click();
      await page.locator('.person-photo-grid figure').first().waitFor();
      assert.equal(await failure.count(), 0);
      assert.equal(await page.locator('.search-results-note').textContent(), '1 photo matches.');
    });
  }

  test('ar on an Arabic system: the face numbers of search by photo are in its digits', async () => {
    await openSearch(searchAnswers(), { language: 'ar', locale: 'ar-EG' });
    await fire(page, 'shell:file-drop', { type: 'drop', paths: ['/tmp/p.jpg'] });
    await page.locator('.photo-lookup-summary').waitFor();
    assert.deepEqual(await page.locator('.lookup-box .lookup-number').allTextContents(), ['١', '٢']);
    assert.deepEqual(await page.locator('.lookup-answer > .lookup-number').allTextContents(), ['١', '٢']);
    assert.equal(await page.locator('.lookup-face').first().getAttribute('alt'), 'الوجه ١');
    await page.screenshot({ path: join(shots, 'search-by-photo-ar-EG.png'), fullPage: true });
  });

  for (const [language, size, transform] of [['en', '10px', 'uppercase'], ['ar', '12px', 'none']]) {
    test(`${language}: the verdicts of search by photo are small labels`, async () => {
      await openSearch(searchAnswers(), { language });
      await fire(page, 'shell:file-drop', { type: 'drop', paths: ['/tmp/p.jpg'] });
      const verdict = page.locator('.lookup-verdict').first();
      await verdict.waitFor();
      assert.deepEqual(await verdict.evaluate((v) => [getComputedStyle(v).fontSize, getComputedStyle(v).textTransform,
        getComputedStyle(v).fontWeight]), [size, transform, '650']);
    });
  }

  test('"Show photos" brings the results it asked for into view below the toolbar', async () => {
    await openSearch(searchAnswers(), { viewport: { width: 1280, height: 560 } });
    await fire(page, 'shell:file-drop', { type: 'drop', paths: ['/tmp/p.jpg'] });
    await page.locator('.photo-lookup-summary').waitFor();
    const place = () => page.evaluate(() => ({
      bar: document.querySelector('.search-results-bar').getBoundingClientRect().top,
      toolbar: document.querySelector('.gallery-toolbar').getBoundingClientRect().bottom,
      window: innerHeight,
    }));
    const before = await place();
    assert.ok(before.bar > before.window, `the results start below the window: ${JSON.stringify(before)}`);
    await setAnswer(page, 'search_photos', results([photo(1), photo(2)]));
    await page.getByRole('button', { name: 'Show photos of Amira' }).click();
    await page.waitForFunction(() => {
      const tile = document.querySelector('.person-photo-grid figure')?.getBoundingClientRect();
      return window.__calls.some((c) => c.name === 'search_photos' && c.args.filter.people.length === 1) &&
        document.querySelectorAll('.person-photo-grid figure').length === 2 && tile.bottom <= innerHeight;
    });
    const { bar, toolbar } = await place();
    assert.ok(bar >= toolbar, `the results bar (${bar}) is not under the toolbar (${toolbar})`);
  });

  test('the album picker gives the focus back to what opened it', async () => {
    await openSearch(searchAnswers());
    const picker = page.locator('dialog.album-picker');
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent);
    const closeWithEscape = async () => {
      await picker.locator('.album-picker-list button').first().waitFor();
      await page.keyboard.press('Escape');
      await picker.waitFor({ state: 'detached' });
    };
    // From a photo's menu: back to the photo.
    await page.getByRole('button', { name: 'Open DSC_2.jpg' }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Add to album' }).click();
    await closeWithEscape();
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Open DSC_2.jpg');
    // From the lightbox: back to its button, the lightbox still open.
    await page.getByRole('button', { name: 'Open DSC_1.jpg' }).click();
    const lightbox = page.locator('dialog.photo-lightbox');
    await lightbox.getByRole('button', { name: 'Add to album' }).click();
    await closeWithEscape();
    await page.waitForFunction(() => document.activeElement?.closest('.lightbox-actions') !== null);
    assert.equal(await focused(), 'Add to album');
    await page.keyboard.press('Escape');
    await lightbox.waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Open DSC_1.jpg');
    // From a selection, whose bar ends with the picker: to the button that selects.
    await page.getByRole('button', { name: 'Select', exact: true }).click();
    await page.getByRole('button', { name: 'Select DSC_3.jpg' }).click();
    await page.locator('.selection-bar').getByRole('button', { name: 'Add to album' }).click();
    await closeWithEscape();
    await page.waitForFunction(() => document.activeElement?.textContent?.trim() === 'Select');
    assert.equal(await page.locator('.selection-bar').count(), 0);
  });

  test('in Arabic the tab reads right to left', async () => {
    await openSearch(searchAnswers(), { language: 'ar' });
    await page.locator('.person-photo-grid figure').nth(2).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
    // A tile's Latin file name lines up with its date on the right.
    const edges = await page.locator('.person-photo-grid figcaption').first().evaluate((caption) => ['.photo-file-name', '.photo-taken']
      .map((css) => {
        const range = document.createRange();
        range.selectNodeContents(caption.querySelector(css));
        return Math.round(range.getBoundingClientRect().right);
      }));
    assert.equal(edges[0], edges[1], `the name ends at ${edges[0]}, the date at ${edges[1]}`);
    await page.waitForFunction(() => window.__listeners('shell:file-drop') > 0);
    await fire(page, 'shell:file-drop', { type: 'drop', paths: ['/tmp/p.jpg'] });
    await page.locator('.photo-lookup-summary').waitFor();
    writeFileSync(join(shots, 'search-tab-ar.png'), await page.screenshot({ fullPage: true }));
  });
});
