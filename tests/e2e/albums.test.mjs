// A user's ways through events and automatic albums in the real program under
// Xvfb, on the shared library of real photos with dates, places and a
// keyword: an event made from the albums tab with its days and place, its
// suggested photos with their reasons, a rename and a cover chosen from a
// photo; an automatic album made from the tab, a photo taken out of it and
// let back in, and a folder added to it. Every screen passed is saved under
// build/screenshots/ in English and in Arabic.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  KavroWindow, copyDataHome, fakeDesktop, interfaceTexts, languageName, languages, query, scannedTemplate, until,
} from './kavro.mjs';

let template;
before(async () => { template = await scannedTemplate(); });
after(() => template?.remove());

async function openWindow(name, lang) {
  const dataHome = copyDataHome(template, `${name}-${lang}`);
  const desktop = fakeDesktop(join(template.home, `${name}-${lang}-desktop`));
  const window = await KavroWindow.open({ dataHome, lang, name, env: { PATH: desktop.path } });
  await window.waitForIdle();
  await window.waitFor("document.querySelectorAll('.person-card').length > 0", 'the people tab');
  return { window, dataHome };
}

const listAlbums = (window) => window.call('list_albums', { search: '', photoId: null });
const albumNamed = async (window, name) => (await listAlbums(window)).find((album) => album.name === name);
const js = (value) => JSON.stringify(value);

for (const lang of languages) describe(`events and automatic albums (${languageName(lang)})`, () => {
  let window;
  let dataHome;
  let t;
  let ui;
  const eventName = lang === 'ar' ? 'لشبونة' : 'Lisbon';
  const renamed = lang === 'ar' ? 'صيف لشبونة' : 'Lisbon summer';
  const place = lang === 'ar' ? 'لشبونة، البرتغال' : 'Lisbon, Portugal';
  const collectionName = lang === 'ar' ? 'صور الرحلات' : 'Travel photos';
  before(async () => {
    ui = await interfaceTexts(lang);
    t = ui.t;
    ({ window, dataHome } = await openWindow('events', lang));
  });
  after(() => window?.close());

  // The album page's count in the toolbar and the album's record in the core agree.
  const countShown = (count) => window.waitFor(`document.querySelector('.toolbar-meta')?.textContent === ${js(ui.photoCountText(count))} &&
    document.querySelectorAll('.person-detail-body .person-photo-grid figure').length === ${count}`, `${count} photos on the page`);

  // The prints of every fan under `fans` that reach, once motion has ended,
  // past the content box of their closest `within` or into the text `clear`
  // beside them there (side prints fan out past the fan's own box).
  const strayPrints = (fans, within, clear = null) => window.waitFor(`(() => {
    if (document.getAnimations().some((a) => a.playState === 'running' && a.effect?.getTiming().iterations !== Infinity)) return false;
    const stray = [];
    for (const print of document.querySelectorAll(${js(`${fans} .fan-print`)})) {
      const p = print.getBoundingClientRect();
      const box = print.closest(${js(within)});
      const style = getComputedStyle(box);
      const r = box.getBoundingClientRect();
      const inner = {
        left: r.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft),
        right: r.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight),
        top: r.top + parseFloat(style.borderTopWidth) + parseFloat(style.paddingTop),
        bottom: r.bottom - parseFloat(style.borderBottomWidth) - parseFloat(style.paddingBottom),
      };
      const past = Math.max(inner.left - p.left, p.right - inner.right, inner.top - p.top, p.bottom - inner.bottom);
      const text = ${clear === null ? 'null' : `box.querySelector(${js(clear)})?.getBoundingClientRect()`};
      const over = text ? Math.min(p.right, text.right) - Math.max(p.left, text.left) : 0;
      const overlaps = text && over > 0.5 && Math.min(p.bottom, text.bottom) - Math.max(p.top, text.top) > 0.5;
      if (past > 0.5 || overlaps) stray.push({ print: print.className, past: Math.round(past), over: overlaps ? Math.round(over) : 0 });
    }
    return { stray };
  })()`, `settled fans in ${fans}`).then((answer) => answer.stray);

  test('an event with its days and place, its suggestions, a new name and a cover from a photo', async () => {
    await window.click('.gallery-switch [role=tab]', t.albums);
    await window.type('.fan-state-form input', `${eventName}\uE007`);
    await window.click('.album-card', t.openNamedWithCount(eventName, t.albumPhotoCount(0)));
    await window.waitFor(`document.querySelector('.person-detail-body .fan-state .fan-state-lede')?.textContent === ${js(t.emptyManualAlbum)}`,
      'the empty album page');

    // Its details: an event of two summer days, with a place.
    await window.click('.person-actions button', t.details);
    await window.click('.scope-panel .segmented [role=radio]', t.event);
    await window.typeDay(`.day-field[aria-label="${t.eventStarts}"]`, '2023-07-15');
    await window.typeDay(`.day-field[aria-label="${t.eventEnds}"]`, '2023-07-16');
    await window.type(`input[aria-label="${t.eventPlace}"]`, place);
    await window.shot('event-details');
    await window.click('.scope-panel button[type=submit]', t.saveDetails);
    const summary = [t.event, ui.formatDaySpan('2023-07-15', '2023-07-16'), place].join(' · ');
    await window.waitFor(`!document.querySelector('.scope-panel') && document.querySelector('.collection-summary')?.textContent === ${js(summary)}`,
      'the event line');
    const event = await albumNamed(window, eventName);
    assert.deepEqual([event.kind, event.eventStart, event.eventEnd, event.location], ['event', '2023-07-15', '2023-07-16', place]);
    await window.shot('event');

    // Suggestions: every Lisbon photo falls within the days; those of the last
    // day carry no time zone and start unticked.
    await window.click('.person-actions button', t.suggestedPhotos);
    const suggestions = await window.call('get_event_suggestions', { albumId: event.id });
    assert.deepEqual(suggestions.map((s) => s.photo.path.slice(template.library.length + 1)).sort(),
      ['Lisbon/copy-sample1.jpg', 'Lisbon/copy-sample2.jpg', 'Lisbon/copy-sample3.jpg', 'Lisbon/sample1.jpg', 'Lisbon/sample2.jpg',
        'Lisbon/sample3.jpg']);
    const doubtful = suggestions.filter((s) => s.uncertain);
    assert.deepEqual(doubtful.map((s) => s.photo.fileName).sort(), ['copy-sample3.jpg', 'sample3.jpg']);
    const sure = suggestions.filter((s) => !s.uncertain);
    if (lang === 'en') {
      const first = suggestions.find((s) => s.photo.fileName === 'sample1.jpg');
      assert.deepEqual(first.reasons, ['It has the keyword “Lisbon”.', 'Taken 15 Jul 2023 at 10:00, within the event dates.']);
    }
    const rows = await window.waitFor(`(() => {
      const rows = [...document.querySelectorAll('.suggestion-list li')];
      return rows.length === ${suggestions.length} && rows.every((row) => row.querySelector('img')?.complete) &&
        rows.map((row) => ({
          name: row.querySelector('.suggestion-name').textContent,
          reasons: [...row.querySelectorAll('.suggestion-reason')].map((r) => r.textContent),
          badge: row.querySelector('.collection-badge')?.textContent ?? null,
          ticked: row.querySelector('input[type=checkbox]').checked,
          uncertain: row.classList.contains('is-uncertain'),
        }));
    })()`, 'the suggestions');
    assert.deepEqual(rows, suggestions.map((s) => ({
      name: `${s.photo.fileName} · ${ui.formatDayTimeText(s.photo.capturedAt)}`,
      reasons: s.reasons.map((reason) => ui.suggestionReasonText(reason)),
      badge: s.uncertain ? t.checkThisOne : null,
      ticked: !s.uncertain,
      uncertain: s.uncertain,
    })));
    if (lang === 'ar') assert.ok(rows.every((row) => row.reasons.every((r) => !/[A-Za-z]/.test(r))), 'reasons left in English');
    // One style of date in a row: its date reason writes the capture time as its name line does.
    suggestions.forEach((s, i) => {
      const taken = ui.formatDayTimeText(s.photo.capturedAt);
      const dated = rows[i].reasons.filter((r) => /\d{4}|[٠-٩]{4}/u.test(r));
      assert.ok(dated.every((r) => r.includes(taken)), `${rows[i].name}: ${dated.join(' | ')}`);
    });
    assert.equal(await window.text('.scope-panel > .filter-hint'), t.suggestionsHint + t.weakerEvidence(doubtful.length));
    await window.shot('suggestions');
    await window.click('.scope-panel .export-actions button', t.addCount(sure.length));
    await window.waitFor("!document.querySelector('.suggestion-list')", 'the suggestions closed');
    await countShown(sure.length);
    assert.equal((await albumNamed(window, eventName)).photoCount, sure.length);

    // A photo taken out of the event is suggested again, now also for being
    // taken near its other photos; the photos of the last day remain, their
    // missing place a doubt of its own.
    await window.click('.matched-photo-open', t.openFile('copy-sample2.jpg'));
    await window.waitFor("document.querySelector('dialog.photo-lightbox')?.open", 'the lightbox');
    await window.click('.photo-lightbox .lightbox-correction button', t.removeFromThisAlbum);
    await window.waitFor(`document.querySelectorAll('.person-photo-grid figure').length === ${sure.length - 1}`, 'the photo taken out');
    await window.key('Escape');
    await window.waitFor("!document.querySelector('dialog.photo-lightbox')", 'the lightbox closed');
    await countShown(sure.length - 1);
    await window.click('.person-actions button', t.suggestedPhotos);
    const left = await window.call('get_event_suggestions', { albumId: event.id });
    assert.deepEqual(left.map((s) => [s.photo.fileName, s.uncertain]).sort(),
      [['copy-sample2.jpg', false], ['copy-sample3.jpg', true], ['sample3.jpg', true]]);
    assert.ok(left.find((s) => !s.uncertain).reasons.includes('Taken less than 1 km from the event’s other photos.'));
    assert.ok(left.filter((s) => s.uncertain).every((s) => s.reasons.includes('No location was recorded to compare with the event’s other photos.')));
    await window.waitFor(`JSON.stringify([...document.querySelectorAll('.suggestion-list li')].map((row) => [row.querySelector('input').checked,
      ...[...row.querySelectorAll('.suggestion-reason')].map((r) => r.textContent)])) ===
      ${js(JSON.stringify(left.map((s) => [!s.uncertain, ...s.reasons.map((reason) => ui.suggestionReasonText(reason))])))}`,
    'the suggestions left');
    await window.shot('suggestions-left');
    await window.click('.scope-panel .export-actions button', t.addCount(1));
    await window.waitFor("!document.querySelector('.scope-panel')", 'the panel closed');
    await countShown(sure.length);

    // A new name in the toolbar, kept by the core and shown on its card.
    await window.click('.inline-title button', t.editName);
    // The field opens with the old name selected, so the new one replaces it.
    await window.type('.inline-title input', `${renamed}\uE007`);
    await window.waitFor(`document.querySelector('.inline-title-text')?.textContent === ${js(renamed)}`, 'the new name');
    await until(async () => (await listAlbums(window)).some((album) => album.id === event.id && album.name === renamed), 'the name saved');
    assert.deepEqual(query(dataHome, 'SELECT name FROM albums WHERE id = ?', [event.id]), [[renamed]]);

    // A photo of the page as its cover, from the lightbox.
    const page = (await window.call('get_album_page', { albumId: event.id, cursor: null })).photos.items;
    const chosen = page[1];
    await window.click('.matched-photo-open', t.openFile(chosen.fileName));
    await window.waitFor(`document.querySelector('dialog.photo-lightbox')?.open &&
      document.querySelector('.photo-lightbox .lightbox-file-name')?.textContent === ${js(chosen.fileName)}`, 'the lightbox');
    await window.click('.photo-lightbox .lightbox-actions button', t.useAsAlbumCover);
    await window.waitFor(`[...document.querySelectorAll('.photo-lightbox .lightbox-actions button')].some((b) =>
      b.textContent.trim() === ${js(t.useFirstPhotoAsCover)})`, 'the photo as the cover');
    assert.equal((await albumNamed(window, renamed)).coverPhotoId, chosen.id);
    await window.shot('cover-lightbox');
    await window.key('Escape');
    await window.waitFor(`!document.querySelector('dialog.photo-lightbox') && document.querySelectorAll('.cover-mark').length === 1 &&
      document.querySelector('.person-photo-grid figure:nth-child(2) .cover-mark')?.textContent === ${js(t.cover)}`, 'the cover mark');
    await window.shot('renamed-cover');

    // Back on the grid: the new name, the event badge and the cover in front.
    const card = t.openNamedWithCount(renamed, t.albumPhotoCount(sure.length));
    await window.click('.toolbar-back', t.albums, { includes: true });
    const record = await albumNamed(window, renamed);
    assert.equal(record.previewThumbnails[0], chosen.thumbnail);
    const shown = await window.waitFor(`(() => {
      const card = [...document.querySelectorAll('.album-card')].find((c) => c.getAttribute('aria-label') === ${js(card)});
      return card && [card.querySelector('.person-name')?.textContent, card.querySelector('.collection-badge')?.textContent,
        card.querySelector('.fan-print.is-front img')?.getAttribute('src')];
    })()`, 'the renamed event on the grid');
    // A range of days is worded by the web view's own date formats (Node's
    // differ in commas and spaces), in the interface's formatting locale.
    const range = await window.session.execute(`return new Intl.DateTimeFormat(arguments[0],
      { day: 'numeric', month: 'short', year: 'numeric' }).formatRange(new Date(2023, 6, 15), new Date(2023, 6, 16))`,
    [ui.formattingLocale()]);
    assert.deepEqual(shown, [renamed, `${t.event} · ${range}`, chosen.thumbnail]);
    assert.deepEqual(await strayPrints('.album-card', '.album-cover'), [], 'the prints of the album covers are cut off');
    await window.shot('grid-event');
  });

  test('an automatic album from the tab, a photo kept out and let back in, and a folder added', async () => {
    await window.type('.album-new-name', collectionName);
    await window.waitFor("!!document.querySelector('.album-new .fan.is-open')", 'the new album card opened');
    assert.deepEqual(await strayPrints('.album-new', '.album-cover'), [], 'the prints of the new album card are cut off');
    await window.key('Enter');
    await window.waitFor(`document.querySelector('.albums-grid .album-card:not(.album-new) .person-name')?.textContent === ${js(collectionName)}`,
      'the new album first on the grid');
    await window.click('.album-card', t.openNamedWithCount(collectionName, t.albumPhotoCount(0)));
    await window.waitFor(`document.querySelector('.person-detail-body .fan-state .fan-state-lede')?.textContent === ${js(t.emptyManualAlbum)}`,
      'the empty album page');

    // Its rule: the photos with the keyword "Lisbon".
    await window.click('.person-actions button', t.makeAutomaticEllipsis);
    await window.click('.rule-editor .filter-add');
    await window.click('.filter-kind', t.filterKeywords, { includes: true });
    await window.type(`.rule-editor input[aria-label="${t.filterKeywords}"]`, 'Lisbon\uE007');
    await window.key('Escape');
    await window.waitFor(`document.querySelector('.rule-preview strong')?.textContent === ${js(ui.photoCountText(2))} &&
      document.querySelector('.rule-preview-samples span')?.textContent === ${js(t.adds(2))} && !document.querySelector('.filter-popover')`,
    'the preview of the rule');
    assert.deepEqual(await strayPrints('.rule-preview-samples', '.scope-panel', '.rule-preview-samples span'), [],
      'the prints of the preview reach past the panel or over its text');
    await window.shot('collection-rule');
    await window.click('.rule-editor .export-actions button', t.makeAutomatic);
    await window.waitFor(`!document.querySelector('.rule-editor') && document.querySelector('.collection-summary')?.textContent === ${js(t.automatic)}`,
      'the automatic album');
    await countShown(2);
    const collection = await albumNamed(window, collectionName);
    assert.deepEqual(collection.rule.keywords, ['Lisbon']);
    assert.equal(collection.photoCount, 2);
    const members = (await window.call('get_album_page', { albumId: collection.id, cursor: null })).photos.items;
    assert.deepEqual(members.map((p) => p.fileName).sort(), ['copy-sample1.jpg', 'sample1.jpg']);
    await window.shot('collection');

    // One photo taken out stays out of the rule, until it is let back in.
    await window.click('.matched-photo-open', t.openFile(members[0].fileName));
    await window.waitFor("document.querySelector('dialog.photo-lightbox')?.open", 'the lightbox');
    await window.click('.photo-lightbox .lightbox-correction button', t.removeAndKeepOut);
    await window.waitFor(`document.querySelector('.photo-lightbox .lightbox-file-name')?.textContent === ${js(members[1].fileName)}`,
      'the other photo in the lightbox');
    await window.key('Escape');
    await window.waitFor("!document.querySelector('dialog.photo-lightbox')", 'the lightbox closed');
    await countShown(1);
    await window.waitFor(`document.querySelector('.collection-summary')?.textContent === ${js(t.automaticRemoved(1))}`, 'the removed count');
    const kept = await albumNamed(window, collectionName);
    assert.deepEqual([kept.photoCount, kept.excludedCount], [1, 1]);
    assert.deepEqual(query(dataHome, 'SELECT photo_id FROM album_exclusions WHERE album_id = ?', [collection.id]), [[members[0].id]]);
    await window.shot('excluded');
    await window.click('.rule-summary button', t.letRemovedMatch(1));
    await countShown(2);
    await window.waitFor(`document.querySelector('.collection-summary')?.textContent === ${js(t.automatic)} &&
      ![...document.querySelectorAll('.rule-summary button')].some((b) => b.textContent.trim() === ${js(t.letRemovedMatch(1))})`,
    'every match back');
    const restored = await albumNamed(window, collectionName);
    assert.deepEqual([restored.photoCount, restored.excludedCount], [2, 0]);
    await window.shot('restored');

    // A folder of the library added to it: its photos join those of the rule.
    const home = join(template.library, 'Home');
    await window.click('.person-actions button', t.addAFolderEllipsis);
    await window.waitFor(`document.querySelector('.scope-panel .filter-hint')?.textContent === ${js(t.folderAssignHint)}`, 'the folder panel');
    await window.click('.scope-panel .export-actions button', t.chooseAFolder);
    await window.chooseFile(t.addFolderTo(collectionName), home);
    const scope = await window.call('resolve_folder_scope', { path: home });
    const preview = await window.call('preview_album_assignment', { albumId: collection.id, scope: { type: 'folder', folder: scope } });
    assert.deepEqual([preview.total, preview.alreadyIn], [4, 0]);
    await window.waitFor(`document.querySelector('.scope-preview > span')?.textContent === ${js(t.folderPreview(home, 4, 0, collectionName))} &&
      document.querySelectorAll('.scope-preview .fan-print img').length === 3`, 'the count of the folder');
    assert.deepEqual(await strayPrints('.scope-preview', '.scope-panel', '.scope-preview > span'), [],
      'the prints of the folder reach past the panel or over its text');
    await window.shot('folder-preview');
    await window.click('.scope-preview button', t.addCount(4));
    await window.waitFor("!document.querySelector('.scope-panel')", 'the panel closed');
    await countShown(6);
    const grown = await albumNamed(window, collectionName);
    assert.equal(grown.photoCount, 6);
    assert.deepEqual((await window.call('get_album_page', { albumId: collection.id, cursor: null })).photos.items.map((p) => p.fileName).sort(),
      ['copy-sample1.jpg', 'copy-sample4.jpg', 'copy-sample5.jpg', 'sample1.jpg', 'sample4.jpg', 'sample5.jpg']);
    await window.shot('folder-added');

    // On the grid it is marked automatic.
    await window.click('.toolbar-back', t.albums, { includes: true });
    await window.waitFor(`[...document.querySelectorAll('.album-card')].find((c) => c.getAttribute('aria-label') ===
      ${js(t.openNamedWithCount(collectionName, t.albumPhotoCount(6)))})?.querySelector('.collection-badge')?.textContent.trim() ===
      ${js(t.automatic)}`, 'the automatic album on the grid');
    await window.shot('grid');
  });
});
