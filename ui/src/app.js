import { h } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import htm from 'htm';
import logo from './kavro-logo.png';
import { inDesktopShell, onFileDrop, pickLibraryFolder } from './bridge/index.js';
import { texts, translateError } from './texts/index.js';
import { Button } from './widgets/index.js';

const html = htm.bind(h);

export function App() {
  const [folder, setFolder] = useState(null);
  const [dragging, setDragging] = useState(false);
  const [dropped, setDropped] = useState([]);
  const [error, setError] = useState(null);

  useEffect(() => {
    let gone = false;
    let unlisten = null;
    onFileDrop((event) => {
      setDragging(event.type === 'enter' || event.type === 'over');
      if (event.type === 'drop') setDropped(event.paths);
    }).then((stop) => {
      if (gone && stop) stop();
      else unlisten = stop;
    }, (e) => setError(translateError(e)));
    return () => {
      gone = true;
      if (unlisten) unlisten();
    };
  }, []);

  const choose = () =>
    pickLibraryFolder().then((path) => path && setFolder(path), (e) => setError(translateError(e)));

  return html`
    <main class=${dragging ? 'welcome dragging' : 'welcome'}>
      <img class="logo" src=${logo} alt="" width="96" height="96" />
      <h1>Kavro</h1>
      <p class="lede">People in your photos</p>
      <${Button} size="lg" icon="folder" onClick=${choose}>${texts.addAPhotoFolder}<//>
      ${folder && html`<p class="chosen" data-testid="folder" dir="auto">${folder}</p>`}
      ${dropped.length > 0 && html`<ul class="dropped" data-testid="dropped">${dropped.map((p) => html`<li dir="auto">${p}</li>`)}</ul>`}
      ${error && html`<p class="form-error" role="alert">${error}</p>`}
      ${!inDesktopShell() && html`<p class="note">Browser preview</p>`}
    </main>
  `;
}
