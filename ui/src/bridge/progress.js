// The scan state merge and the rate and time left of a running job.
import { useRef } from 'preact/hooks';
import { formatNumber, texts } from '../texts/index.js';

function scanRank(state) {
  if (state.status === 'complete' || state.status === 'failed') return 2;
  if (state.status === 'scanning') return 1;
  return 0;
}

// Answers and events arrive in any order: keep the newer of two scan states.
export function mergeScanState(current, incoming) {
  if (current === null || current === undefined) return incoming;
  if (incoming === null || incoming === undefined) return current;
  if (current.startedAt && incoming.startedAt && current.startedAt !== incoming.startedAt) {
    return current.startedAt > incoming.startedAt ? current : incoming;
  }
  const kept = scanRank(current);
  const coming = scanRank(incoming);
  if (kept > coming || (kept === coming && (current.completed ?? 0) > (incoming.completed ?? 0))) return current;
  return incoming;
}

export const RATE_WINDOW_MS = 10000;
const noRate = Object.freeze({ rate: null, etaSeconds: null });

// One step of the rate history: the new history and the result, for a
// progress step {phase, completed, total} seen at `now` (ms, monotonic).
export function stepRate(history, { phase, completed, total }, now) {
  if (phase === null || phase === undefined) return { history: null, ...noRate };
  const sample = { time: now, completed };
  const last = history?.samples.at(-1);
  let samples;
  if (!history || history.phase !== phase || history.total !== total || completed < last.completed) {
    samples = [sample];
  } else {
    samples = [...history.samples, sample];
  }
  samples = samples.filter((s) => s === sample || s.time >= now - RATE_WINDOW_MS);
  const next = { phase, total, samples };
  if (samples.length < 2) return { history: next, ...noRate };
  const first = samples[0];
  const elapsed = (sample.time - first.time) / 1000;
  const done = sample.completed - first.completed;
  if (!(elapsed > 0) || !(done > 0)) return { history: next, ...noRate };
  const rate = done / elapsed;
  return { history: next, rate, etaSeconds: total > completed ? (total - completed) / rate : 0 };
}

// The time left that is shown moves steadily. The rate over the window swings
// with the work (a run of unchanged photos, a folder of large ones, a batch
// committed at once), and the time left computed from it alone jumps with it:
// "~1m 33s left", and a few seconds later "~26s left". So the shown figure is
// its own: between two steps it counts down with the clock, and each new
// window estimate pulls it only part of the way, by the share 1 − e^(−elapsed
// / τ) of the difference. The weights fade with time, not with the number of
// steps, so the figure settles as fast whether progress comes four times a
// second or once in two seconds. τ is a quarter of the time still shown,
// between 1 and 10 s: a long wait is held steady against bursts, while near
// the end the figure keeps up with the work instead of still saying "~12s"
// when it is done. With a steady rate the estimate and the countdown agree,
// and the figure is the window's.
export const ETA_SMOOTHING_MAX_MS = 10000;
export const ETA_SMOOTHING_MIN_MS = 1000;

// One step of the shown time left: `previous` {etaSeconds, time} or null, the
// window's estimate in seconds (null while there is none), and now in ms.
// Gives the new {etaSeconds, time}, or null when there is nothing to show.
export function smoothEta(previous, estimate, now) {
  if (typeof estimate !== 'number' || !Number.isFinite(estimate)) return null;
  if (estimate <= 0 || !previous) return { etaSeconds: Math.max(0, estimate), time: now };
  const elapsed = Math.max(0, now - previous.time);
  const counted = Math.max(0, previous.etaSeconds - elapsed / 1000);
  const tau = Math.min(ETA_SMOOTHING_MAX_MS, Math.max(ETA_SMOOTHING_MIN_MS, counted * 1000 / 4));
  const share = 1 - Math.exp(-elapsed / tau);
  return { etaSeconds: counted + (estimate - counted) * share, time: now };
}

// One progress step through the rate window and the smoothing: `state` is
// what the last step gave (null at first); gives {state, rate, etaSeconds}.
export function stepProgress(state, counts, now) {
  const step = stepRate(state?.history ?? null, counts, now);
  const shown = smoothEta(state?.shown ?? null, step.etaSeconds, now);
  return { state: { history: step.history, shown }, rate: step.rate, etaSeconds: shown ? shown.etaSeconds : null };
}

const monotonic = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());

// useRate({completed, total}, phase) → {rate, etaSeconds}, recomputed when the
// phase, the completed count or the total change.
export function useRate(counts, phase, now = monotonic) {
  const ref = useRef({ state: null, result: noRate, key: undefined });
  const completed = counts?.completed ?? 0;
  const total = counts?.total ?? 0;
  const key = `${phase}\u0000${completed}\u0000${total}`;
  const held = ref.current;
  if (held.key !== key) {
    const step = stepProgress(held.state, { phase: phase ?? null, completed, total }, now());
    held.state = step.state;
    held.result = { rate: step.rate, etaSeconds: step.etaSeconds };
    held.key = key;
  }
  return held.result;
}

export function formatRate(rate) {
  if (typeof rate !== 'number' || !Number.isFinite(rate) || rate === 0) return '—';
  if (rate < 10) return formatNumber(rate, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  return formatNumber(Math.round(rate));
}

export function formatEta(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return texts.estimating;
  if (seconds < 1) return texts.almostDone;
  const s = Math.ceil(seconds);
  if (s < 60) return texts.etaSeconds(s);
  const m = Math.floor(s / 60);
  if (m < 60) return texts.etaMinutes(m, s % 60);
  return texts.etaHours(Math.floor(m / 60), m % 60);
}
