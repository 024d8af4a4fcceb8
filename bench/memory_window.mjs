// Peak memory of the program through a first scan and analysis of
// camera-sized photos, as a user meets it: the real program, its window open,
// on a fresh data folder. Run by hand under Xvfb:
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" node bench/memory_window.mjs \
//     [photos=400] [rounds=1] [turned=3] [from=DIR]
//
// The photos are `photos` distinct 4032 x 3024 JPEGs, each a mosaic of real
// photos (bench/photos.h, made by build/bench/previews_bench --make-photos
// from tests/data/downloads/photos, kept under $TMPDIR/kavro-memory-photos,
// which build/bench/analysis_memory_bench uses too); every `turned`-th of
// them (0: none) is given as a phone stores a portrait, the same pixels with
// EXIF orientation 6. With `from=DIR` the photos are those of DIR as they are
// (such as the grids of portraits build/bench/face_run_bench makes): the
// first `photos` of its JPEG, PNG and HEIC files in name order, linked into a
// folder of their own, or DIR itself when `photos` is not given; `turned`
// is 0 unless given.
// On the setup page the folder is typed and the start button pressed as a
// user does; the resident sizes (/proc/PID/status) and processor times
// (/proc/PID/stat) of the program, the page's process and the X server are
// read every 50 ms until the scan and the whole analysis after it have
// ended. Printed: the program's peak (VmHWM) against the goal (under 500 MB)
// and the page's beside it; for each phase (the scan, then each analysis
// stage as the page hears of it) its wall time, the largest resident size of
// the program and of the page, and the processor time of the program, the
// page and the X server, with the page's as a share of the program's (the
// goal in the face pass: under a tenth); the scan's time by its own record
// and the time from the press to the end of the analysis. KAVRO_BINARY=PATH
// runs another build of the program (one of the commit before a change, for
// alternated runs); the copy's file must be named kavro. perf=FILE records
// the page's process from the press to the end with perf record -g.
import { existsSync, linkSync, mkdirSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { KavroWindow, query } from '../tests/e2e/kavro.mjs';
import { kavroBinary, processesUnder, removeDir, root, tempDataHome } from '../tests/e2e/webdriver.mjs';

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.split('=')));
const FROM = args.from;
const PHOTOS = args.photos === undefined ? (FROM ? null : 400) : Number(args.photos);
const ROUNDS = Number(args.rounds ?? 1);
const TURNED = Number(args.turned ?? (FROM ? 0 : 3));
// perf=FILE records where the page's process spends its time from the press
// to the end (perf record -g), for perf report.
const PERF = args.perf;
const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
const GOAL_MB = 500;
const work = join(tmpdir(), 'kavro-memory-window');
const made = join(tmpdir(), 'kavro-memory-photos');

function status(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/status`, 'utf8');
    const kib = (field) => Number(new RegExp(`^${field}:\\s*(\\d+)`, 'm').exec(text)?.[1] ?? NaN);
    return { rss: kib('VmRSS'), hwm: kib('VmHWM'), anon: kib('RssAnon'), file: kib('RssFile') };
  } catch {
    return null;
  }
}

// user + system ticks of a process so far.
function ticks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]);
  } catch {
    return null;
  }
}

// The X server this process draws on: Xvfb under the same xvfb-run.
function xServer() {
  const parent = Number(/^PPid:\s*(\d+)/m.exec(readFileSync('/proc/self/status', 'utf8'))[1]);
  return processesUnder(parent).find((p) => p.name === 'Xvfb')?.pid ?? null;
}

// The photos of `from`, as they are.
function givenPhotos() {
  const files = readdirSync(FROM).filter((f) => /\.(jpe?g|png|hei[cf])$/i.test(f)).sort();
  if (files.length === 0) throw new Error(`no photos in ${FROM}`);
  if (PHOTOS === null && TURNED === 0) return { shape: `the ${files.length} photos of ${FROM}`, folder: FROM, count: files.length };
  const chosen = files.slice(0, PHOTOS ?? files.length);
  if (chosen.length < (PHOTOS ?? 0)) throw new Error(`${FROM} holds ${files.length} photos, not ${PHOTOS}`);
  const folder = join(work, `library-from-${chosen.length}`);
  rmSync(folder, { recursive: true, force: true });
  mkdirSync(folder, { recursive: true });
  let turned = 0;
  chosen.forEach((f, i) => {
    const from = join(FROM, f), to = join(folder, f);
    if (TURNED > 0 && (i + 1) % TURNED === 0 && /\.jpe?g$/i.test(f)) {
      writeFileSync(to, portrait(readFileSync(from)));
      turned++;
    } else {
      try {
        linkSync(from, to);
      } catch {
        symlinkSync(from, to);
      }
    }
  });
  return { shape: `the first ${chosen.length} photos of ${FROM}${turned ? `, ${turned} of them stored sideways with EXIF orientation 6` : ''}`,
    folder, count: chosen.length };
}

function makePhotos() {
  if (FROM) return givenPhotos();
  const bench = join(root, 'build/bench/previews_bench');
  if (!existsSync(bench)) throw new Error(`${bench} is not built`);
  mkdirSync(made, { recursive: true });
  const shape = execFileSync(bench, ['--make-photos', made, String(PHOTOS), join(root, 'tests/data/downloads/photos')],
    { encoding: 'utf8', cwd: root }).trim();
  const folder = join(work, `library-${PHOTOS}`);
  rmSync(folder, { recursive: true, force: true });
  mkdirSync(folder, { recursive: true });
  let turned = 0;
  for (let i = 1; i <= PHOTOS; i++) {
    const from = join(made, `photo${i}.jpg`), to = join(folder, `IMG_${10000 + i}.jpg`);
    if (TURNED > 0 && i % TURNED === 0) {
      writeFileSync(to, portrait(readFileSync(from)));
      turned++;
    } else {
      linkSync(from, to);
    }
  }
  return { shape: `${PHOTOS} distinct photos (${shape}; ${turned} of them portraits stored sideways with EXIF orientation 6)`, folder, count: PHOTOS };
}

// The JPEG as a phone stores a portrait: the same pixels, sideways, with
// EXIF orientation 6 in an Exif segment of its own after the start of the
// image (the pixels are not encoded again).
function portrait(jpeg) {
  const exif = Buffer.from([0xFF, 0xE1, 0x00, 0x22, 0x45, 0x78, 0x69, 0x66, 0, 0,
    0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01,
    0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00]);
  return Buffer.concat([jpeg.subarray(0, 2), exif, jpeg.subarray(2)]);
}

// What the window costs through one first scan and analysis.
async function round(folder, count) {
  const dataHome = tempDataHome();
  const window = await KavroWindow.open({ dataHome, lang: 'en', name: 'memory' });
  try {
    await window.waitFor("!!document.querySelector('.setup-page .start-button')", 'the setup page');
    await window.type('.folder-field input', folder);
    await window.element('.start-button');
    const under = processesUnder(window.session.driver.pid);
    const pids = {
      program: under.find((p) => p.name === 'kavro')?.pid,
      page: under.find((p) => p.name.startsWith('WebKitWebProces'))?.pid,
      x: xServer(),
    };
    if (!pids.program) throw new Error('no kavro process');
    if (!pids.page) throw new Error("no page's process");
    const atStart = { program: status(pids.program), page: status(pids.page) };
    const perf = PERF ? spawn('perf', ['record', '-g', '-F', '499', '-p', String(pids.page), '-o', PERF], { stdio: 'ignore' }) : null;
    // The page notes each phase with the time it heard of it; the sizes and
    // times read meanwhile are filed under the phases afterwards.
    await window.session.executeAsync(`
      const ipc = window.__KAVRO_IPC__;
      window.__memPhase = 'scan';
      window.__memPhases = [[Date.now(), 'scan']];
      const enter = (phase) => {
        if (window.__memPhase === phase) return;
        window.__memPhase = phase;
        window.__memPhases.push([Date.now(), phase]);
      };
      Promise.all([
        ipc.listen('scan-progress', (s) => { if (s?.status === 'complete' && window.__memPhase === 'scan') enter('after the scan'); }),
        ipc.listen('analysis-progress', (s) => { if (s?.stage && s.status === 'running') enter(s.stage); }),
        ipc.listen('face-index-progress', (s) => { if (s?.status === 'indexing') enter('faces'); }),
      ]).then(() => { document.querySelector('.start-button').click(); done(); });`);
    const t0 = Date.now();
    const samples = [];
    let phase = 'scan';
    // The page is asked briefly now and then (a long wait in one request
    // would outlast the driver's connection); the sizes are read every 50 ms.
    const idle = () => window.session.executeAsync(`(async () => {
      const ipc = window.__KAVRO_IPC__;
      const library = await ipc.invoke('get_library_state', {});
      const index = await ipc.invoke('get_face_index_state', {});
      const analysis = await ipc.invoke('get_analysis_state', {});
      return library.scan.status !== 'scanning' && library.scan.chainRunning !== true &&
        index.status !== 'indexing' && analysis.progress.status !== 'running';
    })().then(done, () => done(false));`);
    const read = () => ({
      program: status(pids.program), page: status(pids.page),
      ticks: Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, pid ? ticks(pid) : null])),
    });
    samples.push([t0, read()]);
    for (let asked = 0; ; await new Promise((r) => setTimeout(r, 50))) {
      samples.push([Date.now(), read()]);
      if (Date.now() - asked < 1000) continue;
      asked = Date.now();
      phase = (await window.session.execute('return window.__memPhase')) ?? phase;
      if (phase !== 'scan' && (await idle())) break;
    }
    const end = read();
    samples.push([Date.now(), end]);
    if (perf) {
      perf.kill('SIGINT');
      await once(perf, 'exit');
    }
    const phases = await window.session.execute('return window.__memPhases');
    const nameAt = (t) => {
      let name = phases[0][1];
      for (const [from, p] of phases) if (from <= t) name = p;
      return name;
    };
    // Per phase: its wall time, the largest resident sizes seen and the
    // ticks spent between the samples that fall in it.
    const byPhase = new Map();
    for (let i = 0; i < samples.length; i++) {
      const [t, s] = samples[i];
      const name = nameAt(t);
      const p = byPhase.get(name) ?? { first: t, last: t, program: null, page: null, ticks: { program: 0, page: 0, x: 0 } };
      p.last = t;
      if (s.program && s.program.rss > (p.program?.rss ?? 0)) p.program = s.program;
      if (s.page && s.page.rss > (p.page?.rss ?? 0)) p.page = s.page;
      if (i > 0) {
        const prev = samples[i - 1][1].ticks;
        for (const k of Object.keys(p.ticks)) if (s.ticks[k] !== null && prev[k] !== null) p.ticks[k] += s.ticks[k] - prev[k];
      }
      byPhase.set(name, p);
    }
    const seconds = (Date.now() - t0) / 1000;
    const [[started, finished, completed]] = query(dataHome, 'SELECT started_at, finished_at, completed FROM scan_state WHERE id = 1');
    const [[faces]] = query(dataHome, 'SELECT COUNT(*) FROM faces');
    if (completed !== count) throw new Error(`the scan completed ${completed} of ${count} photos`);
    return { start: atStart, end, byPhase, seconds, scan: (Date.parse(finished) - Date.parse(started)) / 1000, faces };
  } finally {
    const { driver } = window.session;
    await window.close();
    if (driver.exitCode === null && driver.signalCode === null) await once(driver, 'exit');
    removeDir(dataHome);
    removeDir(`${dataHome}-config`);
  }
}

const mib = (kib) => kib / 1024;
const cpu = (t) => (t / TICKS).toFixed(1);

async function main() {
  console.log(`load: ${readFileSync('/proc/loadavg', 'utf8').trim()}; this process may run on CPUs ` +
    `${/^Cpus_allowed_list:\s*(\S+)/m.exec(readFileSync('/proc/self/status', 'utf8'))?.[1]}`);
  const { shape, folder, count } = makePhotos();
  console.log(shape);
  console.log(`program: ${kavroBinary}`);
  for (let r = 0; r < ROUNDS; r++) {
    const o = await round(folder, count);
    const peakMb = (o.end.program.hwm * 1024) / 1e6;
    console.log(`round ${r + 1}: program's peak ${mib(o.end.program.hwm).toFixed(1)} MiB = ${peakMb.toFixed(0)} MB (goal < ${GOAL_MB} MB: ` +
      `${peakMb < GOAL_MB ? 'met' : 'NOT met'}), the page's ${mib(o.end.page?.hwm ?? NaN).toFixed(1)} MiB; resident at the press: ` +
      `program ${mib(o.start.program.rss).toFixed(0)} MiB, page ${mib(o.start.page?.rss ?? NaN).toFixed(0)} MiB; scan ${o.scan.toFixed(1)} s by its record, ` +
      `press to the end of the analysis ${o.seconds.toFixed(1)} s; ${o.faces} faces`);
    for (const [name, p] of o.byPhase) {
      const share = p.ticks.program > 0 ? p.ticks.page / p.ticks.program : NaN;
      const goal = name === 'faces' ? ` (goal in the face pass < 10 %: ${share < 0.1 ? 'met' : 'NOT met'})` : '';
      console.log(`  ${name}: ${((p.last - p.first) / 1000).toFixed(1)} s; largest resident: program ${mib(p.program?.rss ?? NaN).toFixed(0)} MiB ` +
        `(anon ${mib(p.program?.anon ?? NaN).toFixed(0)}, file ${mib(p.program?.file ?? NaN).toFixed(0)}), page ${mib(p.page?.rss ?? NaN).toFixed(0)} MiB; ` +
        `CPU: program ${cpu(p.ticks.program)} s, page ${cpu(p.ticks.page)} s (${(share * 100).toFixed(1)} % of the program's)${goal}, ` +
        `X server ${cpu(p.ticks.x)} s`);
    }
  }
}

await main();
