// A real catalog, made by the program from a scanned library, damaged in the
// test (its last page zeroed, as a write cut short by a crash leaves it), in
// the real program under Xvfb: the window ends on the catalog error screen
// with the sentence that the catalog is damaged and where its backups are, in
// English and in Arabic, and the file keeps every byte. Each screen is saved
// under build/screenshots/.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, copyFileSync, mkdirSync, openSync, statSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { KavroWindow, catalogPath, copyDataHome, dataFolder, languageName, languages, python, scannedTemplate, sha256 } from './kavro.mjs';

const page = 4096;
const sentence = {
  en: (backups) => `The catalog is damaged, so Kavro stopped using it and left the file as it is. The last good copies of it are in the backups folder: ${backups}`,
  ar: (backups) => `الكتالوج تالف، لذا توقف Kavro عن استخدامه وترك الملف على حاله. آخر النسخ السليمة منه في مجلد النسخ الاحتياطية: \u2066${backups}\u2069`,
};
const heading = { en: 'Could not open your catalog', ar: 'تعذّر فتح الكتالوج' };

// Folds the write-ahead log into the file, so that the file alone is the
// catalog, keeps a good copy of it in the backups folder (as the backup of
// an earlier version), then zeroes its last page.
function zeroLastPage(dataHome) {
  const file = catalogPath(dataHome);
  execFileSync(python(), ['-c', `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute('PRAGMA wal_checkpoint(TRUNCATE)')
db.close()
`, file]);
  mkdirSync(join(dataHome, dataFolder, 'backups'), { recursive: true });
  copyFileSync(file, join(dataHome, dataFolder, 'backups', 'catalog-v4-20260101T000000.000Z.sqlite'));
  const pages = Math.floor(statSync(file).size / page);
  const fd = openSync(file, 'r+');
  try {
    writeSync(fd, Buffer.alloc(page), 0, page, (pages - 1) * page);
  } finally {
    closeSync(fd);
  }
}

describe('a damaged catalog', () => {
  let template;
  before(async () => { template = await scannedTemplate(); });
  after(() => template?.remove());

  for (const lang of languages) {
    test(`the last page zeroed: the catalog error screen names the backups folder and the file keeps its bytes (${languageName(lang)})`, async () => {
      const dataHome = copyDataHome(template, `damaged-${lang}`);
      zeroLastPage(dataHome);
      const before = sha256(catalogPath(dataHome));
      const window = await KavroWindow.open({ dataHome, lang, name: 'damaged-catalog' });
      try {
        await window.waitFor("!!document.querySelector('.catalog-error [role=alert]')", 'the catalog error screen');
        const screen = await window.session.execute(`
          const main = document.querySelector('.catalog-error');
          return { heading: main.querySelector('h1')?.textContent, alert: main.querySelector('[role=alert]')?.textContent,
            people: document.querySelectorAll('.person-card').length, dir: document.documentElement.dir };`);
        assert.equal(screen.heading, heading[lang]);
        assert.equal(screen.alert, sentence[lang](join(dataHome, dataFolder, 'backups')));
        assert.equal(screen.people, 0);
        assert.equal(screen.dir, lang === 'ar' ? 'rtl' : 'ltr');
        await window.saveShot(`damaged-catalog-${lang}`);
      } finally {
        await window.close();
      }
      assert.equal(sha256(catalogPath(dataHome)), before);
    });
  }
});
