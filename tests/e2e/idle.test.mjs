// A window left alone does nothing: on the setup page, the people tab, the
// search tab and the settings page no motion runs without end, and once the
// motions that end have ended, a quiet while costs the page's process and the
// program next to nothing. On a computer without a graphics processor every
// frame of a motion is painted on the CPU, so one endless animation keeps a
// core busy for as long as the window is open. The one endless motion, the
// start button's drifting mesh, is held by the page and moved on a few times a
// second; the quiet while on the setup page counts what it costs.
//
// The CPU use is read as the processes' own tick counts (/proc/PID/stat)
// over a quiet while in which the test does not touch the page; the bound is
// a fraction of that while far above what an idle page costs and far below
// what a page drawing frames costs, so the machine's load cannot move the
// answer.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { KavroWindow, interfaceTexts, openLibraryWindow, scannedTemplate } from './kavro.mjs';
import { processesUnder, removeDir, tempDataHome } from './webdriver.mjs';

const QUIET_MS = 4000;
// At most a tenth of a core over the quiet while: an endless animation painted
// on the CPU costs most of a core or more.
const TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
const BOUND = Math.ceil((QUIET_MS / 1000) * TICKS_PER_SECOND * 0.1);
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

// user + system ticks of a process so far.
function ticks(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

// The program and the page's process under the window's driver.
function processes(window) {
  const under = processesUnder(window.session.driver.pid);
  const program = under.find((p) => p.name === 'kavro');
  const page = under.find((p) => p.name.startsWith('WebKitWebProces'));
  assert.ok(program && page, `no program or page process under the driver: ${JSON.stringify(under)}`);
  return { program: program.pid, page: page.pid };
}

// The screen's animations: none may run without end (one the page holds and
// moves on itself is paused); the others are brought to their end (finish()
// refuses an endless one), so that the quiet while that follows measures the
// screen at rest.
async function settle(window) {
  const answer = await window.session.execute(`
    const endless = [];
    for (const a of document.getAnimations()) {
      if (a.effect?.getComputedTiming().endTime === Infinity) {
        if (a.playState !== 'paused') endless.push((a.animationName ?? a.transitionProperty ?? 'script') + ' on ' + (a.effect?.target?.className ?? '?'));
      } else if (a.playState === 'running' || a.playState === 'paused') {
        a.finish();
      }
    }
    return endless;`);
  assert.deepEqual(answer, [], 'motions that never end');
}

async function runningAnimations(window) {
  return window.session.execute(`return document.getAnimations().filter((a) => a.playState === 'running')
    .map((a) => (a.animationName ?? a.transitionProperty ?? 'script') + ' on ' + (a.effect?.target?.className ?? '?'))`);
}

// The ticks the two processes spend over a quiet while on the screen shown,
// once `ready` (a script expression) holds, every image on it has loaded and
// decoded and its motions have ended.
async function quietTicks(window, screen, ready = 'true') {
  await window.waitFor(`(${ready}) && [...document.images].every((img) => img.complete) &&
    Promise.all([...document.images].map((img) => img.decode().catch(() => {}))).then(() => true)`, `the whole ${screen}`);
  await settle(window);
  // Two frames, so that what the settling changed has been painted.
  await window.session.executeAsync('requestAnimationFrame(() => requestAnimationFrame(() => done()))');
  const { program, page } = processes(window);
  const before = { program: ticks(program), page: ticks(page) };
  await sleep(QUIET_MS);
  const spent = { program: ticks(program) - before.program, page: ticks(page) - before.page };
  assert.deepEqual(await runningAnimations(window), [], `motions running on the ${screen} after the quiet while`);
  assert.ok(spent.page <= BOUND, `the page's process spent ${spent.page} ticks in ${QUIET_MS} ms on the ${screen} (at most ${BOUND})`);
  assert.ok(spent.program <= BOUND, `the program spent ${spent.program} ticks in ${QUIET_MS} ms on the ${screen} (at most ${BOUND})`);
  return spent;
}

describe('a window left alone', () => {
  let template;
  let t;

  before(async () => {
    ({ t } = await interfaceTexts('en'));
    template = await scannedTemplate();
  });

  after(() => template?.remove());

  test('the setup page rests', async () => {
    const dataHome = tempDataHome();
    const window = await KavroWindow.open({ dataHome, lang: 'en', name: 'idle' });
    try {
      await window.waitFor("!!document.querySelector('.setup-page .start-button')", 'the setup page');
      // The start button's mesh is there, held by the page.
      await window.waitFor(`document.getAnimations().some((a) => a.animationName === 'mesh-shift' &&
        a.effect.target.classList.contains('start-button') && a.playState === 'paused')`, "the start button's held mesh");
      const at = () => window.session.execute("return document.getAnimations().find((a) => a.animationName === 'mesh-shift').currentTime");
      const before = await at();
      await quietTicks(window, 'setup page');
      assert.notEqual(await at(), before, 'the mesh drifted on through the quiet while');
    } finally {
      await window.close();
      removeDir(dataHome);
      removeDir(`${dataHome}-config`);
    }
  });

  test('the people tab, the search tab and the settings page rest', async () => {
    const { window } = await openLibraryWindow(template, 'idle', 'en');
    try {
      await quietTicks(window, 'people tab', "document.querySelectorAll('.person-card img').length > 0");
      await window.click('.gallery-switch [role=tab]', t.search);
      await quietTicks(window, 'search tab', "document.querySelector('.app-frame')?.dataset.tab === 'search' && " +
        "document.querySelectorAll('.person-photo-grid .matched-photo img').length > 0");
      await window.click('.settings-button');
      await quietTicks(window, 'settings page', "document.querySelectorAll('.settings-section .library-folder-row').length > 0");
    } finally {
      await window.close();
    }
  });
});
