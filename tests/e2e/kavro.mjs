// What the end-to-end tests of the views share: a library of the real test
// photos with capture dates, places and keywords written into them, a catalog
// scanned once and copied for every window, and a driver for one window that
// waits for conditions in the page (never for a fixed time), clicks and types
// through WebDriver, answers the GTK dialogs and the confirm prompts, and
// saves a screenshot of every screen it passes.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { cpSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { Session, kavroBinary, removeDir, root } from './webdriver.mjs';

export const photos = join(root, 'tests/data/downloads/photos');
export const screenshots = join(root, 'build/screenshots');
export const languages = (process.env.KAVRO_E2E_LANGUAGES ?? 'en,ar').split(',');
export const languageName = (lang) => (lang === 'ar' ? 'Arabic' : 'English');
export const dataFolder = 'com.kavro.virazirazovi';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const environment = { LANG: 'en_US.UTF-8', LC_ALL: '', LC_MESSAGES: '', LANGUAGE: '' };

// GTK's settings for the window: where the file dialogs would open if the
// program named no folder ("cwd", or GTK's own default "recent", the recent
// files, where a typed path is only taken once the dialog has switched itself
// to browsing).
export function gtkSettings(dir, startupMode = 'cwd') {
  mkdirSync(join(dir, 'glib-2.0/settings'), { recursive: true });
  writeFileSync(join(dir, 'glib-2.0/settings/keyfile'), `[org/gtk/settings/file-chooser]\nstartup-mode='${startupMode}'\n`);
  return { GSETTINGS_BACKEND: 'keyfile', XDG_CONFIG_HOME: dir };
}

// The library: every photo twice (so that each face is seen in two photos and
// its person is listed), in folders of their own, with what a camera would
// have written. "Lisbon" is a summer trip with places and a keyword (its last
// photo without a place), "Home" two winter days, and the loose photo has no
// date at all.
export const libraryPlan = [
  { file: 'Lisbon/sample1.jpg', from: 'sample1.jpg', taken: '2023:07:15 10:00:00', offset: '+01:00', place: [38.7223, -9.1393], keyword: 'Lisbon' },
  { file: 'Lisbon/sample2.jpg', from: 'sample2.jpg', taken: '2023:07:15 16:30:00', offset: '+01:00', place: [38.7139, -9.1334] },
  { file: 'Lisbon/sample3.jpg', from: 'sample3.jpg', taken: '2023:07:16 09:15:00', place: null },
  { file: 'Home/sample4.jpg', from: 'sample4.jpg', taken: '2024:12:24 18:00:00', offset: '+01:00' },
  { file: 'Home/sample5.jpg', from: 'sample5.jpg', taken: '2024:12:25 11:00:00', offset: '+01:00' },
  { file: 'sample6.jpg', from: 'sample6.jpg', taken: null },
].flatMap((entry) => [entry, { ...entry, file: entry.file.replace(/[^/]+$/, (name) => `copy-${name}`) }]);

const dms = (value) => {
  const v = Math.abs(value);
  const d = Math.floor(v);
  const m = Math.floor((v - d) * 60);
  const s = Math.round(((v - d) * 60 - m) * 60 * 100);
  return `${d}/1 ${m}/1 ${s}/100`;
};

const gpsTags = ['Exif.GPSInfo.GPSLatitudeRef', 'Exif.GPSInfo.GPSLatitude', 'Exif.GPSInfo.GPSLongitudeRef',
  'Exif.GPSInfo.GPSLongitude', 'Exif.GPSInfo.GPSAltitudeRef', 'Exif.GPSInfo.GPSAltitude'];

// Writes the photos of `plan` under `folder`: each entry's `from` is a photo of
// the downloaded set, or any photo by its full path.
export function makeLibrary(folder, plan = libraryPlan) {
  for (const entry of plan) {
    const target = join(folder, entry.file);
    mkdirSync(join(target, '..'), { recursive: true });
    copyFileSync(resolve(photos, entry.from), target);
    const edits = [];
    if (entry.taken === null) {
      edits.push(...['Exif.Image.DateTime', 'Exif.Photo.DateTimeOriginal', 'Exif.Photo.DateTimeDigitized'].map((tag) => `del ${tag}`));
    }
    if (entry.place === null) edits.push(...gpsTags.map((tag) => `del ${tag}`));
    if (entry.taken) edits.push(`set Exif.Photo.DateTimeOriginal ${entry.taken}`);
    if (entry.offset) edits.push(`set Exif.Photo.OffsetTimeOriginal ${entry.offset}`);
    if (Array.isArray(entry.place)) {
      const [lat, lon] = entry.place;
      edits.push(`set Exif.GPSInfo.GPSLatitudeRef ${lat < 0 ? 'S' : 'N'}`, `set Exif.GPSInfo.GPSLatitude ${dms(lat)}`,
        `set Exif.GPSInfo.GPSLongitudeRef ${lon < 0 ? 'W' : 'E'}`, `set Exif.GPSInfo.GPSLongitude ${dms(lon)}`);
    }
    if (entry.keyword) edits.push(`add Iptc.Application2.Keywords String ${entry.keyword}`);
    if (edits.length > 0) execFileSync('exiv2', ['-q', ...edits.flatMap((e) => ['-M', e]), 'mo', target]);
  }
}

// A data home holding a catalog of the library after its scan and analysis,
// made once per test file; every window starts from a copy of it. `plan` is
// the library's (the whole libraryPlan unless a test needs fewer photos);
// `sources` are more source folders beside the library, each `{ name, plan }`
// with a plan like the library's; `folders` answers their paths by name.
export async function scannedTemplate({ sources = [], plan = libraryPlan } = {}) {
  assert.ok(existsSync(kavroBinary), `${kavroBinary} is not built`);
  assert.ok(existsSync(photos), `${photos} is missing: run scripts/setup`);
  // Under build/ rather than the shared temporary folder, which other jobs
  // on the machine sweep.
  mkdirSync(join(root, 'build'), { recursive: true });
  const home = mkdtempSync(join(root, 'build', 'e2e-views-'));
  const library = join(home, 'Family Photos');
  makeLibrary(library, plan);
  const folders = {};
  for (const { name, plan } of sources) {
    folders[name] = join(home, name);
    makeLibrary(folders[name], plan);
  }
  const dataHome = join(home, 'template');
  mkdirSync(dataHome);
  const window = await KavroWindow.open({ dataHome, lang: 'en', name: 'template' });
  try {
    // The page reads the library once as it starts and scans on its own when
    // that read finds a folder: the folders are set only after it has shown
    // the setup page, so the one scan is the one asked for here.
    await window.waitFor("!!document.querySelector('.setup-page')", 'the setup page');
    await window.call('set_library_folder', { folder: library });
    for (const folder of Object.values(folders)) await window.call('set_library_folder', { folder });
    await window.call('begin_library_index', {});
    await window.waitForIdle();
  } finally {
    await window.close();
  }
  return { home, library, folders, dataHome, remove: () => removeDir(home) };
}

// A fresh copy of the template's data home for one window.
export function copyDataHome(template, name) {
  const copy = join(template.home, name);
  removeDir(copy);
  cpSync(template.dataHome, copy, { recursive: true });
  return copy;
}

// Opens a window on a fresh copy of the scanned catalog, with the desktop's
// stand-ins (and `env` besides), and waits for the start-up's own scan of the
// unchanged library to end.
export async function openLibraryWindow(template, name, lang, env = {}) {
  const dataHome = copyDataHome(template, `${name}-${lang}`);
  const desktop = fakeDesktop(join(template.home, `${name}-${lang}-desktop`));
  const [[lastStart]] = query(dataHome, 'SELECT started_at FROM scan_state');
  const window = await KavroWindow.open({ dataHome, lang, name, env: { ...env, PATH: desktop.path } });
  // The page starts a scan of its own when it opens on a library. Its start
  // comes some time after the window opens (later on a slow machine), so the
  // wait for the end of the work waits for that start first: otherwise it can
  // be over before the scan begins, and the scan runs into the test.
  await window.waitFor(`(async () => (await window.__KAVRO_IPC__.invoke('get_library_state', {})).scan.startedAt !== ${JSON.stringify(lastStart)})()`,
    'the scan the page starts when it opens on a library');
  await window.waitForIdle();
  await window.waitFor("document.querySelectorAll('.person-card').length > 0", 'the people tab');
  return { window, dataHome, desktop };
}

// The Python interpreter itself, found once: `python3` on PATH may be a
// version manager's launcher script, which costs most of a second a call.
let interpreter;
export function python() {
  interpreter ??= execFileSync('python3', ['-c', 'import sys; print(sys.executable)'], { encoding: 'utf8' }).trim();
  return interpreter;
}

export const catalogPath = (dataHome) => join(dataHome, dataFolder, 'catalog.sqlite');

// Runs a read-only query on a catalog (the program may have it open: the
// catalog is in WAL mode, and readers do not block its writer).
export function query(dataHome, sql, params = []) {
  const script = `
import json, sqlite3, sys
db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True, timeout=30)
print(json.dumps(db.execute(sys.argv[2], json.loads(sys.argv[3])).fetchall()))
`;
  return JSON.parse(execFileSync(python(), ['-c', script, catalogPath(dataHome), sql, JSON.stringify(params)], { encoding: 'utf8' }));
}

// Stand-ins for the desktop's opener and file manager, first on PATH: each
// call appends its arguments as one JSON line, so a test sees what the core
// asked the desktop to show. While the file `exitCode` holds a number, each
// ends with that status, as a desktop without a viewer does (gio's 2).
export function fakeDesktop(dir) {
  const bin = join(dir, 'bin');
  mkdirSync(bin, { recursive: true });
  const log = join(dir, 'desktop-calls.jsonl');
  const exitCode = join(dir, 'exit-code');
  for (const name of ['gio', 'gdbus']) {
    writeFileSync(join(bin, name), `#!${python()}
import json, os, sys
with open(${JSON.stringify(log)}, 'a') as f:
    f.write(json.dumps([${JSON.stringify(name)}] + sys.argv[1:]) + '\\n')
sys.exit(int(open(${JSON.stringify(exitCode)}).read()) if os.path.exists(${JSON.stringify(exitCode)}) else 0)
`, { mode: 0o755 });
  }
  return { path: `${bin}:${process.env.PATH}`, log, exitCode };
}

// What the core asked the desktop's stand-ins so far, one array per call.
export const desktopCalls = (desktop) => (existsSync(desktop.log)
  ? readFileSync(desktop.log, 'utf8').trim().split('\n').filter(Boolean).map((line) => JSON.parse(line)) : []);

// The shell's confirmation and alert dialogs shown so far, as it logged them.
export const dialogLines = (log) => (log && existsSync(log)
  ? readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line)) : []);

// A script expression (a promise), true once the program says it is quiet
// and the page has seen all of it: no scan, analysis, face index or export
// runs, and the page's view is at the program's revision with no refresh of
// its people list due or under way (the page's own mark).
export const quietProgram = `(async () => {
  const ipc = window.__KAVRO_IPC__;
  const [library, index, analysis, exported] = await Promise.all([ipc.invoke('get_library_state', {}),
    ipc.invoke('get_face_index_state', {}), ipc.invoke('get_analysis_state', {}), ipc.invoke('get_export_progress', {})]);
  const running = library.scan?.status === 'scanning' || library.scan?.chainRunning === true ||
    index.status === 'indexing' || analysis.progress?.status === 'running' || exported?.status === 'running';
  const revision = Math.max(library.scan?.revision ?? 0, index.revision ?? 0, analysis.progress?.revision ?? 0);
  const page = document.documentElement.dataset;
  return !running && page.quiet === 'true' && Number(page.revision) === revision;
})()`;

// A script expression, true once no motion that moves what the window shows
// is under way: a drift of a background alone (the start button's mesh)
// moves nothing a press or a picture waits for.
export const settledMotion = `document.getAnimations().every((a) => a.playState !== 'running' ||
  a.effect?.getTiming().iterations === Infinity ||
  ((frames) => frames.length > 0 && frames.every((k) => Object.keys(k).every((p) =>
    ['offset', 'computedOffset', 'easing', 'composite'].includes(p) || /^background-?[pP]osition/.test(p))))(
    a.effect?.getKeyframes?.() ?? []))`;

const webDriverKeys = {
  Escape: '\uE00C', Enter: '\uE007', Tab: '\uE004', End: '\uE010', Home: '\uE011',
  ArrowLeft: '\uE012', ArrowUp: '\uE013', ArrowRight: '\uE014', ArrowDown: '\uE015',
};

// Moves the real X pointer to a point of the screen and waits until it is
// there (xdotool's wait for a move that is not needed would last seconds).
function pointerTo(x, y) {
  const at = execFileSync('xdotool', ['getmouselocation', '--shell'], { encoding: 'utf8' });
  const value = (key) => Number(new RegExp(`^${key}=(-?\\d+)`, 'm').exec(at)?.[1]);
  if (value('X') === x && value('Y') === y) return;
  execFileSync('xdotool', ['mousemove', '--sync', String(x), String(y)]);
}

export class KavroWindow {
  // Starts the program on `dataHome` with the interface in `lang` (the
  // language of the locale, as a new user's first start finds it); `name`
  // prefixes the screenshots.
  static async open({ dataHome, lang, name, env = {} }) {
    const locale = { LANG: lang === 'ar' ? 'ar_EG.UTF-8' : 'en_US.UTF-8' };
    const dialogLog = `${dataHome}-dialogs.jsonl`;
    const session = await Session.start({ dataHome, env: { ...environment, ...locale, ...gtkSettings(`${dataHome}-config`),
      KAVRO_TEST_DIALOG_LOG: dialogLog, ...env } });
    const window = new KavroWindow(session, lang, name);
    window.dialogLog = dialogLog;
    await session.session('POST', '/timeouts', { script: 600000 });
    await session.setWindowRect({ width: 1280, height: 860 });
    await session.waitForPage();
    await window.waitFor(`document.documentElement.lang === ${JSON.stringify(lang)}`, 'the interface in the language of the locale');
    return window;
  }

  // A window of a program the test started itself (see Session.start's
  // `target`), in a new session of the driver.
  static async attach({ target, lang, name }) {
    const session = await Session.start({ target });
    const window = new KavroWindow(session, lang, name);
    await session.session('POST', '/timeouts', { script: 600000 });
    await session.waitForPage();
    return window;
  }

  constructor(session, lang, name) {
    this.session = session;
    this.lang = lang;
    this.name = name;
  }

  close() {
    return this.session.close().catch(() => {});
  }

  // A command through the bridge, as the interface calls it.
  async call(command, args) {
    const answer = await this.session.executeAsync(`window.__KAVRO_IPC__.invoke(arguments[0], arguments[1])
      .then((value) => done({ value }), (e) => done({ error: String(e?.message ?? e) }));`, [command, args]);
    if (answer.error !== undefined) throw new Error(`${command}: ${answer.error}`);
    return answer.value;
  }

  // Starts a scan of the library and answers the scan's state. The page may
  // have started it itself on seeing a new folder (its automatic run), in
  // which case the start is refused as busy and the scan already runs.
  async startScan() {
    try {
      return (await this.call('begin_library_index', {})).status;
    } catch (e) {
      if (!/Wait for the current scan/.test(e.message)) throw e;
      // The page's start has claimed the job; its state row says "scanning"
      // once that start has written it.
      await this.waitFor(`(async () => (await window.__KAVRO_IPC__.invoke('get_library_state', {})).scan.status !== 'idle')()`,
        'the scan the page started');
      return (await this.call('get_library_state', {})).scan.status;
    }
  }

  // Waits until the scan, the face index and the analysis have all ended,
  // the analysis chained after a scan included (the core holds the scan's
  // run as `chainRunning` until that chain has let go).
  waitForIdle(timeout = 600000) {
    return this.waitFor(`(async () => {
      const library = await window.__KAVRO_IPC__.invoke('get_library_state', {});
      const index = await window.__KAVRO_IPC__.invoke('get_face_index_state', {});
      const analysis = await window.__KAVRO_IPC__.invoke('get_analysis_state', {});
      return library.scan.status !== 'scanning' && library.scan.chainRunning !== true &&
        index.status !== 'indexing' && analysis.progress.status !== 'running';
    })()`, 'the end of the scan and the analysis', timeout);
  }

  // Polls `condition` (a script expression, may be a promise) in the page
  // until it is truthy, and answers its value; after `timeout` ms the test
  // fails with a screenshot and what the window shows.
  async waitFor(condition, what, timeout = 60000) {
    const answer = await this.session.executeAsync(`
      const end = Date.now() + arguments[0];
      const check = async () => { try { return await (${condition}); } catch (e) { return undefined; } };
      (async () => {
        for (;;) {
          const value = await check();
          if (value) return done({ value });
          if (Date.now() > end) return done({ timedOut: true });
          await new Promise((r) => setTimeout(r, 50));
        }
      })();`, [timeout]);
    if (!answer.timedOut) return answer.value;
    const seen = await this.session.execute("return document.querySelector('#root')?.innerText.slice(0, 1200)").catch(() => '');
    await this.saveShot(`failure-${this.name}`);
    throw new Error(`timed out waiting for ${what}; the window shows:\n${seen}`);
  }

  // The first element matching `css` whose text (or accessible name) is
  // `label`, or with no label the first match; waits for it to be there and
  // enabled.
  // `includes`: the text only has to hold `label`.
  async element(css, label, { enabled = true, includes = false } = {}) {
    const matches = `(e, wanted) => wanted === null || e.getAttribute('aria-label') === wanted ||
      (${includes} ? e.textContent.includes(wanted) : e.textContent.replace(/\\s+/g, ' ').trim() === wanted)`;
    // A press lands where the element is drawn, so motion (a dialog opening,
    // tiles dealt in) must have ended first.
    await this.waitFor(`(() => {
      const el = [...document.querySelectorAll(${JSON.stringify(css)})].find((e) => (${matches})(e, ${label === undefined ? 'null' : JSON.stringify(label)}));
      return !!el && (${!enabled} || !el.disabled) &&
        ${settledMotion};
    })()`, `${css}${label === undefined ? '' : ` “${label}”`}`);
    const found = await this.session.execute(`return [...document.querySelectorAll(arguments[0])].find((e) => (${matches})(e, arguments[1]))`,
      [css, label ?? null]);
    return found[ELEMENT];
  }

  async click(css, label, options) {
    const id = await this.element(css, label, options);
    await this.session.session('POST', `/element/${id}/click`, {});
  }

  async type(css, text, label) {
    const id = await this.element(css, label);
    await this.session.session('POST', `/element/${id}/value`, { text });
  }

  // Chooses the entry of value `value` in the list `css`, with a press as a
  // user would.
  async choose(css, value) {
    await this.element(css);
    const found = await this.session.execute(`return [...document.querySelector(arguments[0]).options]
      .find((option) => option.value === arguments[1])`, [css, value]);
    await this.session.session('POST', `/element/${found[ELEMENT]}/click`, {});
  }

  // Chooses a day (YYYY-MM-DD) in the day field `css` (its group) as a user
  // would: the month and the day from their lists, the year typed.
  async typeDay(css, day) {
    const [year, month, date] = day.split('-').map(Number);
    await this.choose(`${css} .day-field-month`, String(month));
    await this.choose(`${css} .day-field-day`, String(date));
    await this.type(`${css} .day-field-year`, String(year));
    await this.waitFor(`(() => {
      const field = document.querySelector(${JSON.stringify(css)});
      return field?.querySelector('.day-field-month').value === '${month}' && field.querySelector('.day-field-day').value === '${date}';
    })()`, `the day ${day} in ${css}`);
  }

  async clear(css, label) {
    const id = await this.element(css, label);
    await this.session.session('POST', `/element/${id}/clear`, {});
  }

  // A right click at the middle of the element with the real X pointer (the
  // driver's own pointer actions end a right click with a left click).
  async rightClick(css, label) {
    const id = await this.element(css, label);
    const box = await this.session.execute(`const r = arguments[0].getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`, [{ [ELEMENT]: id }]);
    const [left, top] = this.windowOrigin();
    const [x, y] = [left + box[0], top + box[1]];
    execFileSync('xdotool', ['mousemove', '--sync', String(x - 2), String(y - 2)]);
    execFileSync('xdotool', ['mousemove', '--sync', String(x), String(y), 'click', '3']);
  }

  // A left click with the real X pointer at the middle of the element, as a
  // user's hand gives it: through the window's own queue of input, behind
  // any key still waiting there. Waits only for the element, never for the
  // page to have taken what was typed before.
  async pointAndClick(css, label, options) {
    const id = await this.element(css, label, options);
    const box = await this.session.execute(`const r = arguments[0].getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`, [{ [ELEMENT]: id }]);
    this.clickAt(box);
  }

  // A left click with the real X pointer at a point of the page (its
  // viewport's coordinates), wherever the page has drawn what is there now.
  clickAt([x, y]) {
    const [left, top] = this.windowOrigin();
    pointerTo(left + Math.round(x), top + Math.round(y));
    execFileSync('xdotool', ['click', '1']);
  }

  // Turns the real mouse wheel `notches` notches (down when positive) with
  // the pointer at a point of the page.
  wheel(notches, [x, y] = [640, 480]) {
    const [left, top] = this.windowOrigin();
    pointerTo(left + x, top + y);
    execFileSync('xdotool', ['click', '--repeat', String(Math.abs(notches)), '--delay', '30', notches > 0 ? '5' : '4']);
  }

  // Types `text` with real key presses `delay` ms apart into the focused
  // element, as a person types; returns once the last key is pressed, not
  // once the page has it. The keyboard has an Arabic group besides the Latin
  // one, as an Arabic speaker's has: a letter missing from the keyboard
  // would be typed by changing the keyboard's map for each key, a change a
  // busy window can read only after the map went back.
  typeKeys(text, delay = 60) {
    execFileSync('setxkbmap', ['-layout', 'us,ara']);
    execFileSync('xdotool', ['type', '--delay', String(delay), text]);
  }

  // Presses keys by their X names (Escape, Return, ctrl+a) with the real
  // keyboard, one after the other.
  pressKeys(...names) {
    execFileSync('xdotool', ['key', '--delay', '60', ...names]);
  }

  // Drags `files` from a file manager's window (the test's drag source at
  // the screen's top right) onto the middle of this window with the real X
  // pointer; `whileOver` runs while the files are held over the window.
  // Every step waits for the page to see the drag's events.
  async dragFiles(files, whileOver) {
    const source = spawn(join(root, 'build/tests/kavro_drag_source'), files, {
      env: { ...process.env, GSETTINGS_BACKEND: 'memory' }, stdio: 'ignore',
    });
    const pointer = (...args) => execFileSync('xdotool', args.map(String));
    try {
      await until(() => {
        try {
          return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^kavro drag source$'], { encoding: 'utf8' }).trim();
        } catch {
          return false;
        }
      }, 'the drag source window');
      await this.session.executeAsync(`window.__drops = [];
        window.__KAVRO_IPC__.listen('shell:file-drop', (e) => window.__drops.push(e.type)).then(() => done());`);
      const [left, top] = this.windowOrigin();
      const target = [left + 640, top + 430];
      pointer('mousemove', '--sync', 1400, 100);
      pointer('mousedown', 1);
      for (let i = 1; i <= 10; i++) {
        pointer('mousemove', Math.round(1400 + ((target[0] - 1400) * i) / 10), Math.round(100 + ((target[1] - 100) * i) / 10));
      }
      // The source starts its drag when it has seen the motion; until the
      // window reports the drag, small moves over it repeat the motion.
      for (let i = 0; !(await this.session.execute("return window.__drops.includes('enter')")); i++) {
        if (i > 600) throw new Error('the window never saw the drag enter');
        pointer('mousemove', target[0] + (i % 2 === 0 ? 3 : -3), target[1]);
        await new Promise((r) => setTimeout(r, 50));
      }
      pointer('mousemove', target[0], target[1]);
      await this.waitFor("window.__drops.includes('over')", 'the drag over the window');
      await whileOver?.();
      pointer('mouseup', 1);
      await this.waitFor("window.__drops.includes('drop')", 'the drop');
    } finally {
      source.kill();
    }
  }

  // Where the window's web view begins on the screen.
  windowOrigin() {
    const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--classname', '^kavro$'], { encoding: 'utf8' }).trim().split('\n');
    for (const wid of ids) {
      const geometry = execFileSync('xdotool', ['getwindowgeometry', '--shell', wid], { encoding: 'utf8' });
      const value = (key) => Number(new RegExp(`^${key}=(\\d+)`, 'm').exec(geometry)[1]);
      if (value('WIDTH') >= 900) return [value('X'), value('Y')];
    }
    throw new Error('the window is not on the screen');
  }

  // A key press sent to the focused element of the page; `key` is a key
  // name of the web (ArrowLeft, Escape…) or a character.
  async key(name) {
    const key = webDriverKeys[name] ?? name;
    await this.session.session('POST', '/actions', {
      actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }],
    });
  }

  // The text of the first match with its runs of white space made one space;
  // a no-break space, which keeps a number with its unit, stays as it is.
  text(css) {
    return this.session.execute('return document.querySelector(arguments[0])?.textContent.replace(/[^\\S\\u00a0]+/g, " ").trim() ?? null', [css]);
  }

  texts(css) {
    return this.session.execute('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.replace(/[^\\S\\u00a0]+/g, " ").trim())', [css]);
  }

  count(css) {
    return this.session.execute('return document.querySelectorAll(arguments[0]).length', [css]);
  }

  // Clicks what asks for a confirmation and answers the shell's dialog that
  // it opens (Enter accepts, Escape cancels); gives the dialog as the shell
  // logged it from its widgets. The click itself returns only once the page
  // has its answer. With `shot`, the screen is saved while the dialog shows.
  async clickAndAnswer(css, label, accept, shot) {
    const seen = dialogLines(this.dialogLog).length;
    const clicked = this.click(css, label);
    const shown = await until(() => dialogLines(this.dialogLog)[seen], 'the confirmation dialog', 120000);
    await this.dialog(shown.title, []);
    if (shot) {
      mkdirSync(screenshots, { recursive: true });
      execFileSync(join(root, 'build/tests/kavro_screen_shot'), [join(screenshots, `window-${this.name}-${shot}-${this.lang}.png`)]);
    }
    await this.dialog(shown.title, [{ keys: [accept ? 'Return' : 'Escape'] }]);
    await clicked;
    return shown;
  }

  // A GTK dialog of the program, found by its title, gets `keys` (xdotool
  // key names) or a text typed into its focused field.
  async dialog(title, steps) {
    // Titles are compared whole, as the program set them (xdotool's own
    // name search cannot match text outside ASCII).
    const id = await until(() => {
      let ids = [];
      try {
        ids = execFileSync('xdotool', ['search', '--onlyvisible', '--classname', '^kavro$'], { encoding: 'utf8' }).trim().split('\n');
      } catch {
        // no window of the program is visible yet
      }
      return ids.find((wid) => {
        try {
          return execFileSync('xdotool', ['getwindowname', wid], { encoding: 'utf8' }).replace(/\n$/, '') === title;
        } catch {
          return false;  // the window went while it was looked at
        }
      });
    }, `the dialog titled ${title}`, 120000);
    // Keys go through the X server to the focused window, so the dialog
    // must hold the focus first.
    const focused = () => execFileSync('xdotool', ['getwindowfocus'], { encoding: 'utf8' }).trim() === id;
    await until(() => {
      execFileSync('xdotool', ['windowfocus', '--sync', id]);
      return focused();
    }, `the focus in the dialog ${title}`, 120000);
    for (const step of steps) {
      if (step.keys) execFileSync('xdotool', ['key', '--clearmodifiers', ...step.keys]);
      if (step.text !== undefined) execFileSync('xdotool', ['type', '--clearmodifiers', '--delay', '20', step.text]);
      if (step.answer) await answerDialog(id, title);
    }
  }

  // Answers an open dialog with a path typed into its location field (End
  // first leaves any completion that the field offers).
  chooseFile(title, path) {
    return this.dialog(title, [{ keys: ['ctrl+l'] }, { text: path }, { keys: ['End'] }, { answer: true }]);
  }

  // Answers a save dialog with a whole path typed over the offered name.
  saveAs(title, path) {
    return this.dialog(title, [{ keys: ['ctrl+a'] }, { text: path }, { keys: ['End'] }, { answer: true }]);
  }

  // Saves what the window shows once fonts, images and motion have settled.
  async shot(screen) {
    await this.waitFor(`document.fonts.ready.then(() => [...document.images].every((img) => img.complete) &&
      ${settledMotion} &&
      new Promise((painted) => requestAnimationFrame(() => requestAnimationFrame(() => painted(true)))))`,
    `a settled ${screen} screen`);
    await this.saveShot(`${this.name}-${screen}`);
  }

  async saveShot(name) {
    mkdirSync(screenshots, { recursive: true });
    writeFileSync(join(screenshots, `window-${name}-${this.lang}.png`), await this.session.screenshot());
  }
}

// The interface's own text tables and formatting, in `lang`, for the words a
// test expects to read in the window; the web view's preferred language is
// that of the window's locale, which decides the digits.
const browser = { languages: ['en-US'] };
Object.defineProperty(globalThis, 'navigator', { configurable: true, get: () => browser });

export async function interfaceTexts(lang) {
  browser.languages = [lang === 'ar' ? 'ar-EG' : 'en-US'];
  const textsModule = await import('../../ui/src/texts/index.js');
  const format = await import('../../ui/src/bridge/format.js');
  const filter = await import('../../ui/src/views/search-filters/filter.js');
  textsModule.setLanguage(lang);
  return { t: textsModule.texts, ...textsModule, ...format, emptyFilter: filter.emptyFilter };
}

// The names and contents of a zip, read with Python's zipfile: for each
// entry its name, size, CRC-32 and the SHA-256 of its bytes (checked against
// the stored CRC by testzip).
export function readZip(path) {
  const script = `
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    entries = [{'name': i.filename, 'size': i.file_size, 'crc': i.CRC,
                'sha256': hashlib.sha256(z.read(i)).hexdigest()} for i in z.infolist()]
print(json.dumps({'bad': bad, 'entries': entries}))
`;
  return JSON.parse(execFileSync(python(), ['-c', script, path], { encoding: 'utf8' }));
}

export function sha256(path) {
  return createHash('sha256').update(readFileSync(path)).digest('hex');
}

// The entries of a zip against the originals they were copied from: testzip
// finds nothing, the names are those expected, and each entry holds the bytes
// of its original. `expected` lists { fileName, path }.
export function assertZipHolds(zip, expected) {
  const { bad, entries } = readZip(zip);
  assert.equal(bad, null);
  assert.deepEqual(entries.map((e) => e.name).sort(), expected.map((p) => p.fileName).sort());
  for (const entry of entries) {
    const original = expected.find((p) => p.fileName === entry.name).path;
    assert.equal(entry.sha256, sha256(original), entry.name);
  }
}

// Exports through the panel and the save dialog, waits for the finished zip in
// the strip, and checks it with Python's zipfile against the originals;
// `shots` names the screenshots of the panel and of the result.
export async function exportToZip(window, t, ui, { button, photos: expected, zip, shots = ['export-panel', 'exported'] }) {
  await window.click(button.css, t.exportEllipsis);
  await window.waitFor(`document.querySelector('.export-panel .scope-panel-head strong')?.textContent ===
    ${JSON.stringify(t.exportTitle(expected.length))}`, 'the counted export');
  await window.shot(shots[0]);
  await window.click('.export-panel .export-actions button', t.saveAsZip);
  await window.saveAs(t.saveZipTitle, zip);
  await window.waitFor("!!document.querySelector('.export-result:not(.describe-note) .export-dismiss')", 'the finished export');
  const progress = await window.call('get_export_progress', {});
  assert.equal(progress.status, 'complete');
  assert.equal(await window.text('.export-result:not(.describe-note) .scan-label'), t.exportDone(zip.split('/').pop(), ui.formatBytes(progress.size)));
  await window.shot(shots[1]);
  assertZipHolds(zip, expected);
}

// Polls `check` (a function in the test) until it answers truthy, for states
// outside the page such as files and the desktop's calls.
// Presses Enter in the GTK dialog `id` until it has gone. GTK's location
// field drops an Enter that comes while it is still completing the path
// typed a moment before (a person typing is slower than that); the next
// Enter, pressed only while the dialog still holds the focus, is taken.
async function answerDialog(id, title) {
  const open = () => {
    try {
      execFileSync('xdotool', ['getwindowname', id], { stdio: 'ignore' });
      return true;
    } catch {
      return false;
    }
  };
  const focused = () => {
    try {
      return execFileSync('xdotool', ['getwindowfocus'], { encoding: 'utf8' }).trim() === id;
    } catch {
      return false;
    }
  };
  // Until a generous time has passed rather than for a number of presses: a
  // loaded machine may take longer than a press's wait to close the dialog.
  for (const end = Date.now() + 120000; open();) {
    if (Date.now() > end) throw new Error(`the dialog ${title} took no Enter`);
    if (focused()) execFileSync('xdotool', ['key', '--clearmodifiers', 'Return']);
    // An answered dialog goes at once; one that dropped the key stays.
    await until(() => !open(), `the dialog ${title} to close`, 1000).catch(() => {});
  }
}

export async function until(check, what, timeout = 60000) {
  for (const end = Date.now() + timeout; ;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A session bus of a test's own (dbus-daemon): its address, and a stop.
export async function privateBus() {
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let out = '';
  daemon.stdout.on('data', (d) => { out += d; });
  const address = await until(() => (out.includes('\n') ? out.split('\n')[0].trim() : false), 'the session bus');
  return { address, stop: () => daemon.kill() };
}
