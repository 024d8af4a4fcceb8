// A window left alone does nothing: on the setup page, the people tab, the
// search tab and the settings page no motion runs without end, and once the
// program is quiet (no scan, analysis, face index or export running, the
// page's lists at the catalog's revision) the page asks for nothing over a
// quiet while: no timer, no interval, no animation frame, no command, and no
// motion is running at its end; nor does the program send it any event. On a
// computer without a graphics processor every frame of a motion is painted
// on the CPU, so one endless animation keeps a core busy for as long as the
// window is open. The one motion without end, the start button's drifting
// mesh, is held by the page and moved on by a timer a few times a second: on
// the setup page the quiet while sees that timer and nothing else.
//
// The test judges what the page does, not what it costs: a CPU figure answers
// to the machine's load (WebKit's own overlay scrollbar fading out after the
// people cards were dealt in, painted on the CPU and invisible to the page's
// script, cost a loaded machine more than a tenth of a core once). The cost
// is measured by bench/idle_window.mjs, run by hand.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { KavroWindow, interfaceTexts, openLibraryWindow, quietProgram, scannedTemplate } from './kavro.mjs';
import { removeDir, tempDataHome } from './webdriver.mjs';

const QUIET_MS = 4000;

// The program's own word that it is quiet, and the page's that it has seen
// all of it.
async function waitForQuiet(window, screen) {
  await window.waitForIdle();
  await window.waitFor(quietProgram, `the program quiet on the ${screen}`);
}

// The screen's animations: none may be endless but the start button's mesh,
// held by the page; the others are brought to their end (finish() refuses an
// endless one), so that the quiet while that follows watches the screen at
// rest.
async function settle(window) {
  const answer = await window.session.execute(`
    const endless = [];
    for (const a of document.getAnimations()) {
      if (a.effect?.getComputedTiming().endTime === Infinity) {
        if (a.animationName === 'mesh-shift' && a.playState === 'paused') continue;
        endless.push((a.animationName ?? a.transitionProperty ?? 'script') + ' on ' + (a.effect?.target?.className ?? '?'));
      } else if (a.playState === 'running' || a.playState === 'paused') {
        a.finish();
      }
    }
    // Motion the animations list does not hold: animated SVG and playing media.
    for (const e of document.querySelectorAll('animate, animateMotion, animateTransform, set')) endless.push('SVG ' + e.localName);
    for (const m of document.querySelectorAll('video, audio')) if (!m.paused) endless.push('playing ' + m.localName);
    return endless;`);
  assert.deepEqual(answer, [], 'motions that never end');
}

// What the page changes in its document over the quiet while.
const MUTATIONS = `
  if (!window.__idleMutations) {
    window.__idleMutations = new MutationObserver((records) => {
      if (!window.__idleWatch?.on) return;
      for (const r of records) {
        window.__idleWatch.seen.push(r.type + ' of ' + (r.target.className || r.target.nodeName) + (r.attributeName ? ' ' + r.attributeName : ''));
      }
    });
    window.__idleMutations.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  }`;

// Watches the page over the quiet while: every timer, interval and animation
// frame it asks for, every command it calls, every event the program sends
// it and (below) every change to its document. The watch starts in a task of its own, after the driver's script
// that starts it has set its own timer.
const WATCH = `
  if (!window.__idleWatch) {
    const watch = { on: false, seen: [] };
    window.__idleWatch = watch;
    // What the driver's own scripts ask for (their time limits) runs under
    // its evaluateJavaScriptFunction, and is not the page's.
    // With each request, where the start button's mesh stood when it was made.
    const mesh = () => document.getAnimations().find((a) => a.animationName === 'mesh-shift')?.currentTime ?? null;
    watch.meshAt = [];
    const note = (what) => {
      const stack = new Error().stack ?? '';
      if (watch.on && !stack.includes('evaluateJavaScriptFunction')) {
        watch.seen.push(what + ' from ' + stack.split('\\n').slice(1, 4).join(' < '));
        watch.meshAt.push(mesh());
      }
    };
    for (const name of ['setTimeout', 'setInterval', 'requestAnimationFrame', 'requestIdleCallback', 'queueMicrotask']) {
      const original = window[name];
      if (typeof original !== 'function') continue;
      window[name] = function (...args) {
        note(name + (typeof args[1] === 'number' ? ' ' + args[1] + ' ms' : ''));
        return original.apply(this, args);
      };
    }
    // Every command goes through the shell's message channel.
    const channel = Object.getPrototypeOf(window.webkit.messageHandlers.ipc);
    const post = channel.postMessage;
    channel.postMessage = function (text) {
      let name = '?';
      try { name = JSON.parse(text).name; } catch {}
      note('the command ' + name);
      return post.call(this, text);
    };
    for (const event of ['scan-progress', 'library-folders', 'face-index-progress', 'analysis-progress', 'update-status',
      'describe-model-status', 'export-progress', 'catalog-damaged']) {
      window.__KAVRO_IPC__.listen(event, () => note('the event ' + event));
    }
  }`;

// `meshSteps`: the screen shows the start button, whose mesh the page moves
// on by a timer of its own; the quiet while may see that timer, set again
// after each step, from one place in the page's script, and nothing else.
async function watchQuietWhile(window, screen, ready = 'true', { meshSteps = false } = {}) {
  await waitForQuiet(window, screen);
  await window.waitFor(`(${ready}) && [...document.images].every((img) => img.complete) &&
    Promise.all([...document.images].map((img) => img.decode().catch(() => {}))).then(() => true)`, `the whole ${screen}`);
  await settle(window);
  await window.session.execute(WATCH + MUTATIONS);
  // Two frames, so that what the settling changed has been painted.
  await window.session.executeAsync('requestAnimationFrame(() => requestAnimationFrame(() => done()))');
  await window.session.executeAsync(`setTimeout(() => {
    window.__idleWatch.seen = [];
    window.__idleWatch.on = true;
    done();
  }, 0)`);
  await new Promise((ok) => setTimeout(ok, QUIET_MS));
  let [seen, meshAt] = await window.session.execute('window.__idleWatch.on = false; return [window.__idleWatch.seen, window.__idleWatch.meshAt]');
  if (meshSteps) {
    const timers = seen.map((what, i) => [what, meshAt[i]]).filter(([what]) => what.startsWith('setTimeout'));
    const places = new Set(timers.map(([what]) => what.replace(/^setTimeout \d+ ms/, 'setTimeout')));
    assert.ok(timers.length > 0 && places.size === 1, `the mesh's timer, from one place: ${[...places].join('; ')}`);
    // Each timer was set just after a step moved the mesh on.
    timers.forEach(([, at], i) => assert.ok(at !== null && (i === 0 || at > timers[i - 1][1]),
      `the mesh's timer ${i} set with the mesh at ${at}, after ${timers[i - 1]?.[1]}`));
    seen = seen.filter((what) => !what.startsWith('setTimeout'));
  }
  const counted = Object.entries(Object.groupBy?.(seen, (s) => s) ?? seen.reduce((g, s) => ({ ...g, [s]: [...(g[s] ?? []), s] }), {}))
    .map(([what, all]) => `${all.length} × ${what}`);
  assert.deepEqual(counted, [], `what the page asked for on the ${screen} over ${QUIET_MS} ms left alone`);
  assert.deepEqual(await window.session.execute(`return document.getAnimations().filter((a) => a.playState === 'running')
    .map((a) => (a.animationName ?? a.transitionProperty ?? 'script') + ' on ' + (a.effect?.target?.className ?? '?'))`),
  [], `motions running on the ${screen} after the quiet while`);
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
      await watchQuietWhile(window, 'setup page', `document.getAnimations().some((a) => a.animationName === 'mesh-shift' &&
        a.effect.target.classList.contains('start-button') && a.playState === 'paused')`, { meshSteps: true });
    } finally {
      await window.close();
      removeDir(dataHome);
      removeDir(`${dataHome}-config`);
    }
  });

  test('the people tab, the search tab and the settings page rest', async () => {
    const { window } = await openLibraryWindow(template, 'idle', 'en');
    try {
      await watchQuietWhile(window, 'people tab', "document.querySelectorAll('.person-card img').length > 0");
      await window.click('.gallery-switch [role=tab]', t.search);
      await watchQuietWhile(window, 'search tab', "document.querySelector('.app-frame')?.dataset.tab === 'search' && " +
        "document.querySelectorAll('.person-photo-grid .matched-photo img').length > 0");
      await window.click('.settings-button');
      await watchQuietWhile(window, 'settings page', "document.querySelectorAll('.settings-section .library-folder-row').length > 0");
    } finally {
      await window.close();
    }
  });
});
