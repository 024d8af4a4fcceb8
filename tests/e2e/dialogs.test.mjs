// The real window, in both languages, on a library of two files that are not
// what their names say: a text file named notes.png and a WebP photo named
// IMG_3047.jpg. The failure list names both, each with its reason in the
// interface's language; and the confirmations are the shell's own dialogs,
// titled "Kavro", modal to the window and transient for it, with their
// buttons in the interface's language and laid out in its direction, where
// Escape keeps what was asked about and Enter goes ahead. The screen is saved
// while each dialog shows (build/screenshots/window-dialogs-*).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { KavroWindow, interfaceTexts, languageName, languages, photos } from './kavro.mjs';
import { removeDir, root, tempDataHome } from './webdriver.mjs';

const buttons = { en: ['Cancel', 'OK'], ar: ['إلغاء', 'موافق'] };

for (const lang of languages) {
  describe(`a library of misnamed files, in ${languageName(lang)}`, () => {
    let ui;
    let t;
    let window;
    let dataHome;
    let folder;

    before(async () => {
      assert.ok(existsSync(join(root, 'build/tests/kavro_screen_shot')), 'build/tests/kavro_screen_shot is not built');
      ui = await interfaceTexts(lang);
      t = ui.t;
      dataHome = tempDataHome();
      folder = join(dataHome, 'Odd photos');
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, 'notes.png'), 'Shopping list: bread, milk, film for the camera.\n');
      execFileSync('vips', ['copy', join(photos, 'sample1.jpg'), join(folder, 'IMG_3047.webp')]);
      renameSync(join(folder, 'IMG_3047.webp'), join(folder, 'IMG_3047.jpg'));
      window = await KavroWindow.open({ dataHome, lang, name: 'dialogs' });
      await window.call('set_library_folder', { folder });
      await window.session.session('POST', '/refresh', {});
      await window.waitFor("!!document.querySelector('.settings-button')", 'the people tab');
      await window.waitForIdle();
      await window.click('.settings-button', t.settings);
      await window.waitFor("!!document.querySelector('.library-folder-row')", 'the folders of the library');
    });

    after(async () => {
      await window?.close();
      if (dataHome) removeDir(dataHome);
    });

    test('the failure list says in plain words what each file is and why it failed, the technical words set apart', async () => {
      await window.click('.failure-details summary', t.viewAffectedFiles);
      const lines = await window.session.execute(`const list = [...document.querySelectorAll('.failure-list li')];
        list[0]?.scrollIntoView({ block: 'center' });
        return list.map((li) => [...li.children].map((part) => part.textContent));`);
      const photo = join(folder, 'IMG_3047.jpg');
      const webp = `${photo} is a WebP image, not a JPEG, PNG, or HEIF file`;
      const text = 'Could not decode image: notes.png is not a JPEG, PNG, or HEIF file';
      assert.deepEqual(lines, [
        [ui.translateBackendText('Photo details'), photo, t.failureDetailsKind('WebP'), webp],
        [ui.translateBackendText('Photo scan'), join(folder, 'notes.png'), t.failureNotAnImage, text],
      ]);
      // The line above counts what the list holds; the detail reads left to right.
      assert.equal(await window.session.execute("return document.querySelector('.failure-details').closest('section').querySelector('.settings-section-heading p').textContent"),
        t.failuresSummary(1, 0, 0, 1, 0));
      assert.deepEqual(await window.session.execute("return [...document.querySelectorAll('.failure-detail')].map((d) => getComputedStyle(d).direction)"),
        ['ltr', 'ltr']);
      if (lang === 'ar') for (const [stage, , sentence] of lines) assert.doesNotMatch(stage + sentence, /\b(Could|not|image|Photo)\b/);
      await window.shot('failures');
    });

    test('confirmations are the shell\'s own dialogs, in the interface\'s language and direction, and their answer holds', async () => {
      const expected = (primary, secondary = '') => ({
        title: 'Kavro', primary, secondary, buttons: buttons[lang], direction: lang === 'ar' ? 'rtl' : 'ltr',
        buttonsDirection: lang === 'ar' ? 'rtl' : 'ltr', modal: true, transientForMain: true,
      });

      // The catalog's removal, of three paragraphs, refused.
      const [question, ...rest] = t.confirmRemoveCatalog.split('\n\n');
      const catalog = await window.clickAndAnswer('.settings-danger button', t.removeCatalog, false, 'remove-catalog');
      assert.deepEqual(catalog, expected(question, rest.join('\n\n')));
      assert.equal((await window.call('get_library_state', {})).folders.length, 1, 'refused: the catalog stays');

      // A folder's removal: refused, then accepted.
      const shown = await window.clickAndAnswer('.library-folder-row button', t.remove, false, 'remove-folder');
      assert.deepEqual(shown, expected(t.confirmRemoveFolder(folder)));
      assert.equal((await window.call('get_library_state', {})).folders.length, 1, 'refused: the folder stays');
      await window.clickAndAnswer('.library-folder-row button', t.remove, true);
      await window.waitFor("!!document.querySelector('.setup-page')", 'the setup page once the last folder went');
      assert.equal((await window.call('get_library_state', {})).folders.length, 0, 'accepted: the folder went');

      // The main window carries the interface's title.
      const titles = execFileSync('xdotool', ['search', '--onlyvisible', '--classname', '^kavro$'], { encoding: 'utf8' })
        .trim().split('\n').map((id) => execFileSync('xdotool', ['getwindowname', id], { encoding: 'utf8' }).replace(/\n$/, ''));
      assert.ok(titles.includes(t.windowTitle), `the windows are titled ${JSON.stringify(titles)}`);
    });
  });
}
