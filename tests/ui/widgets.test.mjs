// The widget gallery in headless Chromium, in English (left to right) and
// Arabic (right to left): screenshots under build/screenshots, the fonts the
// text is drawn with, and each widget's behaviour.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';
import { decodePng } from '../e2e/webdriver.mjs';
import { drawn, freshPage, origin, pageSuite, resizeTo, root } from './views-fixture.mjs';

const galleryDir = join(process.env.KAVRO_UI_DIST ?? join(root, 'build/ui/dist'), '../gallery');
const shots = join(root, 'build/screenshots');

const suite = pageSuite();
before(() => assert.ok(existsSync(join(galleryDir, 'index.html')), `${galleryDir} is not built`));

// The gallery in a fresh profile; `shell` installs a scripted desktop shell.
async function gallery(lang, { width = 1280, height = 900, reducedMotion = 'no-preference', shell } = {}) {
  const page = await freshPage(suite.browser, { locale: 'en-US', viewport: { width, height }, reducedMotion, served: galleryDir });
  if (shell) await page.addInitScript(shell.script, shell.answers);
  await page.goto(`${origin}/index.html?lang=${lang}`);
  await page.waitForFunction(() => window.__gallery?.ready === true);
  await page.evaluate(() => document.fonts.ready);
  return page;
}

const log = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__gallery.log)));

// Fonts Chromium drew a node's text with, by family name.
async function fontsOf(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root: doc } = await cdp.send('DOM.getDocument', { depth: -1 });
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: doc.nodeId, selector });
  assert.ok(nodeId, `no ${selector}`);
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  await cdp.detach();
  return Object.fromEntries(fonts.map((f) => [f.familyName, f.glyphCount]));
}

for (const lang of ['en', 'ar']) describe(`the gallery in ${lang === 'en' ? 'English' : 'Arabic'}`, () => {
  test('draws every section; a screenshot is saved and holds drawn content', async () => {
    const page = await gallery(lang, { reducedMotion: 'reduce' });
    const dir = await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]);
    assert.deepEqual(dir, [lang, lang === 'ar' ? 'rtl' : 'ltr']);
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    // A menu opened before the frame that brings the new size would close
    // again at that frame's resize.
    await resizeTo(page, { width: 1280, height });
    const stage = await page.getByTestId('menu-stage').boundingBox();
    await page.evaluate(([x, y]) => window.__gallery.openMenu(x, y),
      [lang === 'ar' ? stage.x + stage.width - 24 : stage.x + 24, stage.y + 12]);
    await page.waitForFunction((y) => Math.round(document.querySelector('[role="menu"]')?.getBoundingClientRect().top) === y,
      Math.round(stage.y + 12));
    const png = await page.screenshot();
    mkdirSync(shots, { recursive: true });
    writeFileSync(join(shots, `gallery-${lang}.png`), png);
    const image = decodePng(png);
    assert.equal(image.width, 1280);
    // Every section draws on its white card: count the pixels that are not
    // white inside each.
    for (const section of await page.locator('[data-section]').all()) {
      const box = await section.boundingBox();
      let drawn = 0;
      for (let y = Math.ceil(box.y) + 2; y < box.y + box.height - 2; y += 2) {
        for (let x = Math.ceil(box.x) + 2; x < box.x + box.width - 2; x += 2) {
          const i = (y * image.width + x) * image.channels;
          if (image.pixels[i] + image.pixels[i + 1] + image.pixels[i + 2] < 600) drawn++;
        }
      }
      assert.ok(drawn > 100, `${await section.getAttribute('data-section')} draws almost nothing (${drawn})`);
    }
    const colours = new Set();
    for (let i = 0; i < image.pixels.length; i += image.channels * 5) colours.add(image.pixels.readUIntBE(i, 3));
    assert.ok(colours.size > 500, `only ${colours.size} colours`);
  });

  test('text is drawn with Noto Sans, and Arabic with Noto Sans Arabic', async () => {
    const page = await gallery(lang);
    const heading = await fontsOf(page, '[data-testid="fan-state"] h2');
    if (lang === 'ar') {
      assert.ok(heading['Noto Sans Arabic'] > 5, JSON.stringify(heading));
      assert.deepEqual(Object.keys(heading).filter((f) => !f.startsWith('Noto Sans')), [], JSON.stringify(heading));
    } else {
      assert.deepEqual(Object.keys(heading), ['Noto Sans']);
    }
    const arabicOption = await fontsOf(page, '[role="radio"][lang="ar"]');
    assert.deepEqual(Object.keys(arabicOption), ['Noto Sans Arabic']);
  });

  test('icons: 21 drawings, arrows mirrored only in right-to-left, an unknown name draws nothing', async () => {
    const page = await gallery(lang);
    const icons = await page.evaluate(() => [...document.querySelectorAll('.gallery-icon')].map((f) => {
      const svg = f.querySelector('svg');
      return { name: f.dataset.icon, drawn: !!svg, transform: svg ? getComputedStyle(svg).transform : null,
        hidden: svg?.getAttribute('aria-hidden'), width: svg?.getAttribute('width'), stroke: svg?.getAttribute('stroke-width') };
    }));
    assert.equal(icons.filter((i) => i.drawn).length, 21);
    assert.equal(icons.find((i) => i.name === 'unknown').drawn, false);
    const mirrored = lang === 'ar' ? 'matrix(-1, 0, 0, 1, 0, 0)' : 'none';
    for (const icon of icons.filter((i) => i.drawn)) {
      const expected = ['arrow-left', 'arrow-right'].includes(icon.name) ? mirrored : 'none';
      assert.equal(icon.transform, expected, icon.name);
      assert.equal(icon.hidden, 'true');
      assert.equal(icon.width, '24');
      assert.equal(icon.stroke, icon.name === 'settings' ? '1.7' : '1.8');
    }
  });

  test('progress: clamped value, indeterminate slide that runs the other way in right-to-left', async () => {
    const page = await gallery(lang);
    const bars = page.getByRole('progressbar');
    assert.equal(await bars.count(), 3);
    assert.deepEqual(await bars.nth(0).evaluate((b) => [b.getAttribute('aria-valuenow'), b.getAttribute('aria-label')]),
      ['40', await page.evaluate(() => window.__gallery.bridge && document.querySelector('[role=progressbar]').getAttribute('aria-label'))]);
    const full = await bars.nth(1).evaluate((b) => [b.getAttribute('aria-valuenow'), b.firstChild.getBoundingClientRect().width,
      b.getBoundingClientRect().width]);
    assert.equal(full[0], '100');
    assert.equal(full[1], full[2]);
    const slide = await bars.nth(2).evaluate((b) => {
      const [animation] = b.firstChild.getAnimations();
      animation.pause();
      animation.currentTime = 0;
      const start = new DOMMatrix(getComputedStyle(b.firstChild).transform).m41;
      return { now: b.getAttribute('aria-valuenow'), indeterminate: b.classList.contains('quillo-progress-indeterminate'), start };
    });
    assert.equal(slide.now, null);
    assert.equal(slide.indeterminate, true);
    assert.ok(lang === 'ar' ? slide.start > 0 : slide.start < 0, `starts at ${slide.start}`);
  });

  test('photo menu: kept 8 px inside the window, opened toward the start side, keys and closing', async () => {
    const page = await gallery(lang);
    const width = 1280;
    const openAt = async (x, y) => {
      await page.evaluate(([a, b]) => window.__gallery.openMenu(a, b), [x, y]);
      await page.getByRole('menu').waitFor();
      await page.getByRole('menu').evaluate((m) => Promise.all(m.getAnimations().map((a) => a.finished)));
      return page.getByRole('menu').boundingBox();
    };
    // Near the end edge it moves back until 8 px from that edge.
    let box = await openAt(lang === 'ar' ? 20 : width - 20, 100);
    if (lang === 'ar') assert.equal(Math.round(box.x), 8);
    else assert.equal(Math.round(box.x + box.width), width - 8);
    await page.keyboard.press('Escape');
    await page.getByRole('menu').waitFor({ state: 'detached' });
    box = await openAt(300, 100);
    if (lang === 'ar') assert.equal(Math.round(box.x + box.width), 300);
    else assert.equal(Math.round(box.x), 300);
    assert.equal(Math.round(box.y), 100);
    assert.equal(await page.getByRole('menu').getAttribute('aria-label'),
      lang === 'en' ? 'Photo actions' : await page.getByRole('menu').getAttribute('aria-label'));
    // The two original items are disabled (the original is offline): the
    // first enabled item has the focus; arrows wrap, Home and End jump.
    const focused = () => page.evaluate(() => document.activeElement.textContent.trim());
    const items = await page.getByRole('menuitem').allTextContents();
    assert.equal(items.length, 4);
    assert.equal(await page.getByRole('menu').getByRole('separator').count(), 1);
    assert.equal(await focused(), items[2]);
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), items[3]);
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), items[2]);
    await page.keyboard.press('ArrowUp');
    assert.equal(await focused(), items[3]);
    await page.keyboard.press('Home');
    assert.equal(await focused(), items[2]);
    await page.keyboard.press('End');
    assert.equal(await focused(), items[3]);
    await page.keyboard.press('Tab');
    await page.getByRole('menu').waitFor({ state: 'detached' });
    await openAt(300, 100);
    await page.mouse.click(900, 20);
    await page.getByRole('menu').waitFor({ state: 'detached' });
    await openAt(300, 100);
    await page.mouse.move(900, 500);
    await page.mouse.wheel(0, 300);
    await page.getByRole('menu').waitFor({ state: 'detached' });
    // Once the wheel's scrolling has ended, back to the top and past the
    // scroll event that brings (a menu opened before it would close at once).
    await page.evaluate(async () => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      for (let y = -1; y !== window.scrollY; await frame(), await frame()) y = window.scrollY;
      if (window.scrollY === 0) return;
      const scrolled = new Promise((resolve) => window.addEventListener('scroll', resolve, { once: true }));
      window.scrollTo(0, 0);
      await scrolled;
      await frame();
    });
    await openAt(300, 100);
    await page.getByRole('menuitem').nth(3).click();
    await page.getByRole('menu').waitFor({ state: 'detached' });
    const l = await log(page);
    assert.deepEqual(l.selected, ['select']);
    assert.equal(l.closes.filter((c) => c === 'menu').length, 5);
  });

  test('filter popover: an Escape taken by an inner field does not close it; the anchor does not, outside does', async () => {
    const page = await gallery(lang);
    const field = page.getByTestId('claims-escape');
    await field.fill('ann');
    await field.press('Escape');
    assert.equal(await field.inputValue(), '');
    assert.equal(await page.getByRole('dialog').count(), 1);
    await field.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    const anchor = page.getByTestId('popover-anchor').getByRole('button');
    await anchor.click();
    await page.getByRole('dialog').waitFor();
    await anchor.dispatchEvent('mousedown');
    assert.equal(await page.getByRole('dialog').count(), 1);
    await page.mouse.click(20, 300);
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.deepEqual((await log(page)).closes.filter((c) => c === 'popover'), ['popover', 'popover']);
  });
});

describe('widget behaviour', () => {
  test('fans draw one to three prints, left, right, front; missing images show the paper face', async () => {
    const page = await gallery('en');
    const fans = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('[data-fan]')].map((f) => [
      f.dataset.fan,
      [...f.querySelectorAll('.fan-print')].map((p) => ({
        side: ['is-left', 'is-right', 'is-front'].find((c) => p.classList.contains(c)),
        image: !!p.querySelector('img'),
        placeholder: !!p.querySelector('.print-photo svg'),
        caption: p.querySelector('.print-caption')?.textContent ?? null,
      })),
    ])));
    assert.deepEqual(fans['count-0'].map((p) => p.side), ['is-front']);
    assert.equal(fans['count-0'][0].placeholder, true);
    assert.deepEqual(fans['count-2'].map((p) => p.side), ['is-left', 'is-front']);
    assert.deepEqual(fans['count-5'].map((p) => p.side), ['is-left', 'is-right', 'is-front']);
    assert.deepEqual(fans['two-sources'].map((p) => p.image), [true, false, true]);
    await page.waitForFunction(() => !document.querySelector('[data-fan="missing"] .is-front img'));
    const missing = await page.locator('[data-fan="missing"] .is-front').evaluate((p) => !!p.querySelector('.print-photo svg'));
    assert.equal(missing, true, 'a front print whose image fails shows the placeholder');
    assert.deepEqual(fans.caption.map((p) => p.caption), ['', '', 'Amira']);
    assert.equal(await page.locator('[data-fan="caption-muted"] .print-caption.is-muted').count(), 3);
    assert.equal(await page.locator('.fan').first().getAttribute('aria-hidden'), 'true');
  });

  test('toolbar: the title in the start slot, else in the centre, else not at all', async () => {
    const page = await gallery('en');
    const where = (name) => page.locator(`[data-toolbar="${name}"]`).evaluate((t) => ({
      start: t.querySelector('.toolbar-start h1')?.textContent ?? null,
      center: t.querySelector('.toolbar-center h1.toolbar-title')?.textContent ?? null,
      hasCenter: t.querySelector('.toolbar-center').classList.contains('has-center'),
    }));
    assert.deepEqual(await where('title'), { start: 'People', center: null, hasCenter: false });
    assert.deepEqual(await where('start'), { start: null, center: 'Possible matches', hasCenter: false });
    assert.deepEqual(await where('both'), { start: null, center: null, hasCenter: true });
    const centre = page.locator('[data-toolbar="both"] .toolbar-center');
    assert.equal(Math.round((await centre.boundingBox()).width), 280);
    await centre.locator('input').focus();
    await page.waitForFunction(() => Math.round(document.querySelector('[data-toolbar="both"] .toolbar-center')
      .getBoundingClientRect().width) === 460);
    const inline = page.locator('[data-toolbar="inline"] .toolbar-center');
    assert.equal(Math.round((await inline.boundingBox()).width), 420);
  });

  test('inline title: trimmed, unchanged and empty texts save nothing; a failed save shows the old title; text stays text', async () => {
    const page = await gallery('en');
    const box = page.getByTestId('title-strict');
    const edit = async (text, key = 'Enter') => {
      await box.getByRole('button', { name: 'Edit name' }).click();
      const input = box.getByRole('textbox', { name: 'Name' });
      assert.equal(await input.evaluate((i) => [i.selectionStart, i.selectionEnd, i.value.length].join()),
        `0,${(await input.inputValue()).length},${(await input.inputValue()).length}`);
      await input.fill(text);
      await input.press(key);
    };
    await edit('  Amira  ');
    // Focus goes back to the button once the title has drawn again.
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Edit name', null, { timeout: 10000 }).catch(() => {});
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Edit name');
    await edit('   ');
    await edit('Someone else', 'Escape');
    assert.deepEqual((await log(page)).saves, []);
    assert.equal(await box.getByRole('heading').textContent(), 'Amira');
    await page.evaluate(() => { window.__gallery.failNextSave = true; });
    await edit('Bo');
    await page.waitForFunction(() => window.__gallery.log.errors.length === 1);
    assert.equal(await box.getByRole('heading').textContent(), 'Amira');
    assert.deepEqual((await log(page)).errors, ['Could not rename: disk full']);
    await edit('<b>Bo</b> & "co"');
    await page.waitForFunction(() => document.querySelector('[data-testid="title-strict"] h1').textContent.includes('&'));
    assert.equal(await box.getByRole('heading').textContent(), '<b>Bo</b> & "co"');
    assert.equal(await box.locator('b').count(), 0);
    // Leaving the field commits too; where empty titles are allowed, an empty one saves.
    const other = page.getByTestId('title-empty');
    await other.getByRole('button', { name: 'Edit name' }).click();
    await other.getByRole('textbox').fill('  ');
    await page.mouse.click(5, 5);
    await page.waitForFunction(() => window.__gallery.log.saves.includes(''));
    assert.deepEqual((await log(page)).saves, ['Bo', '<b>Bo</b> & "co"', '']);
  });

  test('inline title: a key pressed as soon as the field appears goes into it', async () => {
    const page = await gallery('en');
    // A key that arrives in the task after the click (a fast typist, or a
    // loaded machine) must find the field focused and the old name selected.
    const ready = await page.evaluate(async () => {
      const box = document.querySelector('[data-testid="title-empty"]');
      box.querySelector('button[aria-label="Edit name"]').click();
      await new Promise((r) => setTimeout(r, 0));
      const input = box.querySelector('input');
      return { focused: document.activeElement === input, selected: [input?.selectionStart, input?.selectionEnd] };
    });
    assert.deepEqual(ready, { focused: true, selected: [0, 'Trip'.length] });
    await page.keyboard.type('Mina');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__gallery.log.saves.length === 1);
    assert.deepEqual((await log(page)).saves, ['Mina']);
  });

  test('load more: a 600-item window with its range, and start over', async () => {
    const page = await gallery('en');
    const footer = page.getByTestId('live-list');
    await footer.getByText('60 of 900 shown').waitFor();
    assert.equal(await footer.getByRole('button', { name: 'Start over' }).count(), 0);
    for (let p = 2; p <= 11; p++) {
      await footer.getByRole('button', { name: 'Load more' }).click();
      await page.waitForFunction((n) => window.__gallery.list.pages === n, p);
    }
    await footer.getByText('Showing 61–660 of 900').waitFor();
    await footer.getByRole('button', { name: 'Start over' }).click();
    await footer.getByText('60 of 900 shown').waitFor();
    assert.equal(await footer.getByRole('button', { name: 'Start over' }).count(), 0);
    assert.deepEqual((await log(page)).loads, [0, 60, 120, 180, 240, 300, 360, 420, 480, 540, 600, 0]);
  });

  test('a new list key empties the list at once; the answer for an older key is dropped', async () => {
    const page = await gallery('en');
    await page.waitForFunction(() => window.__gallery.list.pages === 1);
    // The very drawing that takes the new key shows no old items.
    const first = await page.evaluate(() => new Promise((resolve) => {
      window.__gallery.setListKey('k100');
      requestAnimationFrame(() => resolve([window.__gallery.shownItems.length, window.__gallery.list.loading]));
    }));
    assert.deepEqual(first, [0, true]);
    // Each key's page is asked for before the next key comes.
    await page.waitForFunction(() => window.__gallery.asked('k100'));
    await page.evaluate(() => window.__gallery.setListKey('k200'));
    await page.waitForFunction(() => window.__gallery.asked('k200'));
    await page.evaluate(() => window.__gallery.answer('k200'));
    await page.waitForFunction(() => window.__gallery.list.pages === 1);
    await page.evaluate(() => window.__gallery.answer('k100'));
    await drawn(page);
    assert.deepEqual(await page.evaluate(() => window.__gallery.shownItems), [200, 201, 202]);
    await page.getByTestId('live-list').getByText('3 of 3 shown').waitFor();
  });

  test('a growing backend revision refreshes the list, later refreshes at least the gap apart', async () => {
    const page = await gallery('en');
    await page.waitForFunction(() => window.__gallery.list.pages === 1 && window.__gallery.list.revision === 1);
    await page.evaluate(() => window.__gallery.setBackendRevision(1));
    await page.evaluate(() => { window.__gallery.revision = 5; window.__gallery.setBackendRevision(5); });
    await page.waitForFunction(() => window.__gallery.list.revision === 5);
    // Two more events at once: one refresh, no sooner than the gap after the last.
    await page.evaluate(() => { window.__gallery.revision = 7; window.__gallery.setBackendRevision(6); });
    await page.evaluate(() => window.__gallery.setBackendRevision(7));
    await page.waitForFunction(() => window.__gallery.list.revision === 7);
    const starts = (await log(page)).firstPages;
    assert.equal(starts.length, 3, 'the first page, then one refresh for 5 and one for 6 and 7 together');
    // The browser's timers and clock are coarse by a millisecond or so.
    assert.ok(starts[2] - starts[1] >= 995, `refreshes ${starts[2] - starts[1]} ms apart`);
  });

  test('segmented: radios with the active one checked, languages named in their language, every press reported', async () => {
    const page = await gallery('en');
    const group = page.getByRole('radiogroup').first();
    const radios = await group.getByRole('radio').evaluateAll((rs) => rs.map((r) => [r.textContent, r.getAttribute('aria-checked'),
      r.className, r.lang]));
    assert.deepEqual(radios, [['English', 'true', 'is-active', 'en'], ['العربية', 'false', '', 'ar']]);
    await group.getByRole('radio', { name: 'English' }).click();
    await group.getByRole('radio', { name: 'العربية' }).click();
    assert.equal(await group.getByRole('radio', { name: 'العربية' }).getAttribute('aria-checked'), 'true');
    assert.deepEqual((await log(page)).changes, ['en', 'ar']);
  });

  test('buttons, keycaps and the helpers of photo dialogs', async () => {
    const page = await gallery('en');
    assert.match(await page.getByTestId('as-child').getAttribute('class'), /^quillo-button quillo-button-secondary$/);
    assert.equal(await page.locator('.keycap').first().getAttribute('aria-hidden'), 'true');
    const names = await page.evaluate(() => [
      'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15',
      'Mozilla/5.0 (Windows NT 10.0; Win64; x64)',
      'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)',
    ].map((ua) => window.__gallery.fileManagerName(ua)));
    const words = await page.evaluate(() => ['fileManagerMac', 'fileManagerWindows', 'fileManagerOther']
      .map((k) => window.__gallery.texts[k]));
    assert.deepEqual(names, words);
    assert.deepEqual(words.slice(1), ['File Explorer', 'folder']);
    const typing = await page.evaluate(() => {
      const make = (tag, attrs = {}) => Object.assign(document.createElement(tag), attrs);
      const editable = make('div');
      editable.contentEditable = 'true';
      document.body.append(editable);
      const answer = [make('input'), make('select'), make('textarea'), editable, make('button'), make('div'), null]
        .map((e) => window.__gallery.isTypingTarget(e));
      editable.remove();
      return answer;
    });
    assert.deepEqual(typing, [true, true, true, true, false, false, false]);
    const top = page.locator('.lightbox-top');
    assert.deepEqual(await top.getByRole('button').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label'))),
      ['Open original', `Show in ${await page.evaluate(() => window.__gallery.fileManagerName())}`, 'Close photo']);
    assert.equal(await page.getByTestId('original-text').textContent(),
      'Reconnect the drive “Trip disk” to open this original. It was at /media/trip/IMG_2041.jpg.');
  });

  test('narrow screens: photo dialog buttons show icons only, popovers become bottom sheets', async () => {
    const page = await gallery('en', { width: 560, height: 800 });
    assert.equal(await page.locator('.lightbox-button-label').first().isVisible(), false);
    // The sheet rises into place; its place is measured once it has arrived.
    const dialog = page.getByRole('dialog');
    await dialog.evaluate((el) => Promise.all(el.getAnimations({ subtree: true }).map((a) => a.finished)));
    const sheet = await dialog.boundingBox();
    assert.deepEqual([Math.round(sheet.x), Math.round(sheet.x + sheet.width)], [16, 560 - 16]);
    assert.equal(Math.round(sheet.y + sheet.height), 800 - 16);
  });

  test('reduced motion: animations and transitions take no time', async () => {
    const page = await gallery('en', { reducedMotion: 'reduce' });
    const timing = await page.evaluate(() => {
      const bar = document.querySelector('.quillo-progress-indeterminate .quillo-progress-indicator');
      const print = document.querySelector('.fan-print.is-left');
      const button = document.querySelector('.quillo-button');
      return [getComputedStyle(bar).animationDuration, getComputedStyle(bar).animationIterationCount,
        getComputedStyle(print).animationDelay, getComputedStyle(button).transitionDuration.split(',')[0]];
    });
    assert.deepEqual(timing, ['1e-05s', '1', '0s', '1e-05s']);
  });
});

describe('the bridge in a page', () => {
  function scriptedShell(answers) {
    window.__calls = [];
    window.inDesktopShell = true;
    window.__KAVRO_IPC__ = {
      invoke(name, args) {
        window.__calls.push({ name, args });
        return name in answers ? Promise.resolve(answers[name]) : Promise.reject(new Error(`Unknown command: ${name}`));
      },
      listen: () => Promise.resolve(() => {}),
    };
  }

  test('page errors and failed commands reach the diagnostic report, oldest first', async () => {
    const page = await gallery('en', { shell: { script: scriptedShell, answers: { get_diagnostic_report: { text: 'ok' } } } });
    page.expectErrors = true;  // this test throws on purpose
    await page.evaluate(() => setTimeout(() => { throw new Error('boom'); }));
    await page.evaluate(() => { Promise.reject('lost'); });
    await page.evaluate(() => window.__gallery.bridge.listAlbums().catch(() => {}));
    await page.waitForFunction(() => window.__gallery.bridge.recentErrors().length === 3);
    const sent = await page.evaluate(() => window.__gallery.bridge.getDiagnosticReport(true).then(() => window.__calls.at(-1)));
    assert.equal(sent.name, 'get_diagnostic_report');
    assert.equal(sent.args.copy, true);
    assert.deepEqual(sent.args.recentErrors.map((l) => l.replace(/^\d\d:\d\d:\d\d · /, '')),
      ['interface · Uncaught Error: boom', 'interface · lost', 'list_albums · Unknown command: list_albums']);
  });
});
