// Draws the product mark, 96 × 96 on a transparent background, into
// src/kavro-logo.png: three white-framed prints fanned out, the side ones
// tilted behind in warm tints, the front one a flame-to-gold print with a
// white head-and-shoulders outline. Run by hand after changing the drawing:
//   node scripts/draw-logo.mjs
import { writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');

const print = (x, y, angle, fill, w, h) => `<g transform="translate(${x} ${y}) rotate(${angle})">
  <rect x="${-w / 2}" y="${-h / 2}" width="${w}" height="${h}" rx="7" fill="#fff" stroke="#e5e5e5" stroke-width=".8"/>
  <rect x="${-w / 2 + 4}" y="${-h / 2 + 4}" width="${w - 8}" height="${h - 8}" rx="4" fill="${fill}"/></g>`;

const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="96" height="96" viewBox="0 0 96 96">
<defs>
  <linearGradient id="gold" x1="0" y1="0" x2=".4" y2="1"><stop offset="0" stop-color="#fff3e2"/><stop offset="1" stop-color="#fdd49a"/></linearGradient>
  <linearGradient id="flame" x1=".6" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#ffeadf"/><stop offset="1" stop-color="#ffb28e"/></linearGradient>
  <linearGradient id="front" x1="0" y1="0" x2=".3" y2="1"><stop offset="0" stop-color="#ff4409"/><stop offset="1" stop-color="#fda829"/></linearGradient>
  <filter id="shadow" x="-30%" y="-30%" width="160%" height="160%">
    <feDropShadow dx="0" dy="1.2" stdDeviation="1.4" flood-color="#000" flood-opacity=".16"/></filter>
</defs>
<g filter="url(#shadow)">
  ${print(29, 52, -12, 'url(#gold)', 42, 50)}
  ${print(67, 51, 10, 'url(#flame)', 42, 50)}
  <g transform="translate(48 47)">
    <rect x="-23" y="-28" width="46" height="56" rx="8" fill="#fff" stroke="#e5e5e5" stroke-width=".8"/>
    <rect x="-19" y="-24" width="38" height="48" rx="5" fill="url(#front)"/>
    <circle cx="0" cy="-6" r="7" fill="none" stroke="#fff" stroke-width="3"/>
    <path d="M-12.5 18.5c1.4-7.6 6.2-11.5 12.5-11.5s11.1 3.9 12.5 11.5" fill="none" stroke="#fff" stroke-width="3" stroke-linecap="round"/>
  </g>
</g></svg>`;

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'] });
const page = await browser.newPage({ viewport: { width: 96, height: 96 }, deviceScaleFactor: 1 });
await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
const png = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: 96, height: 96 } });
await browser.close();
writeFileSync(join(root, 'src/kavro-logo.png'), png);
