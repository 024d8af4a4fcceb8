// The confirmations of the real window, in both languages: the shell shows
// its own dialog, titled "Kavro", modal to the window and transient for it,
// with its buttons in the interface's language and laid out in its direction;
// Escape keeps what was asked about and Enter goes ahead. The screen is saved
// while each dialog shows (build/screenshots/window-dialogs-*).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { KavroWindow, interfaceTexts, languageName, languages } from './kavro.mjs';
import { removeDir, root, tempDataHome } from './webdriver.mjs';

const buttons = { en: ['Cancel', 'OK'], ar: ['إلغاء', 'موافق'] };

for (const lang of languages) {
  describe(`confirmations in ${languageName(lang)}`, () => {
    test('are the shell\'s own dialogs, in the interface\'s language and direction, and their answer holds', async () => {
      assert.ok(existsSync(join(root, 'build/tests/kavro_screen_shot')), 'build/tests/kavro_screen_shot is not built');
      const { t } = await interfaceTexts(lang);
      const dataHome = tempDataHome();
      const folder = join(dataHome, 'Empty photos');
      mkdirSync(folder, { recursive: true });
      const window = await KavroWindow.open({ dataHome, lang, name: 'dialogs' });
      try {
        await window.call('set_library_folder', { folder });
        await window.session.session('POST', '/refresh', {});
        await window.waitFor("!!document.querySelector('.settings-button')", 'the people tab');
        await window.waitForIdle();
        await window.click('.settings-button', t.settings);
        await window.waitFor("!!document.querySelector('.library-folder-row')", 'the folders of the library');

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
      } finally {
        await window.close();
        removeDir(dataHome);
      }
    });
  });
}
