// The pieces of search by description that belong to no single tab: the
// model status hook, the model card (settings and search places), the
// first-use note and the summary of described photos.
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  dismissDescribeNote, downloadDescribeModel, getAnalysisState, getDescribeModelStatus, onDescribeModelStatus,
  removeDescribeModel, stopDescribeModelDownload,
} from '../../bridge/index.js';
import { formatNumber, texts, translateBackendText, translateError } from '../../texts/index.js';
import { Button, Icon, Progress, html } from '../../widgets/index.js';

// The two model files, as a build without a download address asks for them.
export const MODEL_FILES = ['embeddinggemma-2-Q8_0.gguf', 'embeddinggemma-2-vision-Q8_0.gguf'];

// Whether search by description can be offered: the files are there, or this
// build can download them.
export const describeOffered = (status) => status?.ready === true || status?.canDownload === true;

export const oneDecimalMegabytes = (bytes) =>
  formatNumber((bytes ?? 0) / 1e6, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
export const wholeMegabytes = (bytes) => formatNumber(Math.round((bytes ?? 0) / 1e6));

// The status of the description models, kept current from its event. The
// first read is taken only while no event has brought a status.
export function useDescribeModelStatus() {
  const [status, setStatus] = useState(null);
  useEffect(() => {
    let live = true;
    let known = false;
    let stop = null;
    onDescribeModelStatus((payload) => {
      if (!live) return;
      known = true;
      setStatus(payload);
    }).then((unlisten) => {
      if (live) stop = unlisten;
      else unlisten?.();
    }, () => {});
    getDescribeModelStatus().then((answer) => {
      if (live && !known && answer) setStatus(answer);
    }, () => {});
    return () => {
      live = false;
      stop?.();
    };
  }, []);
  return [status, setStatus];
}

// Runs one action of a card or section: a status answer goes to the setter;
// a failure asks for a fresh status, and the failure's own text is shown only
// when that status does not already carry an error.
export function statusAction(call, setStatus, setError, refetch, live = () => true) {
  setError(null);
  return Promise.resolve().then(call).then((answer) => {
    if (answer && typeof answer === 'object' && live()) setStatus(answer);
  }, async (failure) => {
    let fresh = null;
    try {
      fresh = await refetch();
    } catch {
      fresh = null;
    }
    if (!live()) return;
    if (fresh) setStatus(fresh);
    if (!fresh || !fresh.error) setError(translateError(failure));
  });
}

function useLive() {
  const live = useRef(true);
  useEffect(() => () => { live.current = false; }, []);
  return () => live.current;
}

export function DescribeModelCard({ status, setStatus, place }) {
  const [error, setError] = useState(null);
  const live = useLive();
  if (!status) return null;
  const line = error ?? (status.error ? translateBackendText(status.error) : null);
  const errorLine = line ? html`<p class="form-error" role="alert">${line}</p>` : null;
  const run = (call) => statusAction(call, setStatus, setError, getDescribeModelStatus, live);

  if (!status.supported) return place === 'settings' ? html`<p class="settings-note">${texts.describeNeedsAppleSilicon}</p>` : null;
  if (status.ready) {
    if (place === 'search') return null;
    return html`<div class="describe-card">
      <p role="status">${texts.describeReady(wholeMegabytes(status.total))}</p>
      <div class="describe-actions">
        <${Button} variant="secondary" size="sm" onClick=${() => run(removeDescribeModel)}>${texts.describeRemove}<//>
      </div>
      ${errorLine}
    </div>`;
  }
  if (!status.canDownload) {
    // Nothing to download from: the settings say where the files go by hand.
    if (place === 'search') return null;
    return html`<div class="describe-card">
      <p role="status">${texts.describeNoAddress}</p>
      <p class="settings-hint">${texts.describePlaceByHand(MODEL_FILES[0], MODEL_FILES[1])}</p>
      <div class="setting-row model-folder">
        <span class="setting-icon" aria-hidden="true"><${Icon} name="folder" size=${17} /></span>
        <span class="setting-value"><bdi dir="ltr">${status.modelFolder}</bdi></span>
      </div>
      ${errorLine}
    </div>`;
  }
  const total = status.total ?? 0;
  const offer = html`<div class="describe-card">
    ${status.downloading ? html`<div class="update-progress">
        <${Progress} label=${texts.describeProgress} value=${total > 0 ? (status.downloaded / total) * 100 : undefined}
          step=${Math.floor((Number(status.downloaded) || 0) / 1048576)} />
        <p>${texts.downloadingOf(oneDecimalMegabytes(status.downloaded), oneDecimalMegabytes(total))}</p>
      </div>`
      : html`<p class="settings-hint">${texts.describeDownloadNote(wholeMegabytes(total))}</p>`}
    <div class="describe-actions">
      ${status.downloading
        ? html`<${Button} variant="secondary" size="sm" onClick=${() => run(stopDescribeModelDownload)}>
            <${Icon} name="x" size=${15} />${texts.stop}<//>`
        : html`<${Button} size="sm" onClick=${() => run(downloadDescribeModel)}>
            <${Icon} name="sparkle" size=${15} />
            ${status.downloaded > 0
              ? texts.describeResume(oneDecimalMegabytes(status.downloaded), oneDecimalMegabytes(total))
              : texts.describeDownload(wholeMegabytes(total))}<//>`}
    </div>
    ${errorLine}
  </div>`;
  if (place !== 'search') return offer;
  return html`<section class="scope-panel describe-offer" aria-labelledby="describe-offer-title">
    <strong class="scope-panel-head" id="describe-offer-title">${texts.describeTitle}</strong>
    <p class="settings-hint">${texts.describeLede}</p>
    ${offer}
  </section>`;
}

export function DescribeNote({ onOpenSearch, setStatus }) {
  const dismiss = () => dismissDescribeNote().then((answer) => answer && setStatus(answer), () => {});
  // One line, drawn like the export strip's result line that it stands beside.
  return html`<div class="export-result describe-note" role="status">
    <div class="export-result-line">
      <${Icon} name="sparkle" size=${15} />
      <span class="scan-label">${texts.describeNote}</span>
      <${Button} variant="secondary" size="sm" onClick=${() => { dismiss(); onOpenSearch(); }}>${texts.describeNoteAction}<//>
      <${Button} variant="ghost" size="icon" class="export-dismiss" aria-label=${texts.dismiss} onClick=${dismiss}>
        <${Icon} name="x" size=${16} /><//>
    </div>
  </div>`;
}

// The analysis state, read on display and again whenever the analysis status
// or revision change (and, for the description summary, every 50 photos).
// `catalogKey`: read again whenever it changes as well (null: only with the
// analysis' own progress).
export function useAnalysisState(analysis, everyFifty = false, catalogKey = null) {
  const [state, setState] = useState(null);
  const generation = useRef(0);
  const step = everyFifty ? Math.floor((analysis?.completed ?? 0) / 50) : 0;
  useEffect(() => {
    const mine = ++generation.current;
    getAnalysisState().then((answer) => {
      if (generation.current === mine && answer) setState(answer);
    }, () => {});
  }, [analysis?.status, analysis?.revision, step, catalogKey]);
  useEffect(() => () => { generation.current += 1; }, []);
  return state;
}

export function DescribeSummaryView({ analysis, catalogKey = null }) {
  const state = useAnalysisState(analysis, true, catalogKey);
  const describe = state?.describe;
  if (!describe) return null;
  return html`<div class="describe-summary">
    <p>${texts.describeSummary(describe.described, describe.failed)}</p>
    ${describe.pending > 0 ? html`<p>${texts.describePending(describe.pending)}</p>` : null}
  </div>`;
}
