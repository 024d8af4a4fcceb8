// Small faults of a walk through the screens, in headless Chromium over a
// scripted shell, in English and Arabic and at a large and a small window:
// the ticks of the folder filter, faces in the merge picker, the scan after a
// folder is added from settings, a size kept with its unit, the people token
// and people search, a one-row album list, and one style of date in an event
// suggestion.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import {
  calls, fire, folder, libraryAnswers, openPage, origin, page as resultPage, pageSuite, person, resizeTo, root, scanState,
} from './views-fixture.mjs';

const shots = join(root, 'build/screenshots');
mkdirSync(shots, { recursive: true });

const suite = pageSuite();
let page;

const languages = ['en', 'ar'];
const ADD_FOLDER_AR = 'إضافة مجلد أو قرص';
const sizes = [{ width: 1600, height: 1000 }, { width: 1024, height: 700 }];
const sizeName = ({ width, height }) => `${width}x${height}`;
// Saves the page at each window size under `name`.
async function shoot(name, language, { fullPage = false } = {}) {
  for (const size of sizes) {
    await resizeTo(page, size);
    await page.screenshot({ path: join(shots, `${name}-${language}-${sizeName(size)}.png`), fullPage });
  }
}

const photo = (id, extra = {}) => ({
  id, fileName: `IMG_${id}.jpg`, path: `/home/me/Pictures/IMG_${id}.jpg`, thumbnail: `${origin}/face/s${id}.png`,
  capturedAt: '2022-07-10T10:30:00', originalAvailable: true, originalStatus: 'available', volumeLabel: 'This computer', ...extra,
});
const results = (photos) => ({ photos: resultPage(photos), missingDates: 0, problems: [] });
const album = (id, name, extra = {}) => ({
  id, name, kind: 'album', eventStart: null, eventEnd: null, location: null, rule: null, ruleProblems: [], canUndoRule: false,
  excludedCount: 0, coverPhotoId: null, photoCount: 3, previewThumbnails: [`${origin}/face/a${id}.png`], containsPhoto: false,
  ...extra,
});
const folders = [folder(1, '/home/me/Pictures'), folder(2, '/media/me/Trip disk/2024'), folder(3, '/home/me/Archive')];
const people = [person(1, 'Angelina Jolie', 9), person(47, null, 4), person(5, 'Omar', 2)];

function answers(extra = {}) {
  return libraryAnswers({
    get_library_state: { folders, catalogPath: '/home/me/.local/share/kavro/catalog.sqlite', scan: scanState() },
    get_people_page: resultPage(people),
    get_people: people,
    search_photos: results([photo(1), photo(2)]),
    list_albums: [],
    ...extra,
  });
}

async function openSearch(extra, language) {
  page = await openPage(suite.browser, answers(extra), { language, viewport: sizes[0] });
  await page.locator('.gallery-switch [role=tab]').nth(2).click();
  await page.locator('.search-body').waitFor();
}

// The rectangle of `locator`'s element in the page.
const box = (locator) => locator.evaluate((node) => {
  const r = node.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
});
const inside = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 &&
  inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;

describe('search filters', () => {
  for (const language of languages) {
    test(`${language}: the folder filter draws each chosen folder's tick on its own row`, async () => {
      await openSearch({}, language);
      await page.locator('.filter-add').click();
      // The third kind of the menu is the folder.
      await page.locator('.filter-kind').nth(2).click();
      const rows = page.locator('.filter-popover .filter-collection-list button');
      await rows.nth(2).waitFor();
      await rows.nth(0).click();
      await rows.nth(2).click();
      await page.waitForFunction(() => document.querySelectorAll('.filter-popover .photo-check.is-selected').length === 2);
      for (const size of sizes) {
        await resizeTo(page, size);
        const ticks = [];
        for (let i = 0; i < 3; i += 1) {
          const row = rows.nth(i);
          const check = row.locator('.photo-check');
          const tick = await box(check);
          assert.ok(inside(tick, await box(row)), `${sizeName(size)}: the tick of row ${i} lies on its row`);
          assert.equal(await check.evaluate((node) => node.classList.contains('is-selected')), i !== 1);
          ticks.push(tick);
        }
        assert.ok(ticks[0].bottom <= ticks[1].top && ticks[1].bottom <= ticks[2].top, 'one tick under the other');
        const head = await box(page.locator('.filter-popover .filter-popover-head, .filter-popover h2, .filter-popover strong').first());
        for (const tick of ticks) assert.ok(tick.top >= head.bottom, 'no tick in the header');
        await page.screenshot({ path: join(shots, `folder-filter-${language}-${sizeName(size)}.png`) });
      }
    });

    test(`${language}: two people fit their token, and a picked person clears the typed search`, async () => {
      await openSearch({}, language);
      await page.locator('.filter-add').click();
      await page.locator('.filter-kind').first().click();
      const field = page.locator('.filter-popover .search-box input');
      await field.fill('Ang');
      await page.waitForFunction(() => window.__calls.some((c) => c.name === 'get_people_page' && c.args.search === 'Ang'));
      await page.locator('.filter-popover .move-menu-list button', { hasText: 'Angelina Jolie' }).click();
      // The field is empty again, with the focus, and offers everyone else.
      assert.equal(await field.inputValue(), '');
      assert.equal(await field.evaluate((node) => node === document.activeElement), true);
      await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'get_people_page').at(-1)?.args.search === '');
      await page.locator('.filter-popover .move-menu-list button').first().waitFor();
      assert.equal(await page.locator('.filter-popover .move-menu-status').count(), 0, 'not "No one matches."');
      await page.locator('.filter-popover .move-menu-list button').first().click();
      await page.locator('.filter-popover .filter-chip').nth(1).waitFor();
      await page.keyboard.press('Escape');
      const label = page.locator('.filter-token-label').first();
      await page.waitForFunction(() => /47|٤٧/.test(document.querySelector('.filter-token-label')?.textContent ?? ''));
      for (const size of sizes) {
        await resizeTo(page, size);
        const { scroll, client } = await label.evaluate((node) => ({ scroll: node.scrollWidth, client: node.clientWidth }));
        assert.ok(scroll <= client, `${sizeName(size)}: "${await label.textContent()}" is shown whole (${scroll} > ${client})`);
        await page.screenshot({ path: join(shots, `people-token-${language}-${sizeName(size)}.png`) });
      }
    });
  }
});

describe('folder dialogs', () => {
  test('choosing a folder inside the library opens the dialog in the first library folder', async () => {
    await openSearch({ 'shell:open_dialog': null }, 'en');
    await page.locator('.filter-add').click();
    await page.locator('.filter-kind').nth(2).click();
    await page.locator('.filter-popover .filter-editor > .quillo-button').click();
    await page.waitForFunction(() => window.__calls.some((c) => c.name === 'shell:open_dialog'));
    const [dialog] = await calls(page, 'shell:open_dialog');
    assert.deepEqual(dialog.args, { directory: true, multiple: false, title: 'Choose a folder inside your library',
      defaultPath: '/home/me/Pictures' });
  });
});

describe('person page', () => {
  for (const language of languages) {
    test(`${language}: "Merge with…" shows each person's face, so that unnamed people can be told apart`, async () => {
      const unnamed = [person(1, 'Amira', 9), person(31, null, 5), person(40, null, 3),
        { ...person(52, null, 2), representativeThumbnail: null }];
      page = await openPage(suite.browser, answers({
        get_people_page: resultPage(unnamed),
        get_person_photos_page: resultPage([{ id: 11, photoId: 101, fileName: 'IMG_101.jpg', path: '/p/IMG_101.jpg',
          thumbnail: `${origin}/face/p101.png`, bounds: [0.3, 0.2, 0.25, 0.3], originalAvailable: true,
          originalStatus: 'available', volumeLabel: 'This computer' }]),
        get_person_composition_counts: { all: 1, single: 1, group: 0, unclassified: 0 },
      }), { language, viewport: sizes[0] });
      await page.locator('.person-card').first().click();
      await page.locator('.person-photo-grid figure').first().waitFor();
      await page.locator('.person-actions button').first().click();
      const candidates = page.locator('.merge-candidate');
      await candidates.nth(2).waitFor();
      const faces = await candidates.evaluateAll((buttons) => buttons.map((b) => {
        const img = b.querySelector('img.move-face');
        return img ? img.getAttribute('src') : (b.querySelector('.move-face.is-empty') ? 'none' : null);
      }));
      assert.deepEqual(faces, [`${origin}/face/31.png`, `${origin}/face/40.png`, 'none']);
      await page.waitForFunction(() => [...document.querySelectorAll('.merge-candidate img')].every((i) => i.complete && i.naturalWidth > 0));
      // The face stands before the name, inside the button.
      for (let i = 0; i < 3; i += 1) {
        const face = await box(candidates.nth(i).locator('.move-face'));
        const name = await box(candidates.nth(i).locator('strong'));
        assert.ok(inside(face, await box(candidates.nth(i))));
        assert.ok(language === 'ar' ? face.left >= name.right : face.right <= name.left, 'the face first, then the name');
      }
      await shoot('merge-picker', language);
    });
  }
});

describe('settings', () => {
  for (const language of languages) {
    test(`${language}: a folder added from settings opened on an album page is followed on the people tab`, async () => {
      const added = [...folders, folder(4, '/media/me/New disk')];
      page = await openPage(suite.browser, answers({
        list_albums: [album(1, 'Summer')],
        get_album_page: { album: album(1, 'Summer'), photos: resultPage([photo(11), photo(12)]) },
        'shell:open_dialog': '/media/me/New disk',
        set_library_folder: { folders: added, catalogPath: '/c.sqlite', scan: scanState() },
      }), { language, viewport: sizes[0] });
      await page.locator('.gallery-switch [role=tab]').nth(1).click();
      await page.locator('button.album-card').first().click();
      await page.locator('.person-photo-grid figure').nth(1).waitFor();
      await page.locator('.settings-button').click();
      await page.locator('.settings-body').waitFor();
      // The scan of the page's start ends, so that folders can be added.
      await fire(page, 'scan-progress', scanState({ status: 'complete', startedAt: '2026-01-02T00:00:00Z' }));
      await page.locator('.settings-body button', { hasText: language === 'en' ? 'Add folder or drive' : ADD_FOLDER_AR }).click();
      await page.waitForFunction(() => window.__calls.some((c) => c.name === 'set_library_folder'));
      await page.locator('.app-frame[data-tab=people] .gallery-switch').waitFor();
      assert.equal(await page.locator('.gallery-switch [role=tab]').first().getAttribute('aria-selected'), 'true');
      await fire(page, 'scan-progress', scanState({ status: 'scanning', stage: 'processing', total: 40, completed: 12,
        startedAt: '2026-01-03T00:00:00Z', chainRunning: true }));
      await page.locator('.scan-strip.scan-active').waitFor();
      assert.equal(await page.locator('.person-photo-grid').count(), 0, 'the album page has gone');
      await shoot('add-folder-from-settings', language);
    });
  }
});

async function openPanels(extra, language) {
  page = await openPage(suite.browser, { list_albums: [], get_people: [], get_describe_model_status: null, ...extra },
    { gallery: true, query: 'panels', language, viewport: sizes[0] });
  await page.waitForFunction(() => window.__panels);
}
const show = (name, props) => page.evaluate(([n, v]) => window.__panels.show(n, v), [name, props]);

describe('export panel', () => {
  for (const language of languages) {
    test(`${language}: "About 7 MB." never ends a line between the number and its unit`, async () => {
      await openPanels({ prepare_export: { total: 3, totalBytes: 7_000_000, unavailable: [] } }, language);
      await show('ExportPanel', { request: { label: 'Trip', scope: { type: 'album', albumId: 7 } } });
      const hint = page.locator('.export-panel > p.filter-hint');
      await page.waitForFunction(() => /\u00a0/.test(document.querySelector('.export-panel > p.filter-hint')?.textContent ?? ''));
      // At every width of the panel the size lies on one line.
      const split = await hint.evaluate((node) => {
        const panel = node.closest('.export-panel');
        const text = [...node.childNodes].find((child) => child.nodeType === Node.TEXT_NODE && /\u00a0/.test(child.textContent));
        const at = text.textContent.search(/[0-9٠-٩.٫]+\u00a0\S+\.$/u);
        const range = document.createRange();
        range.setStart(text, at);
        range.setEnd(text, text.textContent.length);
        const widths = [];
        for (let width = 200; width <= 720; width += 2) {
          panel.style.width = `${width}px`;
          const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          if (tops.size > 1) widths.push(width);
        }
        panel.style.width = '';
        return widths;
      });
      assert.deepEqual(split, [], 'widths at which the size breaks across lines');
      await shoot('export-panel-size', language);
    });
  }
});

describe('album picker', () => {
  test('a one-row list has no scrollbar: the fanned prints of its row stay inside the list', async () => {
    page = await openPage(suite.browser, answers({
      list_albums: [album(1, 'Summer')],
      get_album_page: { album: album(1, 'Summer'), photos: resultPage([photo(11)]) },
    }), { viewport: sizes[0] });
    await page.locator('.gallery-switch [role=tab]').nth(1).click();
    await page.locator('button.album-card').first().click();
    await page.locator('.person-photo-grid figure').first().waitFor();
    await page.locator('.matched-photo').first().click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Add to album', exact: true }).click();
    const list = page.locator('dialog.album-picker .album-picker-list');
    await list.locator('button').first().waitFor();
    for (const size of sizes) {
      await resizeTo(page, size);
      const { scroll, client } = await list.evaluate((node) => ({ scroll: node.scrollHeight, client: node.clientHeight }));
      assert.ok(scroll <= client, `${sizeName(size)}: content ${scroll} px in a ${client} px box`);
      await page.screenshot({ path: join(shots, `album-picker-one-row-en-${sizeName(size)}.png`) });
    }
  });
});

describe('album list of the filters', () => {
  test('a one-row list of albums in the album filter has no scrollbar either', async () => {
    await openSearch({ list_albums: [album(1, 'Summer')] }, 'en');
    await page.locator('.filter-add').click();
    await page.locator('.filter-kind').nth(1).click();
    const list = page.locator('.filter-popover .filter-collection-list');
    await list.locator('button').first().waitFor();
    const { scroll, client } = await list.evaluate((node) => ({ scroll: node.scrollHeight, client: node.clientHeight }));
    assert.ok(scroll <= client, `content ${scroll} px in a ${client} px box`);
  });
});

describe('event suggestions', () => {
  for (const language of languages) {
    test(`${language}: a suggestion writes its capture time in one style, in its name line and its reasons`, async () => {
      const event = album(7, 'Lisbon', { kind: 'event', eventStart: '2022-07-09', eventEnd: '2022-07-11' });
      await openPanels({ get_event_suggestions: [
        { photo: photo(21), uncertain: false, reasons: ['Taken 10 Jul 2022 at 10:30, within the event dates.',
          'Taken about 3 km from the event’s other photos.'] },
        { photo: photo(22, { capturedAt: '2022-07-12T08:05:00' }), uncertain: true,
          reasons: ['Taken 12 Jul 2022 at 08:05, a day outside the event dates; the camera clock may be off.'] },
      ] }, language);
      await show('EventSuggestionsPanel', { album: event });
      const rows = page.locator('.suggestion-list li');
      await rows.nth(1).waitFor();
      for (let i = 0; i < 2; i += 1) {
        const shown = await rows.nth(i).locator('.suggestion-name bdi').nth(1).textContent();
        const reason = await rows.nth(i).locator('.suggestion-reason').first().textContent();
        assert.ok(reason.includes(shown), `"${reason}" writes the time as "${shown}"`);
        assert.doesNotMatch(reason, /Jul 2022 at|\d at \d/, 'no date in the core\'s own style');
      }
      if (language === 'en') {
        assert.equal(await rows.nth(0).locator('.suggestion-reason').first().textContent(),
          'Taken Jul 10, 2022, 10:30, within the event dates.');
        assert.equal(await rows.nth(0).locator('.suggestion-reason').nth(1).textContent(),
          'Taken about 3 km from the event’s other photos.', 'other reasons as they came');
      }
      await shoot('event-suggestions', language);
    });
  }
});
