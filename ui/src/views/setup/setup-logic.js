// The plain helpers of the setup page.

// The last folder name of a typed path, trailing separators left out.
export function folderNameOf(text) {
  const trimmed = String(text ?? '').trim().replace(/[\\/]+$/u, '');
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  return cut === -1 ? trimmed : trimmed.slice(cut + 1);
}

// The start button's mesh drifts without end (the mesh-shift animation of
// the style sheet). Without a graphics processor every change of it is
// painted on the CPU, and a drift drawn at every frame costs a good part of a
// core; a CSS animation that only changes in steps is still worked through at
// every frame. So the page holds the animation and moves it on by a timer of
// its own to the next of `steps` places spaced evenly along each sweep: every
// step moves the soft glows by the same few pixels, about three times a
// second, and between the steps nothing is drawn or worked through.

// The time (0 to 1) at which ease-in-out, cubic-bezier(.42, 0, .58, 1),
// reaches the progress `y` (0 to 1).
export function easeInOutTimeOf(y) {
  // The curve's points are x(u), y(u) for u from 0 to 1; y(u) = 3u² − 2u³
  // rises, so u is found by halving.
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 40; i++) {
    const u = (lo + hi) / 2;
    if (3 * u * u - 2 * u * u * u < y) lo = u;
    else hi = u;
  }
  const u = (lo + hi) / 2;
  return 3 * (1 - u) * (1 - u) * u * 0.42 + 3 * (1 - u) * u * u * 0.58 + u * u * u;
}

// The times within one sweep of `duration` ms at which the steps show: the
// first at 0, the last at `duration`. Ease-in-out is the same run backwards,
// so the times serve the sweeps back as well.
export function stepTimes(duration, steps) {
  return Array.from({ length: steps + 1 }, (_, j) => (j === 0 ? 0 : j === steps ? duration : duration * easeInOutTimeOf(j / steps)));
}

const realClock = {
  now: () => performance.now(),
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (id) => clearTimeout(id),
};

// Holds `animation` (one with a finite duration per sweep) and from now on
// shows it only at its step times, on through its sweeps; answers the
// function that stops the timer. An animation that the style sheet has
// taken away (its play state idle) is left alone.
export function driveInSteps(animation, { steps = 32, clock = realClock } = {}) {
  const duration = animation.effect?.getComputedTiming().duration;
  if (!(duration > 0) || !Number.isFinite(duration)) return () => {};
  const times = stepTimes(duration, steps);
  // Step k of the whole run: its sweep and its place in the sweep.
  const timeOf = (k) => Math.floor(k / steps) * duration + times[k % steps];
  const stepAt = (elapsed) => {
    const sweep = Math.floor(elapsed / duration);
    const within = elapsed - sweep * duration;
    let j = 0;
    while (j < steps - 1 && times[j + 1] <= within) j++;
    return sweep * steps + j;
  };
  const start = clock.now() - (animation.currentTime ?? 0);
  animation.pause();
  let timer = null;
  let shown = -1;
  const show = () => {
    timer = null;
    if (animation.playState === 'idle') return;
    const elapsed = Math.max(0, clock.now() - start);
    // Every firing shows the next step at least, also when the timer came a
    // hair before its time; a late one catches up.
    shown = Math.max(stepAt(elapsed), shown + 1);
    animation.currentTime = timeOf(shown);
    timer = clock.set(show, Math.max(0, Math.ceil(timeOf(shown + 1) - elapsed)));
  };
  show();
  return () => {
    if (timer !== null) clock.clear(timer);
    timer = null;
  };
}
