// Export of a person, an album, a filter or a selection into one zip: the
// panel that counts and starts it, and the strip that follows the running
// export and shows its result.
import { useEffect, useRef, useState } from 'preact/hooks';
import { beginExport, pickZipDestination, prepareExport, revealExport } from '../../bridge/index.js';
import { formatBytes, isolateLeftToRight, texts, translateBackendText } from '../../texts/index.js';
import { Button, Icon, Progress, html } from '../../widgets/index.js';

// The zip's default name: the label and the count that will be written, with
// the characters that file systems refuse replaced by "-".
export function zipFileName(label, count) {
  return `${texts.zipName(label, count).replace(/[/\\:*?"<>|]/g, '-')}.zip`;
}

export function exportCounts(plan) {
  const unavailable = Array.isArray(plan?.unavailable) ? plan.unavailable : [];
  const offline = unavailable.reduce((sum, entry) => sum + (entry.count ?? 0), 0);
  return { offline, exportable: Math.max(0, (plan?.total ?? 0) - offline), labels: unavailable.map((entry) => entry.volumeLabel) };
}

// ExportPanel({request: {label, scope}, onClose, onError}).
export function ExportPanel({ request, onClose, onError }) {
  const [plan, setPlan] = useState(null);
  const [nameByDate, setNameByDate] = useState(false);
  const [saving, setSaving] = useState(false);
  const latest = useRef({ onClose, onError });
  latest.current = { onClose, onError };
  const scopeKey = JSON.stringify(request.scope);

  useEffect(() => {
    let live = true;
    setPlan(null);
    prepareExport(request.scope).then((answer) => {
      if (live) setPlan(answer);
    }, (failure) => {
      if (!live) return;
      latest.current.onError?.(failure);
      latest.current.onClose?.();
    });
    return () => { live = false; };
  }, [scopeKey]);

  const { offline, exportable, labels } = exportCounts(plan);
  const save = async () => {
    if (!plan || exportable <= 0 || saving) return;
    setSaving(true);
    try {
      const destination = await pickZipDestination(zipFileName(request.label, exportable));
      if (!destination) return;
      await beginExport(request.scope, destination, nameByDate);
      latest.current.onClose?.();
    } catch (failure) {
      latest.current.onError?.(failure);
    } finally {
      setSaving(false);
    }
  };

  const title = plan ? texts.exportTitle(plan.total) : texts.countingPhotos;
  const hint = plan && plan.totalBytes > 0 ? `${texts.exportHint} ${texts.exportSize(formatBytes(plan.totalBytes))}` : texts.exportHint;
  return html`<section class="scope-panel export-panel" role="dialog"
      aria-label=${plan ? texts.exportTitle(plan.total) : texts.exportEllipsis}>
    <div class="scope-panel-head">
      <strong>${title}</strong>
      <${Button} variant="ghost" size="icon" aria-label=${texts.cancel} onClick=${onClose}><${Icon} name="x" size=${16} /><//>
    </div>
    <p class="filter-hint">${hint}</p>
    ${offline > 0 ? html`<p class="export-offline" role="status">${exportable > 0
      ? texts.exportOffline(offline, labels, exportable) : texts.exportAllOffline(labels)}</p>` : null}
    <label class="export-option">
      <input type="checkbox" checked=${nameByDate} onChange=${(event) => setNameByDate(event.currentTarget.checked)} />
      <span class="export-option-label"><strong>${texts.nameByDateTaken}</strong><span>${texts.nameByDateHint}</span></span>
    </label>
    <div class="export-actions">
      <${Button} size="sm" disabled=${!plan || saving || exportable === 0} onClick=${save}>
        ${offline > 0 && exportable > 0 ? texts.exportTheOthers(exportable) : texts.saveAsZip}<//>
      <${Button} variant="ghost" size="sm" onClick=${onClose}>${texts.cancel}<//>
    </div>
  </section>`;
}

function skippedReason(photo) {
  if (photo.reason === 'offline') return texts.skippedOffline(photo.volumeLabel ?? '');
  if (photo.detail) return `${texts.skippedUnreadable}: ${isolateLeftToRight(translateBackendText(photo.detail))}`;
  return texts.skippedUnreadable;
}

function barValue(progress) {
  if (progress.totalBytes > 0) return (progress.bytes / progress.totalBytes) * 100;
  if (progress.total > 0) return (progress.completed / progress.total) * 100;
  return 0;
}

// ExportStatusStrip({progress, stopButton, fileManager, onDismiss, onError}).
export function ExportStatusStrip({ progress, stopButton, stop, fileManager, onDismiss, onError }) {
  if (!progress) return null;
  const dismiss = html`<${Button} variant="ghost" size="icon" class="export-dismiss" aria-label=${texts.dismiss}
    onClick=${onDismiss}><${Icon} name="x" size=${16} /><//>`;
  if (progress.status === 'running') {
    return html`<div class="scan-strip scan-active" role="status">
      <span class="scan-spinner" aria-hidden="true"></span>
      <span class="scan-label">${texts.exportingTo(progress.name ?? '')}</span>
      <span class="scan-metrics">
        <span class="scan-count">${texts.doneOfTotal(progress.completed ?? 0, progress.total ?? 0)}</span>
        <span class="scan-rate">${formatBytes(progress.bytes ?? 0)} / ${formatBytes(progress.totalBytes ?? 0)}</span>
      </span>
      <${Progress} class="scan-progress scan-bar" value=${barValue(progress)} label=${texts.exportProgress} />
      ${stopButton ?? stop ?? null}
    </div>`;
  }
  if (progress.status === 'complete') {
    const skipped = Array.isArray(progress.skipped) ? progress.skipped : [];
    return html`<div class="export-result" role="status">
      <div class="export-result-line">
        <${Icon} name="check" size=${16} />
        <span>${texts.exportDone(progress.name ?? '', formatBytes(progress.size ?? 0))}</span>
        <${Button} variant="secondary" size="sm" onClick=${() => revealExport().catch((failure) => onError?.(failure))}>
          <${Icon} name="folder" size=${15} />${texts.showIn(fileManager)}<//>
        ${dismiss}
      </div>
      ${skipped.length > 0 ? html`<details class="export-skipped">
        <summary>${texts.exportLeftOut(skipped.length)}</summary>
        <ul>${skipped.map((photo, i) => html`<li key=${i}><bdi>${photo.fileName}</bdi> · ${skippedReason(photo)}</li>`)}</ul>
      </details>` : null}
    </div>`;
  }
  if (progress.status === 'stopped' || progress.status === 'failed') {
    return html`<div class="export-result" role="status">
      <div class="export-result-line">
        <${Icon} name="x" size=${16} />
        <span>${progress.status === 'stopped' ? texts.exportStopped
          : `${texts.exportFailed} ${translateBackendText(progress.error ?? '')}`.trim()}</span>
        ${dismiss}
      </div>
    </div>`;
  }
  return null;
}
