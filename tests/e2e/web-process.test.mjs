// The web view's page runs in a process of its own. When that process ends
// in the middle of a scan (a crash of the renderer; killed here), the window
// stays, the page is loaded again as it starts and follows the scan that the
// core goes on with to its end.
//
// The driver ends its session when the page it drives crashes, so the test
// starts the program itself and attaches a driver to it twice, before and
// after the crash.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { KavroWindow, makeLibrary, query, until } from './kavro.mjs';
import { endProgram, freePort, kavroBinary, processesUnder, removeDir, root } from './webdriver.mjs';

const PHOTOS = 60;

describe('the window when its web process ends', () => {
  let home;
  let dataHome;
  let library;
  let program;
  let target;
  let window;

  const webProcesses = () => processesUnder(program.pid).filter((p) => p.name.startsWith('WebKitWebProces')).map((p) => p.pid);

  before(async () => {
    mkdirSync(join(root, 'build'), { recursive: true });
    home = join(root, 'build', `e2e-web-process-${process.pid}`);
    removeDir(home);
    library = join(home, 'Photos');
    // Enough photos that the scan outlasts the few calls that end its page.
    makeLibrary(library, Array.from({ length: PHOTOS }, (_, i) => ({ file: `photo-${i + 1}.jpg`, from: `sample${(i % 6) + 1}.jpg` })));
    dataHome = join(home, 'data');
    mkdirSync(dataHome, { recursive: true });
    target = `127.0.0.1:${await freePort()}`;
    program = spawn(kavroBinary, ['--automation'], {
      env: { ...process.env, XDG_DATA_HOME: dataHome, WEBKIT_INSPECTOR_SERVER: target, GSETTINGS_BACKEND: 'memory',
        LANG: 'en_US.UTF-8', LC_ALL: '', LC_MESSAGES: '', LANGUAGE: '' },
      stdio: 'ignore',
    });
    window = await KavroWindow.attach({ target, lang: 'en', name: 'web-process' });
  });

  after(async () => {
    await window?.close();
    await endProgram(program);
    if (home) removeDir(home);
  });

  test('a scan goes on, the page comes back and follows it to its end', async () => {
    await window.call('set_library_folder', { folder: library });
    // The scan starts and, once it has answered (its start takes the catalog
    // itself, so the hold must not come first) and long before it can have
    // ended, a job takes the catalog and keeps it until the test lets go, so
    // that the scan is still running while its page is gone and comes back.
    // The hold is answered once held.
    assert.equal(await window.startScan(), 'scanning');
    await window.call('shell:emit_test_event', { event: 'test-hold', thread: 'job', holdMs: 60000 });
    const [crashed] = webProcesses();
    assert.ok(crashed, 'no web process under the program');
    process.kill(crashed, 'SIGKILL');
    await window.close();

    // The same program shows a new page in a new web process.
    await until(() => webProcesses().some((pid) => pid !== crashed), 'a new web process');
    window = await KavroWindow.attach({ target, lang: 'en', name: 'web-process' });
    assert.equal(program.exitCode, null);
    assert.deepEqual(query(dataHome, 'SELECT status FROM scan_state WHERE id = 1'), [['scanning']]);
    await window.call('shell:emit_test_event', { release: true });
    // It opens on the people tab of the library (not the setup page), without
    // an error: it did not try a scan of its own, and follows this one to its end.
    await window.waitFor("document.querySelector('.app-frame')?.dataset.screen === 'people'", 'the people tab');
    await window.waitFor(`(async () => (await window.__KAVRO_IPC__.invoke('get_library_state', {})).scan.status === 'complete')()`,
      'the end of the scan');
    assert.deepEqual(query(dataHome, "SELECT count(*) FROM photos WHERE status = 'complete'"), [[PHOTOS]]);
    assert.equal(await window.count('.app-error'), 0, await window.text('.app-error'));
    await window.shot('recovered');
  });

  // Without a GPU the page's tiles are painted on the CPU: no painting
  // thread of the page's process holds a GL context of Mesa's software
  // rasteriser (such threads aborted the process as they ended).
  test('without a GPU the page is painted on the CPU', async (t) => {
    const gpu = existsSync('/dev/dri') && readdirSync('/dev/dri').some((name) => name.startsWith('renderD'));
    if (gpu || process.env.WEBKIT_SKIA_ENABLE_CPU_RENDERING !== undefined) {
      t.skip('this machine has a GPU, or its environment chooses the painting itself');
      return;
    }
    // A screen drawn anew, so that the page has painted since it came back.
    await window.click('.gallery-switch [role=tab]', 'Albums');
    await window.shot('albums');
    const [page] = webProcesses();
    assert.ok(readFileSync(`/proc/${page}/environ`, 'latin1').split('\0').includes('WEBKIT_SKIA_ENABLE_CPU_RENDERING=1'));
    const threads = readdirSync(`/proc/${page}/task`).map((id) => {
      try { return readFileSync(`/proc/${page}/task/${id}/comm`, 'utf8').trim(); } catch { return ''; }
    });
    assert.ok(!threads.some((name) => name.startsWith('SkiaGPU')), threads.join(', '));
  });
});
