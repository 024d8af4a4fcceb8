// What a window left alone costs, in the real program under Xvfb (run by
// hand):
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" node bench/idle_window.mjs [seconds=30] [screens=setup,library]
//
// - The setup page as a new user first meets it: the first `seconds` from
//   the moment it shows, its motions running as they do (the start button's
//   mesh among them); the goal is the page's process under 5 % of a core.
// - The setup page, the people tab, the search tab and the settings page,
//   each left for `seconds` once it has loaded and its motions that end have
//   ended; the goal is the page's process under 1 % (under 5 % on the setup
//   page, where the start button's mesh drifts on).
// For each while it prints the CPU share of the page's process, the program
// and the X server, from their user + system ticks (/proc/PID/stat).
// `screens=setup` measures the setup page alone. KAVRO_BINARY picks another
// build of the program.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { KavroWindow, interfaceTexts, openLibraryWindow, scannedTemplate } from '../tests/e2e/kavro.mjs';
import { processesUnder, removeDir, tempDataHome } from '../tests/e2e/webdriver.mjs';

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.split('=')));
const SECONDS = Number(args.seconds ?? 30);
const SCREENS = (args.screens ?? 'setup,library').split(',');
const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

function ticks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]);
  } catch {
    return null;
  }
}

function xServer() {
  const parent = Number(/^PPid:\s*(\d+)/m.exec(readFileSync('/proc/self/status', 'utf8'))[1]);
  return processesUnder(parent).find((p) => p.name === 'Xvfb')?.pid ?? null;
}

// The screen loaded, the program quiet (nothing runs, no refresh due), its
// images decoded and its motions ended (an endless one
// is named and left running, so that its cost shows).
async function settle(window, ready) {
  await window.waitFor(`(${ready}) && document.documentElement.dataset.quiet === 'true' &&
    [...document.images].every((img) => img.complete) &&
    Promise.all([...document.images].map((img) => img.decode().catch(() => {}))).then(() => true)`, 'the screen');
  return window.session.executeAsync(`
    const endless = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime === Infinity)
      .map((a) => a.animationName + ' on ' + a.effect?.target?.className);
    Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity).map((a) => a.finished))
      .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(endless))));`);
}

// The shares of a core the page's process, the program and the X server
// take over the next `SECONDS`.
async function shares(window) {
  const under = processesUnder(window.session.driver.pid);
  const pids = {
    page: under.find((p) => p.name.startsWith('WebKitWebProces'))?.pid,
    program: under.find((p) => p.name === 'kavro')?.pid,
    x: xServer(),
  };
  const before = Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, pid ? ticks(pid) : null]));
  const t0 = process.hrtime.bigint();
  await sleep(SECONDS * 1000);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  const share = Object.fromEntries(Object.entries(pids).map(([k, pid]) => {
    const now = pid ? ticks(pid) : null;
    return [k, now === null || before[k] === null ? null : ((now - before[k]) / TICKS / wall) * 100];
  }));
  return { share, wall };
}

const pct = (v) => (v === null || v === undefined ? '—' : `${v.toFixed(2)} %`);

// The first while of a screen, from the moment `ready` holds, with whatever
// moves on it moving.
async function firstWhile(window, screen, ready) {
  await window.waitFor(ready, 'the screen');
  const moving = await window.session.execute(`return document.getAnimations().filter((a) => a.playState === 'running')
    .map((a) => (a.animationName ?? a.transitionProperty ?? 'script') + ' on ' + a.effect?.target?.className)`);
  const { share, wall } = await shares(window);
  console.log(`${screen}, its first ${wall.toFixed(1)} s: page ${pct(share.page)}, program ${pct(share.program)}, ` +
    `X server ${pct(share.x)}; moving at its start: ${moving.join(', ') || 'nothing'}; ` +
    `goal page < 5 %: ${share.page < 5 ? 'met' : 'NOT met'}`);
}

async function measure(window, screen, ready, goal = 1) {
  const endless = await settle(window, ready);
  const { share, wall } = await shares(window);
  console.log(`${screen}: page ${pct(share.page)}, program ${pct(share.program)}, X server ${pct(share.x)} over ${wall.toFixed(1)} s` +
    `${endless.length ? `; endless motions: ${endless.join(', ')}` : ''}; goal page < ${goal} %: ${share.page < goal ? 'met' : 'NOT met'}`);
}

async function main() {
  console.log(`load: ${readFileSync('/proc/loadavg', 'utf8').trim()}`);
  const { t } = await interfaceTexts('en');
  const dataHome = tempDataHome();
  const setup = await KavroWindow.open({ dataHome, lang: 'en', name: 'idle-bench' });
  try {
    await firstWhile(setup, 'setup page', "!!document.querySelector('.setup-page .start-button')");
    // The start button's mesh drifts on for as long as the page shows.
    await measure(setup, 'setup page', "!!document.querySelector('.setup-page .start-button')", 5);
  } finally {
    await setup.close();
    removeDir(dataHome);
    removeDir(`${dataHome}-config`);
  }
  if (!SCREENS.includes('library')) return;
  const template = await scannedTemplate();
  try {
    const { window } = await openLibraryWindow(template, 'idle-bench', 'en');
    try {
      await measure(window, 'people tab', "document.querySelectorAll('.person-card img').length > 0");
      await window.click('.gallery-switch [role=tab]', t.search);
      await measure(window, 'search tab', "document.querySelector('.app-frame')?.dataset.tab === 'search' && " +
        "document.querySelectorAll('.person-photo-grid .matched-photo img').length > 0");
      await window.click('.settings-button');
      await measure(window, 'settings page', "document.querySelectorAll('.settings-section .library-folder-row').length > 0");
    } finally {
      await window.close();
    }
  } finally {
    template.remove();
  }
}

await main();
