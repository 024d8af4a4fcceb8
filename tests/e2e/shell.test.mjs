// The real program under Xvfb, driven through WebKitWebDriver: the window, the
// bridge in both directions, the page's policy, and a failed start-up.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { until } from './kavro.mjs';
import { Session, decodePng, kavroBinary, removeDir, root, tempDataHome } from './webdriver.mjs';

describe('the window of a running Kavro', () => {
  let session;
  let dataHome;
  let server;
  let serverHits = 0;
  let serverPort;

  before(async () => {
    assert.ok(existsSync(kavroBinary), `${kavroBinary} is not built`);
    server = http.createServer((req, res) => {
      serverHits++;
      res.setHeader('Access-Control-Allow-Origin', '*');
      res.end('reached');
    });
    await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
    serverPort = server.address().port;
    dataHome = tempDataHome();
    session = await Session.start({
      dataHome,
      env: { LANG: 'ar_EG.UTF-8', LC_ALL: '', LC_MESSAGES: '', LANGUAGE: '', GSETTINGS_BACKEND: 'memory' },
    });
    await session.waitForPage();
  });

  after(async () => {
    await session?.close().catch(() => {});
    server?.close();
    if (dataHome) removeDir(dataHome);
  });

  test('is titled in the interface\'s language and sized as configured, and keeps its minimum size', async () => {
    // The locale is Arabic, and so is the interface that titles the window.
    assert.equal(await session.title(), 'Kavro — الأشخاص في صورك');
    const rect = await session.windowRect();
    assert.deepEqual([rect.width, rect.height], [1280, 820]);
    await session.setWindowRect({ width: 500, height: 400 });
    const shrunk = await session.windowRect();
    assert.deepEqual([shrunk.width, shrunk.height], [960, 620]);
    await session.setWindowRect({ width: 1280, height: 820 });
  });

  test('carries the 32 by 32 window icon', () => {
    const id = execFileSync('xdotool', ['search', '--onlyvisible', '--classname', '^kavro$'], { encoding: 'utf8' })
      .trim().split('\n')[0];
    const icon = execFileSync('xprop', ['-id', id, '_NET_WM_ICON'], { encoding: 'utf8' });
    assert.match(icon, /^_NET_WM_ICON\(CARDINAL\) = \s*Icon \(32 x 32\):/);
  });

  test('set up the data directory before the window opened', () => {
    const dir = join(dataHome, 'com.kavro.virazirazovi');
    assert.ok(existsSync(join(dir, 'catalog.sqlite')));
    assert.ok(existsSync(join(dir, 'thumbnails')));
  });

  test('a command call resolves with its answer; an unknown one is refused', async () => {
    const answer = await session.executeAsync(`
      window.__KAVRO_IPC__.invoke('stop_operation', {}).then((v) => done({ value: v }), (e) => done({ error: e.message }));`);
    assert.deepEqual(answer, { value: null });
    const refused = await session.executeAsync(`
      window.__KAVRO_IPC__.invoke('Stop_operation', {}).then((v) => done({ value: v }), (e) => done({ error: e.message }));`);
    assert.deepEqual(refused, { error: 'Unknown command: Stop_operation' });
    const badArgs = await session.executeAsync(`
      window.__KAVRO_IPC__.invoke('stop_operation', [1]).then((v) => done({ value: v }), (e) => done({ error: e.message }));`);
    assert.ok(badArgs.error, 'arguments that are no object are refused');
  });

  test('an answer keeps the key order the core wrote, also when it comes long after the call', async () => {
    // A job holds the catalog until the test lets go, at least 12 s later:
    // longer than WebKit keeps the script context of a message that no other
    // message follows. The calls made meanwhile are answered when it lets go,
    // and not before.
    await session.executeAsync(`
      const ipc = window.__KAVRO_IPC__;
      ipc.invoke('shell:emit_test_event', { event: 'test-hold', thread: 'job', holdMs: 600000 }).then(() => {
        window.__held = Promise.all([ipc.invoke('get_library_state', {}), ipc.invoke('get_face_index_state', {})])
          .then(([library, index]) => ({ library: JSON.stringify(library), index: Object.keys(index) }), (e) => ({ error: String(e) }));
        window.__held.then((answer) => { window.__heldAnswer = answer; });
        done();
      });`);
    await new Promise((r) => setTimeout(r, 12000));
    assert.equal(await session.execute('return window.__heldAnswer ?? null'), null, 'answered while the catalog was held');
    await session.executeAsync(`window.__KAVRO_IPC__.invoke('shell:emit_test_event', { release: true }).then(() => done());`);
    const answers = await session.executeAsync('window.__held.then(done);');
    assert.equal(answers.error, undefined);
    const library = JSON.parse(answers.library);
    assert.deepEqual(Object.keys(library), ['folders', 'catalogPath', 'scan']);
    assert.deepEqual(Object.keys(library.scan), ['status', 'stage', 'totalKnown', 'total', 'completed', 'failed',
      'currentFile', 'error', 'message', 'startedAt', 'revision', 'chainRunning']);
    assert.equal(library.scan.status, 'idle');
    assert.deepEqual(answers.index, ['status', 'total', 'completed', 'failed', 'faces', 'people', 'currentFile', 'error',
      'modelVersion', 'detectorSize', 'revision']);
    // The program lived through it and still answers.
    assert.deepEqual(await session.executeAsync(`
      window.__KAVRO_IPC__.invoke('stop_operation', {}).then((v) => done({ value: v }), (e) => done({ error: e.message }));`),
    { value: null });
  });

  for (const thread of ['pool', 'job']) test(`an event emitted on a ${thread} thread reaches the listener until it unlistens`, async () => {
    const result = await session.executeAsync(`
      const ipc = window.__KAVRO_IPC__;
      const got = [];
      const emit = (n) => ipc.invoke('shell:emit_test_event', { event: 'test-progress', thread: '${thread}', payload: { n, text: 'ü—✓' } });
      const wait = (ms) => new Promise((r) => setTimeout(r, ms));
      (async () => {
        const unlisten = await ipc.listen('test-progress', (p) => got.push(p));
        await emit(1);
        for (let i = 0; i < 3000 && got.length < 1; i++) await wait(20);
        unlisten();
        // The state before it goes out while nobody listens, and surely before
        // the next: a thread of its own emits it once it holds the catalog and
        // is let go, and a call that needs the catalog is answered only after
        // that. Emitted from two threads at once, the later state could go out
        // first on a loaded machine and be overtaken by the one before it.
        await ipc.invoke('shell:emit_test_event', { event: 'test-progress', thread: '${thread}', payload: { n: 2, text: 'ü—✓' }, holdMs: 600000 });
        await ipc.invoke('shell:emit_test_event', { release: true });
        await ipc.invoke('get_library_state', {});
        // A listener of its own that comes later gets the next state; the
        // listener that went gets neither that one nor the one before it
        // (the program delivers the newest state of an event once).
        const later = [];
        const unlistenLater = await ipc.listen('test-progress', (p) => later.push(p));
        await emit(3);
        for (let i = 0; i < 3000 && !later.some((p) => p.n === 3); i++) await wait(20);
        unlistenLater();
        done({ got, later: later.map((p) => p.n).filter((n) => n === 3) });
      })().catch((e) => done({ error: String(e) }));`);
    assert.deepEqual(result, { got: [{ n: 1, text: 'ü—✓' }], later: [3] });
  });

  test('a burst of states while the page is busy reaches it as the newest one only', async () => {
    // 5,000 states of one event are emitted before the window can hand any
    // over, and the page then keeps its thread for a second: it is handed the
    // newest state once, not a backlog to work through.
    const result = await session.executeAsync(`
      const ipc = window.__KAVRO_IPC__;
      const got = [];
      const wait = (ms) => new Promise((r) => setTimeout(r, ms));
      (async () => {
        const unlisten = await ipc.listen('test-burst', (p) => got.push(p.i));
        await ipc.invoke('shell:emit_test_event', { event: 'test-burst', thread: 'main', repeat: 5000 });
        const until = Date.now() + 1000;
        while (Date.now() < until);
        // A last state after the burst shows that everything before it was handed over.
        await ipc.invoke('shell:emit_test_event', { event: 'test-burst', thread: 'main', repeat: 1 });
        for (let i = 0; i < 3000 && got.at(-1) !== 0; i++) await wait(20);
        unlisten();
        done(got);
      })().catch((e) => done({ error: String(e) }));`);
    assert.deepEqual(result, [4999, 0]);
  });

  test('the page gets only the bridge and the marker', async () => {
    const shape = await session.execute(`return {
      keys: Object.keys(window.__KAVRO_IPC__).sort(),
      frozen: Object.isFrozen(window.__KAVRO_IPC__),
      marker: window.inDesktopShell,
    }`);
    assert.deepEqual(shape, { keys: ['invoke', 'listen'], frozen: true, marker: true });
    const forged = await session.executeAsync(`
      window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ token: 'guess', name: 'stop_operation', args: {} }))
        .then((v) => done({ value: v }), (e) => done({ error: e.message }));`);
    assert.deepEqual(forged, { error: 'This page may not call Kavro.' });
    // A frame inside the page, even of the same origin, gets no bridge.
    const framed = await session.executeAsync(`
      const frame = document.createElement('iframe');
      frame.onload = () => {
        const w = frame.contentWindow;
        const seen = { bridge: w.__KAVRO_IPC__ === undefined, marker: w.inDesktopShell === undefined };
        frame.remove();
        done(seen);
      };
      frame.src = '/index.html';
      document.body.appendChild(frame);`);
    assert.deepEqual(framed, { bridge: true, marker: true });
  });

  test('the policy blocks inline scripts and network requests but keeps inline styles', async () => {
    // An inline script runs as it is added, or never: the policy's report of
    // it comes as an event.
    const inline = await session.executeAsync(`
      document.addEventListener('securitypolicyviolation', (e) => {
        if (e.violatedDirective.startsWith('script-src')) done({ ran: window.__inlineRan === true, directive: e.effectiveDirective });
      });
      const el = document.createElement('script');
      el.textContent = 'window.__inlineRan = true';
      document.body.appendChild(el);
      if (window.__inlineRan === true) done({ ran: true });`);
    assert.equal(inline.ran, false);
    for (const url of [`http://127.0.0.1:${serverPort}/x`, 'http://ipc.localhost/x', 'http://kavro-cache.localhost/x']) {
      const fetched = await session.executeAsync(`
        fetch(${JSON.stringify(url)}).then((r) => done('reached ' + r.status), (e) => done('failed'));`);
      assert.equal(fetched, 'failed', url);
    }
    const image = await session.executeAsync(`
      const img = new Image();
      img.onload = () => done('loaded');
      img.onerror = () => done('failed');
      img.src = 'http://127.0.0.1:${serverPort}/a.png';`);
    assert.equal(image, 'failed');
    assert.equal(serverHits, 0);
    // kavro-cache images pass the policy (whatever the cache answers); web
    // addresses and a fetch of kavro-cache do not.
    const violations = await session.executeAsync(`
      const blocked = [];
      document.addEventListener('securitypolicyviolation', (e) => blocked.push(e.violatedDirective + ' ' + e.blockedURI));
      const load = (src) => new Promise((r) => { const i = new Image(); i.onload = i.onerror = r; i.src = src; });
      Promise.all([
        load('kavro-cache://localhost/photo/0123456789abcdef.jpg?v=preview-1024-lanczos-jpeg85-v2'),
        load('http://kavro-cache.localhost/photo/0123456789abcdef.jpg'),
        fetch('kavro-cache://localhost/photo/0123456789abcdef.jpg').catch(() => {}),
      ]).then(async () => {
        // Each refusal's report comes as an event of its own after the load failed.
        while (blocked.length < 2) await new Promise((r) => setTimeout(r, 20));
        done(blocked.sort());
      });`);
    assert.deepEqual(violations, [
      'connect-src kavro-cache://localhost/photo/0123456789abcdef.jpg',
      'img-src http://kavro-cache.localhost/photo/0123456789abcdef.jpg',
    ]);
    const width = await session.execute(`
      const d = document.createElement('div');
      d.setAttribute('style', 'width: 123px');
      document.body.appendChild(d);
      const w = d.getBoundingClientRect().width;
      d.remove();
      return w;`);
    assert.equal(width, 123);
  });

  test('the page stays on the application origin', async () => {
    // The navigation starts in a task after the one that asks for it, and
    // asks the program about itself before a later message of the page
    // reaches it: once a call made after that has its answer, the program
    // has decided.
    const href = await session.executeAsync(`
      location.href = 'http://127.0.0.1:${serverPort}/';
      setTimeout(() => setTimeout(() => window.__KAVRO_IPC__.invoke('get_library_state', {})
        .then(() => done(location.href), () => done(location.href)), 0), 0);`);
    assert.equal(href, 'kavro://localhost/index.html');
    assert.equal(serverHits, 0);
  });

  // The dialogs are GTK windows of their own; xdotool finds them by title and
  // presses keys in them.
  async function dialogWindow(title) {
    for (let i = 0; i < 600; i++) {
      try {
        return execFileSync('xdotool', ['search', '--name', `^${title}$`], { encoding: 'utf8' }).trim().split('\n')[0];
      } catch {
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    throw new Error(`no dialog titled ${title}`);
  }
  async function answerDialog(command, options, key) {
    await session.execute(`window.__dialog = window.__KAVRO_IPC__.invoke(${JSON.stringify(command)}, ${JSON.stringify(options)})
      .then((value) => ({ value }), (e) => ({ error: e.message }));`);
    const id = await dialogWindow(options.title);
    execFileSync('xdotool', ['windowfocus', '--sync', id]);
    execFileSync('xdotool', ['key', key]);
    return session.executeAsync('window.__dialog.then(done);');
  }

  test('the open and save dialogs answer the chosen path, or null when cancelled', async () => {
    const folder = await answerDialog('shell:open_dialog', { directory: true, multiple: false, title: 'Add a photo folder' }, 'Escape');
    assert.deepEqual(folder, { value: null });
    const photos = join(dataHome, 'photos');
    mkdirSync(photos, { recursive: true });
    writeFileSync(join(photos, 'Beach.JPG'), 'not really a photo');
    const image = await answerDialog('shell:open_dialog', {
      directory: false, multiple: false, title: 'Search by photo', defaultPath: join(photos, 'Beach.JPG'),
      filters: [{ name: 'Images', extensions: ['jpg', 'jpeg', 'png'] }],
    }, 'Return');
    assert.deepEqual(image, { value: join(photos, 'Beach.JPG') });
    const zip = await answerDialog('shell:save_dialog', {
      title: 'Save the photos as a zip', defaultPath: join(photos, 'Kavro export.zip'),
      filters: [{ name: 'Zip archive', extensions: ['zip'] }],
    }, 'Return');
    assert.deepEqual(zip, { value: join(photos, 'Kavro export.zip') });
    const refused = await session.executeAsync(`
      window.__KAVRO_IPC__.invoke('shell:open_dialog', { multiple: true }).then((v) => done({ value: v }), (e) => done({ error: e.message }));`);
    assert.deepEqual(refused, { error: 'The open dialog chooses one entry only.' });
  });

  test('files dragged onto the window arrive as events with their paths', async () => {
    const files = [join(dataHome, 'Beach day.jpg'), join(dataHome, 'صورة.png')];
    for (const f of files) writeFileSync(f, 'x');
    const source = spawn(join(root, 'build/tests/kavro_drag_source'), files, {
      env: { ...process.env, GSETTINGS_BACKEND: 'memory' },
      stdio: 'ignore',
    });
    const pointer = (...args) => execFileSync('xdotool', args.map(String));
    const pause = (ms) => new Promise((r) => setTimeout(r, ms));
    // The events as they arrived; waits until `ready` holds for their types.
    const drops = async (ready) => {
      for (let i = 0; ; i++) {
        const events = await session.execute('return window.__drops');
        if (ready(events.map((e) => e.type))) return events;
        if (i === 300) throw new Error(`the drag events stopped at ${JSON.stringify(events)}`);
        await pause(100);
      }
    };
    // The pointer moves in small steps, as a hand does; GTK starts the drag once
    // the pointer has left the threshold around the press in the source window.
    const moveTo = async (from, to, steps) => {
      for (let i = 1; i <= steps; i++) {
        pointer('mousemove', Math.round(from[0] + ((to[0] - from[0]) * i) / steps),
          Math.round(from[1] + ((to[1] - from[1]) * i) / steps));
        await pause(50);
      }
    };
    const grip = [1400, 100];  // inside the source window at (1300, 0)
    const press = async () => {
      pointer('mousemove', ...grip);
      pointer('mousedown', 1);
      await moveTo(grip, [1380, 120], 2);
    };
    try {
      await session.executeAsync(`
        window.__drops = [];
        window.__KAVRO_IPC__.listen('shell:file-drop', (e) => window.__drops.push(e)).then(() => done());`);
      // The source window maps before it can be pressed.
      const mapped = () => spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^kavro drag source$'],
        { encoding: 'utf8' }).stdout.trim() !== '';
      for (let i = 0; !mapped(); i++) {
        if (i === 100) throw new Error('the drag source window did not appear');
        await pause(100);
      }
      await press();
      await moveTo([1380, 120], [600, 400], 10);
      await drops((t) => t.includes('enter'));
      pointer('mouseup', 1);
      const dropped = await drops((t) => t.includes('drop'));
      assert.deepEqual(dropped[0], { type: 'enter', paths: files });
      assert.ok(dropped.slice(1, -1).every((e) => e.type === 'over' && e.paths.length === 0));
      assert.deepEqual(dropped.at(-1), { type: 'drop', paths: files });
      await session.execute('window.__drops = []');

      // Into the window and back out to the source: a leave, no drop.
      await press();
      await moveTo([1380, 120], [900, 300], 4);
      await drops((t) => t.includes('enter'));
      await moveTo([900, 300], grip, 4);
      const left = (await drops((t) => t.includes('leave'))).map((e) => e.type);
      pointer('mouseup', 1);
      assert.equal(left[0], 'enter');
      assert.equal(left.at(-1), 'leave');
      assert.ok(!left.includes('drop'));
    } finally {
      source.kill();
    }
  });

  test('copies the diagnostic report to the desktop\'s clipboard, where another program pastes it', async () => {
    const report = await session.executeAsync(`
      window.__KAVRO_IPC__.invoke('get_diagnostic_report', { recentErrors: ['12:00:00 · interface · ünïcødé ✓'], copy: true })
        .then((v) => done(v), (e) => done({ error: e.message }));`);
    assert.equal(report.error, undefined);
    assert.equal(report.copied, true);
    const pasted = spawnSync(join(root, 'build/tests/kavro_clipboard_reader'), [], {
      env: { ...process.env, GSETTINGS_BACKEND: 'memory' },
      encoding: 'utf8',
      timeout: 120000,
    });
    assert.equal(pasted.status, 0, pasted.stderr);
    assert.equal(pasted.stdout, report.text);
    assert.match(pasted.stdout, /ünïcødé ✓/);
  });

  test('reports the preferred languages of the locale', async () => {
    const languages = await session.execute('return navigator.languages');
    assert.equal(languages[0], 'ar-EG');
  });

  test('shows the interface (a screenshot that is not blank)', async () => {
    const png = decodePng(await session.screenshot());
    assert.deepEqual([png.width, png.height], [1280, 820]);
    const colours = new Set();
    for (let i = 0; i < png.pixels.length; i += png.channels * 7)
      colours.add(png.pixels.readUIntBE(i, 3));
    assert.ok(colours.size > 20, `only ${colours.size} colours`);
  });
});

// A start that fails before the window: the sentence on standard error and
// status 101 as before, and, with a display there, the same sentence in a
// dialog of the shell's own under a heading in the locale's language, which
// the person closes. (As root every folder is writable, so the data folder
// is made impossible by a file where a folder of its path should be.)
describe('a start that fails before any window', () => {
  const shots = join(root, 'build/screenshots');
  const cases = [
    { name: 'en', env: { LANG: 'en_US.UTF-8' }, heading: 'Kavro could not start', button: 'OK', direction: 'ltr',
      error: /^Could not create the data folder: Not a directory$/, blocked: true },
    { name: 'ar', env: { LANG: 'ar_EG.UTF-8' }, heading: 'تعذّر تشغيل Kavro', button: 'موافق', direction: 'rtl',
      error: /^Could not create the data folder: /, blocked: true },
    { name: 'no-home', env: { LANG: 'en_US.UTF-8', HOME: undefined, XDG_DATA_HOME: undefined }, heading: 'Kavro could not start',
      button: 'OK', direction: 'ltr', error: /^Could not find the home folder for the application data\.$/ },
  ];
  for (const c of cases) test(`shows its sentence in a dialog and ends with 101 (${c.name})`, async () => {
    const home = tempDataHome();
    const log = join(home, 'dialogs.jsonl');
    try {
      const blocker = join(home, 'file');
      writeFileSync(blocker, 'not a folder');
      const env = { ...process.env, XDG_DATA_HOME: join(blocker, 'data'), KAVRO_TEST_DIALOG_LOG: log, GSETTINGS_BACKEND: 'memory',
        NO_AT_BRIDGE: '1', LC_ALL: '', LC_MESSAGES: '', LANGUAGE: '', ...c.env };
      for (const [key, value] of Object.entries(env)) if (value === undefined) delete env[key];
      const program = spawn(kavroBinary, ['--automation'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      program.stderr.on('data', (d) => { stderr += d; });
      const ended = new Promise((done) => program.on('exit', (status) => done(status)));
      const shown = await until(() => existsSync(log) && readFileSync(log, 'utf8').split('\n')[0], 'the dialog');
      const dialog = JSON.parse(shown);
      // (GTK may warn on standard error too, of a locale this machine lacks.)
      const sentence = /^error while running Kavro: (.*)$/m.exec(stderr)?.[1];
      assert.match(sentence ?? stderr, c.error);
      assert.deepEqual(dialog, { title: 'Kavro', primary: c.heading, secondary: sentence, buttons: [c.button],
        direction: c.direction, buttonsDirection: c.direction, modal: true, transientForMain: false });
      mkdirSync(shots, { recursive: true });
      execFileSync(join(root, 'build/tests/kavro_screen_shot'), [join(shots, `start-failed-${c.name}.png`)]);
      // Enter closes it; the program then ends as before.
      const id = execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(program.pid)], { encoding: 'utf8' }).trim().split('\n')[0];
      await until(() => {
        execFileSync('xdotool', ['windowfocus', '--sync', id]);
        return execFileSync('xdotool', ['getwindowfocus'], { encoding: 'utf8' }).trim() === id;
      }, 'the focus in the dialog');
      execFileSync('xdotool', ['key', '--clearmodifiers', 'Return']);
      assert.equal(await ended, 101);
      assert.deepEqual(stderr.split('\n').filter((line) => line.startsWith('error while running Kavro')),
        [`error while running Kavro: ${sentence}`]);
    } finally {
      removeDir(home);
    }
  });
});

// The command line of a desktop program: --help and an unknown option answer
// in the terminal and end, before anything starts: no window, no data folder,
// nothing in the home folder.
test('--help prints the usage; an unknown option or an argument is one line and status 2; nothing is created', () => {
  const cases = [
    { args: ['--help'], status: 0, stdout: /^Usage:\n  kavro \[OPTION…\]\n\nFinds the people in your photos[^]*\n  --version +Print the version and exit\n/ },
    { args: ['-h'], status: 0, stdout: /^Usage:\n  kavro \[OPTION…\]\n/ },
    { args: ['--bogus'], status: 2, stderr: 'kavro: Unknown option --bogus (kavro --help lists the options)\n' },
    { args: ['--automation', '-x'], status: 2, stderr: 'kavro: Unknown option -x (kavro --help lists the options)\n' },
    { args: ['Pictures'], status: 2, stderr: 'kavro: Unexpected argument "Pictures" (kavro --help lists the options)\n' },
  ];
  for (const c of cases) {
    const home = tempDataHome();
    try {
      const run = spawnSync(kavroBinary, c.args, {
        env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'),
          XDG_CACHE_HOME: join(home, 'cache'), LANG: 'C.UTF-8', LC_ALL: '', LANGUAGE: '' },
        encoding: 'utf8',
        timeout: 30000,
      });
      assert.equal(run.status, c.status, `${c.args.join(' ')}: ${run.stderr}`);
      if (c.stdout) {
        assert.match(run.stdout, c.stdout);
        assert.equal(run.stderr, '');
      } else {
        assert.equal(run.stdout, '');
        assert.equal(run.stderr, c.stderr);
      }
      assert.deepEqual(readdirSync(home), [], c.args.join(' '));
    } finally {
      removeDir(home);
    }
  }
});

test('the version query answers before anything starts: no display, no data folder', () => {
  const home = tempDataHome();
  try {
    const { version } = JSON.parse(readFileSync(join(root, 'config/kavro.json'), 'utf8'));
    const run = spawnSync(kavroBinary, ['--version'], {
      env: { ...process.env, DISPLAY: '', WAYLAND_DISPLAY: '', XDG_DATA_HOME: join(home, 'data') },
      encoding: 'utf8',
      timeout: 30000,
    });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout, `Kavro ${version}\n`);
    assert.deepEqual(readdirSync(home), []);
  } finally {
    removeDir(home);
  }
});
