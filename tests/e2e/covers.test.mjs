// A face that fills its photo (a close portrait) shows on its person's card
// cut from the photo alone, in the real window: the portrait's edge is
// painted magenta, so a cover whose crop repeated the photo's edge outwards
// shows magenta bands; one cut inside the photo shows it at most along its
// own border.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { languages, openLibraryWindow, photos, query, scannedTemplate } from './kavro.mjs';
import { decodePng, root } from './webdriver.mjs';

// The portrait: the largest face of sample3.jpg (its box at 1065, 198,
// 235 × 312) with a tenth of the box's size around it, and a 3-pixel magenta
// frame added as its outermost pixels; twice, so that the two faces are a
// person whose cover is one of them.
const portraitCut = { left: 1042, top: 167, width: 282, height: 374 };

let template;
let window;
before(async () => {
  const cuts = join(root, 'build', 'e2e-portrait');
  mkdirSync(cuts, { recursive: true });
  const cut = join(cuts, 'cut.v');
  const portrait = join(cuts, 'portrait.jpg');
  const { left, top, width, height } = portraitCut;
  execFileSync('vips', ['crop', join(photos, 'sample3.jpg'), cut, left, top, width, height].map(String));
  execFileSync('vips', ['embed', cut, `${portrait}[Q=95]`, '3', '3', String(width + 6), String(height + 6),
    '--extend', 'background', '--background', '255 1 255']);
  template = await scannedTemplate({ plan: ['portrait.jpg', 'copy-portrait.jpg'].map((file) => ({ file, from: portrait, taken: '2023:07:16 09:15:00' })) });
});
after(async () => {
  await window?.close();
  template?.remove();
});

test('a portrait the face fills shows on its card with only the photo\'s own pixels', async () => {
  let dataHome;
  ({ window, dataHome } = await openLibraryWindow(template, 'covers', languages[0]));
  const faces = query(dataHome, 'SELECT faces.id, faces.person_id FROM faces WHERE faces.ignored = 0');
  assert.equal(faces.length, 2, 'the face in each portrait is found');
  const personId = faces[0][1];
  assert.ok(personId && faces[1][1] === personId, 'the two portraits are one person');

  // The cover as the core serves it to the window, and its pixels.
  const page = await window.call('get_people_page', { includeSingles: true, search: '', sort: null, cursor: null, limit: null });
  const cover = page.items.find((person) => person.id === personId)?.representativeThumbnail;
  assert.ok(cover, 'the person has a cover');
  // Drawn by the window over the page at its own size, pixel for pixel, and
  // read back from the window's screenshot.
  const box = await window.session.executeAsync(`const img = document.createElement('img');
    img.className = 'test-cover';
    img.style.cssText = 'position:fixed;left:40px;top:120px;z-index:2147483000;image-rendering:pixelated';
    img.onload = () => requestAnimationFrame(() => requestAnimationFrame(() => {
      const r = img.getBoundingClientRect();
      done([r.left, r.top, r.width, r.height, innerWidth]);
    }));
    img.onerror = () => done(null);
    img.src = arguments[0];
    document.body.append(img);`, [cover]);
  assert.ok(box, 'the cover loads in the window');
  await window.shot('portrait-cover');
  const image = decodePng(await window.session.screenshot());
  await window.session.execute("document.querySelector('.test-cover').remove()");
  const scale = image.width / box[4];
  const [x0, y0, shownWidth, shownHeight] = box.slice(0, 4).map((v) => Math.round(v * scale));
  const magenta = (x, y) => {
    const at = ((y0 + y) * image.width + x0 + x) * image.channels;
    return image.pixels[at] > 170 && image.pixels[at + 1] < 100 && image.pixels[at + 2] > 170;
  };
  // How deep the frame's colour reaches into the crop from each side: the
  // rows (or columns) from that side on that are mostly magenta. The
  // photo's own edge, resampled to the crop's size, is a few pixels deep at
  // most; an edge repeated outwards, a band.
  const mostly = (count, of) => count > of / 2;
  const rowCount = (y) => { let n = 0; for (let x = 0; x < shownWidth; x++) n += magenta(x, y) ? 1 : 0; return n; };
  const columnCount = (x) => { let n = 0; for (let y = 0; y < shownHeight; y++) n += magenta(x, y) ? 1 : 0; return n; };
  const depth = (count, from, step, of) => { let d = 0; while (d < 200 && mostly(count(from + d * step), of)) d++; return d; };
  const seen = {
    width: shownWidth,
    height: shownHeight,
    top: depth(rowCount, 0, 1, shownWidth),
    bottom: depth(rowCount, shownHeight - 1, -1, shownWidth),
    left: depth(columnCount, 0, 1, shownHeight),
    right: depth(columnCount, shownWidth - 1, -1, shownHeight),
  };
  assert.ok(seen.width >= 64 && seen.height >= 64, JSON.stringify(seen));
  const most = Math.max(seen.top, seen.bottom, seen.left, seen.right);
  assert.ok(most <= Math.ceil(0.04 * Math.min(seen.width, seen.height)), `the photo's edge repeated into the cover: ${JSON.stringify(seen)}`);
});
