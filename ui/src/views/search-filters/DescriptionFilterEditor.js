// Search by description: the text the filter bar and the search box share,
// the descriptions that wait for their vectors, and the description editor.
import { useEffect, useRef, useState } from 'preact/hooks';
import { texts } from '../../texts/index.js';
import { FilterPopoverHead, html, Icon, Input, Segmented } from '../../widgets/index.js';
import { reachOptions, sameDescription, splitPeopleFromDescription } from './filter.js';
import { useInitialFocus } from './editor-parts.js';

// The typed descriptions of one owner that are not committed yet. An owner
// that acts on its filter (saving a rule) first has them committed, so the
// last keystrokes before the click are part of what it saves.
export class PendingDescriptions {
  constructor() {
    this.waiting = new Set();  // commits of text still waiting for its pause
    this.running = new Set();  // splits under way
  }

  // Commits every waiting text now and resolves once no split is under way;
  // rejects with the failure of a split, whose text then is not in the filter.
  async settle() {
    for (const commit of [...this.waiting]) commit();
    while (this.running.size > 0) await Promise.all([...this.running]);
  }
}

// The typed description lives apart from the filter and is committed 450 ms
// after the last keystroke, at Enter, and when the field goes away. The split
// answer lands on the owner's filter as it is when the answer arrives
// (`current`, when the owner outlives the field), so a change made meanwhile
// stays; `pending` lets the owner wait for the commits.
export function useDescriptionText(value, onChange, onError, { current, pending } = {}) {
  const [text, setTextState] = useState(value.description);
  const known = useRef(value.description);
  const latest = useRef({ value, onChange, onError, current, pending, text });
  latest.current = { value, onChange, onError, current, pending, text: latest.current.text };
  const timer = useRef(null);
  const waiting = useRef(null);
  const filterNow = () => latest.current.current?.() ?? latest.current.value;

  useEffect(() => {
    if (value.description !== known.current) {
      known.current = value.description;
      latest.current.text = value.description;
      setTextState(value.description);
    }
  }, [value.description]);

  const stopWaiting = () => {
    clearTimeout(timer.current);
    timer.current = null;
    if (waiting.current) latest.current.pending?.waiting.delete(waiting.current);
    waiting.current = null;
  };

  const commit = (typed) => {
    stopWaiting();
    if (sameDescription(typed, filterNow().description)) return;
    // The names found in the text join the people picked when the answer
    // comes, not those of the moment the text was sent.
    const split = splitPeopleFromDescription({ ...filterNow(), people: [] }, typed).then((next) => {
      if (latest.current.text !== typed) return;
      known.current = next.description;
      if (!sameDescription(next.description, typed)) {
        latest.current.text = next.description;
        setTextState(next.description);
      }
      const now = filterNow();
      const people = [...now.people, ...next.people.filter((id) => !now.people.includes(id))];
      latest.current.onChange({ ...now, people, description: next.description });
    });
    split.catch((failure) => latest.current.onError?.(failure));
    const { pending } = latest.current;
    if (pending) {
      const done = () => pending.running.delete(split);
      pending.running.add(split);
      split.then(done, done);
    }
  };

  const setText = (typed) => {
    latest.current.text = typed;
    setTextState(typed);
    stopWaiting();
    timer.current = setTimeout(() => commit(typed), 450);
    waiting.current = () => commit(latest.current.text);
    latest.current.pending?.waiting.add(waiting.current);
  };

  useEffect(() => () => {
    if (timer.current !== null) commit(latest.current.text);
  }, []);

  return [text, setText, () => commit(latest.current.text)];
}

export function DescriptionFilterEditor({ value, onChange, onError, current, pending }) {
  const [text, setText, commitNow] = useDescriptionText(value, onChange, onError, { current, pending });
  const field = useInitialFocus();
  return html`<div class="filter-editor">
    <${FilterPopoverHead} title=${texts.filterDescription} hint=${texts.descriptionEditorHint} />
    <${Input} ref=${field} dir="auto" maxLength=${200} value=${text} aria-label=${texts.describeField}
      placeholder=${texts.describeField} onInput=${(event) => setText(event.currentTarget.value)}
      onKeyDown=${(event) => { if (event.key === 'Enter') { event.preventDefault(); commitNow(); } }} />
    <${Segmented} label=${texts.describeReach} value=${value.descriptionReach} options=${reachOptions()}
      onChange=${(descriptionReach) => onChange({ ...value, descriptionReach })} />
  </div>`;
}

export function DescribeSearchBox({ value, onChange, onError }) {
  const [text, setText, commitNow] = useDescriptionText(value, onChange, onError);
  return html`<section class="describe-search" aria-label=${texts.describeTitle}>
    <div class="search-box describe-box">
      <${Icon} name="sparkle" size=${17} />
      <${Input} dir="auto" maxLength=${200} value=${text} aria-label=${texts.describeField} placeholder=${texts.describeField}
        onInput=${(event) => setText(event.currentTarget.value)}
        onKeyDown=${(event) => { if (event.key === 'Enter') { event.preventDefault(); commitNow(); } }} />
      ${text !== '' ? html`<button type="button" class="search-clear" aria-label=${texts.describeClear}
        onClick=${() => {
          setText('');
          onChange({ ...value, description: '', descriptionReach: 'usual' });
        }}><${Icon} name="x" size=${14} /></button>` : null}
    </div>
    ${value.description.trim() !== ''
      ? html`<${Segmented} label=${texts.describeReach} value=${value.descriptionReach} options=${reachOptions()}
          onChange=${(descriptionReach) => onChange({ ...value, descriptionReach })} />`
      : html`<p class="filter-hint">${texts.describeFieldHint}</p>`}
  </section>`;
}
