import { h, render } from 'preact';
import './style.css';
import { App } from './app/App.js';
import { applyDocumentLanguage } from './texts/index.js';

// The document's language and direction are set before anything is drawn.
applyDocumentLanguage();
render(h(App, null), document.getElementById('root'));
