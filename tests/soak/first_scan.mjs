// A new user's first scan of a large library in the real window, run by hand
// (never in CI) under Xvfb:
//
//   ulimit -c unlimited
//   xvfb-run -a -s "-screen 0 1600x1000x24" node tests/soak/first_scan.mjs [photos=2000] [runs=3]
//
// The run makes a library of 12-megapixel JPEGs with real faces under
// build/soak/ (a few composites of the sample photos, each file a crop of its
// own), then, for every run, starts build/kavro on a fresh data folder through
// WebKitWebDriver, adds the library on the setup page as a user does, and
// keeps the window on the people tab until the scan and the analysis after it
// have ended, so that the page's events, revision refreshes and preview loads
// flow as they do for a user. Every second it samples the peak resident
// memory (VmHWM) of the program and of each WebKit process under it.
//
// It prints, for each run, whether the program lived to the end, how often
// the web process ended (and whether the page came back), how long the scan
// and the analysis took, and the peak memory of each process. The library and
// the data folders are removed at the end; a core file of a process that
// crashed is kept in the run's folder and named in the output (with
// KAVRO_SOAK_KEEP=1 the library is kept for another run).
//
// Environment: KAVRO_BINARY picks another build of the program (a sanitizer
// build of the shell, for example).
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync } from 'node:fs';
import { cpus } from 'node:os';
import { join } from 'node:path';
import { KavroWindow, python, query } from '../e2e/kavro.mjs';
import { processesUnder, removeDir, root } from '../e2e/webdriver.mjs';

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.split('=')));
const PHOTOS = Number(args.photos ?? 2000);
const RUNS = Number(args.runs ?? 3);
// A scan and its analysis that have not ended after this long count as hung.
const RUN_LIMIT_MS = Number(args.limit ?? 4 * 3600) * 1000;
const soakDir = join(root, 'build/soak');
const samples = join(root, 'tests/data/downloads/photos');
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const stamp = () => new Date().toISOString().slice(11, 19);
const log = (text) => console.log(`[${stamp()}] ${text}`);

// --- the library --------------------------------------------------------------

function vips(...argv) {
  return new Promise((ok, fail) => {
    const child = spawn('vips', argv.map(String), { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    child.on('close', (code) => (code === 0 ? ok() : fail(new Error(`vips ${argv.join(' ')}: ${err}`))));
  });
}

async function pool(jobs, width) {
  let next = 0;
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < jobs.length) await jobs[next++]();
  }));
}

// Photos in folders of 250, as a camera's card might hold them.
const photoName = (i) => join(String(Math.floor(i / 250)).padStart(2, '0'), `IMG_${String(i + 1).padStart(5, '0')}.jpg`);

// Base pictures of 4400 x 3300: each sample photo alone, and three grids of
// four samples; every photo of the library is a 4000 x 3000 crop of one base
// at an offset of its own, so that no two files are the same.
async function makeLibrary(folder) {
  if (Array.from({ length: PHOTOS }, (_, i) => existsSync(join(folder, photoName(i)))).every(Boolean)) return;
  const bases = join(soakDir, 'bases');
  removeDir(bases);
  mkdirSync(bases, { recursive: true });
  const sampleFiles = readdirSync(samples).filter((f) => f.endsWith('.jpg')).sort();
  if (sampleFiles.length < 4) throw new Error(`${samples} has no sample photos: run scripts/setup`);
  const height = (file) => Number(execFileSync('vipsheader', ['-f', 'height', file], { encoding: 'utf8' }));
  const width = (file) => Number(execFileSync('vipsheader', ['-f', 'width', file], { encoding: 'utf8' }));
  const fit = (from, to, w, h) => vips('resize', from, to, w / width(from), '--vscale', h / height(from));
  const names = [];
  for (const [i, f] of sampleFiles.entries()) {
    names.push(join(bases, `single-${i}.v`));
    await fit(join(samples, f), names.at(-1), 4400, 3300);
  }
  const quarters = [];
  for (const [i, f] of sampleFiles.entries()) {
    quarters.push(join(bases, `quarter-${i}.v`));
    await fit(join(samples, f), quarters.at(-1), 2200, 1650);
  }
  for (let g = 0; g < 3; g++) {
    const four = [0, 1, 2, 3].map((k) => quarters[(g * 2 + k) % quarters.length]);
    names.push(join(bases, `grid-${g}.v`));
    await vips('arrayjoin', four.join(' '), names.at(-1), '--across', 2);
  }
  mkdirSync(folder, { recursive: true });
  const jobs = [];
  for (let i = 0; i < PHOTOS; i++) {
    const out = join(folder, photoName(i));
    if (existsSync(out)) continue;
    mkdirSync(join(out, '..'), { recursive: true });
    const base = names[i % names.length];
    jobs.push(() => vips('crop', base, `${out}[Q=90]`, (i * 37) % 400, (i * 53) % 300, 4000, 3000));
  }
  const t0 = Date.now();
  await pool(jobs, Math.max(1, Math.min(4, cpus().length - 1)));
  removeDir(bases);
  log(`library: ${PHOTOS} photos of 4000 x 3000 made in ${((Date.now() - t0) / 1000).toFixed(0)} s`);
}

// --- processes -----------------------------------------------------------------

function peakMemoryKiB(pid) {
  try {
    const match = /^VmHWM:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return match ? Number(match[1]) : null;
  } catch {
    return null;
  }
}

// What a process holds now, in KiB: all of it, and its anonymous memory
// (the heap, decoded images) apart from mapped files and shared memory.
function residentKiB(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)?.[1] ?? 0);
    return { rss: field('VmRSS'), anon: field('RssAnon'), file: field('RssFile'), shmem: field('RssShmem') };
  } catch {
    return null;
  }
}

const roleOf = (name) => (name === 'kavro' ? 'kavro'
  : name.startsWith('WebKitWebProces') ? 'WebKitWebProcess'
    : name.startsWith('WebKitNetworkPr') ? 'WebKitNetworkProcess' : null);

// Watches the program and its WebKit children: the peak memory of each
// process seen, and which of them ended.
class Watch {
  constructor(driverPid) {
    this.driverPid = driverPid;
    this.seen = new Map();  // pid -> { role, peak, ended }
    // The program's largest resident size seen in each phase of the run,
    // with what it was made of then.
    this.phase = 'start';
    this.phases = new Map();
    this.timer = setInterval(() => this.sample(), 1000);
    this.sample();
  }

  sample() {
    const live = new Set();
    for (const p of processesUnder(this.driverPid)) {
      const role = roleOf(p.name);
      if (!role) continue;
      live.add(p.pid);
      const entry = this.seen.get(p.pid) ?? { role, peak: 0, ended: null };
      entry.peak = Math.max(entry.peak, peakMemoryKiB(p.pid) ?? 0);
      this.seen.set(p.pid, entry);
      if (role === 'kavro') {
        const now = residentKiB(p.pid);
        const best = this.phases.get(this.phase);
        if (now && (!best || now.rss > best.rss)) this.phases.set(this.phase, now);
      }
    }
    for (const [pid, entry] of this.seen) {
      if (!live.has(pid) && entry.ended === null) {
        entry.ended = Date.now();
        log(`${entry.role} ${pid} ended`);
      }
    }
  }

  // The threads of every live process, with what each runs now, in files
  // under build/soak/: what a page that stopped answering was doing.
  stacks(run) {
    const files = [];
    for (const [pid, entry] of this.seen) {
      if (entry.ended !== null) continue;
      const file = join(soakDir, `stacks-run-${run}-${stamp().replaceAll(':', '')}-${entry.role}-${pid}.txt`);
      try {
        const top = execFileSync('top', ['-b', '-H', '-n', '1', '-p', String(pid)], { encoding: 'utf8' });
        const gdb = execFileSync('gdb', ['-p', String(pid), '-batch', '-ex', 'thread apply all bt 30'],
          { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 120000 });
        writeFileSync(file, `${top}\n${gdb}`);
        files.push(file);
      } catch (error) {
        log(`no stacks of ${entry.role} ${pid}: ${error.message.split('\n')[0]}`);
      }
    }
    if (files.length) log(`stacks: ${files.join(', ')}`);
    return files;
  }

  get program() {
    return [...this.seen.entries()].find(([, e]) => e.role === 'kavro');
  }

  programAlive() {
    const p = this.program;
    return !!p && p[1].ended === null;
  }

  endedWebProcesses() {
    return [...this.seen.values()].filter((e) => e.role === 'WebKitWebProcess' && e.ended !== null).length;
  }

  peaks() {
    const out = {};
    for (const e of this.seen.values()) out[e.role] = Math.max(out[e.role] ?? 0, e.peak);
    return out;
  }

  stop() {
    this.sample();
    clearInterval(this.timer);
  }
}

// --- one run -------------------------------------------------------------------

const mib = (kib) => (kib ? `${(kib / 1024).toFixed(0)} MiB` : '—');
const seconds = (ms) => (ms === null ? '—' : `${(ms / 1000).toFixed(0)} s`);

async function pageState(window) {
  return window.session.executeAsync(`(async () => {
    const ipc = window.__KAVRO_IPC__;
    const [library, index, analysis] = await Promise.all([
      ipc.invoke('get_library_state', {}), ipc.invoke('get_face_index_state', {}), ipc.invoke('get_analysis_state', {})]);
    return { scan: library.scan, index: index.status, indexed: index.completed + '/' + index.total, analysis: analysis.progress,
      pending: (analysis.details?.pending ?? 0) + (analysis.composition?.pending ?? 0),
      people: document.querySelectorAll('.person-card').length, tab: !!document.querySelector('.people-gallery, .person-card, .progress-strip') };
  })().then(done, (e) => done({ error: String(e?.message ?? e) }));`);
}

async function run(n, library) {
  const runDir = join(soakDir, `run-${n}`);
  removeDir(runDir);
  mkdirSync(runDir, { recursive: true });
  const dataHome = join(runDir, 'data');
  mkdirSync(dataHome);
  // The program inherits the working folder: a core file lands here.
  const cwd = process.cwd();
  process.chdir(runDir);
  const result = { run: n, lived: false, ended: null, scanMs: null, analysisMs: null, webProcessEnds: 0, cores: [], stacks: [] };
  let window;
  let watch;
  try {
    window = await KavroWindow.open({ dataHome, lang: 'en', name: `soak-${n}` });
    watch = new Watch(window.session.driver.pid);
    await window.type('.folder-field input', library);
    const clicked = Date.now();
    await window.click('.start-button');
    let scanEnd = null;
    let analysisSeen = false;
    let lastStatus = '';
    let lastLog = 0;
    let lastAnswer = Date.now();
    for (;;) {
      await sleep(1000);
      if (!watch.programAlive()) {
        result.ended = 'the program ended';
        break;
      }
      if (Date.now() - clicked > RUN_LIMIT_MS) {
        result.ended = 'the scan and the analysis did not end in time';
        break;
      }
      const state = await Promise.race([pageState(window).catch((e) => ({ error: String(e.message) })),
        sleep(60000).then(() => ({ error: 'the page did not answer for 60 s' }))]);
      if (state.error) {
        if (!watch.programAlive()) continue;
        log(`page: ${state.error.split('\n')[0]}`);
        if (Date.now() - lastAnswer > 50000) result.stacks.push(...watch.stacks(n));
        if (Date.now() - lastAnswer > 180000) {
          result.ended = 'the window lost its page';
          break;
        }
        continue;
      }
      lastAnswer = Date.now();
      const line = `scan ${state.scan.status} ${state.scan.completed}/${state.scan.total}, index ${state.index} ${state.indexed}, ` +
        `analysis ${state.analysis.stage} ${state.analysis.status} ${state.analysis.completed}/${state.analysis.total}, ` +
        `pending ${state.pending}, people shown ${state.people}`;
      const status = `${state.scan.status} ${state.index} ${state.analysis.stage} ${state.analysis.status}`;
      watch.phase = state.scan.status === 'scanning' ? 'scan'
        : state.index === 'indexing' ? 'faces' : state.analysis.status === 'running' ? state.analysis.stage : 'after';
      if (status !== lastStatus || Date.now() - lastLog > 30000) {
        log(line);
        lastStatus = status;
        lastLog = Date.now();
      }
      if (state.scan.status === 'failed') {
        result.ended = `the scan failed: ${state.scan.error}`;
        break;
      }
      if (state.scan.status === 'complete' && scanEnd === null) {
        const [[started, finished]] = query(dataHome, 'SELECT started_at, finished_at FROM scan_state WHERE id = 1');
        result.scanMs = Date.parse(finished) - Date.parse(started);
        scanEnd = Date.parse(finished);
        log(`scan complete in ${seconds(result.scanMs)}: ${line}`);
      }
      if (state.analysis.status === 'running' || state.index === 'indexing') analysisSeen = true;
      // The chain has ended when no pass runs and none has work left.
      if (scanEnd !== null && analysisSeen && state.analysis.status !== 'running' && state.index !== 'indexing' &&
        state.pending === 0) {
        result.analysisMs = Date.now() - scanEnd;
        result.lived = watch.programAlive();
        log(`analysis ended in ${seconds(result.analysisMs)}: ${line}`);
        break;
      }
    }
  } catch (error) {
    result.ended = `the run broke off: ${error.message.split('\n')[0]}`;
  } finally {
    watch?.stop();
    result.webProcessEnds = watch?.endedWebProcesses() ?? 0;
    result.peaks = watch?.peaks() ?? {};
    result.phases = watch ? [...watch.phases.entries()] : [];
    await window?.close();
    process.chdir(cwd);
  }
  for (const f of readdirSync(runDir)) {
    if (/^core(\.\d+)?$/.test(f)) {
      const kept = join(soakDir, `core-run-${n}-${statSync(join(runDir, f)).mtimeMs.toFixed(0)}`);
      renameSync(join(runDir, f), kept);
      result.cores.push(kept);
    }
  }
  removeDir(runDir);
  return result;
}

// --- main ----------------------------------------------------------------------

function summary(r) {
  return `run ${r.run}: ${r.lived ? 'lived' : `did not finish (${r.ended})`}; web process ended ${r.webProcessEnds} times; ` +
    `scan ${seconds(r.scanMs)}, analysis ${seconds(r.analysisMs)}; peak memory: kavro ${mib(r.peaks.kavro)}, ` +
    `WebKitWebProcess ${mib(r.peaks.WebKitWebProcess)}, WebKitNetworkProcess ${mib(r.peaks.WebKitNetworkProcess)}` +
    `${r.cores.length ? `; core files: ${r.cores.join(', ')}` : ''}${r.stacks.length ? `; stacks: ${r.stacks.join(', ')}` : ''}` +
    `\n  kavro's largest resident size by phase (sampled each second): ${(r.phases ?? []).map(([phase, m]) =>
      `${phase} ${mib(m.rss)} (anonymous ${mib(m.anon)}, files ${mib(m.file)}, shared ${mib(m.shmem)})`).join('; ')}`;
}

async function main() {
  const limits = readFileSync('/proc/self/limits', 'utf8');
  if (/^Max core file size\s+0\s/m.test(limits)) log('core dumps are off in this shell (ulimit -c unlimited turns them on)');
  python();
  mkdirSync(soakDir, { recursive: true });
  const library = join(soakDir, 'library');
  await makeLibrary(library);
  const results = [];
  try {
    for (let n = 1; n <= RUNS; n++) {
      log(`run ${n} of ${RUNS}: ${PHOTOS} photos`);
      const r = await run(n, library);
      results.push(r);
      log(`run ${n}: ${r.lived ? 'the program lived' : `the program did not finish: ${r.ended}`}`);
      // Each run's figures as it ends, so that a soak cut short keeps them.
      log(summary(r));
    }
  } finally {
    if (process.env.KAVRO_SOAK_KEEP !== '1') removeDir(library);
  }
  console.log(`\nfirst scan of ${PHOTOS} photos of 12 megapixels in the real window, ${results.length} runs:`);
  for (const r of results) console.log(summary(r));
  console.log(`lived through ${results.filter((r) => r.lived).length} of ${results.length} runs`);
}

await main();
