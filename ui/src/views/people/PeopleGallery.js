// The people tab: the progress strip, the banners about sources and the last
// scan, the possible-matches strip, and the grid of people with its paging
// and empty states.
import { useMemo, useRef } from 'preact/hooks';
import {
  formatEta, formatRate, isUnavailable, personName, photoCountText, useRate,
} from '../../bridge/index.js';
import { texts, translateBackendText } from '../../texts/index.js';
import { Button, Fan, Icon, LoadMore, Progress, StepSpinner, html } from '../../widgets/index.js';
import { MatchesStrip } from '../review/MergeReview.js';
import { sourceProblemText } from './source-problems.js';
import './people.css';

export { sourceProblemText };

export function StopButton({ onStop, stopping }) {
  return html`<${Button} variant="secondary" size="sm" class="scan-stop" disabled=${stopping} onClick=${onStop}>
    <${Icon} name="x" size=${15} />${stopping ? texts.stopping : texts.stop}<//>`;
}

export function ProgressStrip({ scan, faceIndex, analysis, automaticRun, onStop, stopping }) {
  const scanning = scan?.status === 'scanning';
  const indexing = faceIndex?.status === 'indexing';
  const analysisActive = analysis?.status === 'running' && !scanning && !indexing;
  const runs = scanning || indexing || analysisActive;
  const counts = scanning ? scan : (indexing || !analysis) ? (faceIndex ?? {}) : analysis;
  const phase = !runs ? null : scanning ? 'scan' : indexing ? 'index'
    : (analysis.stage === 'details' || analysis.stage === 'describe') ? analysis.stage : 'composition';
  const completed = counts?.completed ?? 0;
  const total = counts?.total ?? 0;
  const { rate, etaSeconds } = useRate({ completed, total }, phase);

  if (runs) {
    const discovering = scanning && scan.totalKnown === false;
    const label = scanning ? (discovering ? texts.discoveringPhotos : texts.scanningPhotos)
      : indexing ? (faceIndex.currentFile ? texts.findingFaces : texts.preparingModels)
      : analysis.stage === 'details' ? texts.readingDetails
      : analysis.stage === 'describe' ? texts.describingPhotos : texts.checkingFocus;
    const rateText = formatRate(rate);
    const etaText = formatEta(etaSeconds);
    return html`<div class="scan-strip scan-active" role="status">
      <${StepSpinner} step=${completed} />
      <span class="scan-label">${label}</span>
      <span class="scan-metrics" aria-label=${discovering ? texts.foundProcessedLabel(scan.total, scan.completed)
        : texts.progressLabel(completed, total, rateText, etaText)}>
        <span class="scan-count">${discovering ? texts.foundCount(scan.total) : texts.doneOfTotal(completed, total)}</span>
        <span class="scan-rate">${discovering ? texts.processedCount(scan.completed) : texts.imagesPerSecond(rateText)}</span>
        <span class="scan-eta">${discovering ? texts.totalStillGrowing : etaText}</span>
      </span>
      <${Progress} class="scan-bar" value=${discovering ? undefined : total > 0 ? (completed / total) * 100 : 0} step=${completed}
        label=${scanning ? texts.photoScanProgress : indexing ? texts.faceIndexProgress : texts.photoAnalysisProgress} />
      <${StopButton} onStop=${onStop} stopping=${stopping} />
    </div>`;
  }
  // Between the steps of a run the strip stays, so that what is under it does
  // not move up and back down.
  if (automaticRun && scan?.status !== 'failed') {
    return html`<div class="scan-strip scan-active" role="status">
      <span class="scan-spinner" aria-hidden="true"></span>
      <span class="scan-label">${faceIndex?.status === 'complete' ? texts.finishingUp : texts.preparingToFindPeople}</span>
      <${StopButton} onStop=${onStop} stopping=${stopping} />
    </div>`;
  }
  // A failed pass of the analysis (a full disk, among others) is told where
  // the user looks, not only in the analysis state.
  if (analysis?.status === 'failed' && analysis.error) {
    return html`<div class="scan-strip scan-failed" role="status">
      <${Icon} name="x" size=${15} />
      <span class="scan-label">${translateBackendText(analysis.error)}</span>
    </div>`;
  }
  if (faceIndex?.status === 'failed') {
    return html`<div class="scan-strip scan-failed" role="status">
      <${Icon} name="x" size=${15} />
      <span class="scan-label">${faceIndex.error ? translateBackendText(faceIndex.error) : texts.indexingPaused}</span>
    </div>`;
  }
  return null;
}

export function SearchPhotosForButton({ search, onSearch }) {
  return html`<${Button} variant="secondary" size="sm" class="search-photos-for" onClick=${() => onSearch(search)}>
    <${Icon} name="sparkle" size=${16} /><bdi>${texts.searchPhotosFor(search.trim())}</bdi><${Icon} name="arrow-right" size=${16} />
  <//>`;
}

function FacePreview({ person }) {
  const name = personName(person);
  return html`<div class="face-preview">
    ${person.representativeThumbnail
      ? html`<img src=${person.representativeThumbnail} alt=${texts.representativeFace(name)} loading="lazy" decoding="async" />`
      : html`<div class="preview-unavailable"><${Icon} name="image" size=${22} /><span>${texts.previewUnavailable}</span></div>`}
  </div>`;
}

// `position`: the card's place in the list when the cards were dealt (their
// entrance is staggered by it), else null.
function PersonCard({ person, position, onOpen }) {
  const name = personName(person);
  const count = photoCountText(person.photoCount);
  return html`<button type="button" class="person-card" style=${position === null ? null : { '--i': Math.min(position, 16) }}
      aria-label=${texts.viewPerson(name, count)} onClick=${() => onOpen(person)}>
    <${FacePreview} person=${person} />
    <span class="person-name"><bdi>${name}</bdi></span>
    <span class="person-count">${count}</span>
  </button>`;
}

export function PeopleEmptyState({ search, describeReady, onSearchPhotos, onClearSearch, finding, faceIndex, onOpenSettings }) {
  let title;
  let lede;
  let working = false;
  let action = null;
  if (search.trim() !== '') {
    return html`<div class="gallery-status gallery-status-search" role="status">
      <p>${texts.noOneMatchesSearch(search.trim())}</p>
      ${describeReady ? html`<${SearchPhotosForButton} search=${search} onSearch=${onSearchPhotos} />` : null}
      <${Button} variant="ghost" size="sm" onClick=${onClearSearch}>${texts.clearSearch}<//>
    </div>`;
  }
  if (finding) {
    title = texts.findingTitle;
    lede = texts.findingLede;
    working = true;
  } else if (faceIndex?.status === 'complete') {
    title = faceIndex.faces > 0 ? texts.noOneTwiceTitle : texts.noFacesTitle;
    lede = faceIndex.faces > 0 ? texts.noOneTwiceLede : texts.noFacesLede;
    action = html`<${Button} variant="secondary" class="fan-state-action" onClick=${onOpenSettings}>
      ${texts.openSettings}<${Icon} name="arrow-right" size=${17} /><//>`;
  } else {
    return null;
  }
  return html`<section class=${working ? 'fan-state is-working' : 'fan-state'} role="status" aria-labelledby="people-empty-title">
    <${Fan} class="fan-state-fan" glow=${true}><${Icon} name="people" size=${26} /><//>
    <h2 id="people-empty-title">${title}</h2>
    <p class="fan-state-lede">${lede}</p>
    ${action}
  </section>`;
}

export function PeopleGallery({
  list, search, setSearch, folders, scan, faceIndex, analysis, automaticRun, busy, stopping, onStop, onRetryScan,
  suggestions, onReview, onOpenPerson, onOpenSettings, describeReady, onSearchPhotos, onError,
}) {
  const attention = (folders ?? []).filter((folder) => isUnavailable(folder.availability));
  const finding = automaticRun || scan?.status === 'scanning' || faceIndex?.status === 'indexing';
  // The cards are dealt only as the list first shows its items (for this
  // search and order); later items, from a refresh or the next page, come
  // without it.
  const firstItems = useRef(null);
  if (list.loading || list.items.length === 0) firstItems.current = null;
  else if (firstItems.current === null) firstItems.current = list.items;
  const dealing = firstItems.current === list.items;
  // Up to 600 cards: drawn again only when the items change, not on every
  // progress event of the shell; and then only the cards whose person
  // changed (the list keeps the records a refresh repeats, and a card made
  // for a record is given again, which the component library passes over).
  // A card keeps the stagger it was dealt with, so one that moves or
  // changes is left as it is.
  const made = useRef(null);
  if (made.current?.onOpen !== onOpenPerson || made.current.language !== texts.people ||
      made.current.deal !== firstItems.current) {
    made.current = { onOpen: onOpenPerson, language: texts.people, deal: firstItems.current, cards: new WeakMap(), dealt: new Map() };
  }
  const cardOf = (person, i) => {
    const { cards: kept, dealt } = made.current;
    let card = kept.get(person);
    if (!card) {
      if (dealing) dealt.set(person.id, i);
      card = html`<${PersonCard} key=${person.id} person=${person} position=${dealt.get(person.id) ?? null} onOpen=${onOpenPerson} />`;
      kept.set(person, card);
    }
    return card;
  };
  const cards = useMemo(() => html`<div class=${dealing ? 'people-grid is-dealing' : 'people-grid'}>
    ${list.items.map(cardOf)}
  </div>`, [list.items, dealing, onOpenPerson, texts.people]);
  return html`<div class="people-tab">
    <${ProgressStrip} scan=${scan} faceIndex=${faceIndex} analysis=${analysis} automaticRun=${automaticRun}
      onStop=${onStop} stopping=${stopping} />
    ${attention.length > 0 ? html`<div class="drive-missing" role="status"><${Icon} name="alert" size=${16} />
      <span>${sourceProblemText(attention)}</span></div>` : null}
    ${scan?.status === 'complete' && scan.message ? html`<div class="drive-missing" role="status">
      <span>${translateBackendText(scan.message)}</span></div>` : null}
    ${scan?.status === 'failed' ? html`<div class="index-recovery">
      <span>${translateBackendText(scan.error)}</span>
      <${Button} variant="secondary" size="sm" disabled=${busy} onClick=${onRetryScan}>${texts.retryPhotoScan}<//>
    </div>` : null}
    ${search.trim() === '' && !list.loading && list.items.length > 0
      ? html`<${MatchesStrip} suggestions=${suggestions} onReview=${onReview} />` : null}
    <div class="people-body">
      ${list.loading ? html`<p class="gallery-status" role="status">${texts.loadingPeople}</p>`
        : list.items.length > 0 ? html`
          ${cards}
          <${LoadMore} list=${list} onError=${onError} />
          ${search.trim() !== '' && describeReady ? html`<${SearchPhotosForButton} search=${search} onSearch=${onSearchPhotos} />` : null}`
        : html`<${PeopleEmptyState} search=${search} describeReady=${describeReady} onSearchPhotos=${onSearchPhotos}
            onClearSearch=${() => setSearch('')} finding=${finding} faceIndex=${faceIndex} onOpenSettings=${onOpenSettings} />`}
    </div>
  </div>`;
}
