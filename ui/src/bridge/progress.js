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

const monotonic = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());

// useRate({completed, total}, phase) → {rate, etaSeconds}, recomputed when the
// phase, the completed count or the total change.
export function useRate(counts, phase, now = monotonic) {
  const ref = useRef({ history: null, result: noRate, key: undefined });
  const completed = counts?.completed ?? 0;
  const total = counts?.total ?? 0;
  const key = `${phase}\u0000${completed}\u0000${total}`;
  const held = ref.current;
  if (held.key !== key) {
    const step = stepRate(held.history, { phase: phase ?? null, completed, total }, now());
    held.history = step.history;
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
