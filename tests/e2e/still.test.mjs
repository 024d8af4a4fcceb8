// Nothing moves under the pointer, and each screen opens at its own top, in
// the real window with the real X pointer and keyboard: the album picker
// keeps its order after an add, the filter popover stays where it opened as
// its first chip appears, the lightbox's buttons keep their place from one
// photo to the next whatever each photo's shape, and a screen opens at its
// top, or where the user left it, whatever the last screen was scrolled to.
// In English and in Arabic.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { interfaceTexts, languageName, languages, libraryPlan, openLibraryWindow, photos, scannedTemplate } from './kavro.mjs';
import { root } from './webdriver.mjs';

const js = (value) => JSON.stringify(value);

let template;
before(async () => {
  // Photos of other shapes beside the library's: a panorama and a portrait,
  // cut from the downloaded photos with libvips' command.
  const cuts = join(root, 'build', 'e2e-shapes');
  mkdirSync(cuts, { recursive: true });
  const wide = join(cuts, 'panorama.jpg');
  const tall = join(cuts, 'portrait.jpg');
  execFileSync('vips', ['crop', join(photos, 'sample2.jpg'), wide, '0', '380', '1920', '480']);
  execFileSync('vips', ['crop', join(photos, 'sample3.jpg'), tall, '640', '0', '640', '1350']);
  template = await scannedTemplate({
    plan: [...libraryPlan,
      { file: 'Shapes/panorama.jpg', from: wide, taken: '2023:07:15 12:00:00', place: null },
      { file: 'Shapes/portrait.jpg', from: tall, taken: '2024:12:24 20:00:00', place: null }],
  });
});
after(() => template?.remove());

// Each element `css` by its name, with where it is laid out, rounded to the
// pixel: a button's own lift under the pointer aside.
const boxes = (window, css) => window.session.execute(`return [...document.querySelectorAll(arguments[0])].map((e) => {
  const r = e.getBoundingClientRect();
  const moved = getComputedStyle(e).transform;
  const lift = moved === 'none' ? new DOMMatrix() : new DOMMatrix(moved);
  return [e.getAttribute('aria-label') ?? e.textContent.trim(), Math.round(r.left - lift.e), Math.round(r.top - lift.f),
    Math.round(r.width), Math.round(r.height)];
})`, [css]);
const middleOf = (box) => [box[1] + box[3] / 2, box[2] + box[4] / 2];

for (const lang of languages) describe(`nothing moves under the pointer (${languageName(lang)})`, () => {
  let window;
  let t;
  before(async () => {
    ({ t } = await interfaceTexts(lang));
    ({ window } = await openLibraryWindow(template, 'still', lang));
    await window.session.setWindowRect({ width: 1600, height: 1000 });
  });
  after(() => window?.close());

  // Clicks a person's card the pointer can reach on the people tab, however
  // scrolled: the first one wholly below the toolbar.
  const openPersonInView = async () => {
    const card = await window.session.execute(`const bar = document.querySelector('.gallery-toolbar')?.getBoundingClientRect().bottom ?? 0;
      const r = [...document.querySelectorAll('.person-card')].map((e) => e.getBoundingClientRect())
        .find((box) => box.top >= bar && box.bottom <= innerHeight);
      return r ? [r.left + r.width / 2, r.top + r.height / 2] : null;`);
    assert.ok(card, 'a card in view');
    window.clickAt(card);
  };

  test('the lightbox keeps its buttons in place through photos of every shape, with and without a date', async () => {
    await window.pointAndClick('.gallery-switch [role=tab]', t.search);
    await window.pointAndClick('.person-photo-grid figure .matched-photo-open');
    const count = await window.session.execute("return document.querySelectorAll('.person-photo-grid figure').length");
    const loaded = `(() => {
      const img = document.querySelector('dialog.photo-lightbox .lightbox-photo img');
      return !!document.querySelector('dialog.photo-lightbox')?.open && (!img || (img.complete && img.naturalWidth > 0));
    })()`;
    await window.waitFor(loaded, 'the first photo');
    const buttons = 'dialog.photo-lightbox button';
    const first = await boxes(window, buttons);
    const next = first.find(([label]) => label === t.nextPhoto);
    const seen = new Set();
    for (let i = 0; i < count; i++) {
      const shown = await window.session.execute(`const img = document.querySelector('dialog.photo-lightbox .lightbox-photo img');
        return [document.querySelector('dialog.photo-lightbox .lightbox-file-name').textContent,
          img ? Math.round(img.naturalWidth / img.naturalHeight * 10) / 10 : null,
          !!document.querySelector('dialog.photo-lightbox .lightbox-meta p')]`);
      seen.add(`${shown[1]} ${shown[2]}`);
      assert.deepEqual(await boxes(window, buttons), first, `the buttons over ${shown[0]} are where they were over the first photo`);
      if (i === count - 1) break;
      // The pointer stays where Next was on the first photo.
      window.clickAt(middleOf(next));
      await window.waitFor(`document.querySelector('dialog.photo-lightbox .lightbox-file-name')?.textContent !== ${js(shown[0])} &&
        ${loaded}`, `the photo after ${shown[0]}`);
    }
    // The walk went through a panorama, a portrait and a photo with no date.
    const shapes = [...seen].map((entry) => entry.split(' '));
    assert.ok(shapes.some(([ratio]) => Number(ratio) > 3) && shapes.some(([ratio]) => Number(ratio) < 1), [...seen].join(', '));
    assert.ok(shapes.some(([, dated]) => dated === 'false') && shapes.some(([, dated]) => dated === 'true'), [...seen].join(', '));
    await window.shot('lightbox');
    window.pressKeys('Escape');
    await window.waitFor("!document.querySelector('dialog.photo-lightbox')", 'the lightbox closed');
  });

  test('the album picker keeps its order after an add, so the next press lands on the album under the pointer', async () => {
    for (const name of ['One', 'Two', 'Three']) await window.call('create_album', { name: `${name} ${lang}`, photoIds: [] });
    await window.pointAndClick('.gallery-switch [role=tab]', t.search);
    await window.pointAndClick('.person-photo-grid figure .matched-photo-open');
    await window.pointAndClick('dialog.photo-lightbox .lightbox-actions button', t.addToAlbum);
    const names = "[...document.querySelectorAll('dialog.album-picker .album-picker-name strong')].map((e) => e.textContent)";
    await window.waitFor(`${names}.length >= 3`, 'the albums in the picker');
    const before = await window.session.execute(`return ${names}`);
    const rows = await boxes(window, 'dialog.album-picker .album-picker-list button');
    const last = rows[rows.length - 1];
    window.clickAt(middleOf(last));
    await window.waitFor(`[...document.querySelectorAll('dialog.album-picker .album-picker-list button')].some((b) => b.getAttribute('aria-pressed') === 'true')`,
      `the photo added to ${before.at(-1)}`);
    assert.deepEqual(await window.session.execute(`return ${names}`), before);
    // Each row is where it was (the counts in them aside).
    assert.deepEqual((await boxes(window, 'dialog.album-picker .album-picker-list button')).map((row) => row.slice(1)),
      rows.map((row) => row.slice(1)));
    // The same place pressed again takes the photo out of the same album.
    window.clickAt(middleOf(last));
    await window.waitFor(`[...document.querySelectorAll('dialog.album-picker .album-picker-list button')].every((b) => b.getAttribute('aria-pressed') === 'false')`,
      `the photo taken out of ${before.at(-1)}`);
    assert.deepEqual(await window.session.execute(`return ${names}`), before);
    await window.shot('album-picker');
    window.pressKeys('Escape');
    await window.waitFor("!document.querySelector('dialog.album-picker')", 'the picker closed');
    window.pressKeys('Escape');
    await window.waitFor("!document.querySelector('dialog.photo-lightbox')", 'the lightbox closed');
  });

  test('the filter popover stays where it opened as its first chip appears', async () => {
    await window.pointAndClick('.gallery-switch [role=tab]', t.search);
    await window.pointAndClick('.filter-add');
    await window.pointAndClick('.filter-kind', t.filterFileName, { includes: true });
    await window.waitFor("document.activeElement?.matches('.filter-popover input')", 'the file name field');
    const parts = '.filter-add, .filter-popover';
    const opened = await boxes(window, parts);
    window.typeKeys('copy', 50);
    await window.waitFor(`document.querySelector('.filter-popover input')?.value === 'copy' &&
      !!document.querySelector('.filter-bar .filter-token')`, 'the file name filter and its chip');
    assert.deepEqual((await boxes(window, parts)).map((box) => box.slice(1)), opened.map((box) => box.slice(1)));
    await window.shot('filter');
    window.pressKeys('Escape');
  });

  test('each screen opens at its own top, or where the user left it', async () => {
    await window.session.setWindowRect({ width: 1024, height: 700 });
    const scrolled = () => window.session.execute('return Math.round(window.scrollY)');
    // Scrolls the window to `top` (or as far as it goes) and waits for the scroll event.
    const scrollTo = (top) => window.session.executeAsync(`const top = Math.min(arguments[0],
        document.documentElement.scrollHeight - innerHeight);
      if (Math.round(scrollY) === top) return done(top);
      addEventListener('scroll', () => done(Math.round(scrollY)), { once: true });
      scrollTo({ top, behavior: 'instant' });`, [top]);
    const at = (place, what) => window.waitFor(`Math.round(window.scrollY) === ${place}`, what);

    await window.pointAndClick('.gallery-switch [role=tab]', t.people);
    await window.waitFor("document.querySelectorAll('.person-card').length > 0", 'the people tab');
    const people = await scrollTo(160);
    assert.ok(people > 0, 'the people tab is taller than the window');

    await window.pointAndClick('.settings-button');
    await window.waitFor("!!document.querySelector('.settings-body')", 'Settings');
    assert.equal(await scrolled(), 0, 'Settings opens at its top');
    const settings = await scrollTo(420);
    assert.ok(settings > people, 'Settings is scrolled further down than the people tab was');

    await window.pointAndClick('.toolbar-back');
    await window.waitFor("document.querySelectorAll('.person-card').length > 0", 'the people tab again');
    await at(people, 'the people tab where it was left');

    await openPersonInView();
    await window.waitFor("!!document.querySelector('.person-detail-body')", 'the person page');
    assert.equal(await scrolled(), 0, 'the person page opens at its top');
    await window.shot('person-top');
    await window.pointAndClick('.toolbar-back');
    await window.waitFor("document.querySelectorAll('.person-card').length > 0", 'the people tab once more');
    await at(people, 'the people tab still where it was left');
    await window.shot('people-where-left');

    await window.pointAndClick('.gallery-switch [role=tab]', t.albums);
    await window.waitFor("document.querySelector('.app-frame')?.dataset.tab === 'albums'", 'the albums tab');
    assert.equal(await scrolled(), 0, 'the albums tab opens at its top');
    await window.session.setWindowRect({ width: 1600, height: 1000 });
  });

  test('a grid deals its first screen within half a second of the click', async () => {
    // What each tile of the first screen waits for before it is wholly shown:
    // its deal's delay and length, as the window computes them.
    const dealt = () => window.session.execute(`return [...document.querySelectorAll('.person-photo-grid figure')]
      .filter((tile) => tile.getBoundingClientRect().top < innerHeight)
      .map((tile) => {
        const style = getComputedStyle(tile);
        const seconds = (value) => Math.max(...value.split(',').map((part) => (part.trim().endsWith('ms')
          ? parseFloat(part) / 1000 : parseFloat(part))));
        return Math.round((seconds(style.animationDelay) + seconds(style.animationDuration)) * 1000);
      })`);
    for (const [tab, what] of [[t.search, 'the search grid'], [t.people, 'a person page']]) {
      await window.pointAndClick('.gallery-switch [role=tab]', tab);
      if (tab === t.people) {
        await window.waitFor("document.querySelectorAll('.person-card').length > 0", 'the people tab');
        await openPersonInView();
      }
      await window.waitFor("document.querySelectorAll('.person-photo-grid figure').length > 0", what);
      const waits = await dealt();
      assert.ok(waits.length > 0 && waits.every((ms) => ms <= 500), `${what}: ${waits.join(', ')} ms`);
      if (tab === t.people) await window.pointAndClick('.toolbar-back');
    }
  });
});
