// The album page's rule editor, rule summary, folder panel, event suggestions
// and details form in headless Chromium over a scripted shell, in English and
// Arabic: a refused empty rule, previews that arrive for an older rule or
// album, undo and restore, a folder already in the album, uncertain
// suggestions, and an event switched back to an album.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { calls, drawn, openPage, origin, pageSuite, resizeTo, root } from './views-fixture.mjs';

const shots = join(root, 'build/screenshots');
mkdirSync(shots, { recursive: true });

const suite = pageSuite();
let page;

async function openPanels(answers, language = 'en') {
  const all = { list_albums: [], get_people: [], get_describe_model_status: null, ...answers };
  const opened = await openPage(suite.browser, all, { gallery: true, query: 'panels', language,
    viewport: { width: 900, height: 640 } });
  await opened.waitForFunction(() => window.__panels);
  return opened;
}
const show = (p, name, props) => p.evaluate(([n, v]) => window.__panels.show(n, v), [name, props]);
const log = (p) => p.evaluate(() => window.__panels.log);
// Answers of one command held until the test settles them, in any order.
const holdAnswers = (p, command) => p.evaluate((name) => {
  window.__pending = [];
  const invoke = window.__KAVRO_IPC__.invoke;
  window.__KAVRO_IPC__.invoke = (n, args) => (n === name
    ? new Promise((resolve, reject) => window.__pending.push({ args, resolve, reject })) : invoke(n, args));
}, command);

const filter = (extra = {}) => ({
  people: [], peopleMode: 'all', collections: [], folders: [], dateFrom: null, dateTo: null, keywords: [], composition: 'any',
  text: '', description: '', descriptionReach: 'usual', ...extra,
});
const album = (extra = {}) => ({
  id: 7, name: 'Trip', kind: 'album', photoCount: 4, coverThumbnail: null, previewThumbnails: [], containsPhoto: false,
  coverPhotoId: null, eventStart: null, eventEnd: null, location: null, rule: null, ruleProblems: [], canUndoRule: false,
  excludedCount: 0, ...extra,
});
const photo = (id, fileName, extra = {}) => ({
  id, fileName, path: `/home/me/Pictures/${fileName}`, thumbnail: `${origin}/face/${id}.png`, originalAvailable: true,
  originalStatus: 'available', volumeLabel: 'This computer', folderPath: '/home/me/Pictures', capturedAt: null, ...extra,
});
const refusal = 'Add at least one filter; an automatic album would otherwise hold every photo';

describe('rule editor', () => {
  test('a manual album starts empty: the refusal is a hint until a save is tried, and nothing is saved without a filter', async () => {
    page = await openPanels({ preview_album_rule: { $error: refusal }, update_album_rule: album({ rule: filter({ keywords: ['Beach'] }) }) });
    await show(page, 'RuleEditor', { album: album(), folders: [] });
    const editor = page.locator('.rule-editor');
    assert.equal(await editor.locator('.scope-panel-head strong').textContent(), 'Make this album automatic');
    // On opening, before the user did anything, it says what to do: a hint, not an error.
    const hint = editor.locator('.rule-empty-hint[role=status]');
    await hint.waitFor();
    assert.equal(await hint.textContent(), refusal);
    assert.equal(await editor.getByRole('alert').count(), 0);
    assert.equal(await editor.locator('.form-error').count(), 0);
    assert.equal(await hint.evaluate((node) => getComputedStyle(node).color), await page.evaluate(() => {
      const probe = document.createElement('p');
      probe.className = 'filter-hint';
      document.body.append(probe);
      const color = getComputedStyle(probe).color;
      probe.remove();
      return color;
    }), 'drawn as every hint is');
    // Trying to save it turns the hint into the error, and saves nothing.
    const save = editor.getByRole('button', { name: 'Make automatic' });
    assert.equal(await save.isDisabled(), false);
    await save.click();
    await editor.getByRole('alert').waitFor();
    await drawn(page);  // what the press set off has run
    assert.equal(await editor.getByRole('alert').textContent(), refusal);
    assert.equal(await hint.count(), 0);
    assert.equal((await calls(page, 'update_album_rule')).length, 0);
    assert.equal(await editor.getByRole('button', { name: 'Clear all' }).count(), 0);
    await page.evaluate(() => { window.__answers.preview_album_rule = { total: 12, added: 8, removed: 0, missingDates: 2,
      addedSamples: [{ id: 1, fileName: 'a.jpg', thumbnail: 'http://kavro.test/face/1.png' }], removedSamples: [] }; });
    await editor.getByRole('button', { name: 'Add a filter' }).click();
    await editor.getByText('Tag or event name', { exact: true }).click();
    const field = editor.locator('.filter-popover-form input');
    await field.fill('Beach');
    await field.press('Enter');
    await page.mouse.click(5, 600);
    const preview = editor.locator('.rule-preview');
    await preview.waitFor();
    assert.equal(await preview.locator('p').textContent(),
      '12 photos with this rule. 2 photos have no recorded date and are left out by the date filter.');
    assert.equal(await preview.locator('.rule-preview-samples').textContent(), 'Adds 8 photos');
    await save.click();
    await page.waitForFunction(() => window.__panels.log.albums.length === 1);
    const saved = (await calls(page, 'update_album_rule')).at(-1);
    assert.equal(saved.args.albumId, 7);
    assert.deepEqual(saved.args.rule.keywords, ['Beach']);
    const previews = await calls(page, 'preview_album_rule');
    assert.deepEqual(previews.at(-1).args.rule.keywords, ['Beach']);
  });

  test('a preview for an older album is dropped; a description counts "About"; no samples for 0 and 0', async () => {
    page = await openPanels({});
    await holdAnswers(page, 'preview_album_rule');
    const rule = filter({ description: 'at the beach' });
    await show(page, 'RuleEditor', { album: album({ rule }), folders: [] });
    await page.waitForFunction(() => window.__pending.length === 1);
    await page.evaluate(() => window.__panels.update({ album: { ...window.__pending[0].args.rule && {}, id: 8, name: 'Other',
      kind: 'album', rule: { people: [], peopleMode: 'all', collections: [], folders: [], dateFrom: null, dateTo: null,
        keywords: [], composition: 'any', text: '', description: 'at the beach', descriptionReach: 'usual' },
      ruleProblems: [], canUndoRule: false, excludedCount: 0 } }));
    await page.waitForFunction(() => window.__pending.length === 2);
    assert.equal(await page.evaluate(() => window.__pending[1].args.albumId), 8);
    await page.evaluate(() => window.__pending[1].resolve({ total: 3, added: 0, removed: 0, missingDates: 0,
      addedSamples: [], removedSamples: [] }));
    const preview = page.locator('.rule-preview');
    await preview.waitFor();
    await page.evaluate(() => window.__pending[0].resolve({ total: 99, added: 5, removed: 5, missingDates: 0,
      addedSamples: [], removedSamples: [] }));
    await drawn(page);
    assert.equal(await preview.textContent(), 'About 3 photos with this rule.');
    assert.equal(await preview.locator('.rule-preview-samples').count(), 0);
    assert.equal(await page.locator('.scope-panel-head strong').textContent(), 'Edit the rule');
    await page.getByRole('button', { name: 'Stop updating automatically' }).waitFor();
    await page.getByRole('button', { name: 'Save rule' }).waitFor();
  });

  test('"Save rule" right after typing a description waits for the text and saves it with the rule', async () => {
    const rule = filter({ keywords: ['Beach'] });
    page = await openPanels({
      get_describe_model_status: { supported: true, ready: true, downloading: false, downloaded: 1, total: 1, error: null, noteDismissed: true },
      preview_album_rule: { total: 4, added: 0, removed: 0, missingDates: 0, addedSamples: [], removedSamples: [] },
      update_album_rule: album({ rule }),
    });
    await holdAnswers(page, 'pick_people_from_description');
    await show(page, 'RuleEditor', { album: album({ rule }), folders: [] });
    const editor = page.locator('.rule-editor');
    const save = editor.getByRole('button', { name: 'Save rule' });
    await editor.locator('.rule-preview').waitFor();
    await editor.getByRole('button', { name: 'Filter', exact: true }).click();
    await editor.locator('.filter-kind', { hasText: 'Description' }).click();
    await editor.getByRole('textbox', { name: 'Describe a photo…' }).fill('at the beach');
    // The press on the button closes the popover, which commits the text.
    await save.click();
    await page.waitForFunction(() => window.__pending.length > 0);
    await drawn(page);
    assert.equal((await calls(page, 'update_album_rule')).length, 0, 'nothing is saved before the text is in the rule');
    await page.evaluate(() => window.__pending.forEach((p) => p.resolve({ people: [], rest: p.args.text })));
    await page.waitForFunction(() => window.__panels.log.albums.length === 1);
    const [saved] = await calls(page, 'update_album_rule');
    assert.deepEqual([saved.args.rule.keywords, saved.args.rule.description], [['Beach'], 'at the beach']);
  });

  for (const [language, addAFilter] of [['en', 'Add a filter'], ['ar', 'إضافة عامل تصفية']]) test(`${language}: the filter menu of the rule editor stays inside a short window`, async () => {
    page = await openPanels({ preview_album_rule: { $error: refusal } }, language);
    await resizeTo(page, { width: 900, height: 420 });
    await show(page, 'RuleEditor', { album: album(), folders: [] });
    await page.getByRole('button', { name: addAFilter }).click();
    const menu = page.locator('.filter-popover');
    await menu.locator('.filter-kind').first().waitFor();
    // Measured once it has risen into place (and been placed for where its
    // anchor then is).
    const box = await menu.evaluate(async (m) => {
      await Promise.all(m.getAnimations().map((a) => a.finished));
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const r = m.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, scrolls: m.scrollHeight > m.clientHeight };
    });
    assert.ok(box.top >= 0 && box.bottom <= 420 - 8, `the menu reaches ${JSON.stringify(box)}`);
    assert.ok(box.scrolls, 'the rest of the menu is reached by scrolling inside it');
    await page.screenshot({ path: join(shots, `rule-editor-menu-short-${language}.png`) });
    await menu.locator('.filter-kind').last().scrollIntoViewIfNeeded();
    await menu.locator('.filter-kind').last().click();
    await page.locator('.filter-popover input').first().waitFor();
  });

  for (const language of ['en', 'ar']) {
    test(`${language}: the rule editor with its preview samples`, async () => {
      page = await openPanels({
        list_albums: [album({ id: 9, name: 'Wedding', kind: 'event' })],
        preview_album_rule: { total: 40, added: 6, removed: 2, missingDates: 0,
          addedSamples: [photo(1, 'a.jpg'), photo(2, 'b.jpg')], removedSamples: [photo(3, 'c.jpg')] },
      }, language);
      await show(page, 'RuleEditor', { album: album({ rule: filter({ keywords: ['Beach'], collections: [9] }) }), folders: [] });
      await page.locator('.rule-preview').waitFor();
      await page.screenshot({ path: join(shots, `rule-editor-${language}.png`) });
    });
  }
});

describe('rule summary', () => {
  test('chips, a problem line, and undo and restore only while offered', async () => {
    const changed = album({ rule: filter({ keywords: ['Beach'] }) });
    page = await openPanels({ undo_album_rule: changed, restore_album_exclusions: changed,
      list_albums: [album({ id: 9, name: 'Wedding', kind: 'event' })] });
    await show(page, 'RuleSummary', { folders: [], album: album({ rule: filter({ keywords: ['Beach'], collections: [9, 12] }),
      ruleProblems: ['An album or event in this rule was deleted. Edit the rule to choose another.'],
      canUndoRule: true, excludedCount: 3 }) });
    const summary = page.locator('.rule-summary');
    await summary.locator('.filter-chip', { hasText: 'Wedding' }).waitFor();
    assert.equal(await summary.locator('.filter-chip.is-summary').count(), 3);
    assert.equal(await summary.getByRole('alert').textContent(),
      'An album or event in this rule was deleted. Edit the rule to choose another. Until then only the photos you added by hand are shown.');
    await summary.getByRole('button', { name: 'Undo last rule change' }).click();
    await summary.getByRole('button', { name: 'Let 3 photos you removed match again' }).click();
    await summary.getByRole('button', { name: 'Edit rule' }).click();
    await page.waitForFunction(() => window.__panels.log.albums.length === 2);
    assert.deepEqual((await log(page)).albums.map(([what]) => what), ['changed', 'changed']);
    assert.equal((await log(page)).edits, 1);
    await page.evaluate(() => window.__panels.update({ album: { ...window.__panels.log.albums[0][1], canUndoRule: false, excludedCount: 0 } }));
    assert.equal(await summary.getByRole('button').count(), 1);
  });
});

describe('add a folder', () => {
  test('a folder whose photos are all in the album disables adding; a refused folder keeps the previous choice', async () => {
    page = await openPanels({
      'shell:open_dialog': '/home/me/Pictures/Trip',
      resolve_folder_scope: { folderId: 1, path: 'Trip' },
      preview_album_assignment: { total: 5, alreadyIn: 5, samples: [photo(1, 'a.jpg')] },
    });
    await show(page, 'AddFolderPanel', { album: album() });
    const panel = page.locator('section.scope-panel');
    assert.match(await panel.locator('.filter-hint').textContent(), /^Choose a folder inside your library/);
    await panel.getByRole('button', { name: 'Choose a folder…' }).click();
    await panel.locator('.scope-preview').waitFor();
    assert.equal(await panel.locator('.scope-preview > span').textContent(), '/home/me/Pictures/Trip: 5 photos, 5 already in “Trip”.');
    assert.equal(await panel.getByRole('button', { name: 'Add 0 photos' }).isDisabled(), true);
    const [dialog] = await calls(page, 'shell:open_dialog');
    assert.equal(dialog.args.title, 'Add a folder to “Trip”');
    assert.deepEqual((await calls(page, 'preview_album_assignment'))[0].args,
      { albumId: 7, scope: { type: 'folder', folder: { folderId: 1, path: 'Trip' } } });
    await page.evaluate(() => { window.__answers.resolve_folder_scope = { $error: 'Choose a folder inside your library.' }; });
    await panel.getByRole('button', { name: 'Choose another folder' }).click();
    await page.waitForFunction(() => window.__panels.log.errors.length === 1);
    assert.equal(await panel.locator('.scope-preview > span').textContent(), '/home/me/Pictures/Trip: 5 photos, 5 already in “Trip”.');
  });

  test('cancelling the dialog while a folder is counted keeps that count coming', async () => {
    page = await openPanels({
      'shell:open_dialog': '/home/me/Pictures/Trip',
      resolve_folder_scope: { folderId: 1, path: 'Trip' },
    });
    await holdAnswers(page, 'preview_album_assignment');
    await show(page, 'AddFolderPanel', { album: album() });
    const panel = page.locator('section.scope-panel');
    await panel.getByRole('button', { name: 'Choose a folder…' }).click();
    await page.waitForFunction(() => window.__pending.length === 1);
    assert.equal(await panel.getByRole('status').textContent(), 'Counting photos in /home/me/Pictures/Trip…');
    await page.evaluate(() => { window.__answers['shell:open_dialog'] = null; });
    await panel.getByRole('button', { name: 'Choose another folder' }).click();
    await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'shell:open_dialog').length === 2);
    await page.evaluate(() => window.__pending[0].resolve({ total: 3, alreadyIn: 1, samples: [] }));
    await panel.locator('.scope-preview').waitFor();
    assert.equal(await panel.getByRole('button', { name: 'Add 2 photos' }).isDisabled(), false);
  });
});

describe('event suggestions', () => {
  for (const language of ['en', 'ar']) {
    test(`${language}: two uncertain suggestions start unticked; adding sends the ticked ones; names are not markup`, async () => {
      page = await openPanels({
        get_event_suggestions: [
          { photo: photo(1, 'IMG_1.jpg', { capturedAt: '2024-05-04T18:30:00' }), reasons: ['Taken 4 May 2024, within the event dates.'], uncertain: false },
          { photo: photo(2, '<i>x</i>.jpg'), reasons: ['Tagged “Wedding”.'], uncertain: true },
          { photo: photo(3, 'IMG_3.jpg', { thumbnail: null }), reasons: ['Taken less than 1 km from the event’s other photos.'], uncertain: true },
        ],
        assign_to_album: album({ kind: 'event', photoCount: 6 }),
      }, language);
      await show(page, 'EventSuggestionsPanel', { album: album({ kind: 'event', eventStart: '2024-05-04', eventEnd: '2024-05-05' }) });
      const list = page.locator('.suggestion-list');
      await list.waitFor();
      await page.screenshot({ path: join(shots, `event-suggestions-${language}.png`) });
      assert.equal(await list.locator('i').count(), 0);
      assert.deepEqual(await list.getByRole('checkbox').evaluateAll((boxes) => boxes.map((b) => b.checked)), [true, false, false]);
      assert.equal(await list.locator('li.is-uncertain').count(), 2);
      if (language === 'ar') {
        assert.equal(await list.locator('.suggestion-reason').first().textContent(), 'التُقطت في 4 مايو 2024، ضمن تواريخ الحدث.');
        return;
      }
      assert.match(await page.locator('.scope-panel > .filter-hint').textContent(), / 2 with weaker evidence start unticked\.$/);
      await list.getByRole('checkbox').nth(2).check();
      await page.getByRole('button', { name: 'Add 2 photos' }).click();
      await page.waitForFunction(() => window.__panels.log.albums.length === 1);
      assert.deepEqual((await calls(page, 'assign_to_album'))[0].args, { albumId: 7, scope: { type: 'photos', photoIds: [1, 3] } });
    });
  }

  test('an undated event without suggestions says how to get some', async () => {
    page = await openPanels({ get_event_suggestions: [] });
    await show(page, 'EventSuggestionsPanel', { album: album({ kind: 'event' }) });
    await page.getByText(/^No suggestions\./).waitFor();
    assert.equal(await page.getByText(/^No suggestions\./).textContent(),
      'No suggestions. Add the event’s dates in Details to get suggestions from capture dates.');
  });
});

describe('details form', () => {
  for (const language of ['en', 'ar']) {
    test(`${language}: an event's days are chosen as day, month and year in the interface's words`, async () => {
      page = await openPanels({ update_album_details: album({ kind: 'event' }) }, language);
      await show(page, 'AlbumDetailsForm', { album: album({ kind: 'event', eventStart: '2024-05-04', location: 'Marrakech' }) });
      const names = language === 'ar' ? { starts: 'بداية الحدث', ends: 'نهاية الحدث', may: 'مايو' }
        : { starts: 'Event starts', ends: 'Event ends', may: 'May' };
      const starts = page.getByRole('group', { name: names.starts });
      const ends = page.getByRole('group', { name: names.ends });
      assert.equal(await starts.locator('.day-field-month option:checked').textContent(), names.may);
      assert.equal(await starts.locator('.day-field-day').inputValue(), '4');
      await ends.locator('.day-field-year').fill('2024');
      await ends.locator('.day-field-month').selectOption('5');
      await ends.locator('.day-field-day').selectOption('6');
      await page.screenshot({ path: join(shots, `event-details-${language}.png`) });
      await page.locator('form.scope-panel button[type=submit]').click();
      await page.waitForFunction(() => window.__panels.log.albums.length === 1);
      assert.deepEqual((await calls(page, 'update_album_details'))[0].args.details,
        { kind: 'event', eventStart: '2024-05-04', eventEnd: '2024-05-06', location: 'Marrakech' });
    });
  }

  test('switching an event back to an album sends null dates and place', async () => {
    page = await openPanels({ update_album_details: album() });
    await show(page, 'AlbumDetailsForm', { album: album({ kind: 'event', eventStart: '2024-05-04', location: 'Marrakech' }) });
    const form = page.locator('form.scope-panel');
    assert.equal(await form.getByLabel('Event place').inputValue(), 'Marrakech');
    await form.getByRole('radio', { name: 'Album' }).click();
    assert.equal(await form.getByLabel('Event place').count(), 0);
    await form.getByRole('button', { name: 'Save details' }).click();
    await page.waitForFunction(() => window.__panels.log.albums.length === 1);
    assert.deepEqual((await calls(page, 'update_album_details'))[0].args,
      { albumId: 7, details: { kind: 'album', eventStart: null, eventEnd: null, location: null } });
  });
});
