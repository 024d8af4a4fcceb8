import { h, render } from 'preact';
import './style.css';
import { App } from './app.js';

render(h(App, null), document.getElementById('root'));
