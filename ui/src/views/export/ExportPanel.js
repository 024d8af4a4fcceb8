// Exporting a set of photos into one zip: the panel that counts and starts an
// export, and the strip that follows the running export and shows its result.
import { useEffect, useRef, useState } from 'preact/hooks';
import { beginExport, pickZipDestination, prepareExport, revealExport } from '../../bridge/index.js';
import { formatBytes, formatList, texts, translateBackendText } from '../../texts/index.js';
import { Button, Icon, Progress, StepSpinner, cx, html } from '../../widgets/index.js';
import './export.css';

// Characters that no file system on the user's side accepts in a name.
const UNSAFE_NAME = /[/\\:*?"<>|]/g;

// The zip's default file name: the label and the number of photos that will
// actually be written.
export function zipFileName(label, count) {
  return texts.zipName(String(label ?? ''), count).replace(UNSAFE_NAME, '-') + '.zip';
}

// The counts the panel shows, derived from a plan.
export function planCounts(plan) {
  const unavailable = Array.isArray(plan?.unavailable) ? plan.unavailable : [];
  const offline = unavailable.reduce((sum, entry) => sum + (Number(entry?.count) || 0), 0);
  const total = Number(plan?.total) || 0;
  return {
    total,
    offline,
    exportable: Math.max(0, total - offline),
    labels: unavailable.map((entry) => String(entry?.volumeLabel ?? '')),
  };
}

// ExportPanel({request: {label, scope}, onClose, onError}).
export function ExportPanel({ request, onClose, onError }) {
  const [plan, setPlan] = useState(null);
  const [nameByDate, setNameByDate] = useState(false);
  const [saving, setSaving] = useState(false);
  const live = useRef(true);
  const latest = useRef({ onClose, onError, request });
  latest.current = { onClose, onError, request };
  const scopeText = JSON.stringify(request?.scope ?? null);

  useEffect(() => {
    live.current = true;
    return () => { live.current = false; };
  }, []);

  // Counting: an answer for an older scope, or after the panel closed, is dropped.
  useEffect(() => {
    let current = true;
    setPlan(null);
    prepareExport(JSON.parse(scopeText)).then((answer) => {
      if (current && live.current) setPlan(answer ?? { total: 0, totalBytes: 0, unavailable: [] });
    }, (failure) => {
      if (!current || !live.current) return;
      latest.current.onError?.(failure);
      latest.current.onClose?.();
    });
    return () => { current = false; };
  }, [scopeText]);

  const counts = plan ? planCounts(plan) : null;
  const totalBytes = Number(plan?.totalBytes) || 0;
  const someOffline = counts !== null && counts.offline > 0;
  const mixed = someOffline && counts.exportable > 0;

  const save = async () => {
    if (!plan || !counts || counts.exportable <= 0 || saving) return;
    const { request: asked } = latest.current;
    setSaving(true);
    try {
      const destination = await pickZipDestination(zipFileName(asked.label, counts.exportable));
      if (destination === null || destination === undefined) return;
      await beginExport(asked.scope, destination, nameByDate);
      if (live.current) latest.current.onClose?.();
    } catch (failure) {
      if (live.current) latest.current.onError?.(failure);
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const title = counts ? texts.exportTitle(counts.total) : texts.exportEllipsis;
  return html`<section class="scope-panel export-panel" role="dialog" aria-label=${title}>
    <div class="scope-panel-head">
      <strong>${counts ? texts.exportTitle(counts.total) : texts.countingPhotos}</strong>
      <${Button} variant="ghost" size="icon" aria-label=${texts.close} onClick=${() => onClose?.()}>
        <${Icon} name="x" size=${16} /><//>
    </div>
    <p class="filter-hint">${texts.exportHint}${totalBytes > 0 ? ' ' + texts.exportSize(formatBytes(totalBytes)) : ''}</p>
    ${someOffline ? html`<p class="export-offline" role="status">${counts.exportable > 0
      ? texts.exportOffline(counts.offline, counts.labels, counts.exportable)
      : texts.exportAllOffline(counts.labels)}</p>` : null}
    <label class="export-option">
      <input type="checkbox" checked=${nameByDate} onChange=${(event) => setNameByDate(event.currentTarget.checked)} />
      <span class="export-option-label">
        <span>${texts.nameByDateTaken}</span>
        <span class="filter-hint">${texts.nameByDateHint}</span>
      </span>
    </label>
    <div class="export-actions">
      <${Button} size="sm" disabled=${!counts || saving || counts.exportable === 0} onClick=${save}>
        ${mixed ? texts.exportTheOthers(counts.exportable) : texts.saveAsZip}<//>
      <${Button} variant="ghost" size="sm" onClick=${() => onClose?.()}>${texts.cancel}<//>
    </div>
  </section>`;
}

// The bar's value: bytes when their total is known, else photos, else empty.
export function exportPercent(progress) {
  const totalBytes = Number(progress?.totalBytes) || 0;
  const total = Number(progress?.total) || 0;
  if (totalBytes > 0) return (Number(progress.bytes) || 0) / totalBytes * 100;
  if (total > 0) return (Number(progress.completed) || 0) / total * 100;
  return 0;
}

// Why a photo was left out of the zip.
export function skippedPhotoReason(photo) {
  if (photo?.reason === 'offline') return texts.skippedOffline(photo.volumeLabel ?? '');
  if (photo?.detail) return null;  // drawn with its detail, isolated
  return texts.skippedUnreadable;
}

function SkippedList({ skipped }) {
  return html`<details class="export-skipped">
    <summary>${texts.exportLeftOut(skipped.length)}</summary>
    <ul>${skipped.map((photo, index) => html`<li key=${index}>
      <bdi>${String(photo?.fileName ?? '')}</bdi>${' · '}${photo?.reason !== 'offline' && photo?.detail
        ? html`${texts.skippedUnreadable}: <bdi>${translateBackendText(String(photo.detail))}</bdi>`
        : skippedPhotoReason(photo)}
    </li>`)}</ul>
  </details>`;
}

// ExportStatusStrip({progress, stopButton, fileManager, onDismiss, onError}).
export function ExportStatusStrip({ progress, stopButton, stop, fileManager, onDismiss, onError }) {
  const status = progress?.status;
  const dismiss = html`<${Button} variant="ghost" size="icon" class="export-dismiss" aria-label=${texts.dismiss}
    onClick=${() => onDismiss?.()}><${Icon} name="x" size=${16} /><//>`;
  if (status === 'running') {
    return html`<div class="scan-strip scan-active export-running" role="status">
      <${StepSpinner} step=${Number(progress.completed) || 0} />
      <span class="scan-label">${texts.exportingTo(String(progress.name ?? ''))}</span>
      <span class="scan-metrics">
        <span class="scan-count">${texts.doneOfTotal(Number(progress.completed) || 0, Number(progress.total) || 0)}</span>
        <span class="scan-rate">${formatBytes(Number(progress.bytes) || 0)} / ${formatBytes(Number(progress.totalBytes) || 0)}</span>
      </span>
      <${Progress} class="scan-progress scan-bar" value=${exportPercent(progress)} label=${texts.exportProgress} />
      ${stopButton ?? stop ?? null}
    </div>`;
  }
  if (status === 'complete') {
    const skipped = Array.isArray(progress.skipped) ? progress.skipped : [];
    const reveal = () => Promise.resolve().then(() => revealExport()).catch((failure) => onError?.(failure));
    const done = texts.exportDone(String(progress.name ?? ''), formatBytes(Number(progress.size) || 0));
    // On a narrow window the result keeps to one line (the name cut short,
    // the button an icon), since it stays above every screen until dismissed.
    return html`<div class="export-result" role="status">
      <div class="export-result-line">
        <${Icon} name="check" size=${16} />
        <span class="scan-label" title=${done}>${done}</span>
        <${Button} variant="secondary" size="sm" aria-label=${texts.showIn(fileManager)} onClick=${reveal}>
          <${Icon} name="folder" size=${15} /><span class="export-show-label">${texts.showIn(fileManager)}</span><//>
        ${dismiss}
      </div>
      ${skipped.length > 0 ? html`<${SkippedList} skipped=${skipped} />` : null}
    </div>`;
  }
  if (status === 'stopped' || status === 'failed') {
    return html`<div class=${cx('export-result', 'is-failed')} role="status">
      <div class="export-result-line">
        <${Icon} name="x" size=${16} />
        <span class="scan-label">${status === 'stopped' ? texts.exportStopped
          : texts.exportFailed + ' ' + translateBackendText(String(progress.error ?? ''))}</span>
        ${dismiss}
      </div>
    </div>`;
  }
  return null;
}

export { planCounts as exportCounts };
