// The search filter bar and its editors in headless Chromium, drawn on the
// widget gallery page over a scripted shell: tokens and their labels, the add
// menu, clearing, the people picker, keywords, folders, and a description
// split into named people.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { calls, holdAnswers, openPage, pageSuite, person, root, setAnswer } from './views-fixture.mjs';

const shots = join(root, 'build/screenshots');
mkdirSync(shots, { recursive: true });

const suite = pageSuite();
let page;

const people = [person(1, 'Amira', 9), person(2, 'Jonas', 4), person(3, null, 2)];
const answers = (extra = {}) => ({
  get_people_page: { items: people, total: 3, nextCursor: null, revision: 1 },
  get_people: people,
  list_albums: [
    { id: 7, name: 'Trip', kind: 'album', photoCount: 4, previewThumbnails: [], rule: null },
    { id: 8, name: 'Smart', kind: 'album', photoCount: 2, previewThumbnails: [], rule: { version: 2 } },
  ],
  get_describe_model_status: null,
  ...extra,
});
const filter = (p) => p.evaluate(() => window.__gallery.filter);
const bar = (p) => p.locator('[data-section=filters]');
const label = async (locator) => (await locator.textContent()).replace(/[\u2068\u2069]/g, '');
const describeReady = { supported: true, ready: true, downloading: false, downloaded: 1, total: 1, error: null, noteDismissed: true };

describe('filter bar', () => {
  test('no kind set: "Add a filter" and no "Clear all"; a picked person becomes a token; "Clear all" empties', async () => {
    page = await openPage(suite.browser, answers(), { gallery: true });
    const add = bar(page).getByRole('button', { name: 'Add a filter' });
    await add.waitFor();
    assert.equal(await bar(page).getByRole('button', { name: 'Clear all' }).count(), 0);
    await bar(page).getByRole('radio', { name: 'Group' }).click();
    assert.equal(await bar(page).getByRole('button', { name: 'Clear all' }).count(), 0, 'composition is not a kind');
    await add.click();
    const menu = bar(page).locator('.filter-kind-list');
    assert.deepEqual(await menu.locator('strong').allTextContents(),
      ['People', 'Album or event', 'Folder', 'Date taken', 'Tag or event name', 'File name'], 'no description without the models');
    await menu.getByText('People', { exact: true }).click();
    await bar(page).getByRole('button', { name: /Amira/ }).click();
    await bar(page).locator('.filter-token').first().waitFor();
    assert.deepEqual((await filter(page)).people, [1]);
    assert.equal(await label(bar(page).locator('.filter-token-label').first()), 'Amira');
    const peopleCall = (await calls(page, 'get_people_page')).at(-1);
    assert.deepEqual(peopleCall.args, { includeSingles: true, search: '', sort: 'photos', cursor: null });
    await bar(page).getByRole('button', { name: /Jonas/ }).click();
    await bar(page).getByRole('button', { name: /Unknown 3/ }).click();
    await page.waitForFunction(() => window.__gallery.filter.people.length === 3);
    await bar(page).getByRole('radio', { name: 'Any of them' }).click();
    await page.keyboard.press('Escape');
    assert.equal(await label(bar(page).locator('.filter-token-label').first()), 'Amira and 2 more · any');
    assert.equal(await bar(page).locator('.filter-token-faces img').count(), 3);
    await bar(page).getByRole('button', { name: 'Clear all' }).click();
    const cleared = await filter(page);
    assert.deepEqual([cleared.people, cleared.peopleMode, cleared.composition], [[], 'all', 'any']);
  });

  test('keywords: trimmed, no repeats by letter case, the field empties either way; removing the token', async () => {
    page = await openPage(suite.browser, answers(), { gallery: true });
    await bar(page).getByRole('button', { name: 'Add a filter' }).click();
    await bar(page).getByText('Tag or event name', { exact: true }).click();
    const field = bar(page).locator('.filter-popover-form input');
    await field.fill('  Beach ');
    await field.press('Enter');
    await field.fill('beach');
    await field.press('Enter');
    assert.equal(await field.inputValue(), '');
    assert.deepEqual((await filter(page)).keywords, ['Beach']);
    await page.mouse.click(5, 5);
    await bar(page).getByRole('button', { name: 'Remove the tag or event name filter' }).click();
    assert.deepEqual((await filter(page)).keywords, []);
  });

  test('the album editor never offers an automatic album; folders come from the library and the dialog', async () => {
    page = await openPage(suite.browser, answers({ 'shell:open_dialog': '/etc', resolve_folder_scope: { $error: 'Choose a folder inside your library' } }), { gallery: true });
    await bar(page).getByRole('button', { name: 'Add a filter' }).click();
    await bar(page).getByText('Album or event', { exact: true }).click();
    assert.deepEqual(await bar(page).locator('.album-picker-name').allTextContents(), ['Trip']);
    await bar(page).getByRole('button', { name: /Trip/ }).click();
    assert.deepEqual((await filter(page)).collections, [7]);
    await page.mouse.click(5, 5);
    await bar(page).getByRole('button', { name: 'Filter', exact: true }).click();
    await bar(page).getByText('Folder', { exact: true }).click();
    await bar(page).getByRole('button', { name: /Pictures/ }).click();
    assert.deepEqual((await filter(page)).folders, [{ folderId: 1, path: null }]);
    await bar(page).getByRole('button', { name: 'Choose a folder inside…' }).or(bar(page).locator('.filter-editor > .quillo-button')).first().click();
    await page.waitForFunction(() => window.__gallery.log.errors.includes('Choose a folder inside your library'));
    assert.deepEqual((await filter(page)).folders, [{ folderId: 1, path: null }]);
  });

  test('a description names a saved person: after the pause the person joins the people token', async () => {
    page = await openPage(suite.browser, answers({
      get_describe_model_status: { supported: true, ready: true, downloading: false, downloaded: 1, total: 1, error: null, noteDismissed: true },
      pick_people_from_description: { people: [2], rest: 'at the beach' },
    }), { gallery: true });
    await bar(page).getByRole('button', { name: 'Add a filter' }).click();
    await bar(page).getByText('Description', { exact: true }).or(bar(page).locator('.filter-kind').last()).first().click();
    const field = bar(page).locator('.filter-editor input');
    await field.evaluate((input) => {
      for (const text of ['Jonas', 'Jonas at', 'Jonas at the beach']) {
        input.value = text;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    await page.waitForFunction(() => window.__gallery.filter.description === 'at the beach');
    assert.deepEqual((await filter(page)).people, [2]);
    assert.equal(await field.inputValue(), 'at the beach');
    assert.equal((await calls(page, 'pick_people_from_description')).length, 1, 'one call per pause');
    await bar(page).getByRole('radio', { name: 'More' }).click();
    await page.mouse.click(5, 5);
    assert.equal(await bar(page).locator('.filter-token-label').nth(1).textContent(), '“at the beach” · More');
    await bar(page).getByRole('button', { name: /Remove the description filter/ }).click();
    const after = await filter(page);
    assert.deepEqual([after.description, after.descriptionReach], ['', 'usual']);
  });

  test('a description closed before its split is answered keeps a change made meanwhile', async () => {
    page = await openPage(suite.browser, answers({ get_describe_model_status: describeReady }), { gallery: true });
    await page.evaluate(() => {
      window.__pending = [];
      const invoke = window.__KAVRO_IPC__.invoke;
      window.__KAVRO_IPC__.invoke = (n, args) => (n === 'pick_people_from_description'
        ? new Promise((resolve) => window.__pending.push({ args, resolve })) : invoke(n, args));
    });
    await bar(page).getByRole('button', { name: 'Add a filter' }).click();
    await bar(page).locator('.filter-kind', { hasText: 'Description' }).click();
    await bar(page).getByRole('textbox', { name: 'Describe a photo…' }).fill('Jonas at the beach');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.__pending.length > 0);
    await bar(page).getByRole('radio', { name: 'Group' }).click();
    assert.equal((await filter(page)).composition, 'group');
    await page.evaluate(() => window.__pending.forEach((p) => p.resolve({ people: [2], rest: 'at the beach' })));
    await page.waitForFunction(() => window.__gallery.filter.description === 'at the beach');
    const after = await filter(page);
    assert.deepEqual([after.composition, after.people, after.description], ['group', [2], 'at the beach']);
  });

  test('the album list takes the focus for its search when its albums arrive after it opened', async () => {
    const many = Array.from({ length: 8 }, (_, i) => ({ id: 10 + i, name: `Album ${i + 1}`, kind: 'album', photoCount: 1,
      previewThumbnails: [], rule: null }));
    page = await openPage(suite.browser, answers(), { gallery: true });
    await holdAnswers(page, 'list_albums');
    await page.reload();
    await bar(page).getByRole('button', { name: 'Add a filter' }).click();
    await bar(page).locator('.filter-kind', { hasText: 'Album or event' }).click();
    await bar(page).locator('.filter-album-choices').waitFor();
    await page.evaluate((list) => window.__pending.forEach((p) => p.resolve(list)), many);
    const search = bar(page).getByRole('textbox', { name: 'Find an album or event' });
    await search.waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Find an album or event');
  });

  for (const language of ['en', 'ar']) {
    test(`${language}: the date editor asks for day, month and year in the interface's language`, async () => {
      page = await openPage(suite.browser, answers(), { gallery: true, language, locale: 'en-US' });
      const t = language === 'ar'
        ? { add: 'إضافة عامل تصفية', from: 'من', order: ['day', 'month', 'year'], may: 'مايو', kind: /تاريخ/ }
        : { add: 'Add a filter', from: 'From', order: ['month', 'day', 'year'], may: 'May', kind: /Date taken/ };
      await bar(page).getByRole('button', { name: t.add }).click();
      await bar(page).locator('.filter-kind', { hasText: t.kind }).click();
      const from = bar(page).getByRole('group', { name: t.from, exact: true });
      await from.waitFor();
      assert.equal(await bar(page).locator('input[type=date]').count(), 0);
      assert.deepEqual(await from.locator('select, input').evaluateAll((parts) => parts.map((p) => p.className.replace('day-field-', ''))),
        t.order);
      assert.equal(await page.evaluate(() => document.activeElement?.closest('.day-field') !== null), true, 'the first part has the focus');
      await from.locator('.day-field-month').selectOption({ label: t.may });
      await from.locator('.day-field-day').selectOption('31');
      await from.locator('.day-field-year').fill(language === 'ar' ? '٢٠٢٤' : '2024');
      await page.waitForFunction(() => window.__gallery.filter.dateFrom === '2024-05-31');
      await page.screenshot({ path: join(shots, `date-editor-${language}.png`) });
      // June has 30 days: the day follows.
      await from.locator('.day-field-month').selectOption('6');
      await page.waitForFunction(() => window.__gallery.filter.dateFrom === '2024-06-30');
      await from.locator('.day-field-day').selectOption('');
      await page.waitForFunction(() => window.__gallery.filter.dateFrom === null);
    });
  }
});
