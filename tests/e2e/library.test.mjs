// A user's ways through the person page, the albums, the album rules, the
// search tab with search by photo, and export, in the real program under Xvfb
// on a library of real photos with faces, dates and places. Every screen
// passed is saved under build/screenshots/ in English and in Arabic.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  desktopCalls, exportToZip, interfaceTexts, languageName, languages, openLibraryWindow, query, scannedTemplate, until,
} from './kavro.mjs';
import { decodePng } from './webdriver.mjs';

// The face inside an outline as the window shows it: the brightness of a
// 6 × 6 grid over the outline's inside, its border left out, scaled to
// mean 0 and spread 1, so that the same face drawn at two sizes compares.
async function outlinedFace(window, css) {
  const [box, width] = await window.session.execute(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return [[r.left, r.top, r.width, r.height], innerWidth];`, [css]);
  const image = decodePng(await window.session.screenshot());
  const scale = image.width / width;
  const [left, top, w, h] = box.map((v) => v * scale);
  const cells = [];
  for (let gy = 0; gy < 6; gy++) {
    for (let gx = 0; gx < 6; gx++) {
      let sum = 0;
      let n = 0;
      for (let y = Math.round(top + h * (0.12 + (gy * 0.76) / 6)); y < top + h * (0.12 + ((gy + 1) * 0.76) / 6); y++) {
        for (let x = Math.round(left + w * (0.12 + (gx * 0.76) / 6)); x < left + w * (0.12 + ((gx + 1) * 0.76) / 6); x++) {
          const at = (y * image.width + x) * image.channels;
          sum += 0.299 * image.pixels[at] + 0.587 * image.pixels[at + 1] + 0.114 * image.pixels[at + 2];
          n++;
        }
      }
      cells.push(sum / Math.max(1, n));
    }
  }
  const mean = cells.reduce((a, b) => a + b, 0) / cells.length;
  const spread = Math.sqrt(cells.reduce((a, b) => a + (b - mean) ** 2, 0) / cells.length) || 1;
  return cells.map((v) => (v - mean) / spread);
}
// The address the core hands the desktop for a file: every byte but the
// unreserved ones and "/" percent-encoded.
const fileUri = (path) => `file://${[...Buffer.from(path)].map((b) => (/[A-Za-z0-9\-._~/]/.test(String.fromCharCode(b))
  ? String.fromCharCode(b) : `%${b.toString(16).toUpperCase().padStart(2, '0')}`)).join('')}`;
// How alike two faces of outlinedFace are: 1 the same, 0 unrelated.
const likeness = (a, b) => a.reduce((sum, v, i) => sum + v * b[i], 0) / a.length;

let template;
before(async () => { template = await scannedTemplate(); });
after(() => template?.remove());

for (const lang of languages) describe(`the person page (${languageName(lang)})`, () => {
  let window;
  let dataHome;
  let desktop;
  let t;
  let ui;
  before(async () => {
    ui = await interfaceTexts(lang);
    t = ui.t;
    ({ window, dataHome, desktop } = await openLibraryWindow(template, 'person', lang));
  });
  after(() => window?.close());

  test('name, composition, lightbox corrections, covers and moving or removing faces', async () => {
    // The note about search by description stands on one line above the people.
    const note = await window.session.execute(`const note = document.querySelector('.describe-note');
      if (!note) return null;
      const parts = [...note.querySelectorAll('.icon, .scan-label, button')].map((e) => e.getBoundingClientRect());
      return parts.every((r) => r.top < parts[0].bottom && r.bottom > parts[0].top) && note.getBoundingClientRect().height < 60;`);
    assert.notEqual(note, false, 'the description note is drawn on more than one line');
    const name = lang === 'ar' ? 'مينا' : 'Mina';
    const people = await window.call('get_people_page', { includeSingles: false, search: '', sort: 'photos', cursor: null });
    const [mina] = people.items;
    // The face moves to someone who is in none of this person's photos, so
    // that their photo count grows by one.
    const together = query(dataHome, `SELECT DISTINCT person_id FROM faces WHERE photo_id IN
      (SELECT photo_id FROM faces WHERE person_id = ?)`, [mina.id]).flat();
    const other = people.items.find((p) => !together.includes(p.id));

    // An unnamed person is found by the name the card shows («مجهول ٣» in
    // Arabic digits), by the number alone and by the word for someone unnamed.
    const shownName = ui.personName(mina);
    const typedNumber = shownName.split(' ').at(-1);
    const typedWord = shownName.split(' ')[0];
    for (const typed of [shownName, typedNumber, typedWord]) {
      await window.type('.toolbar-search input', typed);
      await window.waitFor(`(() => {
        const names = [...document.querySelectorAll('.person-card .person-name')].map((n) => n.textContent);
        return names.includes(${JSON.stringify(shownName)}) && names.every((n) => n.includes(${JSON.stringify(typed)}));
      })()`, `the people found by “${typed}”`);
      if (typed === shownName) await window.shot('people-found-unnamed');
      await window.click('.search-clear', t.clearSearch);
      await window.waitFor(`document.querySelectorAll('.person-card').length === ${people.items.length}`, 'every person again');
    }
    await window.click('.person-card', t.viewPerson(ui.personName(mina), ui.photoCountText(mina.photoCount)));
    await window.waitFor(`document.querySelector('.toolbar-meta')?.textContent === ${JSON.stringify(ui.photoCountText(mina.photoCount))}`,
      'the person page with the photo count');
    await window.waitFor("document.querySelectorAll('.person-photo-grid .matched-photo img').length === 2", 'the two photos');
    await window.shot('unnamed');
    // The tile's outline, placed over the photo as the tile crops it, holds
    // the face that the lightbox outlines on the whole photo (checked below).
    await window.waitFor(`[...document.querySelectorAll('.person-photo-grid .face-outline')].filter((o) => o.checkVisibility()).length === 2`,
      'the outlines on the tiles');
    const tileFace = await outlinedFace(window, '.person-photo-grid .face-outline');

    // Naming, then renaming, in the toolbar.
    await window.click('.inline-title button', t.editName);
    await window.type('.inline-title input', `${name}\uE007`);
    await window.waitFor(`document.querySelector('.inline-title-text')?.textContent === ${JSON.stringify(name)}`, 'the name');
    await until(() => query(dataHome, 'SELECT name FROM people WHERE id = ?', [mina.id])[0][0] === name, 'the name saved');
    await window.click('.inline-title button', t.editName);
    await window.type('.inline-title input', '\uE010 Haddad\uE007');
    const fullName = `${name} Haddad`;
    await window.waitFor(`document.querySelector('.inline-title-text')?.textContent === ${JSON.stringify(fullName)}`, 'the new name');
    assert.deepEqual(query(dataHome, 'SELECT name FROM people WHERE id = ?', [mina.id]), [[fullName]]);

    // The composition switch shows the core's counts; a choice narrows the photos.
    const counts = await window.call('get_person_composition_counts', { personId: mina.id, collectionId: null });
    const expected = ui.compositionOptions().map((option, i) =>
      `${option.label} ${ui.formatNumber(counts[['all', 'single', 'group', 'unclassified'][i]])}`);
    await window.waitFor(`JSON.stringify([...document.querySelectorAll('.person-filters [role=radio]')]
      .map((b) => b.textContent.replace(/\\s+/g, ' ').trim())) === ${JSON.stringify(JSON.stringify(expected))}`, 'the counts');
    assert.equal(counts.all, 2);
    await window.shot('named');
    const emptyChoice = counts.single === 0 ? 'single' : 'group';
    const emptyLabel = ui.compositionOptions().find((o) => o.value === emptyChoice).label;
    if (counts[emptyChoice] === 0) {
      await window.click('.person-filters [role=radio]', `${emptyLabel} ${ui.formatNumber(0)}`);
      await window.waitFor(`document.querySelector('.gallery-status')?.textContent === ${JSON.stringify(t.noPhotosOfPerson(fullName))}`,
        'no photos of this composition');
      await window.shot('composition-empty');
      await window.click('.person-filters [role=radio]', `${t.compositionAll} ${ui.formatNumber(2)}`);
      await window.waitFor("document.querySelectorAll('.person-photo-grid .matched-photo').length === 2", 'every photo again');
    }

    // The lightbox: the matched face outlined, the composition reading and
    // its correction, the arrow keys of the reading direction.
    const page = await window.call('get_person_photos_page', { personId: mina.id, cursor: null, filter: null });
    await window.click('.person-photo-grid .matched-photo-open', t.openFile(page.items[0].fileName));
    await window.waitFor(`document.querySelector('dialog.photo-lightbox')?.open &&
      document.querySelector('.photo-lightbox .lightbox-file-name')?.textContent === ${JSON.stringify(page.items[0].fileName)} &&
      !!document.querySelector('.photo-lightbox .face-outline') && !!document.querySelector('.composition-row:not([aria-busy])')`, 'the lightbox');
    const reading = await window.call('get_photo_composition', { photoId: page.items[0].photoId, personId: mina.id });
    const automaticLabel = ui.compositionOptions().find((o) => o.value === reading.automatic)?.label ?? reading.automatic;
    assert.equal(await window.text('.composition-reading'), `${automaticLabel} · ${ui.translateBackendText(reading.reason)}`);
    await window.shot('lightbox');
    const lightboxFace = await outlinedFace(window, '.photo-lightbox .face-outline');
    assert.ok(likeness(tileFace, lightboxFace) > 0.8, `the tile outlines another place than the lightbox: ${likeness(tileFace, lightboxFace)}`);
    const corrected = reading.automatic === 'single' ? 'group' : 'single';
    await window.click('.composition-row button', corrected === 'single' ? t.markAsSingle : t.markAsGroup);
    const correctedLabel = ui.compositionOptions().find((o) => o.value === corrected).label;
    await window.waitFor(`document.querySelector('.composition-reading')?.textContent === ${JSON.stringify(correctedLabel + t.setByYou)}`,
      'the correction');
    await window.waitFor(`[...document.querySelectorAll('.person-filters [role=radio]')].some((b) =>
      b.textContent.replace(/\\s+/g, ' ').trim() === ${JSON.stringify(`${correctedLabel} ${ui.formatNumber(1)}`)})`, 'the new counts');
    await window.shot('composition-corrected');
    await window.click('.composition-row button', t.useAutomaticReading(automaticLabel));
    await window.waitFor(`document.querySelector('.composition-reading')?.textContent.startsWith(${JSON.stringify(automaticLabel + ' · ')})`,
      'the automatic reading again');
    await window.key(ui.navigationKeys().forward);
    await window.waitFor(`document.querySelector('.photo-lightbox .lightbox-file-name')?.textContent === ${JSON.stringify(page.items[1].fileName)}`,
      'the next photo by the forward key');

    // Opening and showing the original go to the desktop through the core.
    await window.click('.photo-lightbox .lightbox-top button', t.openOriginal);
    await until(() => desktopCalls(desktop).length > 0, 'the opener').catch(async (error) => {
      throw new Error(`${error.message}; the page says: ${await window.text('.person-detail-body .form-error')}`);
    });
    assert.deepEqual(desktopCalls(desktop)[0], ['gio', 'open', fileUri(page.items[1].path)]);
    // On a desktop with no viewer and no file manager (gio ends with 2)
    // each failure shows inside the lightbox, where it was asked for, and not
    // on the page behind it.
    writeFileSync(desktop.exitCode, '2');
    for (const [button, sentence] of [[t.openOriginal, 'Could not open that original photo'],
      [undefined, 'The file manager could not show that file']]) {
      await window.click(`.photo-lightbox .lightbox-file-actions button:${button ? 'first' : 'last'}-child`, button);
      await window.waitFor(`document.querySelector('.photo-lightbox [role=alert]')?.textContent ===
        ${JSON.stringify(ui.translateBackendText(sentence))}`, `“${sentence}” in the lightbox`);
      assert.equal(await window.count('.person-detail-body > .form-error'), 0, 'the failure is also behind the lightbox');
      if (button === t.openOriginal) await window.shot('lightbox-open-failed');
    }
    rmSync(desktop.exitCode);
    await window.key('Escape');
    await window.waitFor("!document.querySelector('dialog.photo-lightbox')", 'the lightbox closed by Escape');

    // A face as the cover from the context menu, then an image file as the cover.
    await window.rightClick('.person-photo-grid .matched-photo');
    await window.waitFor("!!document.querySelector('.photo-menu')", 'the context menu');
    await window.shot('menu');
    await window.click('.photo-menu [role=menuitem]', t.useAsCover);
    await window.waitFor(`[...document.querySelectorAll('.cover-actions button')].some((b) => b.textContent.trim() === ${JSON.stringify(t.useAutomaticCover)})`,
      'the chosen cover');
    assert.equal((await window.call('get_people', { ids: [mina.id] }))[0].coverSource, 'user');
    await window.click('.cover-actions .cover-choose');
    await window.chooseFile(t.chooseCoverFor(fullName), join(template.library, 'sample6.jpg'));
    await window.waitFor(`!document.querySelector('.cover-actions .cover-choose')?.disabled`, 'the cover from the file');
    const coverAfterFile = (await window.call('get_people', { ids: [mina.id] }))[0];
    assert.equal(coverAfterFile.coverSource, 'user');
    await window.waitFor(`document.querySelector('.cover-actions img')?.getAttribute('src') === ${JSON.stringify(coverAfterFile.representativeThumbnail)} &&
      document.querySelector('.cover-actions img').complete && document.querySelector('.cover-actions img').naturalWidth > 0`, 'the new cover print');
    await window.shot('cover');
    await window.click('.cover-actions button', t.useAutomaticCover);
    await window.waitFor(`![...document.querySelectorAll('.cover-actions button')].some((b) => b.textContent.trim() === ${JSON.stringify(t.useAutomaticCover)})`,
      'the automatic cover again');

    // Moving the face of one photo to another person.
    await window.click('.person-photo-grid .matched-photo-open', t.openFile(page.items[1].fileName));
    await window.waitFor("document.querySelector('dialog.photo-lightbox')?.open", 'the lightbox');
    await window.click('.lightbox-correction button', t.moveTo);
    await window.waitFor("document.querySelectorAll('.move-menu-list button').length > 0", 'the people to move to');
    // The picker opens inward from the button at the lightbox's end, whole.
    const inside = await window.session.execute(`const menu = document.querySelector('.move-menu').getBoundingClientRect();
      const frame = document.querySelector('dialog.photo-lightbox').getBoundingClientRect();
      return menu.left >= frame.left && menu.right <= frame.right && menu.top >= frame.top;`);
    assert.ok(inside, 'the move picker reaches past the lightbox');
    await window.shot('move-picker');
    const otherName = ui.personName(other);
    await window.click('.move-menu-list button', `${otherName}${ui.photoCountText(other.photoCount)}`);
    await window.waitFor(`document.querySelector('.toolbar-meta')?.textContent === ${JSON.stringify(ui.photoCountText(1))} &&
      document.querySelectorAll('.person-photo-grid .matched-photo').length === 1`, 'one photo left');
    assert.deepEqual(query(dataHome, 'SELECT person_id, assignment_source FROM faces WHERE id = ?', [page.items[1].id]), [[other.id, 'moved']]);
    await window.shot('moved');

    // Not a face: the last photo goes, and with it the page.
    await window.waitFor("document.querySelector('dialog.photo-lightbox')?.open", 'the lightbox on the remaining photo');
    await window.click('.lightbox-correction button', t.notAFace);
    await window.waitFor("!document.querySelector('.person-detail-body') && document.querySelectorAll('.person-card').length > 0",
      'the people tab again');
    assert.ok(!(await window.texts('.person-card .person-name')).includes(fullName));

    // The other person now holds the moved face; taking one of their faces
    // out lowers the count to what the core says.
    const moved = (await window.call('get_people', { ids: [other.id] }))[0];
    assert.equal(moved.photoCount, other.photoCount + 1);
    await window.click('.person-card', t.viewPerson(otherName, ui.photoCountText(moved.photoCount)));
    await window.waitFor(`document.querySelectorAll('.person-photo-grid .matched-photo img').length === ${moved.photoCount}`, 'their photos');
    await window.shot('other-person');
    await window.click('.person-photo-grid .matched-photo-open');
    await window.waitFor("document.querySelector('dialog.photo-lightbox')?.open", 'the lightbox');
    await window.click('.lightbox-correction button', t.removeFrom(otherName));
    await window.waitFor(`document.querySelector('.toolbar-meta')?.textContent === ${JSON.stringify(ui.photoCountText(moved.photoCount - 1))} &&
      document.querySelectorAll('.person-photo-grid .matched-photo').length === ${moved.photoCount - 1}`, 'the lower count');
    assert.equal((await window.call('get_people', { ids: [other.id] }))[0].photoCount, moved.photoCount - 1);
    await window.shot('face-removed');
  });
});

for (const lang of languages) describe(`albums and their rules (${languageName(lang)})`, () => {
  let window;
  let dataHome;
  let desktop;
  let t;
  let ui;
  before(async () => {
    ui = await interfaceTexts(lang);
    t = ui.t;
    ({ window, dataHome, desktop } = await openLibraryWindow(template, 'albums', lang));
  });
  after(() => window?.close());

  test('an album from a selection, its page, cover, removal and export, a rule with its preview and undo, deletion', async () => {
    const albumName = lang === 'ar' ? 'رحلة لشبونة' : 'Lisbon trip';
    await window.click('.gallery-switch [role=tab]', t.albums);
    await window.waitFor("!!document.querySelector('.fan-state-form input')", 'the first album state');
    await window.shot('first-album');
    await window.type('.fan-state-form input', `${albumName}\uE007`);
    await window.waitFor(`[...document.querySelectorAll('.album-card .person-name')].some((e) => e.textContent === ${JSON.stringify(albumName)})`,
      'the new album in the grid');
    await window.shot('grid');

    // Photos chosen on the search tab go into the album through the picker.
    await window.click('.gallery-switch [role=tab]', t.search);
    await window.waitFor("document.querySelectorAll('.search-body .person-photo-grid figure').length === 12", 'every photo');
    const chosen = ['sample1.jpg', 'sample2.jpg', 'sample3.jpg'];
    await window.click('.search-results-actions button', t.select);
    for (const name of chosen) await window.click('.matched-photo-open', t.selectFile(name));
    await window.waitFor(`document.querySelector('.selection-bar span')?.textContent === ${JSON.stringify(t.explicitlySelected(3))}`,
      'three selected');
    await window.click('.selection-bar button', t.addToAlbum);
    await window.click('.album-picker-list button', albumName, { includes: true });
    await window.waitFor(`[...document.querySelectorAll('.album-picker-list button')].some((b) =>
      b.textContent.includes(${JSON.stringify(t.albumPhotoCount(3))}))`, 'three photos in the album');
    await window.shot('picker');
    await window.click('.album-picker button', t.closeAlbums);
    await window.waitFor("!document.querySelector('.album-picker') && !document.querySelector('.selection-bar')", 'the selection ended');

    // The album page.
    await window.click('.gallery-switch [role=tab]', t.albums);
    await window.click('.album-card', t.openNamedWithCount(albumName, t.albumPhotoCount(3)));
    await window.waitFor("document.querySelectorAll('.person-detail-body .person-photo-grid figure img').length === 3", 'the album photos');
    const album = (await window.call('list_albums', { search: '', photoId: null }))[0];
    const page = await window.call('get_album_page', { albumId: album.id, cursor: null });
    assert.deepEqual(page.photos.items.map((p) => p.fileName).sort(), chosen);
    await window.shot('album');

    // The cover from the context menu.
    await window.rightClick('.person-photo-grid figure:nth-child(2) .matched-photo');
    await window.click('.photo-menu [role=menuitem]', t.useAsAlbumCover);
    await window.waitFor("document.querySelectorAll('.cover-mark').length === 1 && !!document.querySelector('figure:nth-child(2) .cover-mark')",
      'the cover mark');
    assert.equal((await window.call('list_albums', { search: '', photoId: null }))[0].coverPhotoId, page.photos.items[1].id);
    await window.shot('cover');

    // The lightbox takes one photo out of the album.
    const first = page.photos.items[0];
    await window.click('.matched-photo-open', t.openFile(first.fileName));
    await window.waitFor(`document.querySelector('dialog.photo-lightbox')?.open &&
      document.querySelector('.photo-lightbox .lightbox-meta p')?.textContent === ${JSON.stringify(t.takenAt(ui.formatDayTimeText(first.capturedAt)))}`,
    'the lightbox with the capture time');
    await window.shot('lightbox');
    await window.click('.photo-lightbox .lightbox-correction button', t.removeFromThisAlbum);
    await window.waitFor(`document.querySelectorAll('.person-photo-grid figure').length === 2 &&
      document.querySelector('.photo-lightbox .lightbox-file-name')?.textContent === ${JSON.stringify(page.photos.items[1].fileName)}`,
    'the next photo in its place');
    await window.key('Escape');
    await window.waitFor("!document.querySelector('dialog.photo-lightbox') && document.querySelector('.toolbar-meta')?.textContent === " +
      JSON.stringify(ui.photoCountText(2)), 'two photos left');

    // Export of the album.
    const kept = (await window.call('get_album_page', { albumId: album.id, cursor: null })).photos.items;
    const zip = join(template.home, `albums-${lang}-export`, 'album.zip');
    mkdirSync(join(zip, '..'), { recursive: true });
    await exportToZip(window, t, ui, { button: { css: '.person-actions button' }, photos: kept, zip });
    await window.click('.export-result:not(.describe-note) button', t.showIn(t.fileManagerOther));
    await until(() => desktopCalls(desktop).some((call) => call[0] === 'gdbus' && call.join(' ').includes('album.zip')), 'the zip shown');
    await window.click('.export-result:not(.describe-note) .export-dismiss');

    // An automatic rule with its live preview, a change, and its undo.
    // An empty rule: first what to do, as a hint; the error only once a save is tried.
    const emptyRule = JSON.stringify(ui.translateError(new Error('Add at least one filter; an automatic album would otherwise hold every photo')));
    await window.click('.person-actions button', t.makeAutomaticEllipsis);
    await window.waitFor(`document.querySelector('.rule-editor .rule-empty-hint[role=status]')?.textContent === ${emptyRule} &&
      !document.querySelector('.rule-editor [role=alert]')`, 'the hint of an empty rule');
    await window.shot('rule-empty');
    await window.click('.rule-editor .export-actions button', t.makeAutomatic);
    await window.waitFor(`document.querySelector('.rule-editor [role=alert]')?.textContent === ${emptyRule} &&
      !document.querySelector('.rule-editor .rule-empty-hint')`, 'the refusal of an empty rule');
    await window.shot('rule-empty-tried');
    const group = { ...ui.emptyFilter(), composition: 'group' };
    const preview = await window.call('preview_album_rule', { albumId: album.id, rule: group });
    await window.click('.rule-editor .filter-bar-end [role=radio]', ui.compositionOptions().find((o) => o.value === 'group').label);
    await window.waitFor(`document.querySelector('.rule-preview strong')?.textContent === ${JSON.stringify(ui.photoCountText(preview.total))}`,
      'the live preview');
    if (preview.added > 0) assert.equal(await window.text('.rule-preview-samples span'), t.adds(preview.added));
    await window.shot('rule-preview');
    await window.click('.rule-editor .export-actions button', t.makeAutomatic);
    await window.waitFor("!!document.querySelector('.rule-summary') && !document.querySelector('.rule-editor')", 'the rule summary');
    await window.shot('rule-summary');
    await window.click('.rule-summary button', t.editRule);
    await window.click('.rule-editor .filter-bar-end [role=radio]', ui.compositionOptions().find((o) => o.value === 'single').label);
    await window.waitFor("!!document.querySelector('.rule-preview')", 'the preview of the new rule');
    await window.click('.rule-editor .export-actions button', t.saveRule);
    await window.waitFor("!document.querySelector('.rule-editor')", 'the saved rule');
    assert.equal((await window.call('list_albums', { search: '', photoId: null }))[0].rule.composition, 'single');
    await window.click('.rule-summary button', t.undoRuleChange);
    await until(async () => (await window.call('list_albums', { search: '', photoId: null }))[0].rule?.composition === 'group', 'the rule undone');
    await window.waitFor(`[...document.querySelectorAll('.rule-summary .filter-chip')].some((c) =>
      c.textContent.includes(${JSON.stringify(ui.compositionOptions().find((o) => o.value === 'group').label)}))`, 'the chips of the old rule');
    await window.shot('rule-undone');

    // Deleting asks first; a refusal keeps the album.
    assert.equal((await window.clickAndAnswer('.person-actions button', t.deleteAlbum, false)).primary, t.confirmDeleteAlbum(albumName));
    assert.equal((await window.call('list_albums', { search: '', photoId: null })).length, 1);
    await window.clickAndAnswer('.person-actions button', t.deleteAlbum, true);
    await window.waitFor("!!document.querySelector('.fan-state-form input')", 'the first album state again');
    assert.deepEqual(await window.call('list_albums', { search: '', photoId: null }), []);
  });
});

for (const lang of languages) describe(`the search tab and search by photo (${languageName(lang)})`, () => {
  let window;
  let t;
  let ui;
  before(async () => {
    ui = await interfaceTexts(lang);
    t = ui.t;
    ({ window } = await openLibraryWindow(template, 'search', lang));
  });
  after(() => window?.close());

  test('filters, results, the lightbox, a selection exported, and the people in a dropped or chosen photo', async () => {
    await window.click('.gallery-switch [role=tab]', t.search);
    await window.waitFor(`document.querySelectorAll('.search-body .person-photo-grid figure img').length === 12 &&
      document.querySelector('.search-results-note')?.textContent === ${JSON.stringify(t.resultsMatch(12) + t.everyPhotoHint)}`, 'every photo');
    // Each tile stays inside its column of the grid.
    const overflow = await window.session.execute(`return [...document.querySelectorAll('.person-photo-grid figure')].map((f) => {
      const tile = f.querySelector('.matched-photo').getBoundingClientRect();
      const column = f.getBoundingClientRect();
      return Math.max(column.left - tile.left, tile.right - column.right);
    }).filter((past) => past > 0.5)`);
    assert.deepEqual(overflow, [], 'photo tiles reach past their columns');
    await window.shot('everything');

    // A keyword filter.
    await window.click('.filter-add');
    await window.click('.filter-kind', t.filterKeywords, { includes: true });
    await window.type(`input[aria-label="${t.filterKeywords}"]`, 'Lisbon\uE007');
    const keyword = await window.call('search_photos', { filter: { ...ui.emptyFilter(), keywords: ['Lisbon'] }, cursor: null });
    assert.deepEqual(keyword.photos.items.map((p) => p.fileName).sort(), ['copy-sample1.jpg', 'sample1.jpg']);
    await window.waitFor(`document.querySelector('.search-results-note')?.textContent === ${JSON.stringify(t.resultsMatch(2))} &&
      document.querySelectorAll('.search-body .person-photo-grid figure').length === 2`, 'the keyword results');
    await window.shot('keyword');
    await window.key('Escape');

    // The lightbox walks the results with the keys of the reading direction.
    await window.click('.matched-photo-open', t.openFile(keyword.photos.items[0].fileName));
    await window.waitFor(`document.querySelector('dialog.photo-lightbox')?.open &&
      document.querySelector('.photo-lightbox .lightbox-meta p')?.textContent ===
      ${JSON.stringify(t.takenAt(ui.formatDayTimeText(keyword.photos.items[0].capturedAt)))}`, 'the lightbox');
    await window.shot('lightbox');
    await window.key(ui.navigationKeys().forward);
    await window.waitFor(`document.querySelector('.photo-lightbox .lightbox-file-name')?.textContent === ${JSON.stringify(keyword.photos.items[1].fileName)}`,
      'the next result');
    await window.key('Escape');
    await window.waitFor("!document.querySelector('dialog.photo-lightbox')", 'the lightbox closed');
    await window.click('.filter-clear-all', t.clearAll);
    await window.waitFor("document.querySelectorAll('.search-body .person-photo-grid figure').length === 12", 'every photo again');

    // A selection exported to a zip.
    const all = (await window.call('search_photos', { filter: ui.emptyFilter(), cursor: null })).photos.items;
    const picked = all.filter((p) => ['sample4.jpg', 'copy-sample5.jpg', 'sample6.jpg'].includes(p.fileName));
    await window.click('.search-results-actions button', t.select);
    for (const p of picked) await window.click('.matched-photo-open', t.selectFile(p.fileName));
    await window.waitFor(`document.querySelector('.selection-bar span')?.textContent === ${JSON.stringify(t.explicitlySelected(3))}`, 'three selected');
    await window.shot('selection');
    const zip = join(template.home, `search-${lang}-export`, 'selection.zip');
    mkdirSync(join(zip, '..'), { recursive: true });
    await exportToZip(window, t, ui, { button: { css: '.selection-bar button' }, photos: picked, zip });
    await window.click('.search-results-actions button', t.doneSelecting);

    // Search by photo: a photo dragged from the file manager onto the window.
    const dropped = join(template.library, 'Lisbon', 'sample2.jpg');
    await window.dragFiles([dropped], async () => {
      await window.waitFor(`document.querySelector('.photo-drop-overlay strong')?.textContent === ${JSON.stringify(t.dropPhotoTitle)}`,
        'the drop overlay');
      await window.shot('drop-overlay');
    });
    const answer = await window.call('search_by_photo', { path: dropped });
    await window.waitFor(`document.querySelector('.photo-lookup-title')?.textContent === ${JSON.stringify(t.whoIsIn('sample2.jpg'))} &&
      document.querySelectorAll('.lookup-answer').length === ${answer.faces.length} && !document.querySelector('.photo-drop-overlay')`,
    'the faces of the dropped photo');
    assert.ok(answer.faces.length > 0 && answer.faces.every((f) => f.outcome === 'match'), JSON.stringify(answer.faces.map((f) => f.outcome)));
    // The faces are numbered in the interface's digits, on the photo and in the list.
    const numbers = answer.faces.map((_, i) => ui.formatNumber(i + 1));
    assert.deepEqual(await window.texts('.lookup-box .lookup-number'), numbers);
    assert.deepEqual(await window.texts('.lookup-answer > .lookup-number'), numbers);
    await window.shot('lookup');
    const person = answer.faces[0].people[0];
    await window.click('.lookup-person button', t.showPhotosOf(ui.personName(person)));
    // The results come into view below the toolbar, though the panel above is taller than the window.
    await window.waitFor(`document.querySelectorAll('.search-body .person-photo-grid figure').length === ${person.photoCount} &&
      document.querySelector('.search-results-note')?.textContent === ${JSON.stringify(t.resultsMatch(person.photoCount))} && (() => {
        const bar = document.querySelector('.search-results-bar').getBoundingClientRect().top;
        const tile = document.querySelector('.search-body .person-photo-grid figure').getBoundingClientRect();
        return bar >= document.querySelector('.gallery-toolbar').getBoundingClientRect().bottom && tile.bottom <= innerHeight;
      })()`, 'the photos of the person in it, in view');
    await window.shot('lookup-person');

    // The same through the open dialog.
    await window.click('.photo-lookup-head-actions button', t.chooseAnother);
    await window.chooseFile(t.chooseSearchPhoto, join(template.library, 'sample6.jpg'));
    await window.waitFor(`document.querySelector('.photo-lookup-title')?.textContent === ${JSON.stringify(t.whoIsIn('sample6.jpg'))} &&
      !!document.querySelector('.photo-lookup-summary')`, 'the faces of the chosen photo');
    await window.shot('lookup-chosen');
    await window.click('.photo-lookup-head-actions button', t.closeSearchByPhoto);
    await window.waitFor("!document.querySelector('.photo-lookup')", 'the panel closed');
  });
});
