// The shell, setup page, people tab, merge review and settings page in
// headless Chromium against a scripted shell: the states that are hard to
// reach with the real program (a catalog that does not open, a drive that
// stops answering, a failed update check, a refused scan) and the flows
// between the screens.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import {
  calls, closePage, drawn, fire, folder, indexState, libraryAnswers, openPage, page as resultPage, pageSuite, person, release,
  root, scanState, setAnswer,
} from './views-fixture.mjs';
import { viewNotices } from '../../scripts/notices.mjs';

const shots = join(root, 'build/screenshots');
mkdirSync(shots, { recursive: true });

const suite = pageSuite();
let page;

const noLibrary = () => libraryAnswers({
  get_library_state: { folders: [], catalogPath: '/c', scan: scanState({ status: 'idle', stage: 'idle', total: 0, completed: 0, startedAt: null }) },
  get_people_page: resultPage([]),
});

describe('start-up and setup', () => {
  test('no folder: the setup page with its caption and version; the start waits for a real path; no scan starts', async () => {
    page = await openPage(suite.browser, noLibrary());
    await page.getByRole('heading', { name: 'Find the people in your photo library.' }).waitFor();
    assert.equal(await page.locator('.setup-fan .print-caption.is-muted').last().textContent(), 'No folder yet');
    assert.equal(await page.locator('.setup-footer').textContent(), 'Kavro 0.13.1');
    const start = page.getByRole('button', { name: 'Start indexing' });
    assert.equal(await start.isDisabled(), true);
    await page.getByLabel('Photo folder path').fill('   ');
    assert.equal(await start.isDisabled(), true);
    await page.getByLabel('Photo folder path').fill('/home/me/Holiday Photos/');
    assert.equal(await page.locator('.setup-fan .fan-print.is-front .print-caption').textContent(), 'Holiday Photos');
    assert.equal(await page.getByRole('button', { name: 'Back to People' }).count(), 0);
    assert.equal((await calls(page, 'begin_library_index')).length, 0);
  });

  test('the setup page runs no motion by itself: the start button\'s mesh drifts there and back without end, moved on by the page in even steps', async () => {
    page = await openPage(suite.browser, noLibrary(), { reducedMotion: 'no-preference' });
    await page.getByRole('button', { name: 'Start indexing' }).waitFor();
    const held = () => page.evaluate(() => document.getAnimations().filter((a) => a.animationName === 'mesh-shift')
      .map((a) => ({ on: `${a.effect.target.className}${a.effect.pseudoElement}`, state: a.playState,
        timing: (({ iterations, direction, duration }) => ({ iterations, direction, duration, easing: a.effect.getKeyframes()[0].easing }))(a.effect.getComputedTiming()),
        at: a.currentTime })));
    await page.waitForFunction(() => document.getAnimations().some((a) => a.animationName === 'mesh-shift' && a.playState === 'paused'));
    const [first] = await held();
    assert.deepEqual({ ...first, at: undefined }, { on: 'start-button::before', state: 'paused', at: undefined,
      timing: { iterations: Infinity, direction: 'alternate', duration: 11000, easing: 'ease-in-out' } });
    assert.deepEqual(await endlessAnimations(page), []);
    // The page moves it on: each place shown is a whole step of the 32 of a sweep.
    for (let seen = first.at, i = 0; i < 2; i++) {
      await page.waitForFunction((t) => document.getAnimations().find((a) => a.animationName === 'mesh-shift').currentTime !== t, seen);
      const place = await page.locator('.start-button').evaluate((el) => {
        const x = Number.parseFloat(getComputedStyle(el, '::before').backgroundPosition);
        return (x / 16) * 32;
      });
      assert.ok(Math.abs(place - Math.round(place)) < 0.02 && place > 0, `the mesh at ${place} of 32 steps`);
      seen = (await held())[0].at;
    }
    // Without motion the button has no drift at all.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.waitForFunction(() => !document.getAnimations().some((a) => a.animationName === 'mesh-shift'));
  });

  test('a typed folder starts the scan and the people screen shows its strip', async () => {
    const answers = noLibrary();
    answers.set_library_folder = { folders: [folder(1, '/home/me/Photos')], catalogPath: '/c', scan: answers.get_library_state.scan };
    answers.begin_library_index = scanState({ status: 'scanning', stage: 'discovering', totalKnown: false, total: 0, completed: 0, startedAt: '2026-02-01T00:00:00Z' });
    page = await openPage(suite.browser, answers);
    await page.getByLabel('Photo folder path').fill('  /home/me/Photos ');
    await page.getByRole('button', { name: 'Start indexing' }).click();
    await page.locator('.scan-strip').getByText('Discovering photos…').waitFor();
    assert.deepEqual((await calls(page)).filter((c) => ['set_library_folder', 'begin_library_index'].includes(c.name)),
      [{ name: 'set_library_folder', args: { folder: '/home/me/Photos' } }, { name: 'begin_library_index', args: {} }]);
    assert.equal(await page.locator('.scan-count').textContent(), '0 found');
    assert.equal(await page.locator('.scan-eta').textContent(), 'Total still growing');
    assert.equal(await page.locator('.scan-strip [role=progressbar]').getAttribute('aria-valuenow'), null);
    await page.getByRole('heading', { name: 'Finding the people in your photos' }).waitFor();
  });

  test('the folder dialog fills the field; a cancelled one changes nothing', async () => {
    const answers = { ...noLibrary(), 'shell:open_dialog': '/media/me/Disk/DCIM' };
    page = await openPage(suite.browser, answers);
    await page.getByRole('button', { name: 'Browse' }).click();
    await page.waitForFunction(() => document.querySelector('input[aria-label="Photo folder path"]').value === '/media/me/Disk/DCIM');
    const [dialog] = await calls(page, 'shell:open_dialog');
    assert.deepEqual(dialog.args, { directory: true, multiple: false, title: 'Add a photo folder' });
    await setAnswer(page, 'shell:open_dialog', null);
    await page.getByRole('button', { name: 'Browse' }).click();
    await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'shell:open_dialog').length === 2);
    assert.equal(await page.getByLabel('Photo folder path').inputValue(), '/media/me/Disk/DCIM');
  });

  test('a failing start stays on the setup page with the error under the field, in Arabic too', async () => {
    const answers = { ...noLibrary(), set_library_folder: { $error: 'Choose a folder that exists' } };
    page = await openPage(suite.browser, answers, { language: 'ar' });
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
    await page.getByRole('textbox').fill('/nowhere');
    await page.locator('.start-button').click();
    const alert = page.locator('.setup-form .form-error');
    await alert.waitFor();
    assert.notEqual(await alert.textContent(), '');
    assert.equal(await page.locator('.setup-page').count(), 1);
  });

  test('while the first reads are under way: the loading screen', async () => {
    page = await openPage(suite.browser, libraryAnswers({ get_library_state: { $hang: true } }));
    await page.getByRole('status').getByText('Opening your private catalog…').waitFor();
    assert.equal(await page.locator('.loading-screen .fan').count(), 1);
  });

  test('a catalog that does not open shows the catalog error screen', async () => {
    const answers = libraryAnswers({ get_library_state: { $error: 'Could not back up the catalog: file is not a database' } });
    page = await openPage(suite.browser, answers);
    await page.getByRole('heading', { name: 'Could not open your catalog' }).waitFor();
    assert.equal(await page.getByRole('alert').textContent(), 'Could not back up the catalog: file is not a database');
    await page.getByRole('button', { name: 'Try again' }).waitFor();
  });

  // The core found the catalog damaged after the page had started (by the
  // check of its pages, or by any statement): from then on the window shows
  // the catalog error screen with the core's sentence, in either language.
  for (const [language, heading, sentence] of [
    ['en', 'Could not open your catalog',
      'The catalog is damaged, so Kavro stopped using it and left the file as it is. The last good copies of it are in the backups folder: /home/me/.local/share/com.kavro.virazirazovi/backups'],
    ['ar', 'تعذّر فتح الكتالوج',
      'الكتالوج تالف، لذا توقف Kavro عن استخدامه وترك الملف على حاله. آخر النسخ السليمة منه في مجلد النسخ الاحتياطية: \u2066/home/me/.local/share/com.kavro.virazirazovi/backups\u2069'],
  ]) {
    test(`a catalog found damaged while the window is open brings the catalog error screen (${language})`, async () => {
      page = await openPage(suite.browser, libraryAnswers(), { language });
      await page.locator('.person-card').first().waitFor();
      await fire(page, 'catalog-damaged', {
        message: 'The catalog is damaged, so Kavro stopped using it and left the file as it is. The last good copies of it are in the backups folder: /home/me/.local/share/com.kavro.virazirazovi/backups',
      });
      await page.getByRole('heading', { name: heading }).waitFor();
      assert.equal(await page.locator('.catalog-error [role=alert]').textContent(), sentence);
      assert.equal(await page.locator('.person-card').count(), 0);
      // Later events of the library do not bring the people back.
      await fire(page, 'library-folders', [folder(1, '/home/me/Pictures')]);
      await fire(page, 'face-index-progress', indexState());
      assert.equal(await page.locator('.catalog-error').count(), 1);
      await page.screenshot({ path: join(shots, `views-catalog-damaged-${language}.png`) });
    });
  }

  test('with folders the people screen comes at once and the page starts exactly one scan', async () => {
    page = await openPage(suite.browser, libraryAnswers());
    await page.locator('.person-card').first().waitFor();
    assert.equal((await calls(page, 'begin_library_index')).length, 1);
    await page.reload();
    await page.locator('.person-card').first().waitFor();
    assert.equal((await calls(page, 'begin_library_index')).length, 1, 'a reload starts its own single scan');
  });

  test('a page that starts while the core is at work follows that work and starts no scan', async () => {
    const running = [
      { get_library_state: { ...libraryAnswers().get_library_state, scan: scanState({ status: 'scanning', stage: 'processing', completed: 4 }) } },
      { get_face_index_state: indexState({ status: 'indexing', completed: 3 }) },
      { get_analysis_state: { ...libraryAnswers().get_analysis_state, progress: { stage: 'composition', status: 'running', total: 10, completed: 2, failed: 0, revision: 3 } } },
      { get_export_progress: { status: 'running', completed: 1, total: 5 } },
    ];
    for (const work of running) {
      page = await openPage(suite.browser, libraryAnswers(work));
      await page.locator('.person-card').first().waitFor();
      await page.waitForFunction(() => ['get_analysis_state', 'get_export_progress'].every((name) => window.__calls.some((c) => c.name === name)));
      await drawn(page);
      assert.equal((await calls(page, 'begin_library_index')).length, 0, Object.keys(work)[0]);
      assert.equal(await page.locator('.app-error').count(), 0);
      await closePage(page);
    }
  });

  test('a refused automatic scan shows the sentence in the banner, translated, and is not retried', async () => {
    const answers = libraryAnswers({ begin_library_index: { $error: 'Wait for the current scan, face index, or export to finish' } });
    page = await openPage(suite.browser, answers, { language: 'ar' });
    const banner = page.locator('.app-error');
    await banner.waitFor();
    assert.equal(await banner.locator('span').textContent(), 'انتظر حتى ينتهي الفحص أو فهرسة الوجوه أو التصدير الجاري');
    await drawn(page);
    assert.equal((await calls(page, 'begin_library_index')).length, 1);
    await banner.getByRole('button').click();
    assert.equal(await banner.count(), 0);
  });
});

// Cards out of view skip their layout and stand in at an estimated height, so
// bringing the "Load more" button into view lays out the rows it passes, a
// frame or more later, and they move the button. A click sent meanwhile can
// press on the button and release beside it. Waits, scrolling the button back
// into view as it moves, until it is in view with every card above it drawn.
function untilCardsAboveDrawn(page) {
  return page.waitForFunction(() => {
    const button = document.querySelector('.result-load-more button:not([disabled])');
    if (!button) return false;
    const box = button.getBoundingClientRect();
    // (The page's end can leave its last fraction of a pixel below the window.)
    if (box.top < 0 || box.bottom > innerHeight + 1) {
      button.scrollIntoView({ block: 'nearest' });
      return false;
    }
    return [...document.querySelectorAll('.person-card')].every((card) => {
      const r = card.getBoundingClientRect();
      return r.bottom <= 0 || r.top >= box.bottom || card.lastElementChild.checkVisibility({ contentVisibilityAuto: true });
    });
  });
}

// The motions that run on by themselves, with no end: each has the whole
// window drawn again at every frame for as long as it is on screen.
const endlessAnimations = (page) => page.evaluate(() => document.getAnimations()
  .filter((a) => a.playState === 'running' && a.effect.getComputedTiming().endTime === Infinity)
  .map((a) => `${a.animationName} on ${a.effect.target.className}`));

describe('people tab', () => {
  test('cards carry the name or the unnamed label, the count and the cover face', async () => {
    page = await openPage(suite.browser, libraryAnswers());
    const cards = page.locator('.person-card');
    await cards.nth(1).waitFor();
    assert.equal(await cards.nth(0).getAttribute('aria-label'), 'View Amira, 9 photos');
    assert.equal(await cards.nth(1).locator('.person-name').textContent(), 'Unknown 2');
    const img = cards.nth(0).locator('img');
    assert.equal(await img.getAttribute('alt'), 'Representative face for Amira');
    await page.waitForFunction(() => document.querySelector('.person-card img').naturalWidth > 0);
  });

  test('each card holds its print inside its own box, lifted and turned with its focus ring, in both languages', async () => {
    for (const language of ['en', 'ar']) {
      page = await openPage(suite.browser, libraryAnswers(), { language });
      await page.locator('.person-card').nth(1).waitFor();
      for (const n of [0, 1]) {
        // Reached with the keyboard, as the ring shows only then.
        await page.locator('.toolbar-search input').focus();
        for (let presses = 0; presses < 40; presses += 1) {
          if (await page.evaluate((i) => document.activeElement === document.querySelectorAll('.person-card')[i], n)) break;
          await page.keyboard.press('Tab');
        }
        const box = await page.evaluate(() => {
          const card = document.activeElement;
          const print = card.querySelector('.face-preview');
          const style = getComputedStyle(print);
          const ring = parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset);
          const c = card.getBoundingClientRect();
          const p = print.getBoundingClientRect();  // the print as lifted and turned
          const inner = card.clientWidth - parseFloat(getComputedStyle(card).paddingLeft) - parseFloat(getComputedStyle(card).paddingRight);
          return {
            lifted: style.transform !== 'none',
            width: Math.abs(print.offsetWidth - inner) < 0.5,
            // The ring follows the turned print: its box is the print's grown by the ring, turned.
            inside: p.left - ring * 1.02 >= c.left - 0.5 && p.right + ring * 1.02 <= c.right + 0.5 &&
              p.top - ring * 1.02 >= c.top - 0.5 && p.bottom + ring * 1.02 <= c.bottom + 0.5,
            rect: [c.left, c.top, c.right, c.bottom, p.left, p.top, p.right, p.bottom].map(Math.round),
          };
        });
        assert.deepEqual({ lifted: box.lifted, width: box.width, inside: box.inside }, { lifted: true, width: true, inside: true },
          `${language}, card ${n + 1}: ${box.rect}`);
      }
    }
  });

  test('search and sort restart the list after a pause; no match offers to clear the search', async () => {
    page = await openPage(suite.browser, libraryAnswers());
    await page.locator('.person-card').first().waitFor();
    await setAnswer(page, 'get_people_page', resultPage([]));
    // Three keystrokes in one task: well inside the pause, whatever the machine's load.
    await page.getByLabel('Search people').evaluate((input) => {
      for (const text of ['z', 'ze', 'zed']) {
        input.value = text;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    await page.getByText('No one matches “zed”.').waitFor();
    const searches = (await calls(page, 'get_people_page')).map((c) => c.args.search);
    assert.deepEqual(searches.filter((s) => s !== ''), ['zed'], 'typing within the pause asks once');
    await page.getByRole('button', { name: 'Clear search' }).first().click();
    await page.getByRole('radio', { name: 'A–Z' }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.name === 'get_people_page' && c.args.sort === 'name'));
    const last = (await calls(page, 'get_people_page')).at(-1).args;
    assert.deepEqual(last, { includeSingles: false, search: '', sort: 'name', cursor: null });
  });

  test('paging keeps at most 600 cards and offers "Start over"', async () => {
    const answers = libraryAnswers();
    const pages = [];
    for (let p = 0; p < 12; p += 1) {
      const items = Array.from({ length: 60 }, (_, i) => person(p * 60 + i + 1, `P${p * 60 + i + 1}`, 5));
      pages.push(resultPage(items, { total: 5000, nextCursor: `c${p + 1}` }));
    }
    answers.get_people_page = { $seq: pages };
    page = await openPage(suite.browser, answers);
    await page.locator('.person-card').first().waitFor();
    for (let n = 2; n <= 11; n += 1) {
      await untilCardsAboveDrawn(page);
      await page.getByRole('button', { name: 'Load more' }).click();
      await page.waitForFunction((k) => window.__calls.filter((c) => c.name === 'get_people_page').length >= k, n);
      await page.waitForFunction(() => !document.querySelector('.result-load-more button[disabled]'));
    }
    assert.equal(await page.locator('.person-card').count(), 600);
    assert.equal(await page.locator('.person-card').first().locator('.person-name').textContent(), 'P61');
    await page.getByRole('button', { name: 'Start over' }).waitFor();
  });

  test('the list refreshes by itself as the revision grows', async () => {
    page = await openPage(suite.browser, libraryAnswers());
    await page.locator('.person-card').first().waitFor();
    const before = (await calls(page, 'get_people_page')).length;
    await setAnswer(page, 'get_people_page', resultPage([person(1, 'Amira', 9), person(2, null, 4), person(3, 'Lena', 2)], { revision: 9 }));
    await fire(page, 'face-index-progress', indexState({ status: 'indexing', revision: 9, currentFile: '/x.jpg' }));
    await page.locator('.person-card').nth(2).waitFor();
    assert.equal((await calls(page, 'get_people_page')).length, before + 1);
  });

  test('a running face pass draws only its steps: the spinner turns once per photo, nothing runs on, refreshed cards come undealt', async () => {
    page = await openPage(suite.browser, libraryAnswers(), { reducedMotion: 'no-preference' });
    await page.locator('.person-card').nth(1).waitFor();
    // The list's first showing deals its cards, and the deal ends.
    assert.equal(await page.locator('.people-grid.is-dealing .person-card').count(), 2);
    await page.evaluate(() => Promise.all(document.getAnimations()
      .filter((a) => a.effect.getComputedTiming().endTime !== Infinity).map((a) => a.finished)));
    await fire(page, 'scan-progress', scanState({ startedAt: '2026-01-02T00:00:00Z' }));
    const turns = [];
    for (const completed of [3, 4, 4, 5]) {
      await fire(page, 'face-index-progress', indexState({ status: 'indexing', total: 12, completed, currentFile: '/p/a.jpg' }));
      await page.waitForFunction((text) => document.querySelector('.scan-strip .scan-count')?.textContent === text, `${completed} of 12`);
      turns.push(await page.locator('.scan-strip .scan-spinner').evaluate((spinner) => {
        const m = new DOMMatrix(getComputedStyle(spinner).transform);
        return { degrees: (Math.round((Math.atan2(m.b, m.a) * 180) / Math.PI) + 360) % 360, animations: spinner.getAnimations().length };
      }));
    }
    assert.deepEqual(turns, [135, 180, 180, 225].map((degrees) => ({ degrees, animations: 0 })));
    assert.deepEqual(await endlessAnimations(page), []);
    // A refresh brings a new card first and moves the others: none is dealt.
    await setAnswer(page, 'get_people_page', resultPage([person(3, 'Lena', 12), person(1, 'Amira', 9), person(2, null, 4)], { revision: 9 }));
    await fire(page, 'face-index-progress', indexState({ status: 'indexing', total: 12, completed: 6, revision: 9, currentFile: '/p/b.jpg' }));
    await page.waitForFunction(() => document.querySelector('.person-card .person-name')?.textContent === 'Lena');
    assert.deepEqual(await page.evaluate(() => ({
      dealing: document.querySelectorAll('.people-grid.is-dealing').length,
      animated: [...document.querySelectorAll('.person-card')].flatMap((card) => card.getAnimations({ subtree: true })).length,
    })), { dealing: 0, animated: 0 });
    assert.deepEqual(await endlessAnimations(page), []);
  });

  test('a refresh while faces arrive draws again only the cards whose person changed', async () => {
    page = await openPage(suite.browser, libraryAnswers());
    await page.locator('.person-card').nth(1).waitFor();
    await drawn(page);
    await page.evaluate(() => {
      const named = (node) => node.closest?.('.person-card')?.querySelector('.person-name')?.textContent;
      window.__cards = [...document.querySelectorAll('.person-card')];
      window.__touched = [];
      new MutationObserver((records) => {
        for (const r of records) {
          const target = r.target.nodeType === Node.TEXT_NODE ? r.target.parentElement : r.target;
          // The grid's own list and class change as cards come, move and stop being dealt.
          if (target.classList?.contains('people-grid')) continue;
          window.__touched.push(`${named(target) ?? target.className}: ${r.type === 'attributes' ? r.attributeName : r.type}`);
        }
      }).observe(document.querySelector('.people-grid'), { subtree: true, childList: true, attributes: true, characterData: true });
    });
    const indexing = (completed, revision) => indexState({ status: 'indexing', total: 12, completed, revision, currentFile: '/p/a.jpg' });
    // A new person joins at the end, and the cards stop being dealt; then she
    // comes first with her new photos and Unknown 2 has one more. Amira's card
    // moves but stays as it was, and progress alone touches no card.
    await setAnswer(page, 'get_people_page', resultPage([person(1, 'Amira', 9), person(2, null, 4), person(3, 'Lena', 2)], { revision: 9 }));
    await fire(page, 'face-index-progress', indexing(4, 9));
    await page.locator('.person-card').nth(2).waitFor();
    await fire(page, 'face-index-progress', indexing(5, 9));
    await setAnswer(page, 'get_people_page', resultPage([person(3, 'Lena', 12), person(1, 'Amira', 9), person(2, null, 5)], { revision: 11 }));
    await fire(page, 'face-index-progress', indexing(6, 11));
    await page.waitForFunction(() => document.querySelector('.person-card .person-name')?.textContent === 'Lena');
    await drawn(page);
    const seen = await page.evaluate(() => ({
      same: [...document.querySelectorAll('.person-card')].map((card) => window.__cards.indexOf(card)),
      dealing: document.querySelectorAll('.people-grid.is-dealing').length,
      touched: [...new Set(window.__touched)].sort(),
    }));
    assert.deepEqual(seen, {
      same: [-1, 0, 1],
      dealing: 0,
      touched: ['Lena: aria-label', 'Lena: characterData', 'Unknown 2: aria-label', 'Unknown 2: characterData'],
    });
  });

  test('one drive not answering, two needing attention, and an unknown one', async () => {
    const answers = libraryAnswers();
    answers.get_library_state.folders = [folder(1, '/mnt/nas/photos', { volumeLabel: 'nas', availability: 'unresponsive', available: false })];
    page = await openPage(suite.browser, answers);
    const banner = page.locator('.drive-missing');
    await banner.waitFor();
    assert.match(await banner.textContent(), /The drive “nas” is not responding\. Cached photos stay here/);
    await fire(page, 'library-folders', [folder(1, '/a', { volumeLabel: 'A', availability: 'missing' }), folder(2, '/b', { volumeLabel: 'B', availability: 'disconnected' })]);
    await page.getByText('“A” and “B” need attention', { exact: false }).waitFor();
    await fire(page, 'library-folders', [folder(1, '/a', { availability: 'unknown' })]);
    await page.waitForFunction(() => !document.querySelector('.drive-missing'));
  });

  test('a scan stopped by the user: the stop button waits for the job to end, then the retry row', async () => {
    page = await openPage(suite.browser, libraryAnswers());
    // The scan the page starts on opening answers first; the progress below follows it.
    await page.waitForFunction(() => window.__calls.some((c) => c.name === 'begin_library_index'));
    await fire(page, 'scan-progress', scanState({ status: 'scanning', stage: 'processing', total: 50, completed: 10, startedAt: '2026-01-02T00:00:00Z' }));
    await page.locator('.scan-count').getByText('10 of 50').waitFor();
    await page.getByRole('button', { name: 'Stop' }).click();
    await page.getByRole('button', { name: 'Stopping…' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Stopping…' }).isDisabled(), true);
    assert.equal((await calls(page, 'stop_operation')).length, 1);
    await fire(page, 'scan-progress', scanState({ status: 'failed', stage: 'processing', total: 50, completed: 12,
      error: 'Stopped by user. Resume to continue.', startedAt: '2026-01-02T00:00:00Z' }));
    await page.locator('.index-recovery').getByText('Stopped by user. Resume to continue.').waitFor();
    await page.getByRole('button', { name: 'Retry photo scan' }).click();
    await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'begin_library_index').length === 2);
  });

  test('a failed face index shows its error in the failed strip and offers to resume', async () => {
    const answers = libraryAnswers({ begin_library_index: { $error: 'Wait for the current scan, face index, or export to finish' } });
    answers.get_face_index_state = indexState({ status: 'failed', error: 'Face indexing interrupted. Resume to continue unfinished photos.' });
    page = await openPage(suite.browser, answers);
    await page.locator('.scan-failed').getByText('Face indexing interrupted. Resume to continue unfinished photos.').waitFor();
    await page.getByRole('button', { name: 'Resume indexing' }).waitFor();
  });

  // A scan that met a full data disk: its failure in the retry row, the full
  // disk in the user's words, in both languages.
  for (const [language, told] of [
    ['en', 'Could not save scan progress: the disk is full'],
    ['ar', 'تعذّر حفظ تقدّم الفحص: القرص ممتلئ'],
  ]) {
    test(`a scan that met a full disk says so (${language})`, async () => {
      page = await openPage(suite.browser, libraryAnswers(), { language });
      await page.waitForFunction(() => window.__calls.some((c) => c.name === 'begin_library_index'));
      await fire(page, 'scan-progress', scanState({ status: 'failed', stage: 'discovering', total: 94, completed: 91,
        error: 'Could not save scan progress: the disk is full', startedAt: '2026-01-02T00:00:00Z' }));
      await page.locator('.index-recovery').getByText(told).waitFor();
      await page.screenshot({ path: join(shots, `views-scan-disk-full-${language}.png`) });
    });
  }

  // A pass of the analysis that failed, as on a full data disk: told in the
  // progress strip and on the settings page, in both languages.
  for (const [language, told] of [
    ['en', 'Could not save photo details: the disk is full'],
    ['ar', 'تعذّر حفظ تفاصيل الصور: القرص ممتلئ'],
  ]) {
    test(`a failed analysis pass is shown in the progress strip and on the settings page (${language})`, async () => {
      const answers = libraryAnswers({ begin_library_index: { $error: 'Wait for the current scan, face index, or export to finish' } });
      answers.get_analysis_state = { ...answers.get_analysis_state,
        progress: { stage: 'details', status: 'failed', total: 300, completed: 96, failed: 0,
          error: 'Could not save photo details: the disk is full', revision: 3 },
        details: { ...answers.get_analysis_state.details, pending: 204 } };
      page = await openPage(suite.browser, answers, { language });
      await page.locator('.scan-strip.scan-failed').getByText(told).waitFor();
      await page.screenshot({ path: join(shots, `views-analysis-failed-${language}.png`) });
      await page.locator('.settings-button').click();
      await page.locator('.analysis-error').getByText(told).waitFor();
      assert.equal(await page.locator('.analysis-error').getAttribute('role'), 'alert');
      await page.locator('.analysis-error').scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shots, `views-analysis-failed-settings-${language}.png`) });
      // A later run that goes on clears the note.
      await fire(page, 'analysis-progress', { stage: 'details', status: 'running', total: 204, completed: 10, failed: 0, error: null, revision: 4 });
      await page.waitForFunction(() => !document.querySelector('.analysis-error'));
    });
  }

  test('empty states: no faces, and no one twice, both offer settings', async () => {
    const answers = libraryAnswers({ get_people_page: resultPage([]), begin_library_index: { $error: 'x' } });
    answers.get_face_index_state = indexState({ faces: 0 });
    page = await openPage(suite.browser, answers);
    await page.getByRole('heading', { name: 'No faces found' }).waitFor();
    await fire(page, 'face-index-progress', indexState({ faces: 12 }));
    await page.getByRole('heading', { name: 'No one appears twice yet' }).waitFor();
    await page.getByRole('button', { name: 'Open Settings' }).click();
    await page.getByRole('heading', { name: 'Library' }).waitFor();
  });
});

// A first library: no scan has run, no face is known. The scan's run, as the
// core reports it, is `chainRunning` on the scan state: true from the start
// answer until the analysis chained after the scan has ended.
const firstRun = '2026-03-01T00:00:00Z';
const runState = (extra = {}) => scanState({ startedAt: firstRun, total: 12, completed: 12, chainRunning: true, ...extra });
const analysisProgress = (extra = {}) => ({ stage: 'details', status: 'running', total: 12, completed: 0, failed: 0, error: null, revision: 4, ...extra });
function firstLibrary(extra = {}) {
  return libraryAnswers({
    get_library_state: { folders: [folder(1, '/home/me/Pictures')], catalogPath: '/c',
      scan: scanState({ status: 'idle', stage: 'idle', total: 0, completed: 0, startedAt: null }) },
    get_face_index_state: indexState({ status: 'idle', total: 0, completed: 0, faces: 0, people: 0 }),
    begin_library_index: runState({ status: 'scanning', stage: 'discovering', totalKnown: false, total: 0, completed: 0 }),
    get_people_page: resultPage([]),
    ...extra,
  });
}

// What the people tab shows: the strip's line, the empty state's heading,
// and whether a find-people or stop button is offered.
const peopleTab = (page) => page.evaluate(() => ({
  strip: document.querySelector('.scan-strip .scan-label')?.textContent ?? null,
  heading: document.querySelector('.people-body h2')?.textContent ?? null,
  body: document.querySelector('.people-body')?.textContent.trim() ?? '',
  find: [...document.querySelectorAll('.gallery-toolbar button')].some((b) => /Find people|Resume indexing|Retry failed/.test(b.textContent)),
  stop: !!document.querySelector('.scan-stop'),
}));
const untilStrip = (page, text) => page.waitForFunction((t) => (document.querySelector('.scan-strip .scan-label')?.textContent ?? null) === t, text);

describe('a first scan and the chain after it', () => {
  test('from the start answer until the chain has ended: the finding state, never a blank tab or a find-people button', async () => {
    page = await openPage(suite.browser, firstLibrary());
    const finding = { heading: 'Finding the people in your photos', find: false };
    await page.getByRole('heading', { name: finding.heading }).waitFor();  // once the first page of people is in
    const steps = [
      [null, 'Discovering photos…', true],
      [['scan-progress', runState({ status: 'scanning', stage: 'processing', completed: 5 })], 'Scanning photos…', true],
      [['scan-progress', runState()], 'Preparing to find people…', true],
      [['analysis-progress', analysisProgress()], 'Reading dates, places, and tags…', true],
      [['analysis-progress', analysisProgress({ status: 'complete', completed: 12 })], 'Preparing to find people…', true],
      [['face-index-progress', indexState({ status: 'indexing', total: 12, completed: 0, faces: 0, people: 0 })], 'Preparing local face models…', true],
      [['face-index-progress', indexState({ status: 'indexing', total: 12, completed: 3, faces: 4, people: 0, currentFile: '/p/a.jpg' })],
        'Finding and grouping faces…', true],
      // The faces found while the chain still runs: the strip stays until it ends.
      [['face-index-progress', indexState({ faces: 9, people: 0, revision: 6 })], 'Finishing up…', true],
    ];
    for (const [event, strip, stop] of steps) {
      if (event) await fire(page, ...event);
      if (strip) await untilStrip(page, strip);
      else await page.waitForFunction(() => !document.querySelector('.scan-strip'));
      const shown = await peopleTab(page);
      assert.deepEqual({ heading: shown.heading, find: shown.find, stop: shown.stop }, { ...finding, stop }, `${strip}: ${JSON.stringify(shown)}`);
    }
    // The last word of the run: the chain has ended.
    await fire(page, 'scan-progress', runState({ chainRunning: false }));
    await page.getByRole('heading', { name: 'No one appears twice yet' }).waitFor();
    await page.waitForFunction(() => !document.querySelector('.scan-strip'));
    assert.equal((await peopleTab(page)).find, false);
  });

  test('the finding state opens its fan wide and rests, and nothing runs on while photos are found, scanned or searched for faces', async () => {
    page = await openPage(suite.browser, firstLibrary(), { reducedMotion: 'no-preference' });
    await page.getByRole('heading', { name: 'Finding the people in your photos' }).waitFor();
    // While the walk still finds photos, the bar without a value moves a step per photo done.
    const bar = [];
    for (const completed of [5, 6, 6]) {
      await fire(page, 'scan-progress', runState({ status: 'scanning', stage: 'processing', totalKnown: false, total: 40, completed }));
      await page.waitForFunction((text) => document.querySelector('.scan-strip .scan-rate')?.textContent.startsWith(text), `${completed} `);
      bar.push(await page.locator('.scan-strip .quillo-progress-indicator').evaluate((el) => ({
        at: Math.round(new DOMMatrix(getComputedStyle(el).transform).m41), animations: el.getAnimations().length })));
    }
    assert.equal(await page.locator('.scan-strip .scan-label').textContent(), 'Discovering photos…');
    assert.deepEqual(bar.map((b) => b.animations), [0, 0, 0]);
    assert.ok(bar[0].at !== bar[1].at && bar[1].at === bar[2].at, JSON.stringify(bar));
    assert.deepEqual(await endlessAnimations(page), []);
    await fire(page, 'scan-progress', runState({ status: 'scanning', stage: 'processing', completed: 7 }));
    await untilStrip(page, 'Scanning photos…');
    assert.deepEqual(await endlessAnimations(page), []);
    await fire(page, 'scan-progress', runState());
    await fire(page, 'face-index-progress', indexState({ status: 'indexing', total: 12, completed: 3, faces: 4, people: 0, currentFile: '/p/a.jpg' }));
    await untilStrip(page, 'Finding and grouping faces…');
    assert.deepEqual(await endlessAnimations(page), []);
    // The fan opens once and stays open: no breath follows its opening.
    const motions = await page.evaluate(() => document.getAnimations()
      .filter((a) => a.effect.target.closest?.('.fan-state')).map((a) => a.animationName));
    assert.ok(motions.every((name) => name === 'fan-open'), motions.join(', '));
    await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
    const sides = await page.locator('.fan-state.is-working .fan-print:is(.is-left, .is-right)').evaluateAll((prints) => prints.map((el) => {
      const m = new DOMMatrix(getComputedStyle(el).transform);
      return Math.round((Math.atan2(m.b, m.a) * 180) / Math.PI);
    }));
    assert.deepEqual(sides, [-13, 11]);
  });

  test('a start answer that comes after the whole run: the run still ends, with nothing left running', async () => {
    page = await openPage(suite.browser, firstLibrary({ begin_library_index: { $wait: 'start' } }));
    await page.waitForFunction(() => window.__calls.some((c) => c.name === 'begin_library_index'));
    await fire(page, 'scan-progress', runState({ status: 'scanning', stage: 'processing', completed: 3 }));
    await fire(page, 'scan-progress', runState());
    await fire(page, 'face-index-progress', indexState({ faces: 9, people: 0 }));
    await fire(page, 'scan-progress', runState({ chainRunning: false }));
    // Until its start is answered the run counts as going on.
    await page.getByRole('heading', { name: 'Finding the people in your photos' }).waitFor();
    await release(page, 'start', runState({ status: 'scanning', stage: 'discovering', totalKnown: false, total: 0, completed: 0 }));
    await page.getByRole('heading', { name: 'No one appears twice yet' }).waitFor();
    assert.equal((await peopleTab(page)).stop, false);
    await page.locator('.settings-button').click();
    await page.getByRole('heading', { name: 'Library' }).waitFor();
    assert.equal(await page.locator('.library-folder-row .setting-state').textContent(), 'Connected');
    assert.equal(await page.locator('.gallery-toolbar .scan-stop').count(), 0);
  });

  test('a page loaded again while the chain runs follows that run instead of asking for a scan', async () => {
    const answers = firstLibrary({ get_library_state: { folders: [folder(1, '/home/me/Pictures')], catalogPath: '/c', scan: runState() } });
    answers.get_analysis_state.progress = analysisProgress();
    page = await openPage(suite.browser, answers, { language: 'ar' });
    await untilStrip(page, 'جارٍ قراءة التواريخ والأماكن والوسوم…');
    assert.equal(await page.locator('.people-body h2').textContent(), 'جارٍ العثور على الأشخاص في صورك');
    await fire(page, 'analysis-progress', analysisProgress({ status: 'complete', completed: 12 }));
    await untilStrip(page, 'جارٍ الاستعداد للعثور على الأشخاص…');
    await fire(page, 'face-index-progress', indexState({ faces: 9, people: 0 }));
    await fire(page, 'scan-progress', runState({ chainRunning: false }));
    await page.getByRole('heading', { name: 'لم يظهر أحد مرتين بعد' }).waitFor();
    assert.deepEqual(await calls(page, 'begin_library_index'), []);
    assert.equal(await page.locator('.app-error').count(), 0);
  });

  test('the end of the run that arrives before the first read answers still ends it', async () => {
    const next = '2026-03-02T00:00:00Z';
    const answers = firstLibrary({
      get_library_state: { $wait: 'library' }, get_face_index_state: indexState({ faces: 9, people: 0 }),
      begin_library_index: runState({ status: 'scanning', stage: 'discovering', startedAt: next, completed: 0 }),
    });
    page = await openPage(suite.browser, answers);
    await fire(page, 'scan-progress', runState({ chainRunning: false }));
    await release(page, 'library', { folders: [folder(1, '/home/me/Pictures')], catalogPath: '/c', scan: runState() });
    // The run it read is over, so the page starts its own.
    await page.waitForFunction(() => window.__calls.some((c) => c.name === 'begin_library_index'));
    await untilStrip(page, 'Scanning photos…');
    await fire(page, 'scan-progress', runState({ startedAt: next, chainRunning: false }));
    await page.getByRole('heading', { name: 'No one appears twice yet' }).waitFor();
  });
});

describe('window title', () => {
  test('the page titles the window in the interface\'s language', async () => {
    for (const [language, title] of [['en', 'Kavro — People in your photos'], ['ar', 'Kavro — الأشخاص في صورك']]) {
      page = await openPage(suite.browser, libraryAnswers(), { language });
      await page.locator('.person-card').first().waitFor();
      assert.equal(await page.title(), title, language);
      await closePage(page);
    }
  });
});

describe('merge review', () => {
  const suggestion = (l, r) => ({ left: person(l, `L${l}`, 5), right: person(r, `R${r}`, 3),
    leftFaces: [`http://kavro.test/face/${l}a.png`, `http://kavro.test/face/${l}b.png`], rightFaces: [] });

  test('the strip opens one pair at a time; Y merges, N keeps apart, the end sums up', async () => {
    const answers = libraryAnswers({
      get_merge_suggestions: { $seq: [[suggestion(1, 2), suggestion(3, 4)], [suggestion(3, 4)], []] },
      confirm_merge_suggestion: person(1, 'L1', 8),
      dismiss_merge_suggestion: null,
    });
    page = await openPage(suite.browser, answers);
    const strip = page.locator('.matches-strip');
    await strip.waitFor();
    assert.match(await strip.textContent(), /2 possible matches/);
    await strip.click();
    await page.getByRole('heading', { name: 'Is this the same person?' }).waitFor();
    assert.equal(await page.locator('.review-count').textContent(), '1 of 2');
    assert.equal(await page.locator('.match-side.is-left .match-fan').getAttribute('aria-label'), 'Show another face of L1, 1 of 2');
    await page.keyboard.press('y');
    await page.locator('.review-count').getByText('2 of 2').waitFor();
    assert.deepEqual((await calls(page, 'confirm_merge_suggestion')).map((c) => c.args), [{ leftId: 1, rightId: 2 }]);
    assert.equal(await page.locator('.review-skip').getAttribute('aria-disabled'), 'true', 'one pair left: no skip');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('n');
    await page.getByRole('heading', { name: 'All matches reviewed' }).waitFor();
    assert.deepEqual((await calls(page, 'dismiss_merge_suggestion')).map((c) => c.args), [{ leftId: 3, rightId: 4 }]);
    assert.match(await page.locator('.review-done .fan-state-lede').textContent(), /^1 pair merged, 1 kept apart\. New ones can turn up/);
    await page.getByRole('button', { name: 'Back to People' }).click();
    await page.locator('.person-card').first().waitFor();
  });

  test('each side reads its name, then its photo count, joined by the comma of the interface\'s language', async () => {
    const unnamed = { left: person(33, null, 5), right: person(40, null, 3), leftFaces: [], rightFaces: [] };
    for (const [language, name, comma] of [['en', 'Unknown 33', ', '], ['ar', 'مجهول 33', '، ']]) {
      page = await openPage(suite.browser, libraryAnswers({ get_merge_suggestions: [unnamed] }), { language });
      await page.locator('.matches-strip').click();
      const caption = page.locator('.match-side.is-left .match-caption');
      await caption.waitFor();
      assert.equal(await caption.locator('.sr-only').textContent(), name + comma, language);
      await closePage(page);
    }
  });

  test('a failed confirm keeps the pair on screen with the translated error; Y in a text field does nothing', async () => {
    const answers = libraryAnswers({
      get_merge_suggestions: [suggestion(1, 2), suggestion(3, 4)],
      confirm_merge_suggestion: { $error: 'Person not found' },
    });
    page = await openPage(suite.browser, answers, { language: 'ar' });
    await page.locator('.matches-strip').click();
    await page.locator('.review-yes').click();
    await page.locator('.review-error').waitFor();
    assert.notEqual(await page.locator('.review-error').textContent(), '');
    assert.equal(await page.locator('.review-count').count(), 1);
    // the skip key follows the reading direction: left in Arabic
    await page.keyboard.press('ArrowRight');
    await drawn(page);
    assert.equal(await page.locator('.review').getAttribute('aria-busy'), 'false', 'no answer started');
    assert.equal(await page.locator('.match-side.is-left .print-caption bdi').first().textContent(), 'L1');
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction(() => document.querySelector('.match-side.is-left .match-print.is-front')?.textContent.includes('L3'));
  });
});

describe('settings', () => {
  test('folders with their availability words; remove asks first, and the last folder leads to setup', async () => {
    const answers = libraryAnswers({
      begin_library_index: { $error: 'x' },
      remove_library_folder: { folders: [], catalogPath: '/c', scan: scanState() },
    });
    answers.get_library_state.folders = [folder(1, '/home/me/Pictures'), folder(2, '/media/me/USB', { volumeLabel: 'USB', availability: 'disconnected', available: false })];
    page = await openPage(suite.browser, answers);
    await page.locator('.settings-button').click();
    const states = page.locator('.library-folder-row .setting-state');
    await states.nth(1).waitFor();
    assert.deepEqual(await states.allTextContents(), ['Connected', 'disconnected']);
    assert.equal(await states.nth(1).getAttribute('class'), 'setting-state is-missing');
    await page.evaluate(() => { window.__confirmAnswer = false; });
    await page.getByRole('button', { name: 'Remove' }).nth(1).click();
    assert.deepEqual(await page.evaluate(() => window.__confirms), ['Remove /media/me/USB from the people index? Original photos will not be deleted.']);
    assert.equal((await calls(page, 'remove_library_folder')).length, 0);
    await page.evaluate(() => { window.__confirmAnswer = true; });
    await page.getByRole('button', { name: 'Remove' }).nth(1).click();
    await page.getByRole('heading', { name: 'Find the people in your photo library.' }).waitFor();
    assert.deepEqual((await calls(page, 'remove_library_folder')).map((c) => c.args), [{ folderId: 2 }]);
    assert.equal(await page.getByLabel('Photo folder path').inputValue(), '');
  });

  test('clearing the catalog asks with the three paragraphs and returns to setup', async () => {
    const answers = libraryAnswers({ begin_library_index: { $error: 'x' }, clear_catalog: null });
    page = await openPage(suite.browser, answers);
    await page.locator('.settings-button').click();
    await setAnswer(page, 'get_library_state', { folders: [], catalogPath: '/c', scan: scanState({ status: 'idle' }) });
    await page.getByRole('button', { name: 'Remove catalog' }).click();
    await page.getByRole('heading', { name: 'Find the people in your photo library.' }).waitFor();
    const [text] = await page.evaluate(() => window.__confirms);
    assert.equal(text.split('\n\n').length, 3);
    assert.equal((await calls(page, 'clear_catalog')).length, 1);
  });

  test('while busy every folder action is off and the state word reads Processing', async () => {
    page = await openPage(suite.browser, libraryAnswers({ begin_library_index: { $hang: true } }));
    await page.locator('.settings-button').click();
    await page.locator('.library-folder-row .setting-state').getByText('Processing').waitFor();
    for (const name of ['Relink', 'Remove', 'Add folder or drive', 'Scan for new photos', 'Remove catalog']) {
      assert.equal(await page.getByRole('button', { name, exact: true }).isDisabled(), true, name);
    }
    assert.equal(await page.getByLabel('Face detection detail').isDisabled(), true);
  });

  test('detector size, one-photo groups and analyse now go through the shell', async () => {
    const answers = libraryAnswers({ begin_library_index: { $error: 'x' }, set_detector_size: indexState({ detectorSize: 1280 }),
      begin_analysis: { progress: { stage: 'details', status: 'running', total: 5, completed: 0, failed: 0, revision: 3 } } });
    answers.get_analysis_state.details.pending = 4;
    page = await openPage(suite.browser, answers);
    await page.locator('.settings-button').click();
    await page.getByLabel('Face detection detail').selectOption('1280');
    await page.waitForFunction(() => window.__calls.some((c) => c.name === 'set_detector_size'));
    assert.deepEqual((await calls(page, 'set_detector_size')).map((c) => c.args), [{ detectorSize: 1280 }]);
    await page.getByText('Include one-photo groups').click();
    await page.getByRole('button', { name: 'Analyze now' }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.name === 'begin_analysis'));
    await page.getByRole('button', { name: 'Back' }).or(page.locator('.toolbar-back')).first().click();
    await page.waitForFunction(() => window.__calls.some((c) => c.name === 'get_people_page' && c.args.includeSingles === true));
  });

  test('an update check that fails shows its sentence once, in the status line', async () => {
    const failed = { enabled: true, currentVersion: '0.13.1', lastChecked: null, checking: false,
      error: 'Could not check for updates (connection refused)', available: null, installing: false, downloaded: 0, total: null };
    const answers = libraryAnswers({
      begin_library_index: { $error: 'x' },
      get_update_status: { $seq: [{ ...failed, enabled: false, error: null }, failed] },
      set_update_check: { ...failed, error: null },
      check_for_updates: { $error: failed.error },
    });
    page = await openPage(suite.browser, answers);
    await page.locator('.settings-button').click();
    await page.getByText('Check for updates', { exact: true }).click();
    await page.locator('.update-status').getByText('Could not check for updates (connection refused)').waitFor();
    assert.equal(await page.locator('.settings-section').filter({ hasText: 'Updates' }).locator('.form-error').count(), 0);
  });

  test('an offered update: install is held while busy; an installation without a size shows a sliding bar', async () => {
    const offered = { enabled: true, currentVersion: '0.13.1', lastChecked: '2026-01-01T00:00:00+00:00', checking: false, error: null,
      available: { version: '0.14.0', notes: 'Faster scans.' }, installing: false, downloaded: 0, total: null };
    page = await openPage(suite.browser, libraryAnswers({ begin_library_index: { $hang: true }, get_update_status: offered }));
    const settings = page.locator('.settings-button');
    await page.locator('.settings-button.has-update-dot').waitFor();
    assert.equal(await settings.getAttribute('title'), 'Kavro 0.14.0 is available');
    await settings.click();
    assert.equal(await page.getByRole('button', { name: 'Install and restart' }).isDisabled(), true);
    await page.getByText('Kavro installs the update when your photos are done', { exact: false }).count();
    await fire(page, 'update-status', { ...offered, installing: true, downloaded: 2500000 });
    const bar = page.getByRole('progressbar', { name: 'Update download progress' });
    await bar.waitFor();
    assert.equal(await bar.getAttribute('aria-valuenow'), null);
    await page.getByText('2.5', { exact: false }).first().waitFor();
  });

  for (const language of ['en', 'ar']) {
    test(`an installed copy that may not change itself says so when the update is installed (${language})`, async () => {
      const offered = { enabled: true, currentVersion: '0.13.1', lastChecked: '2026-01-01T00:00:00+00:00', checking: false, error: null,
        available: { version: '0.14.0', notes: null }, installing: false, downloaded: 0, total: null };
      const refusal = 'This copy of Kavro cannot update itself because you may not change its folder. '
        + 'Install the new version the way you installed Kavro, for example with the package manager.';
      page = await openPage(suite.browser, libraryAnswers({ begin_library_index: { $error: 'x' }, get_update_status: offered,
        install_update: { $error: refusal } }), { language });
      await page.locator('.settings-button.has-update-dot').click();
      const section = page.locator('.settings-section').filter({ has: page.locator('.update-status') });
      await section.locator('.source-actions button').first().click();
      const shown = section.locator('.form-error');
      await shown.waitFor();
      assert.equal(await shown.textContent(), language === 'ar'
        ? 'لا تستطيع نسخة Kavro هذه تحديث نفسها لأنك لا تملك صلاحية التغيير في مجلدها. ثبّت الإصدار الجديد بالطريقة التي ثبّتَّ بها Kavro، بمدير الحزم مثلًا.'
        : refusal);
      assert.equal((await calls(page, 'install_update')).length, 1);
      await section.scrollIntoViewIfNeeded();
      mkdirSync(shots, { recursive: true });
      writeFileSync(join(shots, `update-cannot-replace-${language}.png`), await page.screenshot());
    });
  }

  for (const language of ['en', 'ar']) {
    test(`a copy that may not change itself says so before any click and offers no installation (${language})`, async () => {
      const offered = { enabled: true, currentVersion: '0.13.1', lastChecked: '2026-01-01T00:00:00+00:00', checking: false, error: null,
        available: { version: '0.14.0', notes: null }, installing: false, downloaded: 0, total: null, canInstall: false };
      page = await openPage(suite.browser, libraryAnswers({ begin_library_index: { $error: 'x' }, get_update_status: offered }), { language });
      await page.locator('.settings-button.has-update-dot').click();
      const heading = page.getByRole('heading', { name: language === 'ar' ? 'التحديثات' : 'Updates', exact: true });
      const section = page.locator('.settings-section').filter({ has: heading });
      const note = section.locator('.cannot-update');
      await note.waitFor();
      assert.equal(await note.textContent(), language === 'ar'
        ? 'لا تستطيع نسخة Kavro هذه تحديث نفسها لأنك لا تملك صلاحية التغيير في مجلدها. ثبّت الإصدار الجديد بالطريقة التي ثبّتَّ بها Kavro، بمدير الحزم مثلًا.'
        : 'This copy of Kavro cannot update itself because you may not change its folder. '
          + 'Install the new version the way you installed Kavro, for example with the package manager.');
      // The offer stays, the way to take it is the package manager's: only "Check now" is left.
      assert.match(await section.locator('.update-status').textContent(), /0\.14\.0/);
      assert.deepEqual(await section.locator('.source-actions button').allTextContents(), [language === 'ar' ? 'التحقق الآن' : 'Check now']);
      await fire(page, 'update-status', { ...offered, enabled: false });
      await section.getByText(language === 'ar' ? 'لديك الإصدار' : 'You have Kavro', { exact: false }).first().waitFor();
      assert.equal(await note.count(), 1, 'said with the check off too');
      await fire(page, 'update-status', offered);
      await section.locator('.update-status').waitFor();
      await section.scrollIntoViewIfNeeded();
      writeFileSync(join(shots, `update-cannot-update-itself-${language}.png`), await page.screenshot());
      assert.equal((await calls(page, 'install_update')).length, 0);
    });

    test(`the About section names every work built into Kavro, each with its licence in full (${language})`, async () => {
      const notices = viewNotices({ license: 'LicenseRef-proprietary' });
      page = await openPage(suite.browser, libraryAnswers({ begin_library_index: { $error: 'x' } }), { language });
      await page.locator('.settings-button').click();
      const about = page.locator('.about-section');
      await about.waitFor();
      assert.equal(await about.locator('h2').textContent(), language === 'ar' ? 'حول Kavro' : 'About Kavro');
      const titles = await about.locator('.notice summary strong').allTextContents();
      assert.deepEqual(titles, [language === 'ar' ? 'Kavro، الإصدار 0.13.1' : 'Kavro 0.13.1',
        ...notices.works.map((w) => (w.version ? `${w.name} ${w.version}` : w.name))]);
      for (const name of ['YuNet face detector 2023mar', 'Preact 11.3.0', 'htm 3.1.1', 'llama.cpp 0.9.0', 'ggml 0.29.0']) {
        assert.ok(titles.includes(name), `${name} is not listed`);
      }
      const llama = about.locator('.notice').filter({ hasText: 'llama.cpp' });
      await llama.locator('summary').click();
      const text = llama.locator('.notice-text');
      await text.waitFor();
      assert.equal(await text.textContent(), notices.works.find((w) => w.id === 'llama-cpp').text);
      assert.equal(await llama.locator('.notice-body').getAttribute('dir'), 'ltr');
      assert.equal(await llama.locator('.notice-licence').textContent(), 'MIT');
      assert.equal(await llama.locator('.notice-use').textContent(), language === 'ar'
        ? 'البحث بالوصف، في البرنامج المساعد kavro-describe.' : 'Search by description, in the helper program kavro-describe.');
      await llama.scrollIntoViewIfNeeded();
      writeFileSync(join(shots, `settings-about-${language}.png`), await page.screenshot());
    });
  }

  test('the diagnostic report: copied by the program, or left open to copy by hand', async () => {
    const answers = libraryAnswers({ begin_library_index: { $error: 'Wait for the current scan, face index, or export to finish' },
      get_diagnostic_report: { $seq: [{ text: 'Kavro 0.13.1 report', copied: true }, { text: 'second report', copied: false }] } });
    page = await openPage(suite.browser, answers);
    await page.locator('.settings-button').click();
    await page.getByRole('button', { name: 'Copy diagnostic report' }).click();
    await page.locator('.diagnostic-details').waitFor();
    assert.equal(await page.locator('.diagnostic-details').evaluate((d) => d.open), false);
    const [call] = await calls(page, 'get_diagnostic_report');
    assert.equal(call.args.copy, true);
    assert.equal(call.args.recentErrors.length, 1);
    assert.match(call.args.recentErrors[0], / · begin_library_index · Wait for the current scan/);
    await page.evaluate(() => {
      if (navigator.clipboard) navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
    });
    await page.getByRole('button', { name: 'Copy diagnostic report' }).click();
    await page.waitForFunction(() => document.querySelector('.diagnostic-details')?.open === true);
    assert.equal(await page.locator('.diagnostic-report').textContent(), 'second report');
  });

  test('the language switch turns the whole interface to Arabic, right to left, and back', async () => {
    page = await openPage(suite.browser, libraryAnswers({ begin_library_index: { $error: 'x' } }));
    await page.locator('.settings-button').click();
    await page.getByRole('radio', { name: 'العربية' }).click();
    await page.waitForFunction(() => document.documentElement.dir === 'rtl' && document.documentElement.lang === 'ar');
    assert.equal(await page.locator('.toolbar-title').textContent(), 'الإعدادات');
    assert.equal(await page.evaluate(() => localStorage.getItem('kavro.language')), 'ar');
    await page.getByRole('radio', { name: 'English' }).click();
    await page.waitForFunction(() => document.documentElement.dir === 'ltr');
    assert.equal(await page.locator('.toolbar-title').textContent(), 'Settings');
  });

  test('the description model card: a stopped download offers to resume; a ready model offers removal', async () => {
    const status = { supported: true, ready: false, downloading: false, downloaded: 100000000, total: 536200000, error: null, noteDismissed: false,
      canDownload: true, modelFolder: '/home/me/.local/share/com.kavro.virazirazovi/models/embeddinggemma-2-q8-1' };
    page = await openPage(suite.browser, libraryAnswers({ begin_library_index: { $error: 'x' }, get_describe_model_status: status,
      download_describe_model: { $error: 'Unknown command: download_describe_model' } }));
    await page.locator('.settings-button').click();
    const resume = page.getByRole('button', { name: /100\.0.*536\.2/ });
    await resume.waitFor();
    await resume.click();
    await page.locator('.describe-card .form-error').getByText('Unknown command: download_describe_model').waitFor();
    await fire(page, 'describe-model-status', { ...status, downloading: true, downloaded: 200000000 });
    await page.getByRole('progressbar', { name: 'Search by description download progress' }).or(page.locator('.describe-card [role=progressbar]')).first().waitFor();
    await fire(page, 'describe-model-status', { ...status, ready: true, downloaded: 536200000, noteDismissed: true });
    await page.getByRole('button', { name: 'Remove search by description' }).or(page.locator('.describe-card .quillo-button-secondary')).first().waitFor();
  });

  // A build without a download address: the card says so and where the two
  // files go, and nothing offers a download that cannot happen; files placed
  // there by hand are taken as a ready model.
  for (const language of ['en', 'ar']) {
    test(`without a download address the card says where to place the files, and nothing offers a download (${language})`, async () => {
      const folderPath = '/home/me/.local/share/com.kavro.virazirazovi/models/embeddinggemma-2-q8-1';
      const status = { supported: true, ready: false, downloading: false, downloaded: 0, total: 536197984, error: null,
        noteDismissed: false, canDownload: false, modelFolder: folderPath };
      page = await openPage(suite.browser, libraryAnswers({ get_describe_model_status: status }), { language });
      await page.locator('.person-card').first().waitFor();
      // The people screen of a finished library, which would otherwise invite to describe photos.
      await page.waitForFunction(() => window.__calls.some((c) => c.name === 'get_describe_model_status'));
      assert.equal(await page.locator('.describe-note').count(), 0);
      await page.locator('.gallery-switch [role=tab]').nth(2).click();
      await page.locator('.search-body').waitFor();
      assert.equal(await page.locator('.describe-offer').count(), 0);
      assert.equal(await page.locator('.describe-card').count(), 0);

      await page.locator('.settings-button').click();
      const card = page.locator('.describe-card');
      await card.waitFor();
      const said = language === 'ar'
        ? ['لا تتضمن نسخة Kavro هذه عنوانًا لتنزيل البحث بالوصف.', 'embeddinggemma-2-Q8_0.gguf', 'embeddinggemma-2-vision-Q8_0.gguf']
        : ['This copy of Kavro has no download address for search by description.',
          'To use it, place the two model files “embeddinggemma-2-Q8_0.gguf” and “embeddinggemma-2-vision-Q8_0.gguf” in this folder by hand.'];
      const text = await card.textContent();
      for (const part of said) assert.ok(text.includes(part), `${part} not in ${text}`);
      assert.equal(await card.locator('.model-folder bdi').textContent(), folderPath);
      assert.equal(await card.locator('bdi').getAttribute('dir'), 'ltr');
      assert.equal(await card.getByRole('button').count(), 0);
      await card.scrollIntoViewIfNeeded();
      writeFileSync(join(shots, `describe-no-address-${language}.png`), await page.screenshot());

      // Placed by hand: the model is ready, and the card offers its removal.
      await fire(page, 'describe-model-status', { ...status, ready: true, downloaded: 536197984, noteDismissed: true });
      await card.getByRole('button').waitFor();
    });
  }
});
