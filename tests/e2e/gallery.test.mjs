// The widget gallery once in the real WebKitGTK window: the gallery's script
// and style sheet are put into the running page (the program itself never
// ships them), drawn in English and in Arabic, and its bridge talks to the
// real core.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Session, decodePng, kavroBinary, removeDir, root, tempDataHome } from './webdriver.mjs';

const galleryDir = join(root, 'build/ui/gallery');
const shots = join(root, 'build/screenshots');

function registeredCommands() {
  const source = readFileSync(join(root, 'src/app/commands.cpp'), 'utf8').replace(/\/\/[^\n]*/g, '');
  return [...source.matchAll(/\bcommand<[^(]*>\(\s*"([a-z0-9_]+)"/g)].map((m) => m[1]);
}

describe('the widget gallery in the real window', () => {
  let session;
  let dataHome;

  before(async () => {
    assert.ok(existsSync(kavroBinary), `${kavroBinary} is not built`);
    assert.ok(existsSync(join(galleryDir, 'gallery.js')), `${galleryDir} is not built`);
    dataHome = tempDataHome();
    session = await Session.start({
      dataHome,
      env: { LANG: 'en_US.UTF-8', LC_ALL: '', LC_MESSAGES: '', LANGUAGE: '', GSETTINGS_BACKEND: 'memory' },
    });
    await session.waitForPage();
  });

  after(async () => {
    await session?.close().catch(() => {});
    if (dataHome) removeDir(dataHome);
  });

  // Replaces the page's content by the gallery in the given language.
  async function showGallery(lang) {
    const css = readFileSync(join(galleryDir, 'gallery.css'), 'utf8');
    await session.execute(`
      history.replaceState(null, '', '/index.html?lang=' + arguments[1]);
      document.querySelectorAll('style[data-gallery]').forEach((s) => s.remove());
      const style = document.createElement('style');
      style.dataset.gallery = '';
      style.textContent = arguments[0];
      document.head.append(style);
      const root = document.createElement('div');
      root.id = 'root';
      document.body.replaceChildren(root);`, [css, lang]);
    await session.execute(readFileSync(join(galleryDir, 'gallery.js'), 'utf8'));
    const ready = await session.executeAsync(`
      document.fonts.ready.then(() => done([window.__gallery?.ready === true, document.documentElement.lang,
        document.documentElement.dir, document.querySelectorAll('[data-section]').length]));`);
    assert.deepEqual(ready, [true, lang, lang === 'ar' ? 'rtl' : 'ltr', 13]);
  }

  for (const lang of ['en', 'ar']) test(`draws the gallery in ${lang === 'en' ? 'English' : 'Arabic'}`, async () => {
    await showGallery(lang);
    const png = await session.screenshot();
    mkdirSync(shots, { recursive: true });
    writeFileSync(join(shots, `gallery-webkit-${lang}.png`), png);
    const image = decodePng(png);
    const colours = new Set();
    for (let i = 0; i < image.pixels.length; i += image.channels * 5) colours.add(image.pixels.readUIntBE(i, 3));
    assert.ok(colours.size > 300, `only ${colours.size} colours`);
    // The page's fonts resolve to Noto Sans Arabic for Arabic letters, not to
    // another font that happens to carry them.
    const widths = await session.execute(`
      const measure = (family) => {
        const span = document.createElement('span');
        span.textContent = 'لم يُعثر على وجوه في صورك';
        span.style.cssText = 'position:absolute;white-space:nowrap;font-size:26px;font-weight:400;' + (family ? 'font-family:' + family : '');
        document.body.append(span);
        const width = span.getBoundingClientRect().width;
        span.remove();
        return width;
      };
      return { page: measure(''), noto: measure('"Noto Sans Arabic"'), dejavu: measure('"DejaVu Sans"') };`);
    assert.equal(widths.page, widths.noto, JSON.stringify(widths));
    assert.notEqual(widths.noto, widths.dejavu, JSON.stringify(widths));
    const mirrored = await session.execute(`
      return getComputedStyle(document.querySelector('[data-icon="arrow-right"] svg')).transform;`);
    assert.equal(mirrored, lang === 'ar' ? 'matrix(-1, 0, 0, 1, 0, 0)' : 'none');
  });

  test('the bridge reaches the core; a command the core does not have yet fails with the core’s own text', async () => {
    await showGallery('en');
    const registered = registeredCommands();
    const wrapped = await session.execute('return window.__gallery.bridge.wrappedCommands.slice()');
    const pending = wrapped.find((name) => !registered.includes(name));
    const camel = (name) => name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
    const answers = await session.executeAsync(`
      const bridge = window.__gallery.bridge;
      const settle = (p) => p.then((value) => ({ value }), (error) => ({ error: bridge.failureText(error) }));
      (async () => {
        const state = await settle(bridge.getFaceIndexState());
        const missing = arguments[0] ? await settle(bridge[arguments[1]]()) : null;
        const report = await settle(bridge.getDiagnosticReport(false));
        done({ state, missing, report, ring: bridge.recentErrors().map((e) => e.source + ': ' + e.message) });
      })();`, [pending ?? null, pending ? camel(pending) : null]);
    assert.equal(answers.state.value.detectorSize, 640);
    if (pending) {
      assert.deepEqual(answers.missing, { error: `Unknown command: ${pending}` });
      assert.deepEqual(answers.ring, [`${pending}: Unknown command: ${pending}`]);
      assert.match(answers.report.value.text,
        new RegExp(`Errors in this window \\(1, oldest first\\)\\n {3}\\d\\d:\\d\\d:\\d\\d · ${pending} · Unknown command: ${pending}`));
    } else {
      assert.match(answers.report.value.text, /Errors in this window \(0, oldest first\)/);
    }
  });
});
