// Peak memory of the program through a first scan and analysis of
// camera-sized photos, as a user meets it: the real program, its window open,
// on a fresh data folder. Run by hand under Xvfb:
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" node bench/memory_window.mjs \
//     [photos=400] [rounds=1] [turned=3]
//
// The photos are `photos` distinct 4032 x 3024 JPEGs, each a mosaic of real
// photos (bench/photos.h, made by build/bench/previews_bench --make-photos
// from tests/data/downloads/photos, kept under $TMPDIR/kavro-memory-photos,
// which build/bench/analysis_memory_bench uses too); every `turned`-th of
// them (0: none) is given as a phone stores a portrait, the same pixels with
// EXIF orientation 6.
// On the setup page the folder is typed and the start button pressed as a
// user does; the program's resident size (/proc/PID/status) is read every
// 50 ms until the scan and the whole analysis after it have ended. Printed:
// the peak (VmHWM) against the goal (under 500 MB), the largest resident size
// seen in each phase (the scan, then each analysis stage as the page hears
// of it), the scan's time by its own record and the time from the press to
// the end of the analysis. KAVRO_BINARY=PATH runs another build of the
// program (one of the commit before a change, for alternated runs).
import { existsSync, linkSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { KavroWindow, query } from '../tests/e2e/kavro.mjs';
import { kavroBinary, processesUnder, removeDir, root, tempDataHome } from '../tests/e2e/webdriver.mjs';

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.split('=')));
const PHOTOS = Number(args.photos ?? 400);
const ROUNDS = Number(args.rounds ?? 1);
const TURNED = Number(args.turned ?? 3);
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

function makePhotos() {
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
  return { shape: `${shape}; ${turned} of them portraits stored sideways with EXIF orientation 6`, folder };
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

const mib = (kib) => kib / 1024;

async function round(folder) {
  const dataHome = tempDataHome();
  const window = await KavroWindow.open({ dataHome, lang: 'en', name: 'memory' });
  try {
    await window.waitFor("!!document.querySelector('.setup-page .start-button')", 'the setup page');
    await window.type('.folder-field input', folder);
    await window.element('.start-button');
    const kavro = processesUnder(window.session.driver.pid).find((p) => p.name === 'kavro')?.pid;
    if (!kavro) throw new Error('no kavro process');
    const atStart = status(kavro);
    // The page notes each phase with the time it heard of it; the sizes read
    // meanwhile are filed under the phases afterwards.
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
    for (let asked = 0; ; await new Promise((r) => setTimeout(r, 50))) {
      const s = status(kavro);
      if (s) samples.push([Date.now(), s]);
      if (Date.now() - asked < 1000) continue;
      asked = Date.now();
      phase = (await window.session.execute('return window.__memPhase')) ?? phase;
      if (phase !== 'scan' && (await idle())) break;
    }
    const phases = await window.session.execute('return window.__memPhases');
    const peaks = new Map();
    for (const [t, s] of samples) {
      let name = phases[0][1];
      for (const [from, p] of phases) if (from <= t) name = p;
      const p = peaks.get(name) ?? { rss: 0 };
      if (s.rss > p.rss) peaks.set(name, { rss: s.rss, anon: s.anon, file: s.file });
    }
    const seconds = (Date.now() - t0) / 1000;
    const end = status(kavro);
    const [[started, finished, completed]] = query(dataHome, 'SELECT started_at, finished_at, completed FROM scan_state WHERE id = 1');
    const [[faces]] = query(dataHome, 'SELECT COUNT(*) FROM faces');
    if (completed !== PHOTOS) throw new Error(`the scan completed ${completed} of ${PHOTOS} photos`);
    return { start: atStart, end, peaks, seconds, scan: (Date.parse(finished) - Date.parse(started)) / 1000, faces };
  } finally {
    const { driver } = window.session;
    await window.close();
    if (driver.exitCode === null && driver.signalCode === null) await once(driver, 'exit');
    removeDir(dataHome);
    removeDir(`${dataHome}-config`);
  }
}

async function main() {
  console.log(`load: ${readFileSync('/proc/loadavg', 'utf8').trim()}`);
  const { shape, folder } = makePhotos();
  console.log(`${PHOTOS} distinct photos (${shape})`);
  console.log(`program: ${kavroBinary}`);
  for (let r = 0; r < ROUNDS; r++) {
    {
      const o = await round(folder);
      const phases = [...o.peaks].map(([k, v]) => `${k} ${mib(v.rss).toFixed(0)} (anon ${mib(v.anon).toFixed(0)}, file ${mib(v.file).toFixed(0)})`).join('; ');
      const peakMb = (o.end.hwm * 1024) / 1e6;
      console.log(`round ${r + 1}: peak ${mib(o.end.hwm).toFixed(1)} MiB = ${peakMb.toFixed(0)} MB (goal < ${GOAL_MB} MB: ` +
        `${peakMb < GOAL_MB ? 'met' : 'NOT met'}); resident at the press ${mib(o.start.rss).toFixed(0)} MiB; ` +
        `largest resident (MiB) by phase: ${phases}; scan ${o.scan.toFixed(1)} s by its record, ` +
        `press to the end of the analysis ${o.seconds.toFixed(1)} s; ${o.faces} faces`);
    }
  }
}

await main();
