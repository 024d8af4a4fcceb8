// A preview in the data directory's thumbnails folder reaches the page of the
// real program through its kavro-cache URL, with caching headers, and shows.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Session, decodePng, removeDir, tempDataHome } from './webdriver.mjs';

const previewName = '0123456789abcdef.jpg';
const url = `kavro-cache://localhost/photo/${previewName}?v=preview-1024-lanczos-jpeg85-v2`;

describe('a preview served by the running program', () => {
  let session;
  let dataHome;

  before(async () => {
    dataHome = tempDataHome();
    const thumbs = join(dataHome, 'com.kavro.virazirazovi', 'thumbnails');
    mkdirSync(thumbs, { recursive: true });
    // A plain red 320 x 240 preview, made with libvips' command.
    const base = join(dataHome, 'black.v');
    execFileSync('vips', ['black', base, '320', '240', '--bands', '3']);
    execFileSync('vips', ['linear', base, join(thumbs, previewName) + '[Q=95]', '1 1 1', '220 20 30', '--uchar']);
    session = await Session.start({ dataHome, env: { GSETTINGS_BACKEND: 'memory' } });
    await session.waitForPage();
  });

  after(async () => {
    await session?.close().catch(() => {});
    if (dataHome) removeDir(dataHome);
  });

  test('loads as an image and is drawn on the page', async () => {
    const loaded = await session.executeAsync(`
      const img = document.createElement('img');
      img.id = 'served-preview';
      img.style.cssText = 'position:fixed;left:0;top:0;width:320px;height:240px;z-index:99999';
      // Answer once the image has been painted, two frames after it loaded.
      img.onload = () => requestAnimationFrame(() => requestAnimationFrame(() =>
        done({ width: img.naturalWidth, height: img.naturalHeight })));
      img.onerror = () => done({ error: 'did not load' });
      img.src = ${JSON.stringify(url)};
      document.body.appendChild(img);`);
    assert.deepEqual(loaded, { width: 320, height: 240 });

    const shot = await session.screenshot();
    if (process.env.KAVRO_SCREENSHOT_DIR) writeFileSync(join(process.env.KAVRO_SCREENSHOT_DIR, 'preview.png'), shot);
    const png = decodePng(shot);
    const at = (x, y) => {
      const i = (y * png.width + x) * png.channels;
      return [png.pixels[i], png.pixels[i + 1], png.pixels[i + 2]];
    };
    for (const [x, y] of [[20, 20], [160, 120], [300, 220]]) {
      const [r, g, b] = at(x, y);
      assert.ok(r > 190 && g < 60 && b < 70, `pixel ${x},${y} is ${r},${g},${b}`);
    }
  });

  test('a name that is not a preview, or an unknown kind, is not served', async () => {
    const results = await session.executeAsync(`
      const tryLoad = (src) => new Promise((ok) => {
        const img = new Image();
        img.onload = () => ok('loaded');
        img.onerror = () => ok('error');
        img.src = src;
      });
      Promise.all([
        tryLoad('kavro-cache://localhost/photo/../thumbnails/${previewName}?v=x'),
        tryLoad('kavro-cache://localhost/photo/0123456789abcdeg.jpg'),
        tryLoad('kavro-cache://localhost/other/${previewName}'),
      ]).then(done);`);
    assert.deepEqual(results, ['error', 'error', 'error']);
  });
});
