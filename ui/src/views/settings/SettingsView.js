// The settings page: library folders and relinking, the people switch, the
// language, the catalog and face detection, photo details, processing
// failures, search by description, updates, the diagnostic report, what
// Kavro is built with (about.js) and the removal of the catalog. The shell
// owns the state shown here and performs the actions that change it for the
// whole interface.
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  applyRelinkSource, availabilityLabel, checkForUpdates, getDiagnosticReport, getFaceIndexState, getPhotoFailures, getUpdateStatus,
  installUpdate, isUnavailable, pickLibraryFolder, previewRelinkSource, setUpdateCheck,
} from '../../bridge/index.js';
import { currentLanguage, formatDateTime, texts, translateBackendText, translateError } from '../../texts/index.js';
import { volumeName } from '../../texts/backend.js';
import { Button, Icon, Progress, Segmented, Separator, html } from '../../widgets/index.js';
import { AboutSection } from './about.js';
import { DescribeModelCard, DescribeSummaryView, oneDecimalMegabytes, statusAction, useAnalysisState } from './describe.js';
import { explainFailure, failureCounts } from './failures.js';
import './settings.css';

function Heading({ title, lede }) {
  return html`<div class="settings-section-heading"><h2>${title}</h2>${lede ? html`<p>${lede}</p>` : null}</div>`;
}

function IconTile({ name }) {
  return html`<span class="setting-icon" aria-hidden="true"><${Icon} name=${name} size=${17} /></span>`;
}

const ltr = (text) => html`<bdi dir="ltr">${text}</bdi>`;

function useLive() {
  const live = useRef(true);
  useEffect(() => () => { live.current = false; }, []);
  return live;
}

// Reads `read()` again whenever `key` changes, while nothing runs: a figure
// shown on this page follows the catalog as the lists of the other pages do
// (a job's own events carry its figures while it runs). Answers
// {value, loading, error}; an answer that came after a newer read started
// is dropped.
function useCatalogRead(read, key, busy) {
  const [state, setState] = useState({ value: null, loading: true, error: null });
  const generation = useRef(0);
  const live = useLive();
  useEffect(() => {
    if (busy && state.value !== null) return;
    const mine = ++generation.current;
    setState((old) => ({ ...old, loading: old.value === null, error: null }));
    read().then((value) => {
      if (live.current && mine === generation.current) setState({ value, loading: false, error: null });
    }, (failure) => {
      if (live.current && mine === generation.current) setState({ value: null, loading: false, error: translateError(failure) });
    });
  }, [key, busy]);
  return state;
}

export function SettingsView({
  library, index, analysis, revision, busy, includeSingles, setIncludeSingles, language, setLanguage, updates, setUpdates,
  describeModel, setDescribeModel, onAnalyze, onDetectorSize, onClear, onAddFolder, onRemoveFolder, onRelinked, onRescan,
}) {
  const folders = library?.folders ?? [];
  const folderKey = folders.map((folder) => `${folder.id}:${folder.path}:${folder.availability}`).join('|');
  // What the figures are read again for: the catalog's revision, the folders,
  // and the end of any job.
  const catalogKey = `${revision}|${folderKey}|${library?.scan?.status}|${index?.status}|${analysis?.status}`;
  const sections = [
    html`<${LibrarySection} key="library" folders=${folders} busy=${busy} onAddFolder=${onAddFolder}
      onRemoveFolder=${onRemoveFolder} onRelinked=${onRelinked} onRescan=${onRescan} />`,
    html`<section class="settings-section" key="people">
      <${Heading} title=${texts.people} lede=${texts.peopleLede} />
      <label class="setting-row single-toggle">
        <input type="checkbox" checked=${includeSingles} onChange=${(event) => setIncludeSingles(event.currentTarget.checked)} />
        <span>${texts.includeOnePhotoGroups}</span>
      </label>
    </section>`,
    html`<section class="settings-section" key="language">
      <${Heading} title=${texts.language} lede=${texts.languageLede} />
      <${Segmented} label=${texts.interfaceLanguage} value=${language}
        options=${[{ value: 'en', label: 'English', language: 'en' }, { value: 'ar', label: 'العربية', language: 'ar' }]}
        onChange=${setLanguage} />
    </section>`,
    html`<${CatalogSection} key="catalog" catalogPath=${library?.catalogPath ?? ''} index=${index} catalogKey=${catalogKey}
      busy=${busy} onDetectorSize=${onDetectorSize} />`,
    html`<${PhotoDetailsSection} key="details" analysis=${analysis} catalogKey=${catalogKey} busy=${busy} onAnalyze=${onAnalyze} />`,
    html`<${FailuresSection} key="failures" catalogKey=${catalogKey} busy=${busy} />`,
    describeModel ? html`<section class="settings-section" key="describe">
      <${Heading} title=${texts.describeTitle} lede=${texts.describeLede} />
      <${DescribeModelCard} status=${describeModel} setStatus=${setDescribeModel} place="settings" />
      <${DescribeSummaryView} analysis=${analysis} catalogKey=${catalogKey} />
    </section>` : null,
    html`<${UpdatesSection} key="updates" status=${updates} setStatus=${setUpdates} busy=${busy} />`,
    html`<${DiagnosticsSection} key="diagnostics" />`,
    html`<${AboutSection} key="about" version=${updates?.currentVersion} />`,
    html`<section class="settings-section settings-danger" key="danger">
      <${Heading} title=${texts.removeLocalCatalog} lede=${texts.removeCatalogLede} />
      <div class="danger-warning" role="note">
        <${Icon} name="alert" size=${18} />
        <p><strong>${texts.allDataLost}</strong> ${texts.allDataLostDetail}</p>
      </div>
      <${Button} variant="danger" disabled=${busy} onClick=${onClear}><${Icon} name="trash" size=${17} />${texts.removeCatalog}<//>
    </section>`,
  ].filter(Boolean);

  return html`<div class="settings-body">
    ${sections.flatMap((section, i) => (i === 0 ? [section] : [html`<${Separator} key=${`sep${i}`} />`, section]))}
  </div>`;
}

function LibrarySection({ folders, busy, onAddFolder, onRemoveFolder, onRelinked, onRescan }) {
  const [relink, setRelink] = useState(null); // {folderId, preview}
  const [working, setWorking] = useState(false);
  const [relinkError, setRelinkError] = useState(null);
  const live = useLive();

  const startRelink = async (folder) => {
    setRelinkError(null);
    const path = await pickLibraryFolder().catch(() => null);
    if (!path || !live.current) return;
    setWorking(true);
    try {
      const preview = await previewRelinkSource(folder.id, path);
      if (live.current) setRelink({ folderId: folder.id, preview });
    } catch (failure) {
      if (live.current) setRelinkError(translateError(failure));
    } finally {
      if (live.current) setWorking(false);
    }
  };

  const applyRelink = async () => {
    if (!relink?.preview?.ready) return;
    setWorking(true);
    setRelinkError(null);
    try {
      const state = await applyRelinkSource(relink.folderId, relink.preview.newPath);
      onRelinked(state);
      if (live.current) setRelink(null);
    } catch (failure) {
      if (live.current) setRelinkError(translateError(failure));
    } finally {
      if (live.current) setWorking(false);
    }
  };

  const folderRow = (folder) => {
    const word = busy ? texts.processing
      : folder.availability === 'available' ? texts.connected : availabilityLabel(folder.availability ?? 'unknown');
    const preview = relink?.folderId === folder.id ? relink.preview : null;
    return html`<li class="library-folder-entry" key=${folder.id}>
      <div class="library-folder-row setting-row">
        <${IconTile} name="folder" />
        <div class="setting-copy">
          <span class="setting-label">${currentLanguage() === 'ar' ? volumeName(folder.volumeLabel) : folder.volumeLabel}</span>
          <span class="setting-value">${ltr(folder.path)}</span>
        </div>
        <span class=${isUnavailable(folder.availability) ? 'setting-state is-missing' : 'setting-state'}>${word}</span>
        <${Button} variant="ghost" size="sm" disabled=${busy || working} onClick=${() => startRelink(folder)}>${texts.relink}<//>
        <${Button} variant="ghost" size="sm" disabled=${busy || working} onClick=${() => onRemoveFolder(folder)}>${texts.remove}<//>
      </div>
      ${preview ? html`<div class="relink-preview" role="status">
        <p><strong>${texts.newSource}</strong> ${ltr(preview.newPath)}</p>
        <p>${texts.relinkCounts(preview.matched, preview.unverified, preview.missing, preview.changed, preview.conflicting)}</p>
        ${preview.unverified > 0 ? html`<p>${texts.relinkReview}</p>` : null}
        ${preview.conflicts?.length > 0 ? html`<ul class="relink-conflicts">
          ${preview.conflicts.map((line, i) => html`<li key=${i}>${translateBackendText(line)}</li>`)}</ul>` : null}
        <div class="relink-actions">
          <${Button} size="sm" disabled=${!preview.ready || working} onClick=${applyRelink}>
            ${working ? texts.relinking : texts.relinkSource}<//>
          <${Button} variant="ghost" size="sm" onClick=${() => setRelink(null)}>${texts.cancel}<//>
        </div>
      </div>` : null}
    </li>`;
  };

  return html`<section class="settings-section">
    <${Heading} title=${texts.library} lede=${texts.libraryLede} />
    <ul class="library-folders">
      ${folders.length > 0 ? folders.map(folderRow) : html`<li class="library-folder-entry"><div class="library-folder-row setting-row">
        <${IconTile} name="folder" />
        <div class="setting-copy"><span class="setting-label">${texts.indexedFolders}</span>
          <span class="setting-value">${texts.noFolderSelected}</span></div>
      </div></li>`}
    </ul>
    ${relinkError ? html`<p class="form-error" role="alert">${relinkError}</p>` : null}
    <div class="source-actions">
      <${Button} variant="secondary" size="sm" disabled=${busy || working} onClick=${onAddFolder}>
        <${Icon} name="plus" size=${16} />${texts.addFolderOrDrive}<//>
      <${Button} variant="secondary" size="sm" disabled=${busy || working || folders.length === 0} onClick=${onRescan}>
        ${texts.scanForNewPhotos}<//>
    </div>
  </section>`;
}

function CatalogSection({ catalogPath, index, catalogKey, busy, onDetectorSize }) {
  // The counts of faces and people as the catalog holds them now; while the
  // face pass runs, its own events carry them.
  const read = useCatalogRead(getFaceIndexState, catalogKey, busy);
  const fresh = read.value;
  const counts = !busy && fresh && (fresh.revision ?? 0) >= (index?.revision ?? 0) ? fresh : index;
  return html`<section class="settings-section">
    <${Heading} title=${texts.catalog} lede=${texts.catalogLede} />
    <div class="setting-row">
      <${IconTile} name="lock" />
      <div class="setting-copy"><span class="setting-label">${texts.catalogLocation}</span>
        <span class="setting-value">${ltr(catalogPath)}</span></div>
    </div>
    <div class="model-note">
      <${Icon} name="sparkle" size=${17} />
      <p><strong>${texts.bundledModels}</strong>
        <span class="model-credit"><bdi>YuNet 2023mar · MIT</bdi></span>
        <span class="model-credit"><bdi>MobileFaceNet fr_feature · faceplugin-face-recognition-js 0.0.1</bdi></span>
        <span>${texts.modelsOffline}</span></p>
    </div>
    <label class="setting-row setting-select">
      <${IconTile} name="people" />
      <div class="setting-copy"><span class="setting-label">${texts.faceDetection}</span>
        <span class="setting-value">${texts.faceDetectionLede}</span></div>
      <select aria-label=${texts.faceDetectionDetail} disabled=${busy} value=${String(index?.detectorSize ?? 640)}
        onChange=${(event) => onDetectorSize(Number(event.currentTarget.value))}>
        <option value="640">${texts.standard}</option>
        <option value="1280">${texts.highDetail}</option>
      </select>
    </label>
    <p class="index-summary">${texts.indexSummary(counts?.faces ?? 0, counts?.people ?? 0, counts?.failed ?? 0)}</p>
    ${index && index.status !== 'complete' && index.faces > 0 ? html`<p class="settings-hint">${texts.findPeopleAgain}</p>` : null}
  </section>`;
}

function FailuresSection({ catalogKey, busy }) {
  const { value, loading, error } = useCatalogRead(getPhotoFailures, catalogKey, busy);
  const failures = value ?? [];
  return html`<section class="settings-section">
    <${Heading} title=${texts.processingFailures} lede=${loading || error ? null : failuresLine(failures)} />
    ${loading ? html`<p role="status">${texts.loadingAffectedFiles}</p>`
      : error ? html`<p class="form-error" role="alert">${error}</p>`
      : failures.length > 0 ? html`<details class="failure-details">
          <summary>${texts.viewAffectedFiles}</summary>
          <ul class="failure-list">${failures.map((entry) => html`<${FailureLine} key=${`${entry.stage}\n${entry.path}`}
            entry=${entry} />`)}</ul>
          ${failures.length === 200 ? html`<p class="settings-hint">${texts.showingFirstFailures}</p>` : null}
        </details>`
      : html`<p class="settings-hint">${texts.noFailures}</p>`}
  </section>`;
}

function failuresLine(list) {
  const c = failureCounts(list);
  return list.length > 0 ? texts.failuresSummary(c.scan, c.faces, c.describe, c.details, c.other) : null;
}

function FailureLine({ entry }) {
  const { sentence, detail } = explainFailure(entry);
  return html`<li>
    <strong>${translateBackendText(entry.stage)}</strong>
    <span class="failure-path">${ltr(entry.path)}</span>
    <span class="failure-reason">${sentence}</span>
    ${detail ? html`<span class="failure-detail" dir="ltr" lang="en" title=${texts.technicalDetail}>${detail}</span>` : null}
  </li>`;
}

export function PhotoDetailsSection({ analysis, catalogKey, busy, onAnalyze }) {
  const state = useAnalysisState(analysis, false, busy ? null : catalogKey);
  const details = state?.details;
  const composition = state?.composition;
  const pending = (details?.pending ?? 0) + (composition?.pending ?? 0) + (state?.describe?.pending ?? 0);
  const running = analysis?.status === 'running';
  return html`<section class="settings-section">
    <${Heading} title=${texts.photoDetails} lede=${texts.photoDetailsLede} />
    ${details && composition ? html`<div class="details-summary">
        <p>${texts.detailsSummary(details.read, details.withDate, details.withLocation, details.failed)}</p>
        <p>${texts.compositionSummary(composition.analyzed, composition.overrides, composition.failed)}</p>
        ${pending > 0 ? html`<p>${texts.pendingSummary(pending)}</p>` : null}
      </div>`
      : html`<p role="status">${texts.loading}</p>`}
    ${analysis?.status === 'failed' && analysis.error
      ? html`<p class="form-error analysis-error" role="alert">${translateBackendText(analysis.error)}</p>` : null}
    <p class="settings-hint">${texts.datesNote}</p>
    <div class="source-actions">
      <${Button} variant="secondary" size="sm" disabled=${busy || pending === 0} onClick=${onAnalyze}>
        ${running ? texts.analyzing : texts.analyzeNow}<//>
    </div>
  </section>`;
}

export function UpdatesSection({ status, setStatus, busy }) {
  const [error, setError] = useState(null);
  const live = useLive();
  const run = (calls) => statusAction(calls, setStatus, setError, getUpdateStatus, () => live.current);
  const heading = html`<${Heading} title=${texts.updates} lede=${texts.updatesLede} />`;
  if (!status) {
    return html`<section class="settings-section">${heading}<p class="settings-hint">${texts.updatesInDesktopApp}</p></section>`;
  }
  const offered = status.enabled ? status.available : null;
  // A copy that may not change its own folder (one a package manager
  // installed) offers no installation and says so before anything is tried.
  const installable = status.canInstall !== false;
  const lastChecked = status.lastChecked ? formatDateTime(new Date(status.lastChecked)) : null;
  const toggle = (enabled) => run(async () => {
    const answer = await setUpdateCheck(enabled);
    if (answer && live.current) setStatus(answer);
    return enabled ? checkForUpdates() : answer;
  });
  let line;
  if (status.checking) line = texts.checkingForUpdates;
  else if (offered) line = texts.updateAvailable(offered.version, status.currentVersion);
  else if (status.error) line = translateBackendText(status.error);
  else if (lastChecked) line = texts.upToDate(status.currentVersion, lastChecked);
  else line = texts.youHave(status.currentVersion);
  const total = status.total ?? 0;
  const stillDownloading = !status.total || status.downloaded < status.total;

  return html`<section class="settings-section">
    ${heading}
    <label class="setting-row single-toggle">
      <input type="checkbox" checked=${status.enabled} disabled=${status.installing}
        onChange=${(event) => toggle(event.currentTarget.checked)} />
      <span>${texts.checkForUpdates}</span>
    </label>
    ${status.enabled ? html`
      <p class="update-status" role="status">${line}</p>
      ${!status.checking && !offered && status.error && lastChecked ? html`<p class="settings-hint">${texts.lastChecked(lastChecked)}</p>` : null}
      ${offered?.notes ? html`<p class="update-notes">${offered.notes}</p>` : null}
      ${status.installing ? html`<div class="update-progress">
        <${Progress} label=${texts.updateDownloadProgress} value=${total > 0 ? (status.downloaded / total) * 100 : undefined}
          step=${Math.floor((Number(status.downloaded) || 0) / 1048576)} />
        <p>${stillDownloading
          ? (total > 0 ? texts.downloadingOf(oneDecimalMegabytes(status.downloaded), oneDecimalMegabytes(total))
            : texts.downloading(oneDecimalMegabytes(status.downloaded)))
          : texts.installingRestart}</p>
      </div>` : null}
      ${offered && installable && busy && !status.installing ? html`<p class="settings-hint">${texts.installWhenDone}</p>` : null}
      ${installable ? null : html`<p class="settings-hint cannot-update" role="note">${texts.cannotUpdateItself}</p>`}
      <div class="source-actions">
        ${offered && installable ? html`<${Button} size="sm" disabled=${busy || status.installing} onClick=${() => run(installUpdate)}>
          ${status.installing ? texts.installing : texts.installAndRestart}<//>` : null}
        <${Button} variant="secondary" size="sm" disabled=${status.checking || status.installing}
          onClick=${() => run(checkForUpdates)}>${texts.checkNow}<//>
      </div>`
      : html`<p class="settings-hint">${texts.updatesOff(status.currentVersion)}</p>
        ${installable ? null : html`<p class="settings-hint cannot-update" role="note">${texts.cannotUpdateItself}</p>`}`}
    ${error ? html`<p class="form-error" role="alert">${error}</p>` : null}
  </section>`;
}

export function DiagnosticsSection() {
  const [phase, setPhase] = useState('idle');
  const [report, setReport] = useState(null);
  const [error, setError] = useState(null);
  const live = useLive();
  const make = async () => {
    setPhase('working');
    setError(null);
    try {
      const answer = await getDiagnosticReport(true);
      if (!live.current) return;
      setReport(answer.text);
      if (answer.copied) {
        setPhase('copied');
        return;
      }
      try {
        await navigator.clipboard.writeText(answer.text);
        if (live.current) setPhase('copied');
      } catch {
        if (live.current) setPhase('manual');
      }
    } catch (failure) {
      if (!live.current) return;
      setError(translateError(failure));
      setPhase('idle');
    }
  };
  return html`<section class="settings-section">
    <${Heading} title=${texts.diagnosticReport} lede=${texts.diagnosticLede} />
    <div class="source-actions">
      <${Button} variant="secondary" size="sm" disabled=${phase === 'working'} onClick=${make}>
        ${phase === 'working' ? texts.checkingFolders : texts.copyDiagnosticReport}<//>
    </div>
    ${phase === 'copied' ? html`<p role="status">${texts.reportCopied}</p>` : null}
    ${phase === 'manual' ? html`<p role="status">${texts.reportCopyManual}</p>` : null}
    ${error ? html`<p class="form-error" role="alert">${error}</p>` : null}
    ${report !== null ? html`<details class="failure-details diagnostic-details" open=${phase === 'manual'}>
      <summary>${texts.showTheReport}</summary>
      <pre class="diagnostic-report" dir="ltr">${report}</pre>
    </details>` : null}
  </section>`;
}
