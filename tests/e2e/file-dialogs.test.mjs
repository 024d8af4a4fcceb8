// The program's GTK file dialogs in the real window under Xvfb, with GTK's
// own default of opening on the recent files: a folder chosen inside the
// library opens in the library folder, a new source folder in the home
// folder, and a name typed there is taken with Enter. A screenshot of each
// dialog (the whole screen) is saved under build/screenshots/ in English and
// in Arabic, with the window at 1600×1000 and at 1024×700.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  gtkSettings, interfaceTexts, languageName, languages, libraryPlan, openLibraryWindow, photos, scannedTemplate, screenshots,
  until,
} from './kavro.mjs';
import { root } from './webdriver.mjs';

const grabber = join(root, 'build/tests/kavro_screen_shot');
const sizes = [{ width: 1600, height: 1000 }, { width: 1024, height: 700 }];

let template;
before(async () => {
  // Two folders of two photos are enough for dialogs.
  template = await scannedTemplate({ plan: libraryPlan.filter((entry) => /^(Lisbon|Home)\/(copy-)?sample[14]/.test(entry.file)) });
});
after(() => template?.remove());

for (const lang of languages) describe(`the file dialogs (${languageName(lang)})`, () => {
  let t;
  let ui;
  let window;
  let home;

  before(async () => {
    ui = await interfaceTexts(lang);
    t = ui.t;
    // A home of its own, with one new folder of photos in it.
    home = join(template.home, `dialogs-home-${lang}`);
    mkdirSync(join(home, 'New photos'), { recursive: true });
    copyFileSync(join(photos, 'sample2.jpg'), join(home, 'New photos', 'beach.jpg'));
    ({ window } = await openLibraryWindow(template, 'dialogs', lang,
      // GTK's settings as a new user has them: the dialogs would open on the
      // recent files unless the program names a folder.
      { HOME: home, ...gtkSettings(join(template.home, `dialogs-config-${lang}`), 'recent') }));
  });
  after(() => window?.close());

  // The whole screen while a dialog is open, once for each window size.
  async function grabDialog(title, name) {
    for (const size of sizes) {
      await window.session.setWindowRect(size);
      // The dialog holds the focus, over the window, again after the resize.
      await window.dialog(title, []);
      execFileSync(grabber, [join(screenshots, `dialog-${name}-${lang}-${size.width}x${size.height}.png`)]);
    }
  }

  test('a folder inside the library: the dialog opens in the library folder and takes a typed name with Enter', async () => {
    await window.click('.gallery-switch [role=tab]', t.search);
    await window.click('.filter-add');
    await window.click('.filter-kind', t.filterFolder, { includes: true });
    await window.click('.filter-popover .filter-editor > .quillo-button', t.chooseFolderInside);
    await grabDialog(t.chooseFolderInLibrary, 'folder-in-library');
    // A bare name is a folder of the one the dialog is in.
    await window.dialog(t.chooseFolderInLibrary, [{ keys: ['ctrl+l'] }, { text: 'Lisbon' }, { keys: ['End'] }, { answer: true }]);
    const label = `${template.library.split('/').pop()}/Lisbon`;
    await window.waitFor(`[...document.querySelectorAll('.filter-token-label')].some((e) => e.textContent.includes(${JSON.stringify(label)}))`,
      'the folder Lisbon of the library in the filter');
    await window.shot('dialog-folder-in-library-chosen');
  });

  test('a new source folder: the dialog opens in the home folder and takes a typed name with Enter', async () => {
    await window.click('.settings-button');
    await window.click('.settings-body button', t.addFolderOrDrive);
    await grabDialog(t.addAPhotoFolder, 'new-source');
    await window.dialog(t.addAPhotoFolder, [{ keys: ['ctrl+l'] }, { text: 'New photos' }, { keys: ['End'] }, { answer: true }]);
    const added = join(home, 'New photos');
    await until(async () => (await window.call('get_library_state', {})).folders.some((f) => f.path === added), 'the new folder added');
    await window.waitFor("document.querySelector('.app-frame')?.dataset.tab === 'people' && !!document.querySelector('.gallery-switch')",
      'the people tab');
    await window.shot('dialog-new-source-added');
    await window.waitForIdle();
    assert.equal((await window.call('get_library_state', {})).folders.length, 2);
  });
});
