// A new user's way through the real program under Xvfb: the setup page, a
// scan of a folder of real photos with faces, the people appearing with
// their cover faces, naming and searching, the settings page, the whole
// interface in Arabic, and the merge review. Every screen passed is saved as
// a screenshot under build/screenshots/ in both languages.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { interfaceTexts, quietProgram, settledMotion } from './kavro.mjs';
import { Session, kavroBinary, removeDir, root, tempDataHome } from './webdriver.mjs';

const photos = join(root, 'tests/data/downloads/photos');
const shots = join(root, 'build/screenshots');
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

// The face grouping sometimes splits one person in two; the test makes such a
// split in the catalog (the faces of one person's copied photos move to a new
// person) so that the core has a pair to suggest.
function splitAPerson(catalog) {
  const script = `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30)
row = db.execute("""SELECT f.person_id FROM faces f JOIN photos p ON p.id = f.photo_id
  WHERE f.person_id IS NOT NULL AND f.ignored = 0 AND p.file_name LIKE 'copy-%'
  GROUP BY f.person_id ORDER BY f.person_id LIMIT 1""").fetchone()
now = '2026-01-01T00:00:00Z'
cur = db.execute("INSERT INTO people (name, created_at, updated_at) VALUES (NULL, ?, ?)", (now, now))
db.execute("""UPDATE faces SET person_id = ? WHERE person_id = ? AND photo_id IN
  (SELECT id FROM photos WHERE file_name LIKE 'copy-%')""", (cur.lastrowid, row[0]))
db.commit()
print(row[0], cur.lastrowid)
`;
  return execFileSync('python3', ['-c', script, catalog], { encoding: 'utf8' }).trim().split(' ').map(Number);
}

for (const lang of (process.env.KAVRO_E2E_LANGUAGES ?? 'en,ar').split(',')) describe(`a new user in the real window (${lang === 'en' ? 'English' : 'Arabic'})`, () => {
  let session;
  let dataHome;
  let library;
  let t;
  const other = lang === 'en' ? 'ar' : 'en';

  before(async () => {
    ({ t } = await interfaceTexts(lang));
    assert.ok(existsSync(kavroBinary), `${kavroBinary} is not built`);
    assert.ok(existsSync(photos), `${photos} is missing: run scripts/setup`);
    dataHome = tempDataHome();
    // Each photo twice, so that every face shows up in two photos and its
    // person is listed without the one-photo switch.
    library = join(dataHome, 'Family Photos');
    mkdirSync(library);
    for (const name of readdirSync(photos).filter((n) => /\.jpe?g$/i.test(n))) {
      copyFileSync(join(photos, name), join(library, name));
      copyFileSync(join(photos, name), join(library, `copy-${name}`));
    }
    session = await Session.start({
      dataHome,
      env: { LANG: 'en_US.UTF-8', LC_ALL: '', LC_MESSAGES: '', LANGUAGE: '', GSETTINGS_BACKEND: 'memory' },
    });
    await session.setWindowRect({ width: 1280, height: 860 });
    await session.waitForPage();
    if (lang === 'ar') {
      await session.startPageAnew("localStorage.setItem('kavro.language', 'ar'); location.reload();");
    }
  });

  after(async () => {
    await session?.close().catch(() => {});
    if (dataHome) removeDir(dataHome);
  });

  async function find(css) {
    const found = await session.session('POST', '/element', { using: 'css selector', value: css });
    return found[ELEMENT];
  }
  const click = async (css) => session.session('POST', `/element/${await find(css)}/click`, {});
  const type = async (css, text) => session.session('POST', `/element/${await find(css)}/value`, { text });
  async function until(script, what, timeout = 120000) {
    const end = Date.now() + timeout;
    for (;;) {
      const value = await session.execute(script);
      if (value) return value;
      if (Date.now() > end) {
        const seen = await session.execute("return document.querySelector('#root')?.innerText.slice(0, 600)");
        mkdirSync(shots, { recursive: true });
        writeFileSync(join(shots, `views-failure-${lang}.png`), await session.screenshot());
        throw new Error(`timed out waiting for ${what}; the window shows: ${seen}`);
      }
      await sleep(50);
    }
  }
  const text = (css) => session.execute('return document.querySelector(arguments[0])?.textContent ?? null', [css]);
  // Saves the screen once fonts, images and motion have settled and two
  // frames have been drawn; `{ moving: true }` catches a motion under way.
  async function shot(name, { moving = false } = {}) {
    if (moving) {
      await session.executeAsync('document.fonts.ready.then(() => requestAnimationFrame(() => setTimeout(done, 400)))');
    } else {
      await until(`return (async () => {
        await document.fonts.ready;
        return [...document.images].every((img) => img.complete) &&
          ${settledMotion} &&
          new Promise((painted) => requestAnimationFrame(() => requestAnimationFrame(() => painted(true))));
      })()`, `a settled ${name} screen`);
    }
    mkdirSync(shots, { recursive: true });
    writeFileSync(join(shots, `views-${name}-${lang}.png`), await session.screenshot());
  }
  const chooseLanguage = (code) => session.execute(
    '[...document.querySelectorAll(".segmented [role=radio]")].find((b) => b.lang === arguments[0]).click()', [code]);

  test('setup → scan → people with their faces → name and search → settings → the other language → merge review', async () => {
    // First start: the setup page with the brand and the version.
    await until("return !!document.querySelector('.setup-page')", 'the setup page');
    assert.equal(await session.execute('return document.documentElement.dir'), lang === 'ar' ? 'rtl' : 'ltr');
    assert.equal(await text('.setup-footer'), 'Kavro 0.13.1');
    assert.equal(await text('.brand'), 'kavro');
    await shot('setup');

    // A folder typed into the field starts the scan.
    await type('input[aria-label]', library);
    assert.equal(await text('.setup-fan .fan-print.is-front .print-caption'), 'Family Photos');
    await click('.start-button');
    await until("return !!document.querySelector('.gallery-switch')", 'the people screen');
    // From here until the people are settled, every frame of the people tab
    // is looked at: its body is never blank, no find-people button is
    // offered before the last frame of the run's strip, and a card in view
    // is drawn by the next frame.
    await session.execute(`
      const seen = window.__runFrames = { frames: 0, blank: 0, lastStrip: -1, firstFind: -1, undrawn: 0, strips: [] };
      let waiting = new Set();
      const frame = () => {
        if (seen.stopped) return;
        const n = seen.frames++;
        const body = document.querySelector('.people-body');
        if (!body || body.textContent.trim() === '') seen.blank += 1;
        const strip = document.querySelector('.scan-strip.scan-active .scan-label')?.textContent;
        if (strip) {
          seen.lastStrip = n;
          if (seen.strips.at(-1) !== strip) seen.strips.push(strip);
        }
        if (seen.firstFind < 0 && document.querySelector('.toolbar-end .quillo-button-secondary:not(.scan-stop)')) seen.firstFind = n;
        const skipped = new Set([...document.querySelectorAll('.person-card')].filter((card) => {
          const r = card.getBoundingClientRect();
          return r.bottom > 0 && r.top < innerHeight && !card.lastElementChild.checkVisibility({ contentVisibilityAuto: true });
        }));
        for (const card of skipped) if (waiting.has(card)) seen.undrawn += 1;
        waiting = skipped;
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      // A card is drawn again only for a change of its person: its name and
      // count, its label and its face. Nothing else of it changes as the list
      // refreshes and cards come and move.
      seen.cardChanges = [];
      new MutationObserver((records) => {
        for (const r of records) {
          const target = r.target.nodeType === Node.TEXT_NODE ? r.target.parentElement : r.target;
          const card = target.closest('.person-card');
          if (!card) continue;
          const expected = r.type === 'characterData' ||
            (r.type === 'attributes' && target === card && r.attributeName === 'aria-label') ||
            (r.type === 'attributes' && target.tagName === 'IMG' && ['src', 'alt'].includes(r.attributeName)) ||
            (r.type === 'childList' && target.closest('.face-preview, .person-name, .person-count'));
          if (!expected && seen.cardChanges.length < 20) {
            seen.cardChanges.push(r.type + ' ' + (r.attributeName ?? '') + ' on ' + target.className + ' of ' + card.getAttribute('aria-label'));
          }
        }
      }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });`);
    await until("return !!document.querySelector('.scan-strip') || document.querySelectorAll('.person-card').length > 0", 'the strip or people');
    // The scan is under way and its strip moves with every event: the screen
    // is caught as it is, not waited on until it settles (the run may be over
    // by then).
    await shot('scanning', { moving: true });
    // The analysis after the scan: the strip follows it, and the people tab
    // shows the finding state until someone is found. The frame recorder
    // keeps every line the strip showed, so a short step is not missed.
    const chainLines = [t.readingDetails, t.preparingToFindPeople, t.preparingModels, t.findingFaces];
    await until(`return window.__runFrames.strips.some((line) => ${JSON.stringify(chainLines)}.includes(line))`,
      'the analysis after the scan', 600000);
    await shot('finding', { moving: true });

    // People appear as faces are grouped, with their cover faces really loaded.
    await until(`return document.querySelectorAll('.person-card').length > 0 &&
      !document.querySelector('.scan-strip.scan-active')`, 'people and the end of the run', 600000);
    await until(`const imgs = [...document.querySelectorAll('.person-card img')];
      return imgs.length > 0 && imgs.every((img) => img.complete && img.naturalWidth > 0)`, 'loaded cover faces');
    // The list follows the revision while the analysis goes on: wait for its end and a settled list.
    await until(`return (async () => {
      const index = await window.__KAVRO_IPC__.invoke('get_face_index_state', {});
      const analysis = await window.__KAVRO_IPC__.invoke('get_analysis_state', {});
      return index.status === 'complete' && analysis.progress.status !== 'running';
    })()`, 'the end of the analysis', 600000);
    await until(`return ${quietProgram}`, 'the people list at the end of the run');
    await until(`const imgs = [...document.querySelectorAll('.person-card img')];
      return imgs.length > 0 && imgs.every((img) => img.complete && img.naturalWidth > 0)`, 'loaded cover faces');
    const sizes = await session.execute('return [...document.querySelectorAll(".person-card img")].map((img) => [img.naturalWidth, img.naturalHeight])');
    assert.ok(sizes.every(([w, h]) => w >= 32 && h >= 32), JSON.stringify(sizes));
    const count = sizes.length;
    await shot('people');
    const run = await session.execute('window.__runFrames.stopped = true; return window.__runFrames');
    assert.ok(run.frames > 10 && run.lastStrip >= 0, JSON.stringify(run));
    assert.equal(run.blank, 0, `frames with a blank people tab: ${JSON.stringify(run)}`);
    assert.equal(run.undrawn, 0, `cards in view left undrawn: ${JSON.stringify(run)}`);
    assert.deepEqual(run.cardChanges, [], 'cards drawn again with their person unchanged');
    assert.ok(run.firstFind < 0 || run.firstFind > run.lastStrip, `a find-people button during the run: ${JSON.stringify(run)}`);
    assert.ok(run.strips.includes(t.findingFaces), JSON.stringify(run.strips));

    // Every card's print fills its card inside the padding, and the print of
    // a card reached with the keyboard keeps its lift, turn and focus ring
    // inside the card's box (which paints nothing beyond it).
    const prints = await session.execute(`return [...document.querySelectorAll('.person-card')].map((card) => {
      const cs = getComputedStyle(card);
      const inner = card.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      return Math.round(card.querySelector('.face-preview').offsetWidth - inner);
    })`);
    assert.ok(prints.every((d) => d === 0), JSON.stringify(prints));
    await session.execute("document.querySelector('.toolbar-search input').focus()");
    for (let presses = 0; presses < 30; presses++) {
      if (await session.execute("return document.activeElement?.classList.contains('person-card')")) break;
      await session.session('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard',
        actions: [{ type: 'keyDown', value: '\uE004' }, { type: 'keyUp', value: '\uE004' }] }] });
    }
    const ring = await session.execute(`const card = document.activeElement;
      if (!card?.classList.contains('person-card')) return null;
      const print = card.querySelector('.face-preview');
      const style = getComputedStyle(print);
      const grow = (parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset)) * 1.02;
      const c = card.getBoundingClientRect();
      const p = print.getBoundingClientRect();
      return { lifted: style.transform !== 'none', inside: p.left - grow >= c.left - 0.5 && p.right + grow <= c.right + 0.5 &&
        p.top - grow >= c.top - 0.5 && p.bottom + grow <= c.bottom + 0.5 };`);
    assert.deepEqual(ring, { lifted: true, inside: true });
    await shot('people-focus');
    await session.execute('document.activeElement.blur()');

    // Name the first person on its page, then find them by the search box.
    await click('.person-card');
    await until("return !!document.querySelector('.inline-title button')", 'the person page');
    await click('.inline-title button');
    await type('.inline-title input', 'Mina\uE007');
    await until("return document.querySelector('.inline-title-text')?.textContent === 'Mina'", 'the new name');
    await shot('person');
    await click('.toolbar-back');
    await until("return document.querySelectorAll('.person-card').length > 0", 'the people tab');
    await type('.toolbar-search input', 'min');
    await until(`const cards = document.querySelectorAll('.person-card');
      return cards.length === 1 && cards[0].querySelector('.person-name').textContent === 'Mina'`, 'the search result');
    await shot('search');
    await click('.toolbar-search .search-clear');
    await until(`return document.querySelectorAll('.person-card').length === ${count}`, 'the whole list again');

    // Settings: the folder with its availability word and the face detection detail.
    await click('.settings-button');
    await until("return !!document.querySelector('.settings-body')", 'the settings page');
    assert.equal(await text('.library-folder-row .setting-state'), lang === 'en' ? 'Connected' : 'متصل');
    assert.equal(await session.execute('return document.querySelector("select").value'), '640');
    await shot('settings');
    await session.execute('window.scrollTo(0, document.body.scrollHeight)');
    await shot('settings-end');

    // The whole interface turns to the other language and back.
    await chooseLanguage(other);
    await until(`return document.documentElement.lang === '${other}' && document.documentElement.dir === '${other === 'ar' ? 'rtl' : 'ltr'}'`, 'the other language');
    assert.equal(await text('.toolbar-title'), other === 'ar' ? 'الإعدادات' : 'Settings');
    if (other === 'ar' || lang === 'ar') {
      const font = await session.execute(`
        const measure = (family) => {
          const span = document.createElement('span');
          span.textContent = 'الإعدادات والأشخاص';
          span.style.cssText = 'position:absolute;white-space:nowrap;font-size:26px;' + (family ? 'font-family:' + family : '');
          document.body.append(span);
          const width = span.getBoundingClientRect().width;
          span.remove();
          return width;
        };
        document.documentElement.lang = 'ar';
        const widths = { page: measure(''), noto: measure('"Noto Sans Arabic"') };
        document.documentElement.lang = arguments[0];
        return widths;`, [other]);
      assert.equal(font.page, font.noto, JSON.stringify(font));
    }
    await chooseLanguage(lang);
    await until(`return document.documentElement.lang === '${lang}'`, 'the language again');

    // Merge review: a person split in two comes back as a suggested pair.
    const [kept, split] = splitAPerson(join(dataHome, 'com.kavro.virazirazovi', 'catalog.sqlite'));
    assert.ok(kept > 0 && split > kept);
    await click('.toolbar-back');
    await until("return !!document.querySelector('.matches-strip')", 'the matches strip');
    await shot('matches');
    await click('.matches-strip');
    await until("return !!document.querySelector('.review-pair') && document.querySelector('.review.is-idle')", 'the review');
    await shot('review');
    const images = await session.execute('return [...document.querySelectorAll(".match-print img")].map((img) => img.naturalWidth)');
    assert.ok(images.length >= 2 && images.every((w) => w > 0), JSON.stringify(images));
    await session.execute("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'y', code: 'KeyY', bubbles: true }))");
    await until("return !!document.querySelector('.review.is-merge')", 'the merge motion');
    await shot('review-merging', { moving: true });
    await until("return !!document.querySelector('.review-done') || document.querySelector('.review.is-idle')", 'the answer', 30000);
    if (await session.execute("return !!document.querySelector('.review-done')")) await shot('review-done');
    await click('.fan-state-action, .toolbar-back');
    await until(`return document.querySelectorAll('.person-card').length === ${count}`, 'the merged person back in the list');
  });
});
