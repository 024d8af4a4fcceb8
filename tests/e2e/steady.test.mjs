// The interface as a new user meets it, walked with real key presses and
// clicks of the X pointer in the real window: nothing typed is lost, nothing
// shown is stale, nothing moves under the pointer, and every screen opens at
// its own top. Every screen passed is saved under build/screenshots/ in
// English and in Arabic.
import assert from 'node:assert/strict';
import { cpSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { interfaceTexts, languageName, languages, openLibraryWindow, photos, query, scannedTemplate, until } from './kavro.mjs';

// Real key presses this far apart: a quick typist's pace.
const KEY_GAP_MS = 50;

let template;
before(async () => { template = await scannedTemplate(); });
after(() => template?.remove());

const js = (value) => JSON.stringify(value);

for (const lang of languages) describe(`nothing typed is lost (${languageName(lang)})`, () => {
  let window;
  let dataHome;
  let t;
  before(async () => {
    ({ t } = await interfaceTexts(lang));
    ({ window, dataHome } = await openLibraryWindow(template, 'typed', lang));
    await window.session.setWindowRect({ width: 1600, height: 1000 });
  });
  after(() => window?.close());

  const albumNamed = async (name) => (await window.call('list_albums', { search: '', photoId: null }))
    .find((album) => album.name === name);

  test('a path, an album name, a search and a rule typed as the screen appears, each clicked on at once', async () => {
    // The setup page the last folder's removal leads to; the path is typed
    // as it appears and Start is clicked at once.
    await window.pointAndClick('.settings-button');
    await window.clickAndAnswer('.library-folder-row button', t.remove, true);
    await window.waitFor("!!document.querySelector('.setup-page input')", 'the setup page');
    await window.pointAndClick('.setup-page input');
    window.typeKeys(template.library, KEY_GAP_MS);
    await window.pointAndClick('.setup-page .start-button');
    await until(async () => (await window.call('get_library_state', {})).folders.length > 0, 'the folder added');
    assert.deepEqual((await window.call('get_library_state', {})).folders.map((f) => f.path), [template.library]);
    await window.waitFor("document.querySelector('.app-frame')?.dataset.tab === 'people'", 'the people tab');

    // The first album's name, and its button, once the run it started ended
    // (its strip going would move the field under the pointer).
    await window.waitFor("!document.querySelector('.scan-strip')", 'the end of the run');
    const album = lang === 'ar' ? 'صيف في لشبونة' : 'Summer in Lisbon';
    await window.pointAndClick('.gallery-switch [role=tab]', t.albums);
    await window.pointAndClick('.fan-state-form input');
    window.typeKeys(album, KEY_GAP_MS);
    await window.pointAndClick('.fan-state-form button', t.createAlbum);
    await until(() => albumNamed(album), 'the album created');
    await window.shot('typed-album');

    // A search typed into the people search as the people tab appears.
    await window.pointAndClick('.gallery-switch [role=tab]', t.people);
    await window.pointAndClick('.toolbar-search input');
    const search = lang === 'ar' ? 'مجهول' : 'Unknown';
    window.typeKeys(search, KEY_GAP_MS);
    await window.waitFor(`document.querySelector('.toolbar-search input').value === ${js(search)}`, 'the whole search');

    // A file name typed into the search tab's filter, then saved as an
    // automatic album under a name typed and clicked at once.
    await window.pointAndClick('.gallery-switch [role=tab]', t.search);
    await window.pointAndClick('.filter-add');
    await window.pointAndClick('.filter-kind', t.filterFileName, { includes: true });
    window.typeKeys('copy-sample', KEY_GAP_MS);
    await window.pointAndClick('.search-results-actions button', t.saveAsAutomaticAlbum);
    await window.pointAndClick('.scope-panel input');
    const saved = lang === 'ar' ? 'النسخ' : 'The copies';
    window.typeKeys(saved, KEY_GAP_MS);
    await window.pointAndClick('.scope-panel button[type=submit]');
    const made = await until(() => albumNamed(saved), 'the automatic album saved');
    assert.equal(made.rule.text, 'copy-sample');
    await window.waitFor("document.querySelector('.app-frame')?.dataset.tab === 'albums'", 'the album page');

    // The rule editor: more typed into the file name as its editor opens.
    await window.pointAndClick('.rule-summary button', t.editRule);
    await window.shot('typed-rule-editor');
    await window.pointAndClick('.rule-editor .filter-token-main');
    await window.waitFor("document.activeElement?.matches('.filter-popover input')", 'the file name in the rule');
    window.typeKeys('1', KEY_GAP_MS);
    await window.waitFor("document.querySelector('.filter-popover input').value === 'copy-sample1'", 'the whole file name');
    window.pressKeys('Escape');
    await window.pointAndClick('.rule-editor .export-actions button', t.saveRule);
    await until(async () => (await albumNamed(saved)).rule.text === 'copy-sample1', 'the rule saved');
    await window.shot('typed-rule');
  });

  test('Settings shows the figures the core holds after a merge, a removed face and a removed folder', async () => {
    // A second folder of a few photos, read before Settings opens.
    const second = join(template.home, `second-${lang}`);
    mkdirSync(second, { recursive: true });
    for (const file of ['sample1.jpg', 'sample2.jpg', 'sample3.jpg']) cpSync(join(photos, file), join(second, file));
    await window.call('set_library_folder', { folder: second });
    await window.call('begin_library_index', {});
    await window.waitForIdle();

    const index = async () => {
      const state = await window.call('get_face_index_state', {});
      return t.indexSummary(state.faces, state.people, state.failed);
    };
    const details = async () => {
      const { details: d } = await window.call('get_analysis_state', {});
      return t.detailsSummary(d.read, d.withDate, d.withLocation, d.failed);
    };
    // What Settings shows settles on what the core says (the core's answer
    // read again each time, so a figure that moves on is followed).
    const settled = async (css, core, what) => {
      let expected;
      await until(async () => {
        expected = await core();
        return (await window.session.execute('return document.querySelector(arguments[0])?.textContent', [css])) === expected;
      }, what).catch(async (error) => {
        throw new Error(`${error.message}: the core says ${js(expected)}, the page ${js(await window.text(css))}`);
      });
      return expected;
    };

    await window.pointAndClick('.settings-button');
    await window.waitFor("!!document.querySelector('.settings-body')", 'Settings');
    const faces = await settled('.index-summary', index, 'the faces and people as Settings opens');
    const read = await settled('.details-summary p', details, 'the photos read as Settings opens');
    await window.shot('settings-figures');

    // Two people merged and a face taken out, by the core's commands, away
    // from Settings (as on the review screen); Settings opened again.
    await window.pointAndClick('.toolbar-back');
    await window.waitFor("!document.querySelector('.settings-body')", 'the screen before Settings');
    const people = query(dataHome, `SELECT person_id FROM faces WHERE person_id IS NOT NULL AND ignored = 0
      GROUP BY person_id ORDER BY COUNT(*) DESC, person_id LIMIT 2`).map(([id]) => id);
    assert.equal(people.length, 2);
    await window.call('merge_people', { sourceId: people[1], targetId: people[0] });
    const [[face]] = query(dataHome, 'SELECT id FROM faces WHERE person_id = ? ORDER BY id DESC LIMIT 1', [people[0]]);
    await window.call('reject_face', { faceId: face });
    await window.pointAndClick('.settings-button');
    await window.waitFor("!!document.querySelector('.settings-body')", 'Settings again');
    const after = await settled('.index-summary', index, 'the faces and people after the merge and the removed face');
    assert.notEqual(after, faces);

    // The second folder removed from Settings itself.
    const folders = (await window.call('get_library_state', {})).folders.map((f) => f.path);
    const row = folders.indexOf(second) + 1;
    assert.ok(row > 0, folders.join(', '));
    await window.clickAndAnswer(`.library-folder-entry:nth-child(${row}) .library-folder-row button`, t.remove, true);
    await until(async () => !(await window.call('get_library_state', {})).folders.some((f) => f.path === second), 'the folder removed');
    const left = await settled('.details-summary p', details, 'the photos read once the folder is removed');
    assert.notEqual(left, read);
    await window.shot('settings-figures-after');
  });
});
