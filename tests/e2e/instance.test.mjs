// One Kavro per data folder. A second start on the folder of a running
// program touches nothing there (no catalog opened, none of the start-up's
// repairs) and ends at once: over the session bus it first asks the running
// program to bring its window to the front; without a bus it says that Kavro
// is already running. A program killed outright leaves the folder free for
// the next start.
//
// The test starts the programs itself, on a session bus of its own, and
// attaches a driver to the first one.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { KavroWindow, makeLibrary, privateBus, query, sha256, until } from './kavro.mjs';
import { endProgram, freePort, kavroBinary, removeDir, root } from './webdriver.mjs';

const PHOTOS = 60;

// Runs a program to its end (at most `limit` ms): its status, its standard
// error and how long it took.
function runToEnd(args, env, limit = 120000) {
  return new Promise((done, failed) => {
    const started = Date.now();
    const child = spawn(kavroBinary, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      failed(new Error(`the second start did not end within ${limit} ms; it wrote: ${stderr}`));
    }, limit);
    child.on('exit', (status, signal) => {
      clearTimeout(timer);
      done({ status, signal, stderr, ms: Date.now() - started });
    });
  });
}

const xdotool = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' }).trim();
const focusedWindow = () => xdotool('getwindowfocus');

describe('a second start on the data folder of a running Kavro', { timeout: 300000 }, () => {
  let home;
  let dataHome;
  let library;
  let bus;
  let env;
  let program;
  let window;
  let other;

  const catalogFiles = () => ['catalog.sqlite', 'catalog.sqlite-wal'].map((name) => {
    const path = join(dataHome, 'com.kavro.virazirazovi', name);
    return existsSync(path) ? { name, sha: sha256(path), mtime: statSync(path).mtimeMs } : { name, missing: true };
  });
  const catalogRows = () => ({
    scan: query(dataHome, 'SELECT status, current_file, error FROM scan_state WHERE id = 1'),
    folders: query(dataHome, 'SELECT path, availability FROM folders ORDER BY id'),
  });

  async function startFirst(name) {
    const target = `127.0.0.1:${await freePort()}`;
    const started = spawn(kavroBinary, ['--automation'], { env: { ...env, WEBKIT_INSPECTOR_SERVER: target }, stdio: 'ignore' });
    return { started, window: await KavroWindow.attach({ target, lang: 'en', name }) };
  }

  before(async () => {
    mkdirSync(join(root, 'build'), { recursive: true });
    home = join(root, 'build', `e2e-instance-${process.pid}`);
    removeDir(home);
    library = join(home, 'Photos');
    makeLibrary(library, Array.from({ length: PHOTOS }, (_, i) => ({ file: `photo-${i + 1}.jpg`, from: `sample${(i % 6) + 1}.jpg` })));
    dataHome = join(home, 'data');
    mkdirSync(dataHome, { recursive: true });
    bus = await privateBus();
    mkdirSync(join(home, 'runtime'), { recursive: true, mode: 0o700 });
    env = {
      ...process.env, XDG_DATA_HOME: dataHome, XDG_RUNTIME_DIR: join(home, 'runtime'), DBUS_SESSION_BUS_ADDRESS: bus.address,
      GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1', LANG: 'en_US.UTF-8', LC_ALL: '', LC_MESSAGES: '', LANGUAGE: '',
    };
    ({ started: program, window } = await startFirst('instance'));
  });

  after(async () => {
    await window?.close();
    await endProgram(program, 'SIGKILL');
    await endProgram(other);
    bus?.stop();
    if (home) removeDir(home);
  });

  test('ends at once without touching the catalog, and the first window comes to the front', async () => {
    // Another window has the focus when the second start asks for Kavro's.
    const [kavroWindow] = xdotool('search', '--onlyvisible', '--classname', '^kavro$').split('\n')
      .filter((id) => Number(/WIDTH=(\d+)/.exec(xdotool('getwindowgeometry', '--shell', id))[1]) >= 900);
    assert.ok(kavroWindow, 'the first window is on the screen');
    other = spawn(join(root, 'build/tests/kavro_drag_source'), [library], { env: { ...process.env, GSETTINGS_BACKEND: 'memory' }, stdio: 'ignore' });
    const otherWindow = await until(() => {
      try {
        return xdotool('search', '--onlyvisible', '--name', '^kavro drag source$');
      } catch {
        return false;
      }
    }, 'the other window');
    await until(() => {
      xdotool('windowfocus', '--sync', otherWindow);
      return focusedWindow() === otherWindow;
    }, 'the focus on the other window');

    await window.call('set_library_folder', { folder: library });
    // The scan starts; once it has answered (its start takes the catalog
    // itself, so the hold must not come first), a job takes the catalog until
    // the test lets go, so that the scan is still running while the second
    // program starts. The library is large enough that its scan outlasts the
    // one call between the two by far.
    assert.equal(await window.startScan(), 'scanning');
    await window.call('shell:emit_test_event', { event: 'test-hold', thread: 'job', holdMs: 600000 });
    const files = catalogFiles();
    const rows = catalogRows();
    assert.deepEqual(rows.scan.map((r) => r[0]), ['scanning']);

    // It ends (a start that opened a window of its own never would; the
    // limit is only there to end such a start).
    const second = await runToEnd([], env);
    assert.deepEqual([second.status, second.signal, second.stderr], [0, null, '']);
    await until(() => focusedWindow() === kavroWindow, 'the focus back on the first window', 30000);

    // Without a session bus the second start cannot reach the first one, and says so.
    const alone = await runToEnd([], { ...env, DBUS_SESSION_BUS_ADDRESS: '', XDG_RUNTIME_DIR: join(home, 'runtime') });
    assert.deepEqual([alone.status, alone.signal, alone.stderr], [1, null, 'Kavro is already running.\n']);

    assert.deepEqual(catalogFiles(), files, 'the catalog was written');
    assert.deepEqual(catalogRows(), rows);
    assert.equal(program.exitCode, null);
    await window.shot('shown-again');

    // The first one's scan goes on to its end.
    await window.call('shell:emit_test_event', { release: true });
    await window.waitFor(`(async () => (await window.__KAVRO_IPC__.invoke('get_library_state', {})).scan.status === 'complete')()`,
      'the end of the scan');
    assert.deepEqual(query(dataHome, "SELECT count(*) FROM photos WHERE status = 'complete'"), [[PHOTOS]]);
    assert.equal(await window.count('.app-error'), 0, await window.text('.app-error'));
  });

  test('after the first program is killed, a new start opens normally', async () => {
    // Killed whatever it is doing (its analysis of the photos may still run).
    await window.close();
    window = undefined;
    const ended = new Promise((done) => program.once('exit', done));
    program.kill('SIGKILL');
    await ended;
    ({ started: program, window } = await startFirst('instance-after-kill'));
    await window.waitFor("document.querySelector('.app-frame')?.dataset.screen === 'people'", 'the people tab');
    assert.equal(program.exitCode, null);
    // It holds the folder now: another start is sent to it.
    const second = await runToEnd([], env);
    assert.deepEqual([second.status, second.stderr], [0, '']);
    await window.shot('after-kill');
  });
});
