// The people tab with a catalog of 5,000 people in the real window (run by
// hand under Xvfb):
//   xvfb-run -a -s "-screen 0 1600x1000x24" node bench/people_tab.mjs
// Reports the time from opening the people tab to its first drawn page, the
// time from a scroll to the bottom and "Load more" to the next page drawn,
// and the most person cards the document held at once (the list keeps a
// window of 600). The catalog is written directly: 5,000 people with two
// photos each, in a source folder that is not connected, so the automatic
// scan leaves it alone; the people have no cover files, so their cards show
// the placeholder.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { Session, removeDir, tempDataHome } from '../tests/e2e/webdriver.mjs';

const PEOPLE = 5000;
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const env = { LANG: 'en_US.UTF-8', LC_ALL: '', LC_MESSAGES: '', LANGUAGE: '', GSETTINGS_BACKEND: 'memory' };
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

const populate = `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30)
n = int(sys.argv[2])
now = '2026-01-01T00:00:00Z'
db.execute("INSERT INTO folders (id, path, volume_label, availability, created_at) VALUES (1, '/nonexistent/bench-photos', 'This computer', 'missing', ?)", (now,))
db.executemany("INSERT INTO photos (id, folder_id, path, file_name, status, created_at, updated_at) VALUES (?, 1, ?, ?, 'complete', ?, ?)",
  [(i, f'/nonexistent/bench-photos/p{i}.jpg', f'p{i}.jpg', now, now) for i in range(1, 2 * n + 1)])
db.executemany("INSERT INTO people (id, name, created_at, updated_at) VALUES (?, ?, ?, ?)",
  [(i, None if i % 3 else f'Person {i:05d}', now, now) for i in range(1, n + 1)])
db.executemany("INSERT INTO faces (photo_id, box_x, box_y, box_width, box_height, person_id, created_at) VALUES (?, .2, .2, .3, .3, ?, ?)",
  [(2 * i - 1 + k, i, now) for i in range(1, n + 1) for k in (0, 1)])
db.commit()
`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  const dataHome = tempDataHome();
  let session;
  try {
    session = await Session.start({ dataHome, env });
    await session.waitForPage();
    await session.close();
    session = null;
    execFileSync('python3', ['-c', populate, join(dataHome, 'com.kavro.virazirazovi', 'catalog.sqlite'), String(PEOPLE)]);

    session = await Session.start({ dataHome, env });
    await session.setWindowRect({ width: 1280, height: 860 });
    await session.waitForPage();
    for (let i = 0; !(await session.execute("return document.querySelectorAll('.person-card').length > 0")); i++) {
      if (i > 400) throw new Error('the people tab did not fill');
      await sleep(100);
    }
    await sleep(1500);
    const click = async (css) => {
      const found = await session.session('POST', '/element', { using: 'css selector', value: css });
      await session.session('POST', `/element/${found[ELEMENT]}/click`, {});
    };

    // Opening the people tab: from the settings page back to the first page drawn.
    const open = [];
    for (let round = 0; round < 7; round++) {
      await click('.settings-button');
      await sleep(300);
      open.push(await session.executeAsync(`
        const start = performance.now();
        document.querySelector('.toolbar-back').click();
        const check = () => {
          if (document.querySelectorAll('.person-card').length > 0) requestAnimationFrame(() => done(performance.now() - start));
          else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);`));
      await sleep(300);
    }

    // Paging: scroll to the bottom, press "Load more", until the next page is drawn.
    const more = [];
    let most = 0;
    for (let round = 0; round < 14; round++) {
      const answer = await session.executeAsync(`
        const start = performance.now();
        const before = document.querySelector('.person-card:last-child .person-name')?.textContent;
        window.scrollTo(0, document.documentElement.scrollHeight);
        const button = [...document.querySelectorAll('.result-load-more button')].find((b) => b.textContent.trim() === 'Load more');
        if (!button) { done(null); return; }
        button.click();
        const check = () => {
          const last = document.querySelector('.person-card:last-child .person-name')?.textContent;
          if (last !== before && !document.querySelector('.result-load-more button[disabled]')) {
            requestAnimationFrame(() => done([performance.now() - start, document.querySelectorAll('.person-card').length]));
          } else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);`);
      if (!answer) break;
      more.push(answer[0]);
      most = Math.max(most, answer[1]);
    }
    // The core's share: the same pages asked for directly, without drawing.
    const core = await session.executeAsync(`
      (async () => {
        const times = [];
        let cursor = null;
        for (let i = 0; i < 12; i++) {
          const start = performance.now();
          const page = await window.__KAVRO_IPC__.invoke('get_people_page', { includeSingles: false, search: '', sort: 'photos', cursor });
          times.push(performance.now() - start);
          cursor = page.nextCursor;
        }
        done(times);
      })();`);
    const footer = await session.execute("return document.querySelector('.result-load-more')?.textContent");
    console.log(`people in the catalog: ${PEOPLE}`);
    console.log(`open the people tab to the first drawn page: median ${median(open).toFixed(0)} ms (runs: ${open.map((t) => t.toFixed(0)).join(', ')})`);
    console.log(`scroll and "Load more" to the next drawn page: median ${median(more).toFixed(0)} ms (runs: ${more.map((t) => t.toFixed(0)).join(', ')})`);
    console.log(`get_people_page alone, first and further pages: median ${median(core).toFixed(0)} ms (runs: ${core.map((t) => t.toFixed(0)).join(', ')})`);
    console.log(`most person cards in the document at once: ${most}; footer: ${footer}`);
  } finally {
    await session?.close().catch(() => {});
    removeDir(dataHome);
  }
}

await main();
