// The strip that offers the merge review on the people tab, and the review
// itself: one suggested pair at a time, answered by buttons or by Y, N and
// the forward arrow, each answer with its short scripted motion.
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  confirmMergeSuggestion, dismissMergeSuggestion, getMergeSuggestions, personName, photoCountText,
} from '../../bridge/index.js';
import { navigationKeys, texts, translateError } from '../../texts/index.js';
import { Button, Fan, Icon, Keycap, cx, html, isTypingTarget } from '../../widgets/index.js';
import {
  nextUnanswered, pairKey, reconcileReviewSession, reviewPauses, reviewPosition, unansweredCount,
} from './session.js';
import './review.css';

export function MatchesStrip({ suggestions, onReview }) {
  if (!suggestions || suggestions.length === 0) return null;
  const first = suggestions[0];
  const face = (person, side) => html`<span class=${cx('matches-strip-face', side)}>
    ${person.representativeThumbnail ? html`<img src=${person.representativeThumbnail} alt="" />` : null}</span>`;
  return html`<button type="button" class="matches-strip" onClick=${onReview}>
    <span class="matches-strip-faces" aria-hidden="true">${face(first.left, 'is-left')}${face(first.right, 'is-right')}</span>
    <span class="matches-strip-count">${texts.possibleMatchCount(suggestions.length)}</span>
    <span class="matches-strip-dot" aria-hidden="true">·</span>
    <span class="matches-strip-action">${texts.review}<${Icon} name="arrow-right" size=${14} /></span>
  </button>`;
}

export function MatchSide({ side, person, faces, merged }) {
  const [front, setFront] = useState(0);
  const pictures = faces && faces.length > 0 ? faces.slice(0, 5) : [person.representativeThumbnail ?? null];
  const shown = merged ?? person;
  const name = personName(shown);
  const n = pictures.length;
  return html`<figure class=${cx('match-side', `is-${side}`)}>
    <button type="button" class="match-fan" disabled=${n < 2}
      aria-label=${texts.showAnotherFace(name, front + 1, n)} onClick=${() => setFront((front + 1) % n)}>
      ${pictures.map((src, i) => {
        const depth = (((i - front) % n) + n) % n;
        return html`<div key=${i} aria-hidden="true" class=${cx('fan-print', 'match-print', depth === 0 ? 'is-front' : '')}
            style=${{ '--k': depth, '--i': i, '--pile-x': (Math.sin(1.9 * depth) * 5).toFixed(2),
              '--pile-y': (Math.cos(1.3 * depth) * 2 - 2).toFixed(2),
              '--pile-r': (Math.sin(2.3 * depth + (side === 'right' ? 1 : 0)) * 5.5).toFixed(2) }}>
          <div class="print-photo">${src ? html`<img src=${src} alt="" />` : html`<${Icon} name="image" size=${24} />`}</div>
          <div class="print-caption"><bdi>${depth === 0 ? name : ''}</bdi></div>
        </div>`;
      })}
    </button>
    <figcaption class="match-caption">
      <span class="sr-only">${name}${texts.commaSeparator}</span>${photoCountText(shown.photoCount)}
      ${n >= 2 ? html`<span class="match-dots" aria-hidden="true">
        ${pictures.map((_, i) => html`<span key=${i} class=${i === front ? 'is-front' : ''}></span>`)}</span>` : null}
    </figcaption>
  </figure>`;
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const reducedMotion = () => typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

export function MergeReview({ session, setSession, setSuggestions, onMerged, onDone }) {
  const [phase, setPhase] = useState('idle');
  const [leaving, setLeaving] = useState(false);
  const [mergedPerson, setMergedPerson] = useState(null);
  const [error, setError] = useState(null);
  const [outcome, setOutcome] = useState('');
  const busy = useRef(false);
  const mounted = useRef(true);
  const question = useRef(null);
  const latest = useRef(null);
  useEffect(() => () => { mounted.current = false; }, []);

  const current = session && session.index !== -1 ? session.items[session.index] : null;
  const key = current ? pairKey(current.pair) : null;

  const answer = async (kind) => {
    if (busy.current || !current) return;
    if (kind === 'skip' && unansweredCount(session.items) < 2) return;
    const factor = reducedMotion() ? 0 : 1;
    const pair = current.pair;
    const startSession = session;
    busy.current = true;
    setError(null);
    setPhase(kind);
    try {
      if (kind === 'skip') {
        await wait(reviewPauses.skip * factor);
        if (!mounted.current) return;
        setOutcome(texts.skipped);
        setSession({ ...startSession, index: nextUnanswered(startSession.items, startSession.index) });
        return;
      }
      const call = kind === 'merge'
        ? confirmMergeSuggestion(pair.left.id, pair.right.id)
        : dismissMergeSuggestion(pair.left.id, pair.right.id);
      const fresh = call.then(() => getMergeSuggestions()).then((list) => list, () => null);
      let person;
      try {
        [person] = await Promise.all([call, wait((kind === 'merge' ? reviewPauses.merge : reviewPauses.apart) * factor)]);
      } catch (failure) {
        if (mounted.current) setError(translateError(failure));
        return;
      }
      if (!mounted.current) return;
      if (kind === 'merge') {
        setMergedPerson(person);
        onMerged?.();
        await wait(reviewPauses.merged * factor);
        if (!mounted.current) return;
        setLeaving(true);
        await wait(reviewPauses.leaving * factor);
        if (!mounted.current) return;
      }
      const freshList = await fresh;
      if (!mounted.current) return;
      let items = startSession.items.map((item) => (pairKey(item.pair) === pairKey(pair)
        ? { ...item, answer: kind === 'merge' ? 'merged' : 'apart' } : item));
      if (freshList) {
        items = reconcileReviewSession(items, freshList);
        setSuggestions(freshList);
      }
      setOutcome(kind === 'merge' ? texts.mergedInto(personName(person)) : texts.keptApart);
      const at = items.findIndex((item) => pairKey(item.pair) === pairKey(pair));
      setSession({
        items,
        index: nextUnanswered(items, at),
        merged: kind === 'merge' ? [...startSession.merged, person] : startSession.merged,
      });
    } finally {
      busy.current = false;
      if (mounted.current) {
        setPhase('idle');
        setLeaving(false);
        setMergedPerson(null);
      }
    }
  };
  latest.current = answer;

  useEffect(() => {
    const onKey = (event) => {
      if (event.repeat || event.metaKey || event.ctrlKey || event.altKey || isTypingTarget(event.target)) return;
      let kind = null;
      if (event.code === 'KeyY' || event.key === 'y' || event.key === 'Y') kind = 'merge';
      else if (event.code === 'KeyN' || event.key === 'n' || event.key === 'N') kind = 'apart';
      else if (event.key === navigationKeys().forward) kind = 'skip';
      if (!kind) return;
      event.preventDefault();
      latest.current(kind);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    if (key && (document.activeElement === document.body || document.activeElement === null)) {
      question.current?.focus({ preventScroll: true });
    }
  }, [key]);

  if (!current) return html`<${ReviewDone} session=${session} outcome=${outcome} onDone=${onDone} />`;

  const pair = current.pair;
  const unavailable = phase !== 'idle';
  const skipUnavailable = unavailable || unansweredCount(session.items) < 2;
  const position = reviewPosition(session) ?? '';
  return html`<div class="review-body">
    <section class=${cx('review', `is-${phase}`, leaving ? 'is-leaving' : '', mergedPerson ? 'is-merged' : '')}
        aria-labelledby="review-question" aria-busy=${phase !== 'idle' ? 'true' : 'false'}>
      <div class="review-pair" key=${key}>
        <${MatchSide} side="left" person=${pair.left} faces=${pair.leftFaces} merged=${mergedPerson} />
        <${MatchSide} side="right" person=${pair.right} faces=${pair.rightFaces} />
      </div>
      <h2 id="review-question" class="review-question" tabindex="-1" ref=${question}>${texts.samePerson}</h2>
      <div class="review-actions">
        <${Button} class="review-yes" aria-disabled=${unavailable ? 'true' : undefined} aria-keyshortcuts="Y"
          onClick=${() => answer('merge')}>${texts.yesMerge}<${Keycap}>Y<//><//>
        <${Button} variant="secondary" class="review-no" aria-disabled=${unavailable ? 'true' : undefined} aria-keyshortcuts="N"
          onClick=${() => answer('apart')}>${texts.no}<${Keycap}>N<//><//>
        <${Button} variant="ghost" class="review-skip" aria-disabled=${skipUnavailable ? 'true' : undefined}
          aria-keyshortcuts=${navigationKeys().forward} onClick=${() => answer('skip')}>
          ${texts.skip}<${Keycap}><${Icon} name="arrow-right" size=${12} /><//><//>
      </div>
      ${error ? html`<p class="form-error review-error" role="alert">${error}</p>` : null}
      <p class="sr-only" aria-live="polite">${texts.reviewAnnouncement(outcome, position, personName(pair.left),
        photoCountText(pair.left.photoCount), personName(pair.right), photoCountText(pair.right.photoCount))}</p>
    </section>
  </div>`;
}

export function ReviewDone({ session, outcome, onDone }) {
  const items = session?.items ?? [];
  const m = items.filter((item) => item.answer === 'merged').length;
  const a = items.filter((item) => item.answer === 'apart').length;
  const summary = m > 0 && a > 0 ? texts.pairsMergedAndApart(m, a) : m > 0 ? texts.pairsMerged(m)
    : a > 0 ? texts.pairsApart(a) : texts.noMatchesLeft;
  const pictures = [];
  const add = (src) => { if (src && !pictures.includes(src)) pictures.push(src); };
  for (const person of session?.merged ?? []) add(person.representativeThumbnail);
  for (const item of items) { add(item.pair.left.representativeThumbnail); add(item.pair.right.representativeThumbnail); }
  const back = useRef(null);
  useEffect(() => back.current?.focus({ preventScroll: true }), []);
  return html`<div class="review-body">
    <section class="fan-state review-done" aria-labelledby="review-done-title">
      <${Fan} class="fan-state-fan" sources=${pictures.slice(0, 3)} glow=${true} open=${true}>
        <${Icon} name="check" size=${26} /><//>
      <h2 id="review-done-title">${texts.allReviewedTitle}</h2>
      <p class="fan-state-lede">${summary}${texts.newOnesAfterScan}</p>
      <${Button} class="fan-state-action" ref=${back} onClick=${onDone}>${texts.backToPeople}<//>
      <p class="sr-only" role="status">${texts.allReviewedAnnouncement(outcome)}</p>
    </section>
  </div>`;
}
