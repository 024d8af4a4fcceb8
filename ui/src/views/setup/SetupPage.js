// The start-up screens: the loading screen while the catalog opens, the
// catalog error screen, and the setup page that takes the first folder.
import { useEffect, useRef } from 'preact/hooks';
import { interfaceVersion, texts } from '../../texts/index.js';
import { Button, Fan, Icon, Input, html } from '../../widgets/index.js';
import logo from '../../kavro-logo.png';
import { driveInSteps, folderNameOf } from './setup-logic.js';
import './setup.css';

export { folderNameOf };

export function Brand() {
  return html`<span class="brand"><img class="brand-mark" src=${logo} alt="" width="28" height="28" /><span>kavro</span></span>`;
}

export function LoadingScreen() {
  return html`<main class="loading-screen" role="status">
    <${Fan} class="loading-fan" glow=${true} />
    <p>${texts.openingCatalog}</p>
  </main>`;
}

export function CatalogErrorScreen({ error }) {
  return html`<main class="catalog-error">
    <${Brand} />
    <h1>${texts.couldNotOpenCatalog}</h1>
    <p class="form-error" role="alert">${error}</p>
    <${Button} onClick=${() => window.location.reload()}>${texts.tryAgain}<//>
  </main>`;
}

// The start button's mesh, moved on in steps (see driveInSteps) for as long
// as the button is shown; with reduced motion it has no animation to move.
function useSteppedMesh(button) {
  useEffect(() => {
    const mesh = button.current && document.getAnimations()
      .find((a) => a.effect?.target === button.current && a.animationName === 'mesh-shift');
    return mesh ? driveInSteps(mesh) : undefined;
  }, []);
}

export function SetupPage({ folder, setFolder, onChoose, onStart, onBack, starting, error }) {
  const name = folderNameOf(folder);
  const empty = folder.trim() === '';
  const startButton = useRef(null);
  useSteppedMesh(startButton);
  return html`<main class="setup-page">
    <header class="setup-top">
      <${Brand} />
      ${onBack ? html`<${Button} variant="ghost" size="sm" onClick=${onBack}>
        <${Icon} name="arrow-left" size=${16} />${texts.backToPeople}<//>` : null}
    </header>
    <div class="setup-stage">
      <${Fan} class="setup-fan" glow=${true} open=${name !== ''} caption=${name !== '' ? name : texts.noFolderYet}
        captionMuted=${name === ''}><${Icon} name="folder" size=${30} /><//>
      <h1 class="setup-title">${texts.setupTitle}</h1>
      <p class="setup-lede">${texts.setupLede}</p>
      <form class="setup-form" onSubmit=${(event) => event.preventDefault()}>
        <div class="folder-field">
          <${Icon} name="folder" size=${18} />
          <${Input} dir="ltr" value=${folder} aria-label=${texts.photoFolderPath} placeholder="/home/you/Pictures"
            onInput=${(event) => setFolder(event.currentTarget.value)} />
          <button type="button" class="choose-link" onClick=${onChoose}>${texts.browse}</button>
        </div>
        ${error ? html`<p class="form-error" role="alert">${error}</p>` : null}
        <button type="button" class="start-button" ref=${startButton} disabled=${empty || starting} onClick=${onStart}>
          <span>${starting ? texts.buildingIndex : texts.startIndexing}</span><${Icon} name="arrow-right" size=${18} />
        </button>
      </form>
      <p class="setup-privacy"><${Icon} name="lock" size=${15} />${texts.setupPrivacy}</p>
    </div>
    <footer class="setup-footer">Kavro ${interfaceVersion}</footer>
  </main>`;
}
