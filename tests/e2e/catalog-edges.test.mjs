// The catalog at its edges, in the real program under Xvfb, which the test
// starts itself so that it can end it as a desktop does and see how it ended:
//
// - closing the window, and a SIGTERM in the middle of a scan, end the
//   program with status 0, the scan stopped as Stop stops it (resumable),
//   and the catalog whole in its file with no log beside it;
// - a copy of the catalog put back in place of the catalog while the log of
//   a later (killed) run lies beside it opens as the copy: the log is moved
//   aside and kept, the error screen says so, and Try again opens the copy;
// - another program's database in the catalog's place is refused untouched;
// - a read-only catalog is refused with its name before anything is made
//   beside it, and Try again opens it once the user may change it.
//
// The error screens are saved in English and Arabic under build/screenshots/.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { KavroWindow, dataFolder, languageName, languages, makeLibrary, python, query, sha256, until } from './kavro.mjs';
import { freePort, kavroBinary, removeDir, root } from './webdriver.mjs';

const PHOTOS = 36;
const heading = { en: 'Could not open your catalog', ar: 'تعذّر فتح الكتالوج' };
const iso = (text) => `\u2066${text}\u2069`;
const sentences = {
  setAside: {
    en: (kept) => 'Beside the catalog was a log that was not written for this catalog file: it belongs to a copy of the '
      + 'catalog from another time, or to another catalog. Kavro did not apply it and moved it aside. Choose Try again to '
      + `open the catalog as its file holds it. The file that was moved aside is kept here: ${kept}`,
    ar: (kept) => 'كان بجانب الكتالوج سجلّ لم يُكتب لملف الكتالوج هذا: فهو لنسخة من الكتالوج من وقت آخر، أو لكتالوج آخر. '
      + `لم يطبّقه Kavro ونقله جانبًا. اختر «حاول مجددًا» لفتح الكتالوج كما يحفظه ملفه. الملف الذي نُقل جانبًا محفوظ هنا: ${iso(kept)}`,
  },
  foreign: {
    en: (catalog) => "The catalog file is not a Kavro catalog but another program's database (with the table notes), so "
      + 'Kavro left it as it is. Move it out of the data folder to start a new catalog, or put your catalog back in its '
      + `place, then choose Try again: ${catalog}`,
    ar: (catalog) => `ملف الكتالوج ليس كتالوج Kavro بل قاعدة بيانات لبرنامج آخر (فيها الجدول ${iso('notes')})، لذا تركه Kavro `
      + `على حاله. انقله خارج مجلد البيانات لبدء كتالوج جديد، أو أعد كتالوجك إلى مكانه، ثم اختر «حاول مجددًا»: ${iso(catalog)}`,
  },
  readOnly: {
    en: (catalog) => 'The catalog file is read-only, so Kavro cannot keep your library in it. Give yourself permission to '
      + `change it, then choose Try again: ${catalog}`,
    ar: (catalog) => 'ملف الكتالوج للقراءة فقط، لذا لا يستطيع Kavro حفظ مكتبتك فيه. امنح نفسك صلاحية تغييره، ثم اختر '
      + `«حاول مجددًا»: ${iso(catalog)}`,
  },
};

// Root may change any file: the program then runs without the capabilities
// that let it, as any user's program runs.
const asUser = process.getuid?.() === 0 ? ['setpriv', '--bounding-set=-dac_override,-dac_read_search,-fowner'] : [];

describe('the catalog at its edges', () => {
  let home;
  let library;
  let counter = 0;
  const running = [];

  before(() => {
    assert.ok(existsSync(kavroBinary), `${kavroBinary} is not built`);
    mkdirSync(join(root, 'build'), { recursive: true });
    home = join(root, 'build', `e2e-catalog-edges-${process.pid}`);
    removeDir(home);
    library = join(home, 'Photos');
    makeLibrary(library, Array.from({ length: PHOTOS }, (_, i) => ({ file: `photo-${i + 1}.jpg`, from: `sample${(i % 6) + 1}.jpg` })));
  });

  after(async () => {
    for (const { program, window } of running) {
      await window?.close();
      if (program.exitCode === null && program.signalCode === null) program.kill('SIGKILL');
    }
    if (home) removeDir(home);
  });

  // Starts the program on `dataHome` and attaches a window to it; `ended`
  // answers how the program ended.
  async function launch(dataHome, lang = 'en', { user = false } = {}) {
    const target = `127.0.0.1:${await freePort()}`;
    const [command, ...args] = [...(user ? asUser : []), kavroBinary, '--automation'];
    const program = spawn(command, args, {
      env: { ...process.env, XDG_DATA_HOME: dataHome, WEBKIT_INSPECTOR_SERVER: target, GSETTINGS_BACKEND: 'memory',
        LANG: lang === 'ar' ? 'ar_EG.UTF-8' : 'en_US.UTF-8', LC_ALL: '', LC_MESSAGES: '', LANGUAGE: '' },
      stdio: 'ignore',
    });
    const ended = new Promise((done) => program.on('exit', (code, signal) => done({ code, signal })));
    const run = { program, ended };
    running.push(run);
    run.window = await KavroWindow.attach({ target, lang, name: 'catalog-edges' });
    await run.window.waitFor(`document.documentElement.lang === ${JSON.stringify(lang)}`, 'the interface in its language');
    return run;
  }

  // Closes the window as its close button does, and answers how the program ended.
  async function closeWindow(run) {
    await run.window.session.session('DELETE', '/window').catch(() => {});
    const how = await run.ended;
    await run.window.close();
    return how;
  }

  async function kill(run, signal) {
    run.program.kill(signal);
    const how = await run.ended;
    await run.window.close();
    return how;
  }

  const newDataHome = (name) => {
    const dataHome = join(home, `${name}-${++counter}`);
    mkdirSync(dataHome, { recursive: true });
    return dataHome;
  };
  const dataDir = (dataHome) => join(dataHome, dataFolder);
  const listing = (dataHome) => readdirSync(dataDir(dataHome)).sort();
  const working = (dataHome) => listing(dataHome).filter((name) => /^catalog\.sqlite-(wal|shm|journal)$/.test(name));

  async function errorScreen(window) {
    await window.waitFor("!!document.querySelector('.catalog-error [role=alert]')", 'the catalog error screen');
    return window.session.execute(`const main = document.querySelector('.catalog-error');
      return { heading: main.querySelector('h1')?.textContent, alert: main.querySelector('[role=alert]')?.textContent,
        dir: document.documentElement.dir };`);
  }
  // Adds a source; the page may be scanning the library it opened on, which
  // holds the change until the scan has ended.
  const addFolder = (window, folder) => until(() => window.call('set_library_folder', { folder }).then(() => true, (e) => {
    if (/Wait for the current scan/.test(e.message)) return false;
    throw e;
  }), 'the folder added');
  const tryAgain = (window) => window.session.startPageAnew("document.querySelector('.catalog-error button').click()");

  test('closing the window and a SIGTERM in the middle of a scan end the program with 0 and leave no log', async () => {
    const dataHome = newDataHome('close');
    let run = await launch(dataHome);
    await run.window.call('set_library_folder', { folder: library });
    assert.equal(await run.window.startScan(), 'scanning');
    // The catalog is held a moment so that the scan is surely still running
    // when the signal comes; the program ends once it has let go.
    await run.window.call('shell:emit_test_event', { event: 'test-hold', thread: 'job', holdMs: 2000 });
    assert.deepEqual(await kill(run, 'SIGTERM'), { code: 0, signal: null });
    assert.deepEqual(working(dataHome), []);
    assert.deepEqual(query(dataHome, 'SELECT status, error, current_file FROM scan_state WHERE id = 1'),
      [['failed', 'Stopped by user. Resume to continue.', null]]);

    // The scan goes on from there in the next run, which the window's close ends.
    run = await launch(dataHome);
    await run.window.waitFor(`(async () => (await window.__KAVRO_IPC__.invoke('get_library_state', {})).scan.status === 'complete')()`,
      'the scan the page resumes to its end', 300000);
    await run.window.shot('resumed');
    assert.deepEqual(await closeWindow(run), { code: 0, signal: null });
    assert.deepEqual(working(dataHome), []);
    assert.deepEqual(query(dataHome, "SELECT count(*) FROM photos WHERE status = 'complete'"), [[PHOTOS]]);
  });

  for (const lang of languages) {
    test(`a copy put back beside the log of a later run opens as the copy; the log is kept aside (${languageName(lang)})`, async () => {
      const dataHome = newDataHome(`copy-${lang}`);
      const first = join(home, `first-${counter}`);
      const later = join(home, `later-${counter}`);
      mkdirSync(first);
      mkdirSync(later);
      let run = await launch(dataHome, lang);
      await run.window.call('set_library_folder', { folder: first });
      assert.deepEqual(await closeWindow(run), { code: 0, signal: null });
      const copy = join(home, `copy-${counter}.sqlite`);
      copyFileSync(join(dataDir(dataHome), 'catalog.sqlite'), copy);

      // A later run adds a folder and is killed: its log stays beside the file.
      run = await launch(dataHome, lang);
      await addFolder(run.window, later);
      assert.deepEqual(await kill(run, 'SIGKILL'), { code: null, signal: 'SIGKILL' });
      const log = join(dataDir(dataHome), 'catalog.sqlite-wal');
      assert.ok(statSync(log).size > 0, 'the killed run left its log');
      const logHash = sha256(log);

      // The copy is put back; the log of the later run still lies beside it.
      copyFileSync(copy, join(dataDir(dataHome), 'catalog.sqlite'));
      run = await launch(dataHome, lang);
      const screen = await errorScreen(run.window);
      const kept = listing(dataHome).filter((name) => name.startsWith('catalog-set-aside-'));
      assert.equal(kept.length, 1, listing(dataHome).join(', '));
      assert.equal(screen.heading, heading[lang]);
      assert.equal(screen.alert, sentences.setAside[lang](join(dataDir(dataHome), kept[0])));
      assert.equal(screen.dir, lang === 'ar' ? 'rtl' : 'ltr');
      await run.window.shot('log-set-aside');
      assert.equal(sha256(join(dataDir(dataHome), kept[0])), logHash);
      assert.equal(sha256(join(dataDir(dataHome), 'catalog.sqlite')), sha256(copy));
      assert.ok(!existsSync(log));

      await tryAgain(run.window);
      await run.window.waitFor("!document.querySelector('.catalog-error')", 'the catalog opened');
      const folders = (await run.window.call('get_library_state', {})).folders.map((f) => f.path);
      assert.deepEqual(folders, [first]);
      assert.deepEqual(await closeWindow(run), { code: 0, signal: null });
      assert.deepEqual(working(dataHome), []);
    });

    test(`another program's database in the catalog's place is refused untouched (${languageName(lang)})`, async () => {
      const dataHome = newDataHome(`foreign-${lang}`);
      const catalog = join(dataDir(dataHome), 'catalog.sqlite');
      mkdirSync(dataDir(dataHome));
      execFileSync(python(), ['-c', `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute('CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)')
db.execute("INSERT INTO notes(body) VALUES ('milk'), ('eggs')")
db.commit()
db.close()
`, catalog]);
      const bytes = readFileSync(catalog);
      const run = await launch(dataHome, lang);
      const screen = await errorScreen(run.window);
      assert.equal(screen.alert, sentences.foreign[lang](catalog));
      await run.window.shot('foreign-database');
      await tryAgain(run.window);
      assert.equal((await errorScreen(run.window)).alert, sentences.foreign[lang](catalog));
      assert.deepEqual(await closeWindow(run), { code: 0, signal: null });
      assert.deepEqual(readFileSync(catalog), bytes);
      assert.deepEqual(listing(dataHome), ['catalog.sqlite', 'thumbnails']);
    });

    test(`a read-only catalog is named, nothing is made beside it, and it opens once it may be changed (${languageName(lang)})`, async () => {
      const dataHome = newDataHome(`read-only-${lang}`);
      let run = await launch(dataHome, lang);
      await run.window.call('set_library_folder', { folder: library });
      await run.window.waitForIdle();
      assert.deepEqual(await closeWindow(run), { code: 0, signal: null });
      const catalog = join(dataDir(dataHome), 'catalog.sqlite');
      chmodSync(catalog, 0o444);
      const before = listing(dataHome);
      const bytes = sha256(catalog);

      run = await launch(dataHome, lang, { user: true });
      const screen = await errorScreen(run.window);
      assert.equal(screen.alert, sentences.readOnly[lang](catalog));
      await run.window.shot('read-only-catalog');
      assert.deepEqual(listing(dataHome), before);
      assert.equal(sha256(catalog), bytes);

      chmodSync(catalog, 0o644);
      await tryAgain(run.window);
      await run.window.waitFor("!document.querySelector('.catalog-error')", 'the catalog opened');
      for (const name of working(dataHome)) assert.equal(statSync(join(dataDir(dataHome), name)).mode & 0o777, 0o644, name);
      assert.deepEqual(await closeWindow(run), { code: 0, signal: null });
      assert.deepEqual(working(dataHome), []);
    });
  }
});
