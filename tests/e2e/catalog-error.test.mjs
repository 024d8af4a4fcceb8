// A catalog file that is not a database, in the real program under Xvfb: the
// window still opens and shows the catalog error screen with the sentence of
// a damaged catalog of which there is no copy yet, in English and in Arabic;
// the file is left exactly as it was;
// once the user has moved it aside, "Try again" opens a new catalog. Each
// screen is saved under build/screenshots/.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Session, kavroBinary, removeDir, root, tempDataHome } from './webdriver.mjs';

const shots = join(root, 'build/screenshots');
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const notACatalog = Buffer.from('My notes about the photos of 2019.\nNot a database at all.\n');

const expected = {
  en: {
    locale: 'en_US.UTF-8',
    dir: 'ltr',
    heading: 'Could not open your catalog',
    error: (catalog) => `The catalog is damaged, so Kavro stopped using it and left the file as it is. There is no copy of it yet; to start a new catalog, move the file out of the data folder: ${catalog}`,
    button: 'Try again',
  },
  ar: {
    locale: 'ar_EG.UTF-8',
    dir: 'rtl',
    heading: 'تعذّر فتح الكتالوج',
    error: (catalog) => `الكتالوج تالف، لذا توقف Kavro عن استخدامه وترك الملف على حاله. لا توجد منه أي نسخة بعد؛ لبدء كتالوج جديد، انقل الملف خارج مجلد البيانات: \u2066${catalog}\u2069`,
    button: 'حاول مجددًا',
  },
};

for (const lang of ['en', 'ar']) describe(`a catalog that is not a database (${lang === 'en' ? 'English' : 'Arabic'})`, () => {
  const want = expected[lang];
  let session;
  let dataHome;
  let dataDir;

  before(async () => {
    assert.ok(existsSync(kavroBinary), `${kavroBinary} is not built`);
    dataHome = tempDataHome();
    dataDir = join(dataHome, 'com.kavro.virazirazovi');
    mkdirSync(dataDir);
    writeFileSync(join(dataDir, 'catalog.sqlite'), notACatalog);
    session = await Session.start({
      dataHome,
      env: { LANG: want.locale, LC_ALL: '', LC_MESSAGES: '', LANGUAGE: '', GSETTINGS_BACKEND: 'memory' },
    });
    await session.setWindowRect({ width: 1280, height: 820 });
    await session.waitForPage();
  });

  after(async () => {
    await session?.close().catch(() => {});
    if (dataHome) removeDir(dataHome);
  });

  async function until(script, what, timeout = 30000) {
    const end = Date.now() + timeout;
    for (;;) {
      const value = await session.execute(script);
      if (value) return value;
      if (Date.now() > end) {
        const seen = await session.execute("return document.querySelector('#root')?.innerText.slice(0, 600)");
        mkdirSync(shots, { recursive: true });
        writeFileSync(join(shots, `catalog-error-failure-${lang}.png`), await session.screenshot());
        throw new Error(`timed out waiting for ${what}; the window shows: ${seen}`);
      }
      await sleep(50);
    }
  }
  // Saves the screen once fonts and motion have settled and two frames have been drawn.
  async function shot(name) {
    await until(`return (async () => {
      await document.fonts.ready;
      return document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity) &&
        new Promise((painted) => requestAnimationFrame(() => requestAnimationFrame(() => painted(true))));
    })()`, `a settled ${name} screen`);
    mkdirSync(shots, { recursive: true });
    writeFileSync(join(shots, `catalog-error-${name}-${lang}.png`), await session.screenshot());
  }

  // "Try again" starts the page anew.
  const tryAgain = () => session.startPageAnew("document.querySelector('.catalog-error button').click()");

  test('the window opens on the catalog error screen and the file stays as it was', async () => {
    await until("return !!document.querySelector('.catalog-error')", 'the catalog error screen');
    const screen = await session.execute(`
      const main = document.querySelector('.catalog-error');
      return {
        dir: document.documentElement.dir,
        heading: main.querySelector('h1')?.textContent,
        alert: main.querySelector('[role=alert]')?.textContent,
        button: main.querySelector('button')?.textContent.trim(),
        font: getComputedStyle(main.querySelector('h1')).fontFamily,
      };`);
    assert.equal(screen.dir, want.dir);
    assert.equal(screen.heading, want.heading);
    assert.equal(screen.alert, want.error(join(dataDir, 'catalog.sqlite')));
    assert.equal(screen.button, want.button);
    if (lang === 'ar') assert.match(screen.font, /Noto Sans Arabic/);
    await shot('screen');

    // Nothing was written over the file or beside it: no backup, no log.
    assert.deepEqual(readFileSync(join(dataDir, 'catalog.sqlite')), notACatalog);
    assert.deepEqual(readdirSync(dataDir).sort(), ['catalog.sqlite', 'thumbnails']);
  });

  test('"Try again" still shows the screen while the file is there, and opens a new catalog once it was moved aside', async () => {
    await tryAgain();
    await until("return !!document.querySelector('.catalog-error [role=alert]')", 'the catalog error screen again');
    assert.equal(await session.execute("return document.querySelector('.catalog-error [role=alert]').textContent"),
      want.error(join(dataDir, 'catalog.sqlite')));

    const kept = join(dataHome, 'catalog kept aside.sqlite');
    renameSync(join(dataDir, 'catalog.sqlite'), kept);
    await tryAgain();
    await until("return !!document.querySelector('.setup-page')", 'the setup page');
    assert.equal(await session.execute('return document.documentElement.dir'), want.dir);
    await shot('setup-after');
    assert.deepEqual(readFileSync(kept), notACatalog);
    assert.ok(existsSync(join(dataDir, 'catalog.sqlite')));
  });
});
