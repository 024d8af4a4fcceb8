// Export in the real program under Xvfb: a person's photos from their page and
// a search filter's results to zips chosen in the GTK save dialog, an export
// stopped while it waits on an original that does not answer, and one that
// leaves out the photos of an unplugged source and an original deleted since
// the scan. Every zip is read with Python's zipfile; every screen passed is
// saved under build/screenshots/ in English and in Arabic.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, renameSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  assertZipHolds, exportToZip, interfaceTexts, languageName, languages, openLibraryWindow, query, scannedTemplate,
} from './kavro.mjs';

// A memory card's worth of photos in a source folder of its own, so that one
// source can go away while the library stays.
const cardPlan = [
  { file: 'DSC_0101.jpg', from: 'sample2.jpg', taken: '2023:07:17 12:00:00' },
  { file: 'DSC_0102.jpg', from: 'sample5.jpg', taken: '2023:07:17 12:05:00' },
];

let template;
before(async () => { template = await scannedTemplate({ sources: [{ name: 'Card', plan: cardPlan }] }); });
after(() => template?.remove());

// The photos an export of every photo writes, in the order it writes them.
const exportOrder = (dataHome) => query(dataHome, `SELECT p.id, p.path, p.file_name, p.folder_id, p.size_bytes FROM photos p
  WHERE p.status = 'complete' AND p.folder_id IN (SELECT id FROM folders) ORDER BY p.capture_key, p.id`)
  .map(([id, path, fileName, folderId, size]) => ({ id, path, fileName, folderId, size }));

// The strip's result (the note about search by description is drawn alike).
const result = '.export-result:not(.describe-note)';

// A folder of its own for each zip, so that what is left there can be listed.
function destination(lang, name) {
  const folder = join(template.home, `export-${lang}-${name}`);
  mkdirSync(folder, { recursive: true });
  return folder;
}

for (const lang of languages) describe(`export (${languageName(lang)})`, () => {
  let window;
  let dataHome;
  let t;
  let ui;
  before(async () => {
    ui = await interfaceTexts(lang);
    t = ui.t;
    ({ window, dataHome } = await openLibraryWindow(template, 'export', lang));
  });
  after(() => window?.close());

  const dismissResult = async () => {
    await window.click(`${result} .export-dismiss`);
    await window.waitFor(`!document.querySelector(${JSON.stringify(result)})`, 'the result dismissed');
  };

  test('a person from their page', async () => {
    const [person] = (await window.call('get_people_page', { includeSingles: false, search: '', sort: 'photos', cursor: null })).items;
    await window.click('.person-card', t.viewPerson(ui.personName(person), ui.photoCountText(person.photoCount)));
    await window.waitFor(`document.querySelectorAll('.person-photo-grid .matched-photo img').length === ${person.photoCount}`,
      'the person page with their photos');
    const photos = (await window.call('get_person_photos_page', { personId: person.id, cursor: null, filter: null })).items;
    assert.equal(photos.length, person.photoCount);
    const zip = join(destination(lang, 'person'), 'person.zip');
    await exportToZip(window, t, ui, { button: { css: '.person-actions button' }, photos, zip, shots: ['person-panel', 'person-done'] });
    await dismissResult();
    await window.click('.toolbar-back', t.people);
    await window.waitFor("document.querySelectorAll('.person-card').length > 0 && !document.querySelector('.person-detail-body')",
      'the people tab again');
  });

  test('the results of a filter from the search tab', async () => {
    await window.click('.gallery-switch [role=tab]', t.search);
    const all = exportOrder(dataHome).length;
    await window.waitFor(`document.querySelectorAll('.search-body .person-photo-grid figure').length === ${all}`, 'every photo');
    await window.click('.filter-add');
    await window.click('.filter-kind', t.filterKeywords, { includes: true });
    await window.type(`input[aria-label="${t.filterKeywords}"]`, 'Lisbon\uE007');
    await window.waitFor(`document.querySelector('.search-results-note')?.textContent === ${JSON.stringify(t.resultsMatch(2))}`,
      'the keyword results');
    await window.key('Escape');
    const photos = (await window.call('search_photos', { filter: { ...ui.emptyFilter(), keywords: ['Lisbon'] }, cursor: null })).photos.items;
    assert.deepEqual(photos.map((p) => p.fileName).sort(), ['copy-sample1.jpg', 'sample1.jpg']);
    const zip = join(destination(lang, 'filter'), 'lisbon.zip');
    await exportToZip(window, t, ui, { button: { css: '.search-results-actions button' }, photos, zip, shots: ['filter-panel', 'filter-done'] });
    await dismissResult();
    await window.click('.filter-clear-all', t.clearAll);
    await window.waitFor(`document.querySelectorAll('.search-body .person-photo-grid figure').length === ${all}`, 'every photo again');
  });

  test('an original that is a named pipe is left out at once, with its reason', async () => {
    // An original in the middle of the export order becomes a pipe that
    // nobody writes: reading it would wait for ever, so the export must refuse
    // it without opening it for a read that blocks.
    const order = exportOrder(dataHome);
    const held = order[Math.floor(order.length / 2)];
    const aside = join(template.home, `aside-${lang}-${held.fileName}`);
    renameSync(held.path, aside);
    try {
      execFileSync('mkfifo', [held.path]);
      const folder = destination(lang, 'pipe');
      await window.click('.search-results-actions button', t.exportEllipsis);
      await window.waitFor(`document.querySelector('.export-panel .scope-panel-head strong')?.textContent ===
        ${JSON.stringify(t.exportTitle(order.length))}`, 'the counted export');
      await window.click('.export-panel .export-actions button', t.saveAsZip);
      await window.saveAs(t.saveZipTitle, join(folder, 'everything.zip'));
      await window.waitFor(`!!document.querySelector('${result} .export-skipped')`, 'the finished export with the pipe left out');
      const progress = await window.call('get_export_progress', {});
      assert.equal(progress.status, 'complete');
      assert.deepEqual(progress.skipped.map((p) => [p.fileName, p.reason, p.detail]),
        [[held.fileName, 'unreadable', 'Not a regular file']]);
      assert.deepEqual(readdirSync(folder), ['everything.zip'], 'a working file left behind');
      assertZipHolds(join(folder, 'everything.zip'),
        order.filter((p) => p !== held).map((p) => ({ fileName: p.fileName, path: p.path })));
      await window.shot('pipe-left-out');
    } finally {
      rmSync(held.path, { force: true });
      renameSync(aside, held.path);
    }
    await dismissResult();
  });

  test('photos left out with their reasons: a source unplugged and an original deleted', async () => {
    const order = exportOrder(dataHome);
    const card = (await window.call('get_library_state', {})).folders.find((f) => f.path.endsWith('/Card'));
    const onCard = order.filter((p) => p.folderId === card.id);
    const gone = order.find((p) => p.fileName === 'sample4.jpg');
    const written = order.filter((p) => p !== gone && p.folderId !== card.id);
    assert.equal(onCard.length, cardPlan.length);
    const unplugged = join(template.home, `unplugged-${lang}`);
    const aside = join(template.home, `aside-${lang}-${gone.fileName}`);
    renameSync(card.path, unplugged);
    renameSync(gone.path, aside);
    try {
      await window.click('.search-results-actions button', t.exportEllipsis);
      await window.waitFor(`document.querySelector('.export-panel .scope-panel-head strong')?.textContent ===
        ${JSON.stringify(t.exportTitle(order.length))}`, 'the counted export');
      assert.equal(await window.text('.export-panel .export-offline'),
        t.exportOffline(onCard.length, [card.volumeLabel], order.length - onCard.length));
      await window.shot('offline-panel');
      // The offered name counts the photos that will be written; the dialog
      // is only pointed at the folder.
      const folder = destination(lang, 'left-out');
      await window.click('.export-panel .export-actions button', t.exportTheOthers(order.length - onCard.length));
      await window.dialog(t.saveZipTitle, [{ keys: ['Home'] }, { text: `${folder}/` }, { keys: ['End'] }, { answer: true }]);
      const name = `${t.zipName(t.searchResultsName, order.length - onCard.length)}.zip`;
      await window.waitFor(`!!document.querySelector('${result} .export-skipped')`, 'the finished export with photos left out');
      assert.deepEqual(readdirSync(folder), [name]);
      const progress = await window.call('get_export_progress', {});
      assert.equal(progress.status, 'complete');
      assert.equal(progress.size, statSync(join(folder, name)).size);
      assert.deepEqual(progress.skipped.map((p) => [p.fileName, p.reason, p.volumeLabel, p.detail]), [
        ...onCard.map((p) => [p.fileName, 'offline', card.volumeLabel, null]),
        [gone.fileName, 'unreadable', null, 'No such file or directory'],
      ]);
      assert.equal(await window.text(`${result} .scan-label`), t.exportDone(name, ui.formatBytes(progress.size)));
      assert.equal(await window.text('.export-skipped summary'), t.exportLeftOut(onCard.length + 1));
      await window.shot('left-out-closed');
      await window.click('.export-skipped summary');
      await window.waitFor("document.querySelector('.export-skipped')?.open", 'the list of photos left out');
      assert.deepEqual(await window.texts('.export-skipped li'), [
        ...onCard.map((p) => `${p.fileName} · ${t.skippedOffline(card.volumeLabel)}`),
        `${gone.fileName} · ${t.skippedUnreadable}: ${ui.translateBackendText('No such file or directory')}`,
      ]);
      await window.shot('left-out');
      assertZipHolds(join(folder, name), written.map((p) => ({ fileName: p.fileName, path: p.path })));
    } finally {
      renameSync(unplugged, card.path);
      renameSync(aside, gone.path);
    }
  });
});
