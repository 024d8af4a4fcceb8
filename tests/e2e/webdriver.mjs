// A small WebDriver client for the end-to-end tests: starts WebKitWebDriver,
// which starts build/kavro in automation mode, and speaks the W3C protocol
// to it over HTTP.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

// With KAVRO_E2E_OWN_DISPLAY=1 the test file runs on an X server of its own,
// started here before its first test: scripts/test runs several files side
// by side, and each finds the program's windows and dialogs by name on its
// display and presses keys in them.
if (process.env.KAVRO_E2E_OWN_DISPLAY === '1') await ownDisplay();

async function ownDisplay() {
  // Xvfb picks a free display itself and writes its number to fd 3.
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const number = await new Promise((ok, fail) => {
    let out = '';
    server.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) ok(out.trim());
    });
    server.on('error', fail);
    server.on('exit', (code, signal) => fail(new Error(`Xvfb ended before it was ready (${code ?? signal})`)));
  });
  server.removeAllListeners('exit');
  server.stdio[3].destroy();
  server.unref();
  process.env.DISPLAY = `:${number}`;
  process.on('exit', () => server.kill());
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.once(signal, () => {
      server.kill();
      process.exit(128 + (signal === 'SIGINT' ? 2 : 15));
    });
  }
}
export const kavroBinary = process.env.KAVRO_BINARY ?? join(root, 'build/kavro');

export function freePort() {
  return new Promise((ok, fail) => {
    const server = net.createServer();
    server.on('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The processes under `pid` (its children, theirs and so on), each
// { pid, name, ppid } as /proc shows them: the program under the driver, and
// WebKit's processes under the program.
export function processesUnder(pid) {
  const table = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      table.push({ pid: Number(entry), name: stat.slice(stat.indexOf('(') + 1, close), ppid: Number(stat.slice(close + 2).split(' ')[1]) });
    } catch {
      // ended while it was read
    }
  }
  const out = [];
  const walk = (parent) => {
    for (const p of table) {
      if (p.ppid === parent) {
        out.push(p);
        walk(p.pid);
      }
    }
  };
  walk(pid);
  return out;
}

const alive = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
};

// Waits until the processes `pids` have ended (WebKit's processes end a
// moment after the program they served), so that none of them still writes
// into a folder the test removes next. The limit only ends a wait for a
// process that hangs.
export async function waitGone(pids, what = 'the program and its web processes') {
  for (const end = Date.now() + 120000; pids.some(alive);) {
    if (Date.now() > end) throw new Error(`${what} did not end: ${pids.filter(alive).join(' ')}`);
    await sleep(20);
  }
}

// Ends a program the test started itself (with `signal`) and waits until it
// and every process it started have ended.
export async function endProgram(child, signal = 'SIGTERM') {
  if (!child) return;
  const pids = [child.pid, ...processesUnder(child.pid).map((p) => p.pid)];
  child.kill(signal);
  await waitGone(pids);
}

// A throwaway data home, removed by close().
export function tempDataHome() {
  return mkdtempSync(join(tmpdir(), 'kavro-e2e-'));
}

export class Session {
  // Starts the driver and, through it, the program; with `target` (the
  // address of a program started with WEBKIT_INSPECTOR_SERVER and
  // --automation) the driver drives that program instead, in a session of
  // its own, which may be the second one that program sees.
  static async start({ dataHome, env = {}, args = [], target } = {}) {
    const port = await freePort();
    const driver = spawn('WebKitWebDriver', [`--port=${port}`, ...(target ? [`--target=${target}`] : [])], {
      env: { ...process.env, XDG_DATA_HOME: dataHome, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let log = '';
    driver.stdout.on('data', (d) => { log += d; });
    driver.stderr.on('data', (d) => { log += d; });
    const base = `http://127.0.0.1:${port}`;
    // The limits here only end a start that hangs: a loaded machine may take
    // many seconds to start a program.
    for (const end = Date.now() + 120000; ;) {
      try {
        const r = await fetch(`${base}/status`);
        if (r.ok) break;
      } catch {
        // not listening yet
      }
      if (Date.now() > end) throw new Error(`WebKitWebDriver did not start: ${log}`);
      await sleep(100);
    }
    const s = new Session(base, driver, () => log);
    const capabilities = target ? {}
      : { alwaysMatch: { 'webkitgtk:browserOptions': { binary: kavroBinary, args: ['--automation', ...args] } } };
    // A program started by the test opens its inspector's port a moment
    // after it starts.
    for (const end = Date.now() + 120000; ;) {
      try {
        s.id = (await s.request('POST', '/session', { capabilities })).sessionId;
        break;
      } catch (error) {
        if (!target || Date.now() > end) throw error;
        await sleep(100);
      }
    }
    return s;
  }

  constructor(base, driver, log) {
    this.base = base;
    this.driver = driver;
    this.log = log;
  }

  async request(method, path, body) {
    let r;
    try {
      r = await fetch(this.base + path, {
        method,
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    } catch (error) {
      // The driver went away or dropped the connection: say how it ended.
      const ended = this.driver.exitCode !== null || this.driver.signalCode !== null
        ? `the driver ended (${this.driver.exitCode ?? this.driver.signalCode})` : 'the driver still runs';
      throw new Error(`${method} ${path}: ${error.message} (${error.cause?.message ?? 'no cause'}); ${ended}\n${this.log().slice(-4000)}`);
    }
    const answer = await r.json();
    if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(answer.value)}\n${this.log()}`);
    return answer.value;
  }

  session(method, path, body) {
    return this.request(method, `/session/${this.id}${path}`, body);
  }

  title() { return this.session('GET', '/title'); }
  windowRect() { return this.session('GET', '/window/rect'); }
  setWindowRect(rect) { return this.session('POST', '/window/rect', rect); }
  // The driver's screenshot waits for the page's next frame, and a page
  // painted without compositing (no GPU) draws a frame only when something
  // on it changes: while the screenshot is under way, one pixel in the
  // corner changes between two transparent shades at every frame.
  async screenshot() {
    await this.execute(`if (!window.__kavroShotMark) {
      const mark = document.createElement('div');
      mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
      document.documentElement.append(mark);
      window.__kavroShotMark = mark;
      let n = 0;
      const tick = () => {
        if (window.__kavroShotMark !== mark) return mark.remove();
        mark.style.background = n++ % 2 ? 'rgba(255,255,255,0)' : 'rgba(255,255,255,0.01)';
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    }`).catch(() => {});
    try {
      return Buffer.from(await this.session('GET', '/screenshot'), 'base64');
    } finally {
      await this.execute('window.__kavroShotMark = null').catch(() => {});
    }
  }

  // Runs `script` in the page; it calls `done(value)` (the last argument) to answer.
  executeAsync(script, args = []) {
    return this.session('POST', '/execute/async', { script: `const done = arguments[arguments.length - 1];\n${script}`, args });
  }

  execute(script, args = []) { return this.session('POST', '/execute/sync', { script, args }); }

  // Waits until the interface has started and the bridge is there.
  async waitForPage() {
    for (const end = Date.now() + 120000; Date.now() < end;) {
      const ready = await this.execute(
        "return document.readyState === 'complete' && !!window.__KAVRO_IPC__ && !!document.querySelector('#root *')");
      if (ready) return;
      await sleep(100);
    }
    throw new Error('the interface did not start');
  }

  // Runs a script that starts the page anew (a reload, a button that reloads)
  // and waits for the new page. The new page is told from the old one by a
  // mark that only the old one carries; a script sent while the old page
  // unloads fails, so it is sent again.
  async startPageAnew(script) {
    await this.execute(`window.__beforeReload = true; ${script}`);
    for (const end = Date.now() + 120000; ;) {
      if (await this.execute("return !window.__beforeReload && document.readyState === 'complete'").catch(() => false)) break;
      if (Date.now() > end) throw new Error('the page did not start anew');
      await sleep(50);
    }
    await this.waitForPage();
  }

  // Ends the session, the driver and the program it started, and waits
  // until all of them (and WebKit's processes) have ended.
  async close() {
    const pids = [this.driver.pid, ...processesUnder(this.driver.pid).map((p) => p.pid)];
    try {
      if (this.id) await this.request('DELETE', `/session/${this.id}`);
    } finally {
      this.driver.kill();
      await waitGone(pids);
    }
  }
}

// Decodes an 8-bit RGB or RGBA PNG into {width, height, channels, pixels}.
export function decodePng(png) {
  if (png.readUInt32BE(0) !== 0x89504e47) throw new Error('not a PNG');
  let pos = 8;
  let width = 0, height = 0, channels = 0;
  const idat = [];
  while (pos < png.length) {
    const len = png.readUInt32BE(pos);
    const type = png.toString('ascii', pos + 4, pos + 8);
    const data = png.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || ![2, 6].includes(data[9]) || data[12] !== 0) throw new Error('unsupported PNG');
      channels = data[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    pos += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const pixels = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[y * stride + x] = v & 0xff;
    }
  }
  return { width, height, channels, pixels };
}

export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}
