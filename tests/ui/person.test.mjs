// The person page in headless Chromium against a scripted shell: the grid with
// its outlined faces, the composition switch, corrections from the lightbox
// (and the photo count read back from the core), closing after the last
// photo, the merge picker, the export panel and the Arabic layout.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { decodePng } from '../e2e/webdriver.mjs';
import { calls, closePage, drawn, libraryAnswers, openPage, origin, page as resultPage, pageSuite, person, root, setAnswer } from './views-fixture.mjs';

const shots = join(root, 'build/screenshots');
mkdirSync(shots, { recursive: true });

const suite = pageSuite();
let page;

const photo = (faceId, photoId, extra = {}) => ({
  id: faceId, photoId, fileName: `IMG_${photoId}.jpg`, path: `/home/me/Pictures/IMG_${photoId}.jpg`,
  thumbnail: `${origin}/face/p${photoId}.png`, bounds: [0.3, 0.2, 0.25, 0.3], originalAvailable: true,
  originalStatus: 'available', volumeLabel: 'This computer', ...extra,
});

function personAnswers(extra = {}) {
  return libraryAnswers({
    get_person_photos_page: resultPage([photo(11, 101), photo(12, 102), photo(13, 103, {
      originalAvailable: false, originalStatus: 'disconnected', volumeLabel: 'Travel Disk' })]),
    get_person_composition_counts: { all: 3, single: 1, group: 2, unclassified: 0 },
    list_albums: [{ id: 5, name: 'Summer', rule: null, photoCount: 2, previewThumbnails: [] },
      { id: 6, name: 'Auto', rule: { version: 2 }, photoCount: 4, previewThumbnails: [] }],
    get_photo_composition: { automatic: 'unclassified', overrideValue: null, clearPeople: 1, detectedPeople: 1, analyzed: true,
      reason: 'No one is clearly visible.' },
    ...extra,
  });
}

async function openAmira(answers, options) {
  page = await openPage(suite.browser, answers, options);
  await page.locator('.person-card').first().click();
  await page.locator('.person-photo-grid figure').first().waitFor();
}

describe('person page', () => {
  test('settings opened from a person page: back returns to the person as the core has them, or to People when they went', async () => {
    await openAmira(personAnswers({ get_people: [person(1, 'Amira Haddad', 9)] }));
    await page.locator('.settings-button').click();
    await page.locator('.settings-body').waitFor();
    assert.equal(await page.locator('.toolbar-title').textContent(), 'Settings');
    await page.locator('.toolbar-back').click();
    await page.locator('.person-photo-grid figure').first().waitFor();
    await page.waitForFunction(() => document.querySelector('.inline-title-text')?.textContent === 'Amira Haddad');
    assert.deepEqual((await calls(page, 'get_people')).at(-1).args, { ids: [1] });

    await setAnswer(page, 'get_people', []);
    await page.locator('.settings-button').click();
    await page.locator('.settings-body').waitFor();
    await page.locator('.toolbar-back').click();
    await page.locator('.gallery-switch').waitFor();
    await page.locator('.person-card').first().waitFor();
  });

  test('a wide group photo: each tile crops around the matched face and outlines it where it is drawn, in both languages', async () => {
    // Faces at the photo's right edge, its left edge and its middle.
    const boxes = [[0.88, 0.3, 0.05, 0.3], [0.02, 0.45, 0.05, 0.3], [0.48, 0.1, 0.05, 0.3]];
    const photos = boxes.map((box, i) => photo(11 + i, 101 + i, {
      thumbnail: `${origin}/photo.svg?w=1600&h=400&box=${box.join(',')}`, bounds: box }));
    for (const language of ['en', 'ar']) {
      await openAmira(personAnswers({ get_person_photos_page: resultPage(photos) }), { language });
      await page.waitForFunction(() => [...document.querySelectorAll('.person-photo-grid img')].every((img) => img.complete &&
        img.naturalWidth > 0) && [...document.querySelectorAll('.person-photo-grid .face-outline')].filter((o) => o.checkVisibility()).length === 3);
      const measure = () => page.locator('.person-photo-grid .face-outline').evaluateAll((all) => all.map((o) => {
        const r = o.getBoundingClientRect();
        const frame = o.closest('.matched-photo-frame').getBoundingClientRect();
        return { outline: [r.left, r.top, r.right, r.bottom], frame: [frame.left, frame.top, frame.right, frame.bottom] };
      }));
      // The layout is read on both sides of the screenshot and the picture
      // taken again until the two reads agree, so that the picture shows the
      // layout that was measured (once in CI a read and the picture after it
      // disagreed by a tile's overflow, 351 px). A layout that is wrong and
      // stays so still fails below.
      let outlines = await measure();
      let png;
      for (let reads = 1; ; reads += 1) {
        png = await page.screenshot();
        const after = await measure();
        if (JSON.stringify(after) === JSON.stringify(outlines)) break;
        assert.ok(reads < 10, `${language}: the layout did not settle: ${JSON.stringify(outlines)} then ${JSON.stringify(after)}`);
        outlines = after;
      }
      writeFileSync(join(shots, `person-wide-photo-${language}.png`), png);
      const image = decodePng(png);
      for (const [i, { outline, frame }] of outlines.entries()) {
        // The red face as drawn in the tile, within the tile's frame.
        const red = [Infinity, Infinity, -Infinity, -Infinity];
        for (let y = Math.ceil(frame[1]); y < Math.floor(frame[3]); y += 1) {
          for (let x = Math.ceil(frame[0]); x < Math.floor(frame[2]); x += 1) {
            const at = (y * image.width + x) * image.channels;
            if (image.pixels[at] > 200 && image.pixels[at + 1] < 70 && image.pixels[at + 2] < 70) {
              red[0] = Math.min(red[0], x); red[1] = Math.min(red[1], y);
              red[2] = Math.max(red[2], x + 1); red[3] = Math.max(red[3], y + 1);
            }
          }
        }
        assert.ok(Number.isFinite(red[0]), `${language}, photo ${i + 1}: the face is not in the tile`);
        // (The face's square corners show past the outline's round ones.)
        assert.ok(outline.every((v, k) => Math.abs(v - red[k]) <= 1.5),
          `${language}, photo ${i + 1}: outline ${outline.map(Math.round)} over the face at ${red}`);
      }
    }
  });

  test('the grid outlines each matched face; the switch shows counts; a composition filter reads again', async () => {
    await openAmira(personAnswers());
    assert.equal(await page.locator('.person-photo-grid .face-outline').count(), 3);
    const outline = await page.locator('.face-outline').first().getAttribute('style');
    assert.match(outline, /left: 30%/);
    await page.locator('.segmented-count').first().waitFor();
    assert.deepEqual(await page.locator('.person-filters [role=radio]').allTextContents(),
      ['All 3', 'Single 1', 'Group 2', 'Unclassified 0']);
    assert.equal(await page.locator('.photo-offline').textContent(), 'On Travel Disk · disconnected');
    writeFileSync(join(shots, 'person-page-en.png'), await page.screenshot());
    await page.getByRole('radio', { name: /Group/ }).click();
    await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'get_person_photos_page').length >= 2);
    const last = (await calls(page, 'get_person_photos_page')).at(-1);
    assert.deepEqual(last.args, { personId: 1, cursor: null, filter: { composition: 'group', collectionId: null } });
    // The album token offers only manual albums.
    await page.locator('.filter-token-main').click();
    assert.deepEqual(await page.locator('.filter-popover .album-picker-name').allTextContents(), ['Summer']);
  });

  test('removing a face in the lightbox reloads, shows the next photo and takes the count from the core', async () => {
    const answers = personAnswers({ ignore_face: null, get_people: [person(1, 'Amira', 7)] });
    await openAmira(answers);
    await page.getByRole('button', { name: 'Open IMG_102.jpg' }).click();
    const dialog = page.locator('dialog.photo-lightbox');
    await dialog.waitFor();
    await dialog.locator('.composition-row:not([aria-busy])').waitFor();
    assert.deepEqual(await dialog.locator('.composition-row button').allTextContents(), ['Mark as Single', 'Mark as Group']);
    await setAnswer(page, 'get_person_photos_page', resultPage([photo(11, 101), photo(13, 103)]));
    await dialog.getByRole('button', { name: 'Remove from Amira' }).click();
    await page.waitForFunction(() => document.querySelector('.lightbox-file-name')?.textContent === 'IMG_103.jpg');
    assert.deepEqual((await calls(page, 'ignore_face')).map((c) => c.args), [{ faceId: 12 }]);
    assert.deepEqual((await calls(page, 'get_people')).map((c) => c.args), [{ ids: [1] }]);
    await page.locator('.toolbar-meta', { hasText: '7 photos' }).waitFor();
  });

  test('correcting away the only photo with no filter closes the page', async () => {
    const answers = personAnswers({ get_person_photos_page: resultPage([photo(11, 101)]), reject_face: null,
      get_people: [person(1, 'Amira', 0)] });
    await openAmira(answers);
    await page.getByRole('button', { name: 'Open IMG_101.jpg' }).click();
    await setAnswer(page, 'get_person_photos_page', resultPage([]));
    await page.locator('dialog.photo-lightbox').getByRole('button', { name: 'Not a face' }).click();
    await page.locator('.person-card').first().waitFor();
    assert.equal(await page.locator('.person-photo-grid').count(), 0);
  });

  test('when the core deletes the person with their last face, the page closes without reading their photos', async () => {
    for (const composition of [null, 'Group']) {
      const answers = personAnswers({ get_person_photos_page: resultPage([photo(11, 101)]), reject_face: null });
      await openAmira(answers);
      if (composition) {
        await page.getByRole('radio', { name: new RegExp(composition) }).click();
        await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'get_person_photos_page').length >= 2);
      }
      await page.getByRole('button', { name: 'Open IMG_101.jpg' }).click();
      await setAnswer(page, 'get_person_photos_page', { $error: 'A person in this filter is no longer in the catalog' });
      await setAnswer(page, 'get_people', []);
      const reads = (await calls(page, 'get_person_photos_page')).length;
      await page.locator('dialog.photo-lightbox').getByRole('button', { name: 'Not a face' }).click();
      await page.locator('.person-card').first().waitFor();
      assert.equal(await page.locator('.person-detail-body').count(), 0);
      assert.equal(await page.locator('[role=alert]').count(), 0);
      assert.equal((await calls(page, 'get_person_photos_page')).length, reads);
      await closePage(page);
      page = null;
    }
  });

  test('the merge picker never offers the person itself; choosing merges and goes on with the target', async () => {
    const answers = personAnswers({ merge_people: person(2, null, 13) });
    await openAmira(answers);
    await page.getByRole('button', { name: 'Merge with…' }).click();
    await page.locator('.merge-candidate').first().waitFor();
    assert.deepEqual(await page.locator('.merge-candidate strong').allTextContents(), ['Unknown 2']);
    await page.locator('.merge-candidate').click();
    await page.locator('.toolbar-meta', { hasText: '13 photos' }).waitFor();
    assert.deepEqual((await calls(page, 'merge_people')).map((c) => c.args), [{ sourceId: 1, targetId: 2 }]);
  });

  test('export counts the person, or the filter while one is set', async () => {
    const answers = personAnswers({ prepare_export: { total: 10, totalBytes: 2_500_000,
      unavailable: [{ volumeLabel: 'Travel Disk', path: '/media/t', availability: 'disconnected', count: 4 }] },
    'shell:save_dialog': null });
    await openAmira(answers);
    await page.getByRole('button', { name: 'Export…' }).first().click();
    await page.locator('.export-panel .export-offline').waitFor();
    assert.deepEqual((await calls(page, 'prepare_export')).at(-1).args, { scope: { type: 'person', personId: 1 } });
    await page.getByRole('button', { name: 'Export the other 6…' }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.name === 'shell:save_dialog'));
    await drawn(page);  // what the cancelled dialog's answer set off has run
    assert.equal((await calls(page, 'shell:save_dialog'))[0].args.defaultPath, 'Amira – 6 photos.zip');
    assert.equal((await calls(page, 'begin_export')).length, 0);
    await page.getByRole('button', { name: 'Export…' }).first().click();
    await page.getByRole('radio', { name: /Single/ }).click();
    await page.getByRole('button', { name: 'Export…' }).first().click();
    await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'prepare_export').length === 2);
    const scope = (await calls(page, 'prepare_export')).at(-1).args.scope;
    assert.equal(scope.type, 'filter');
    assert.deepEqual([scope.filter.people, scope.filter.composition, scope.filter.collections], [[1], 'single', []]);
  });

  test('the lightbox keeps its buttons in place while the next photo\'s reading loads', async () => {
    await openAmira(personAnswers());
    await page.getByRole('button', { name: 'Open IMG_101.jpg' }).click();
    const dialog = page.locator('dialog.photo-lightbox');
    await dialog.locator('.composition-row button').first().waitFor();
    const where = () => page.evaluate(() => ['.lightbox-top button', '.lightbox-correction button']
      .map((css) => Math.round(document.querySelector(css).getBoundingClientRect().top)));
    const before = await where();
    // The next photo's reading is held back until the test lets it through.
    await page.evaluate(() => {
      window.__pending = [];
      const invoke = window.__KAVRO_IPC__.invoke;
      window.__KAVRO_IPC__.invoke = (name, args) => (name === 'get_photo_composition'
        ? new Promise((resolve) => window.__pending.push(() => resolve(invoke(name, args)))) : invoke(name, args));
    });
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => document.querySelector('.lightbox-file-name')?.textContent === 'IMG_102.jpg' &&
      window.__pending.length === 1);
    assert.deepEqual(await where(), before, 'the buttons moved while the reading loads');
    await page.evaluate(() => window.__pending[0]());
    await dialog.locator('.composition-row button').first().waitFor();
    assert.deepEqual(await where(), before, 'the buttons moved when the reading came');
  });

  test('an original that cannot be opened or shown says so inside the lightbox at once, in both languages', async () => {
    const cases = [
      { language: 'en', command: 'open_original', button: 'Open original', sentence: 'Could not open that original photo',
        shown: 'Could not open that original photo' },
      { language: 'en', command: 'reveal_in_folder', button: /^Show in /, sentence: 'The file manager could not show that file',
        shown: 'The file manager could not show that file' },
      { language: 'ar', command: 'open_original', button: 'فتح الأصل', sentence: 'Could not open that original photo',
        shown: 'تعذّر فتح الصورة الأصلية' },
      { language: 'ar', command: 'reveal_in_folder', button: /^إظهار في /, sentence: 'The file manager could not show that file',
        shown: 'تعذّر على مدير الملفات إظهار هذا الملف' },
    ];
    for (const c of cases) {
      await openAmira(personAnswers({ [c.command]: { $error: c.sentence } }), { language: c.language });
      await page.locator('.matched-photo-open').nth(1).click();
      const dialog = page.locator('dialog.photo-lightbox');
      await dialog.locator('.composition-row:not([aria-busy])').waitFor();
      await dialog.locator('.lightbox-top').getByRole('button', { name: c.button }).click();
      const alert = dialog.getByRole('alert');
      await alert.waitFor();
      assert.equal(await alert.textContent(), c.shown, `${c.language} ${c.command}`);
      // Drawn inside the dialog, in view, and not a second time behind the backdrop.
      assert.ok(await alert.evaluate((node) => {
        const r = node.getBoundingClientRect();
        return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight && document.elementFromPoint(r.left + 4, r.top + r.height / 2)
          ?.closest('p') === node;
      }), `${c.language} ${c.command}: the error is not in sight`);
      assert.equal(await page.locator('.person-detail-body > .form-error').count(), 0);
      if (c.command === 'open_original') writeFileSync(join(shots, `person-lightbox-open-failed-${c.language}.png`), await page.screenshot());
      // Closing the lightbox leaves no stale error on the page.
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await page.locator('.person-detail-body .form-error[role=alert]').count(), 0);
      await closePage(page);
    }
  });

  test('in Arabic the page is right to left and ArrowRight goes to the previous photo', async () => {
    await openAmira(personAnswers(), { language: 'ar' });
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
    await page.locator('.segmented-count').first().waitFor();
    writeFileSync(join(shots, 'person-page-ar.png'), await page.screenshot());
    await page.locator('.matched-photo-open').nth(1).click();
    await page.locator('dialog.photo-lightbox .composition-row:not([aria-busy])').waitFor();
    writeFileSync(join(shots, 'person-lightbox-ar.png'), await page.screenshot());
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => document.querySelector('.lightbox-file-name')?.textContent === 'IMG_101.jpg');
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction(() => document.querySelector('.lightbox-file-name')?.textContent === 'IMG_102.jpg');
  });
});
