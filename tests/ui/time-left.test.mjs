// The time left that the progress strips show, with injected times: it counts
// down with the clock and follows the rate window's estimate steadily, so that
// bursts and lulls of the work do not make it jump.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { smoothEta, stepProgress, stepRate } from '../../ui/src/bridge/progress.js';

// Feeds progress steps [ms, completed] of one phase and gives, for each, the
// window's own estimate and the one shown.
function run(steps, total) {
  let state = null;
  let history = null;
  return steps.map(([at, completed]) => {
    const counts = { phase: 'scan', completed, total };
    const shown = stepProgress(state, counts, at);
    state = shown.state;
    const window = stepRate(history, counts, at);
    history = window.history;
    return { at, completed, window: window.etaSeconds, shown: shown.etaSeconds, rate: shown.rate };
  });
}
const largestStep = (results, key) => results.slice(1).reduce((most, r, i) => {
  const before = results[i][key];
  return before === null || r[key] === null ? most : Math.max(most, Math.abs(r[key] - before));
}, 0);

describe('time left', () => {
  const cases = [
    ['no estimate yet', null, null, 1000, null],
    ['an estimate that is not a number', { etaSeconds: 40, time: 0 }, Infinity, 1000, null],
    ['the first estimate is shown as it is', null, 93, 1000, 93],
    ['done', { etaSeconds: 40, time: 0 }, 0, 1000, 0],
    ['the countdown agrees with the estimate', { etaSeconds: 60, time: 0 }, 59, 1000, 59],
    ['no time passed: nothing moves', { etaSeconds: 60, time: 5000 }, 10, 5000, 60],
    ['a clock that went back counts as no time', { etaSeconds: 60, time: 5000 }, 10, 4000, 60],
    // 90 s still counted: a time constant of 10 s (a quarter of 90 s, at most 10 s).
    ['a long wait: 10 s take two thirds of the way', { etaSeconds: 100, time: 0 }, 20, 10000, 90 - 70 * (1 - Math.exp(-1))],
    // 12 s counted: a time constant of 3 s.
    ['a short one follows faster', { etaSeconds: 14, time: 0 }, 4, 2000, 12 - 8 * (1 - Math.exp(-2 / 3))],
    // Counted down to 0: a time constant of 1 s.
    ['counted down past zero it takes the estimate within a few seconds', { etaSeconds: 2, time: 0 }, 30, 10000,
      30 * (1 - Math.exp(-10))],
  ];
  for (const [name, previous, estimate, now, expected] of cases) {
    test(name, () => {
      const got = smoothEta(previous, estimate, now);
      if (expected === null) assert.equal(got, null);
      else {
        assert.ok(Math.abs(got.etaSeconds - expected) < 1e-9, `${got.etaSeconds} is not ${expected}`);
        assert.equal(got.time, now);
      }
    });
  }

  test('at a steady rate the shown figure is the window\'s, step by step', () => {
    const steps = Array.from({ length: 40 }, (_, i) => [i * 250, i * 3]);
    for (const r of run(steps, 400).slice(1)) assert.ok(Math.abs(r.shown - r.window) < 1e-9, `${r.at}: ${r.shown} ${r.window}`);
  });

  test('when the rate triples at once, "~1m 33s" falls steadily towards "~26s", never in one jump', () => {
    // 3 photos a second for 20 s, then 9: the window's figure drops from 93 s
    // to about 26 s within the 10 s the window takes to forget the slow part.
    const steps = [];
    let completed = 0;
    for (let at = 0; at <= 20000; at += 250) steps.push([at, completed = (at / 1000) * 3]);
    for (let at = 20250; completed < 339; at += 250) steps.push([at, completed = Math.min(339, completed + 2.25)]);
    const total = 339;
    const results = run(steps, total);
    const at20 = results.find((r) => r.at === 20000);
    assert.ok(Math.abs(at20.shown - 93) < 1e-6, `${at20.shown}`);
    const windowDrop = largestStep(results, 'window');
    const shownDrop = largestStep(results, 'shown');
    // Per step of 250 ms the window's figure drops by up to 3.7 s; the shown
    // one by no more than the clock and a small share of the gap.
    assert.ok(windowDrop > 3, `window ${windowDrop}`);
    assert.ok(shownDrop < 1.5, `shown ${shownDrop}`);
    // Never upwards while the work only speeds up, and always on the way.
    for (let i = 2; i < results.length; i += 1) assert.ok(results[i].shown <= results[i - 1].shown + 1e-9, `${results[i].at}`);
    const later = results.find((r) => r.at === 25000);
    assert.ok(later.shown < 88 && later.shown > 40, `5 s later: ${later.shown}`);
    // Once the new rate has held a while, the figure is the true time left.
    const settled = results.find((r) => r.at === 48000);
    const trueLeft = (total - settled.completed) / 9;
    assert.ok(Math.abs(settled.shown - trueLeft) < 1, `${settled.shown} against ${trueLeft}`);
    assert.equal(results.at(-1).shown, 0);
  });

  test('bursts of a batch and lulls between them move it a little, not by a minute', () => {
    // Batches of 12 photos four times a second for 3 s, then one photo a
    // second for 9 s, again and again.
    const steps = [];
    let completed = 0;
    const total = 1200;
    for (let at = 0; completed < total;) {
      const fast = at % 12000 < 3000;
      completed = Math.min(total, completed + (fast ? 12 : 1));
      steps.push([at, completed]);
      at += fast ? 250 : 1000;
    }
    const results = run(steps, total);
    const windowStep = largestStep(results, 'window');
    const shownStep = largestStep(results, 'shown');
    assert.ok(windowStep > 50, `window ${windowStep}`);
    assert.ok(shownStep < 15 && shownStep < windowStep / 4, `shown ${shownStep} against the window's ${windowStep}`);
    assert.equal(results.at(-1).shown, 0);
  });

  test('a new phase starts afresh', () => {
    let state = null;
    for (const [at, completed] of [[0, 0], [1000, 10], [2000, 20]]) state = stepProgress(state, { phase: 'scan', completed, total: 100 }, at).state;
    const next = stepProgress(state, { phase: 'index', completed: 0, total: 50 }, 3000);
    assert.equal(next.etaSeconds, null);
    const after = stepProgress(next.state, { phase: 'index', completed: 5, total: 50 }, 4000);
    assert.equal(after.etaSeconds, 9);
  });
});
