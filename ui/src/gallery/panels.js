// The export panel and strip and the album rule panels on their own, for the
// interface tests: a test shows one of them with the props it chooses through
// window.__panels.show(name, props); callbacks are logged in window.__panels.log.
import { useState } from 'preact/hooks';
import { failureText } from '../bridge/index.js';
import { translateError } from '../texts/index.js';
import { Button, html } from '../widgets/index.js';
import { ExportPanel, ExportStatusStrip } from '../views/export/ExportPanel.js';
import {
  AddFolderPanel, AlbumDetailsForm, EventSuggestionsPanel, RuleEditor, RuleSummary,
} from '../views/album-rules/AlbumRules.js';

const components = { ExportPanel, ExportStatusStrip, AlbumDetailsForm, RuleEditor, RuleSummary, AddFolderPanel,
  EventSuggestionsPanel };

export function PanelHarness() {
  const [shown, setShown] = useState(null);
  const [error, setError] = useState(null);
  const log = window.__panels?.log ?? { closes: 0, errors: [], shown: [], albums: [], edits: 0, dismissals: 0 };
  window.__panels = {
    log,
    show: (name, props = {}) => setShown({ name, props }),
    update: (props) => setShown((now) => ({ ...now, props: { ...now.props, ...props } })),
  };
  const callbacks = {
    onClose: () => { log.closes += 1; setShown(null); },
    onError: (failure) => { log.errors.push(failureText(failure)); setError(translateError(failure)); },
    onSaved: (album) => log.albums.push(['saved', album]),
    onAssigned: (album) => log.albums.push(['assigned', album]),
    onChanged: (album) => log.albums.push(['changed', album]),
    onEdit: () => { log.edits += 1; },
    onDismiss: () => { log.dismissals += 1; },
  };
  const Shown = shown ? components[shown.name] : null;
  return html`<div class="app-frame"><main class="gallery-main">
    ${error ? html`<div class="app-error" role="alert"><span>${error}</span></div>` : null}
    ${Shown ? html`<${Shown} ...${callbacks} stopButton=${html`<${Button} variant="secondary" size="sm" class="scan-stop">Stop<//>`}
      ...${shown.props} />` : null}
  </main></div>`;
}
