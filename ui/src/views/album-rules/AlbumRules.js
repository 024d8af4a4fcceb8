// The album page's panels that change what an album is and what it holds:
// its details as an event, its automatic rule with a live preview, the rule's
// summary with undo and restore, adding a folder, and event suggestions.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import {
  assignToAlbum, formatDayTimeText, getEventSuggestions, photoCountText, pickFolder, previewAlbumAssignment, suggestionReasonText,
  previewAlbumRule, resolveFolderScope, restoreAlbumExclusions, undoAlbumRule, updateAlbumDetails, updateAlbumRule,
} from '../../bridge/index.js';
import { texts, translateBackendText, translateError } from '../../texts/index.js';
import { Button, DayField, Fan, Icon, Input, Segmented, cx, html } from '../../widgets/index.js';
import { PendingDescriptions } from '../search-filters/DescriptionFilterEditor.js';
import { FilterBar, useFilterLookups } from '../search-filters/FilterBar.js';
import { emptyFilter, isEmptyFilter, ruleChips } from '../search-filters/filter.js';
import '../export/export.css';
import './album-rules.css';

// The rule preview waits this long after the last change of the rule.
export const RULE_PREVIEW_WAIT_MS = 250;

// Keeps the latest callbacks, so answers that arrive later call the current ones.
function useLatest(value) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

// Tells whether the component is still shown, for answers that come late.
function useMounted() {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => { mounted.current = false; };
  }, []);
  return mounted;
}

function PanelHead({ title, onClose }) {
  return html`<div class="scope-panel-head">
    <strong>${title}</strong>
    <${Button} variant="ghost" size="icon" aria-label=${texts.close} onClick=${() => onClose?.()}>
      <${Icon} name="x" size=${16} /><//>
  </div>`;
}

const thumbnails = (photos) => (Array.isArray(photos) ? photos : []).map((photo) => photo?.thumbnail).filter(Boolean);
const orNull = (text) => (text.trim() === '' ? null : text.trim());

// --- details ----------------------------------------------------------------

// AlbumDetailsForm({album, onSaved, onClose, onError}).
export function AlbumDetailsForm({ album, onSaved, onClose, onError }) {
  const [kind, setKind] = useState(album.kind === 'event' ? 'event' : 'album');
  const [start, setStart] = useState(album.eventStart ?? '');
  const [end, setEnd] = useState(album.eventEnd ?? '');
  const [place, setPlace] = useState(album.location ?? '');
  const [saving, setSaving] = useState(false);
  const mounted = useMounted();
  const latest = useLatest({ onSaved, onError });

  const submit = async (event) => {
    event.preventDefault();
    if (saving) return;
    const details = kind === 'event'
      ? { kind, eventStart: orNull(start), eventEnd: orNull(end), location: orNull(place) }
      : { kind, eventStart: null, eventEnd: null, location: null };
    setSaving(true);
    try {
      const saved = await updateAlbumDetails(album.id, details);
      latest.current.onSaved?.(saved);
    } catch (failure) {
      latest.current.onError?.(failure);
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  return html`<form class="scope-panel" aria-label=${texts.albumDetails} onSubmit=${submit}>
    <${PanelHead} title=${texts.details} onClose=${onClose} />
    <${Segmented} label=${texts.kind} value=${kind} onChange=${setKind}
      options=${[{ value: 'album', label: texts.album }, { value: 'event', label: texts.event }]} />
    ${kind === 'event' ? html`<div class="filter-editor">
      <div class="filter-row">
        <span class="filter-label">${texts.dates}</span>
        <div class="filter-field">
          <div class="filter-inline">
            <${DayField} class="filter-date" label=${texts.eventStarts} value=${start || null}
              onChange=${(day) => setStart(day ?? '')} />
            <span>${texts.dateRangeTo}</span>
            <${DayField} class="filter-date" label=${texts.eventEnds} value=${end || null}
              onChange=${(day) => setEnd(day ?? '')} />
          </div>
          <p class="filter-hint">${texts.eventDatesHint}</p>
        </div>
      </div>
      <div class="filter-row">
        <span class="filter-label">${texts.place}</span>
        <div class="filter-field">
          <${Input} class="filter-text" aria-label=${texts.eventPlace} maxLength=${120} placeholder=${texts.placePlaceholder}
            value=${place} onInput=${(e) => setPlace(e.currentTarget.value)} />
        </div>
      </div>
    </div>` : null}
    <div class="export-actions">
      <${Button} type="submit" size="sm" disabled=${saving}>${saving ? texts.saving : texts.saveDetails}<//>
    </div>
  </form>`;
}

// --- the rule editor -----------------------------------------------------------

function RulePreviewSamples({ count, samples, text }) {
  if (!(count > 0)) return null;
  const sources = thumbnails(samples);
  return html`<div class="rule-preview-samples">
    <${Fan} class="picker-fan" sources=${sources} count=${Math.max(1, Math.min(3, sources.length || 1))}>
      <${Icon} name="image" size=${16} /><//>
    <span>${text}</span>
  </div>`;
}

// Rule lookups without the album itself: a rule cannot name its own album,
// and only manual albums and events can stand inside a rule.
function useRuleLookups(rule, album, folders, onError) {
  const lookups = useFilterLookups(rule, folders, onError);
  return useMemo(() => ({
    ...lookups,
    albums: lookups.albums.filter((entry) => entry.id !== album.id && (entry.rule === null || entry.rule === undefined)),
  }), [lookups, album.id]);
}

// RuleEditor({album, folders, onSaved, onClose, onError}).
export function RuleEditor({ album, folders, onSaved, onClose, onError }) {
  const [rule, setShownRule] = useState(() => album.rule ?? emptyFilter());
  // The rule as last edited, and the typed description not yet in it: a save
  // right after typing waits for the text and saves it too.
  const edited = useRef(rule);
  const setRule = (next) => {
    edited.current = next;
    setShownRule(next);
  };
  const [pending] = useState(() => new PendingDescriptions());
  const [preview, setPreview] = useState(null);
  const [previewError, setPreviewError] = useState(null);
  const [saving, setSaving] = useState(false);
  // Whether the user has tried to save a rule without a filter: until then
  // the core's refusal of such a rule is what to do next, not a fault.
  const [triedEmpty, setTriedEmpty] = useState(false);
  const mounted = useMounted();
  const latest = useLatest({ onSaved, onError });
  const lookups = useRuleLookups(rule, album, folders, onError);
  const ruleText = JSON.stringify(rule);
  const hasRule = album.rule !== null && album.rule !== undefined;

  // A newer rule or album cancels the pending read and drops its answer.
  useEffect(() => {
    let current = true;
    setPreview(null);
    setPreviewError(null);
    const timer = setTimeout(() => {
      previewAlbumRule(album.id, JSON.parse(ruleText)).then((answer) => {
        if (current && mounted.current) setPreview(answer ?? null);
      }, (failure) => {
        if (current && mounted.current) setPreviewError(translateError(failure));
      });
    }, RULE_PREVIEW_WAIT_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [ruleText, album.id]);

  const save = async (keepRule) => {
    if (saving) return;
    setSaving(true);
    try {
      // A text that could not be split is not in the rule: nothing is saved.
      if (keepRule) await pending.settle();
      const saved = await updateAlbumRule(album.id, keepRule ? edited.current : null);
      latest.current.onSaved?.(saved);
    } catch (failure) {
      latest.current.onError?.(failure);
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  const described = typeof rule.description === 'string' && rule.description.trim() !== '';
  const emptyRefused = previewError !== null && isEmptyFilter(rule);
  let below;
  if (emptyRefused && !triedEmpty) {
    below = html`<p class="filter-hint rule-empty-hint" role="status">${previewError}</p>`;
  } else if (previewError !== null) {
    below = html`<p class="form-error" role="alert">${previewError}</p>`;
  } else if (preview) {
    const total = Number(preview.total) || 0;
    const missing = Number(preview.missingDates) || 0;
    below = html`<div class="rule-preview" role="status">
      <p><strong>${described ? texts.aboutPhotos(total) : photoCountText(total)}</strong>${' '}${texts.withThisRule}${missing > 0
        ? texts.ruleMissingDates(missing) : ''}</p>
      <${RulePreviewSamples} count=${Number(preview.added) || 0} samples=${preview.addedSamples}
        text=${texts.adds(Number(preview.added) || 0)} />
      <${RulePreviewSamples} count=${Number(preview.removed) || 0} samples=${preview.removedSamples}
        text=${texts.removes(Number(preview.removed) || 0)} />
    </div>`;
  } else {
    below = html`<p class="filter-hint" role="status">${texts.checkingRule}</p>`;
  }

  return html`<section class="scope-panel rule-editor" aria-label=${texts.automaticRule}>
    <${PanelHead} title=${hasRule ? texts.editTheRule : texts.makeThisAutomatic} onClose=${onClose} />
    <p class="filter-hint">${texts.ruleEditorHint}</p>
    <${FilterBar} value=${rule} onChange=${setRule} lookups=${lookups} onError=${onError} pending=${pending} />
    ${below}
    <div class="export-actions">
      <${Button} size="sm" disabled=${saving || (emptyRefused ? false : !preview || previewError !== null)}
        onClick=${() => (emptyRefused ? setTriedEmpty(true) : save(true))}>
        ${saving ? texts.saving : hasRule ? texts.saveRule : texts.makeAutomatic}<//>
      ${hasRule ? html`<${Button} variant="ghost" size="sm" disabled=${saving} onClick=${() => save(false)}>
        ${texts.stopUpdating}<//>` : null}
    </div>
  </section>`;
}

// --- the rule summary ----------------------------------------------------------

// RuleSummary({album, folders, onChanged, onEdit, onError}).
export function RuleSummary({ album, folders, onChanged, onEdit, onError }) {
  const rule = album.rule ?? emptyFilter();
  const lookups = useFilterLookups(rule, folders, onError);
  const latest = useLatest({ onChanged, onError });
  if (album.rule === null || album.rule === undefined) return null;
  const run = (call) => Promise.resolve().then(call).then((changed) => latest.current.onChanged?.(changed),
    (failure) => latest.current.onError?.(failure));
  const problems = Array.isArray(album.ruleProblems) ? album.ruleProblems : [];
  const excluded = Number(album.excludedCount) || 0;
  return html`<div class="rule-summary">
    <div class="filter-chips">
      <span class="filter-label">${texts.rule}</span>
      ${ruleChips(rule, lookups).map((chip) => html`<span class="filter-chip is-summary" key=${chip.key}>${chip.label}</span>`)}
    </div>
    ${problems.map((problem, index) => html`<p class="form-error" role="alert" key=${index}>
      ${translateBackendText(String(problem))}${texts.ruleProblemSuffix}</p>`)}
    <div class="export-actions">
      <${Button} variant="secondary" size="sm" onClick=${() => onEdit?.()}>${texts.editRule}<//>
      ${album.canUndoRule ? html`<${Button} variant="ghost" size="sm" onClick=${() => run(() => undoAlbumRule(album.id))}>
        ${texts.undoRuleChange}<//>` : null}
      ${excluded > 0 ? html`<${Button} variant="ghost" size="sm" onClick=${() => run(() => restoreAlbumExclusions(album.id))}>
        ${texts.letRemovedMatch(excluded)}<//>` : null}
    </div>
  </div>`;
}

// --- adding a folder --------------------------------------------------------------

// AddFolderPanel({album, folders, onAssigned, onClose, onError}): the folder
// dialog opens in the first library folder.
export function AddFolderPanel({ album, folders, onAssigned, onClose, onError }) {
  const [chosen, setChosen] = useState(null); // {scope, path}
  const [preview, setPreview] = useState(null);
  const [adding, setAdding] = useState(false);
  const mounted = useMounted();
  const latest = useLatest({ onAssigned, onError });
  const choices = useRef(0);
  const counts = useRef(0);

  // Only a folder that replaces the choice drops the count under way: a
  // cancelled dialog or a refused folder leaves the previous choice counting.
  const choose = async () => {
    const choice = ++choices.current;
    let count = null;
    try {
      const path = await pickFolder(texts.addFolderTo(album.name), folders?.[0]?.path);
      if (path === null || path === undefined) return;
      const scope = await resolveFolderScope(path);
      if (!mounted.current || choice !== choices.current) return;
      count = ++counts.current;
      setChosen({ scope, path });
      setPreview(null);
      const answer = await previewAlbumAssignment(album.id, { type: 'folder', folder: scope });
      if (mounted.current && count === counts.current) setPreview(answer ?? null);
    } catch (failure) {
      const current = count === null ? choice === choices.current : count === counts.current;
      if (mounted.current && current) latest.current.onError?.(failure);
    }
  };

  const add = async () => {
    if (!chosen || adding) return;
    setAdding(true);
    try {
      const assigned = await assignToAlbum(album.id, { type: 'folder', folder: chosen.scope });
      latest.current.onAssigned?.(assigned);
    } catch (failure) {
      latest.current.onError?.(failure);
    } finally {
      if (mounted.current) setAdding(false);
    }
  };

  let body;
  if (!chosen) {
    body = html`<p class="filter-hint">${texts.folderAssignHint}</p>`;
  } else if (!preview) {
    body = html`<p class="filter-hint" role="status">${texts.countingPhotosIn(chosen.path)}</p>`;
  } else {
    const total = Number(preview.total) || 0;
    const alreadyIn = Number(preview.alreadyIn) || 0;
    const sources = thumbnails(preview.samples);
    body = html`<div class="scope-preview">
      <${Fan} class="picker-fan" sources=${sources} count=${Math.max(1, Math.min(3, sources.length || 1))}>
        <${Icon} name="folder" size=${16} /><//>
      <span>${texts.folderPreview(chosen.path, total, alreadyIn, album.name)}</span>
      <${Button} size="sm" disabled=${adding || total === alreadyIn} onClick=${add}>
        ${adding ? texts.adding : texts.addCount(Math.max(0, total - alreadyIn))}<//>
    </div>`;
  }

  return html`<section class="scope-panel" aria-label=${texts.addAFolder}>
    <${PanelHead} title=${texts.addAFolder} onClose=${onClose} />
    ${body}
    <div class="export-actions">
      <${Button} variant=${chosen ? 'ghost' : 'default'} size="sm" onClick=${choose}>
        ${chosen ? texts.chooseAnotherFolder : texts.chooseAFolder}<//>
    </div>
  </section>`;
}

// --- event suggestions -------------------------------------------------------------

function SuggestionPrint({ photo }) {
  const [failed, setFailed] = useState(false);
  return html`<span class="suggestion-print">${photo?.thumbnail && !failed
    ? html`<img src=${photo.thumbnail} alt="" loading="lazy" decoding="async" onError=${() => setFailed(true)} />`
    : html`<${Icon} name="image" size=${18} />`}</span>`;
}

// EventSuggestionsPanel({album, onAssigned, onClose, onError}).
export function EventSuggestionsPanel({ album, onAssigned, onClose, onError }) {
  const [suggestions, setSuggestions] = useState(null);
  const [ticked, setTicked] = useState(() => new Set());
  const [adding, setAdding] = useState(false);
  const mounted = useMounted();
  const latest = useLatest({ onAssigned, onError });

  // Read once per album shown; an answer after the panel closed is dropped.
  useEffect(() => {
    let current = true;
    setSuggestions(null);
    getEventSuggestions(album.id).then((list) => {
      if (!current || !mounted.current) return;
      const items = Array.isArray(list) ? list : [];
      setSuggestions(items);
      setTicked(new Set(items.filter((item) => item.uncertain !== true).map((item) => item.photo.id)));
    }, (failure) => {
      if (current && mounted.current) latest.current.onError?.(failure);
    });
    return () => { current = false; };
  }, [album.id]);

  const toggle = (id) => setTicked((set) => {
    const next = new Set(set);
    if (next.has(id)) next.delete(id); else next.add(id);
    return next;
  });

  const add = async () => {
    if (adding || ticked.size === 0 || !suggestions) return;
    const photoIds = suggestions.map((item) => item.photo.id).filter((id) => ticked.has(id));
    setAdding(true);
    try {
      const assigned = await assignToAlbum(album.id, { type: 'photos', photoIds });
      latest.current.onAssigned?.(assigned);
    } catch (failure) {
      latest.current.onError?.(failure);
    } finally {
      if (mounted.current) setAdding(false);
    }
  };

  const uncertain = suggestions ? suggestions.filter((item) => item.uncertain === true).length : 0;
  const dated = Boolean(album.eventStart) || Boolean(album.eventEnd);
  let body;
  if (suggestions === null) {
    body = html`<p class="filter-hint" role="status">${texts.lookingForPhotos}</p>`;
  } else if (suggestions.length === 0) {
    body = html`<p class="filter-hint">${texts.noSuggestions}${dated ? texts.noSuggestionsDated : texts.noSuggestionsUndated}</p>`;
  } else {
    body = html`<ul class="suggestion-list">${suggestions.map((item) => {
      const photo = item.photo ?? {};
      const id = photo.id;
      const labelId = `suggestion-${album.id}-${id}`;
      return html`<li key=${id} class=${cx(item.uncertain ? 'is-uncertain' : '')}>
        <label aria-labelledby=${labelId}>
          <input type="checkbox" checked=${ticked.has(id)} onChange=${() => toggle(id)} />
          <${SuggestionPrint} photo=${photo} />
          <span class="suggestion-copy">
            <span class="suggestion-name" id=${labelId}><bdi>${String(photo.fileName ?? '')}</bdi>${photo.capturedAt
              ? html`${' · '}<bdi>${formatDayTimeText(photo.capturedAt)}</bdi>` : null}</span>
            ${item.uncertain ? html`<span class="collection-badge is-problem">${texts.checkThisOne}</span>` : null}
            ${(Array.isArray(item.reasons) ? item.reasons : []).map((reason, index) => html`<span class="suggestion-reason"
              key=${index}>${suggestionReasonText(reason)}</span>`)}
          </span>
        </label>
      </li>`;
    })}</ul>
    <div class="export-actions">
      <${Button} size="sm" disabled=${adding || ticked.size === 0} onClick=${add}>
        ${adding ? texts.adding : texts.addCount(ticked.size)}<//>
    </div>`;
  }

  return html`<section class="scope-panel" aria-label=${texts.suggestedPhotos}>
    <${PanelHead} title=${texts.suggestedPhotos} onClose=${onClose} />
    <p class="filter-hint">${texts.suggestionsHint}${uncertain > 0 ? texts.weakerEvidence(uncertain) : ''}</p>
    ${body}
  </section>`;
}
