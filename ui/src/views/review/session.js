// The merge review session: the suggested pairs with their answers, the pair
// on screen and the people that confirmations returned. A session is replaced
// whole on every change, never changed in place.
import { texts } from '../../texts/index.js';

export const pairKey = (pair) => `${pair.left.id}:${pair.right.id}`;

export function newReviewSession(suggestions) {
  const items = (suggestions ?? []).map((pair) => ({ pair, answer: null }));
  return { items, index: items.length > 0 ? 0 : -1, merged: [] };
}

export function reviewPosition(session) {
  if (!session || session.index === -1) return null;
  return texts.ofTotal(session.index + 1, session.items.length);
}

// The first unanswered position after `start`, wrapping round; the start
// itself comes last.
export function nextUnanswered(items, start) {
  const n = items.length;
  for (let r = 1; r <= n; r += 1) {
    const at = (((start + r) % n) + n) % n;
    if (items[at].answer === null) return at;
  }
  return -1;
}

export function unansweredCount(items) {
  return items.filter((item) => item.answer === null).length;
}

// Answered items stay for the end screen; unanswered ones follow the fresh
// list (or leave it), and pairs new to the session are appended.
export function reconcileReviewSession(items, fresh) {
  const freshByKey = new Map(fresh.map((pair) => [pairKey(pair), pair]));
  const kept = [];
  for (const item of items) {
    if (item.answer !== null) kept.push(item);
    else if (freshByKey.has(pairKey(item.pair))) kept.push({ pair: freshByKey.get(pairKey(item.pair)), answer: null });
  }
  const known = new Set(items.map((item) => pairKey(item.pair)));
  for (const pair of fresh) if (!known.has(pairKey(pair))) kept.push({ pair, answer: null });
  return kept;
}

// The answer pauses in milliseconds, before the reduced-motion factor.
export const reviewPauses = { merge: 560, merged: 420, leaving: 300, apart: 420, skip: 320 };
