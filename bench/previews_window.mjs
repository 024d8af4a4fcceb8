// Previews of new camera-sized photos as a user meets them: through the real
// program, its window open on the people tab, against
// `vipsthumbnail --size 1024` on the same files, everything on one core or
// on two. Run by hand under Xvfb, pinned to one core (or two) as a whole (the
// X server, the driver, the program, its web processes and vipsthumbnail all
// inherit it):
//
//   taskset -c 5 xvfb-run -a -s "-screen 0 1600x1000x24" node bench/previews_window.mjs \
//     [photos=48] [rounds=3] [kinds=jpeg,heic] [from=DIR]
//
// The photos are `photos` distinct 4032 x 3024 JPEGs, each a mosaic of real
// photos (bench/photos.h, made by build/bench/previews_bench --make-photos)
// from the test photos in tests/data/downloads/photos or the JPEGs of `from`,
// and HEICs made from them (heif-enc, quality 80); they are kept under
// $TMPDIR/kavro-previews-window between runs.
//
// A round of a kind runs both sides, the program first in odd rounds and
// vipsthumbnail first in even ones:
// - the program: started on a fresh data folder (its start is not timed);
//   on the setup page the folder is typed and the start button pressed as a
//   user does, and the time runs from that press to the "scan-progress"
//   event that says the scan is complete, both taken in the page; the
//   program's own scan record (started_at to finished_at) is given too.
//   The user and system ticks of the program, the page's process and the
//   X server over the same while tell what the page costs beside the core.
// - vipsthumbnail: started directly (no shell) on the same files with
//   VIPS_CONCURRENCY=1 (one core), quality 85 and metadata stripped as the
//   program's previews, timed from its start to its end; pinned to two
//   cores (taskset -c 5,6), two such processes each given every other file,
//   timed to the end of the later.
// The ratio is vipsthumbnail's time over the program's (above 1: the program
// is faster); the goals are 1.5 for JPEG and 1.2 for HEIC, and the page's
// ticks under a quarter of the program's. On a loaded machine the core is
// shared with others, so the CPU ratio is given too: vipsthumbnail's user +
// system time over that of the program, its page and the X server together,
// which is the time they would take on a core of their own.
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, linkSync, mkdirSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { KavroWindow, query } from '../tests/e2e/kavro.mjs';
import { processesUnder, removeDir, root, tempDataHome } from '../tests/e2e/webdriver.mjs';

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.split('=')));
const PHOTOS = Number(args.photos ?? 48);
const ROUNDS = Number(args.rounds ?? 3);
const KINDS = (args.kinds ?? 'jpeg,heic').split(',');
const FROM = args.from ?? join(root, 'tests/data/downloads/photos');
// perf=FILE records where the page's process spends its time during the
// program's scans (perf record -g), for perf report.
const PERF = args.perf;
const GOALS = { jpeg: 1.5, heic: 1.2 };
const ext = { jpeg: 'jpg', heic: 'heic' };
const work = join(tmpdir(), 'kavro-previews-window');
const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
// The cores this runs on (taskset -c N, or N,M for two).
const CORES = (() => {
  const list = /^Cpus_allowed_list:\s*(\S+)/m.exec(readFileSync('/proc/self/status', 'utf8'))?.[1] ?? '';
  return list.split(',').reduce((n, part) => {
    const [a, b] = part.split('-').map(Number);
    return n + (Number.isFinite(b) ? b - a + 1 : 1);
  }, 0) || 1;
})();

function cpusOf(pid) {
  try {
    return /^Cpus_allowed_list:\s*(\S+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? '?';
  } catch {
    return '?';
  }
}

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

function makePhotos() {
  const bench = join(root, 'build/bench/previews_bench');
  if (!existsSync(bench)) throw new Error(`${bench} is not built`);
  const key = FROM.replace(/[^A-Za-z0-9]+/g, '_').slice(-60);
  const made = join(work, `photos-${key}`);
  mkdirSync(made, { recursive: true });
  const shape = execFileSync(bench, ['--make-photos', made, String(PHOTOS), FROM, ...(KINDS.includes('heic') ? ['--heic'] : [])],
    { encoding: 'utf8', cwd: root }).trim();
  // A folder of each kind holding only this run's count of photos.
  const folders = {};
  for (const kind of KINDS) {
    const folder = join(work, `library-${kind}-${PHOTOS}`);
    rmSync(folder, { recursive: true, force: true });
    mkdirSync(folder, { recursive: true });
    for (let i = 1; i <= PHOTOS; i++) linkSync(join(made, `photo${i}.${ext[kind]}`), join(folder, `IMG_${10000 + i}.${ext[kind]}`));
    folders[kind] = folder;
  }
  return { shape, folders };
}

// Reads every file once, so that both sides find them in the page cache.
function warm(folder) {
  for (const f of readdirSync(folder)) readFileSync(join(folder, f));
}

async function programRound(folder) {
  const dataHome = tempDataHome();
  const window = await KavroWindow.open({ dataHome, lang: 'en', name: 'bench' });
  try {
    await window.waitFor("!!document.querySelector('.setup-page .start-button')", 'the setup page');
    await window.type('.folder-field input', folder);
    await window.element('.start-button');
    const under = processesUnder(window.session.driver.pid);
    const pids = {
      kavro: under.find((p) => p.name === 'kavro')?.pid,
      page: under.find((p) => p.name.startsWith('WebKitWebProces'))?.pid,
      x: xServer(),
    };
    const perf = PERF ? spawn('perf', ['record', '-g', '-F', '499', '-p', String(pids.page), '-o', PERF], { stdio: 'ignore' }) : null;
    const before = Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, pid ? ticks(pid) : null]));
    // One script for the whole scan: nothing polls the page while it runs.
    const waited = await window.session.executeAsync(`
      const ipc = window.__KAVRO_IPC__;
      ipc.listen('scan-progress', (state) => {
        if (state?.status === 'complete' && window.__benchStart !== undefined && window.__benchEnd === undefined) {
          window.__benchEnd = performance.now();
          done(window.__benchEnd - window.__benchStart);
        } else if (state?.status === 'failed') done(-1);
      }).then(() => {
        window.__benchStart = performance.now();
        document.querySelector('.start-button').click();
      });`);
    const after = Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, pid ? ticks(pid) : null]));
    if (perf) {
      perf.kill('SIGINT');
      await once(perf, 'exit');
    }
    if (waited < 0) throw new Error('the scan failed');
    const spent = Object.fromEntries(Object.keys(pids).map((k) => [k, before[k] === null || after[k] === null ? null : (after[k] - before[k]) / TICKS]));
    const [[started, finished, completed]] = query(dataHome, 'SELECT started_at, finished_at, completed FROM scan_state WHERE id = 1');
    if (completed !== PHOTOS) throw new Error(`the scan completed ${completed} of ${PHOTOS} photos`);
    const pinned = Object.values(pids).filter(Boolean).map((pid) => cpusOf(pid)).join('/');
    return { seconds: waited / 1000, record: (Date.parse(finished) - Date.parse(started)) / 1000, cpu: spent, pinned };
  } finally {
    const { driver } = window.session;
    await window.close();
    // Reaped before anything else is timed, so that its children's times
    // are not counted as vipsthumbnail's.
    if (driver.exitCode === null && driver.signalCode === null) await once(driver, 'exit');
    removeDir(dataHome);
    removeDir(`${dataHome}-config`);
  }
}

// user + system seconds of this process's waited-for children so far.
function childSeconds() {
  const stat = readFileSync('/proc/self/stat', 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[13]) + Number(fields[14])) / TICKS;
}

// One vipsthumbnail process (VIPS_CONCURRENCY=1) for each core this runs on,
// the files dealt out among them in turn, timed from their start to the end
// of the last.
async function vipsthumbnailRound(folder, kind) {
  const out = join(work, `out-${kind}`);
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
  const files = readdirSync(folder).sort().map((f) => join(folder, f));
  const shares = Array.from({ length: CORES }, (_, i) => files.filter((_, n) => n % CORES === i)).filter((f) => f.length > 0);
  const cpu0 = childSeconds();
  const t0 = process.hrtime.bigint();
  await Promise.all(shares.map((share) => new Promise((ok, fail) => {
    const child = spawn('vipsthumbnail', ['--size', '1024', '-o', join(out, '%s.jpg[Q=85,strip]'), ...share], {
      env: { ...process.env, VIPS_CONCURRENCY: '1' }, stdio: ['ignore', 'ignore', 'pipe'],
    });
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    child.on('close', (code) => (code === 0 ? ok() : fail(new Error(`vipsthumbnail: ${err}`))));
  })));
  return { seconds: Number(process.hrtime.bigint() - t0) / 1e9, cpu: childSeconds() - cpu0 };
}

const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};

async function main() {
  const cpus = cpusOf(process.pid);
  console.log(`load: ${readFileSync('/proc/loadavg', 'utf8').trim()}; this process may run on CPUs ${cpus}`);
  if (!/^\d+([,-]\d+)?$/.test(cpus)) console.log('warning: not pinned to one or two cores (run it under taskset -c N or N,M)');
  console.log(`${CORES} core${CORES > 1 ? 's' : ''}: the program with its window against ${CORES} vipsthumbnail process${CORES > 1 ? 'es' : ''}`);
  const { shape, folders } = makePhotos();
  console.log(`${PHOTOS} distinct photos a run (${shape}); ${ROUNDS} rounds of each kind, sides alternated`);
  const results = {};
  for (let round = 1; round <= ROUNDS; round++) {
    for (const kind of KINDS) {
      warm(folders[kind]);
      const sides = round % 2 ? ['program', 'vipsthumbnail'] : ['vipsthumbnail', 'program'];
      const r = (results[kind] ??= { program: [], vipsthumbnail: [] });
      for (const side of sides) {
        if (side === 'program') {
          const p = await programRound(folders[kind]);
          r.program.push(p);
          console.log(`${kind} round ${round}: program ${p.seconds.toFixed(2)} s from the press to "complete" ` +
            `(scan record ${p.record.toFixed(2)} s); CPU: program ${p.cpu.kavro?.toFixed(2)} s, page ${p.cpu.page?.toFixed(2)} s ` +
            `(${((p.cpu.page / p.cpu.kavro) * 100).toFixed(0)} % of the program's), X server ${p.cpu.x?.toFixed(2) ?? '—'} s; CPUs of the program, page and X server ${p.pinned}`);
        } else {
          const v = await vipsthumbnailRound(folders[kind], kind);
          r.vipsthumbnail.push(v);
          console.log(`${kind} round ${round}: vipsthumbnail ${v.seconds.toFixed(2)} s (CPU ${v.cpu.toFixed(2)} s)`);
        }
      }
    }
  }
  console.log('');
  for (const kind of KINDS) {
    const r = results[kind];
    const ours = median(r.program.map((p) => p.seconds));
    const theirs = median(r.vipsthumbnail.map((v) => v.seconds));
    const share = median(r.program.map((p) => p.cpu.page / p.cpu.kavro));
    const ratio = theirs / ours;
    // What the sides cost the one core: all the program's processes against vipsthumbnail.
    const cpuRatio = median(r.vipsthumbnail.map((v) => v.cpu)) / median(r.program.map((p) => p.cpu.kavro + p.cpu.page + (p.cpu.x ?? 0)));
    console.log(`${kind}: program ${(PHOTOS / ours).toFixed(2)} photos/s, vipsthumbnail ${(PHOTOS / theirs).toFixed(2)} photos/s, ` +
      `ratio ${ratio.toFixed(2)} (goal >= ${GOALS[kind]}: ${ratio >= GOALS[kind] ? 'met' : 'NOT met'}); ` +
      `CPU ratio ${cpuRatio.toFixed(2)} (vipsthumbnail's CPU over the program's, its page's and the X server's); ` +
      `page CPU ${(share * 100).toFixed(0)} % of the program's (goal < 25 %: ${share < 0.25 ? 'met' : 'NOT met'})`);
  }
}

await main();
