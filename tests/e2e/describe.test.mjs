// Search by description made available by its download, in the real program
// under Xvfb: the two model files come from an HTTPS server on this machine
// (tests/support/update_server.py with its own certificate), which serves the
// build's tiny test models padded with zero bytes to the files' real sizes.
// The program is pointed there by its test-only model source (honoured with
// --automation only). A connection cut in the first file is resumed, a second
// file that does not match is refused, and once both files are in, the
// description pass runs and a description search shows ranked photos. Every
// screen passed is saved under build/screenshots/ in English and in Arabic.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { interfaceTexts, languageName, languages, libraryPlan, openLibraryWindow, python, scannedTemplate } from './kavro.mjs';
import { root } from './webdriver.mjs';

const folderPath = '/models/embeddinggemma-2/q8-1';
// The two files as the program's table names them, the tiny model each one stands in for.
const files = [
  { name: 'embeddinggemma-2-Q8_0.gguf', size: 309855456, model: 'tiny-text.gguf' },
  { name: 'embeddinggemma-2-vision-Q8_0.gguf', size: 226342528, model: 'tiny-vision.gguf' },
];
const total = files[0].size + files[1].size;
const cutAt = 100000000;
// A photo and its copy are enough to be described and found (and to show one
// person on the people tab); each photo costs the helper seconds.
const plan = libraryPlan.slice(0, 2);

// The digest of a model padded with zeros to `size`, as the server sends it.
function paddedDigest(model, size) {
  const hash = createHash('sha256');
  const head = readFileSync(model);
  hash.update(head);
  const zeros = Buffer.alloc(1 << 20);
  for (let left = size - head.length; left > 0; left -= zeros.length) hash.update(left >= zeros.length ? zeros : zeros.subarray(0, left));
  return hash.digest('hex');
}

async function startModelServer(home) {
  const dir = join(home, 'model-server');
  const served = join(dir, 'root', folderPath);
  mkdirSync(served, { recursive: true });
  mkdirSync(join(dir, 'tls'), { recursive: true });
  for (const f of files) {
    copyFileSync(join(root, 'build/test-models', f.model), join(served, f.name));
    writeFileSync(join(served, `${f.name}.size`), String(f.size));
  }
  const child = spawn(python(), [join(root, 'tests/support/update_server.py'), join(dir, 'root'), join(dir, 'tls')],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((ok, fail) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /PORT (\d+)/.exec(out);
      if (m) ok(Number(m[1]));
    });
    child.on('exit', (code) => fail(new Error(`the model server ended with ${code}`)));
  });
  const log = join(dir, 'root', 'requests.log');
  return {
    port,
    source: { base: `https://127.0.0.1:${port}${folderPath}`, caFile: join(dir, 'tls', 'cert.pem'),
      sha256: files.map((f) => paddedDigest(join(served, f.name), f.size)) },
    // Sidecars that change the next answer for a file (see update_server.py).
    next: (name, sidecar, text = '') => writeFileSync(join(served, `${name}.${sidecar}`), text),
    requests: () => (existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n').filter(Boolean) : []),
    forget: () => rmSync(log, { force: true }),
    stop: () => child.kill(),
  };
}

let template;
let server;
before(async () => {
  template = await scannedTemplate({ plan });
  server = await startModelServer(template.home);
});
after(() => {
  server?.stop();
  template?.remove();
});

for (const lang of languages) describe(`search by description after its download (${languageName(lang)})`, () => {
  let window;
  let t;
  let ui;
  before(async () => {
    ui = await interfaceTexts(lang);
    t = ui.t;
    const source = join(template.home, `model-source-${lang}.json`);
    writeFileSync(source, JSON.stringify(server.source));
    ({ window } = await openLibraryWindow(template, 'describe', lang, { KAVRO_TEST_MODEL_SOURCE: source }));
  });
  after(() => window?.close());

  test('a cut download resumes, a file that does not match is refused, and then photos are found by a description', async () => {
    server.forget();
    server.next(files[0].name, 'cut', String(cutAt));
    server.next(files[1].name, 'corrupt');
    const status = () => window.call('get_describe_model_status', {});
    // Half a gigabyte goes through TLS, SHA-256 and the disk: generous limits.
    const error = (sentence) => window.waitFor(`document.querySelector('.describe-offer .form-error')?.textContent ===
      ${JSON.stringify(ui.translateBackendText(sentence))}`, sentence, 300000);

    await window.click('.gallery-switch [role=tab]', t.search);
    await window.waitFor("!!document.querySelector('.describe-offer .describe-actions button')", 'the download offer');
    assert.equal((await status()).canDownload, true);
    await window.shot('offer');

    const started = Date.now();
    await window.click('.describe-offer .describe-actions button');
    await error('The download was interrupted. Try again to continue where it stopped.');
    assert.equal((await status()).downloaded, cutAt);
    await window.shot('interrupted');

    await window.click('.describe-offer .describe-actions button',
      t.describeResume(ui.formatNumber(cutAt / 1e6, { minimumFractionDigits: 1, maximumFractionDigits: 1 }),
        ui.formatNumber(total / 1e6, { minimumFractionDigits: 1, maximumFractionDigits: 1 })), { includes: true });
    await error('The downloaded file did not match, so it was deleted. Try again.');
    assert.equal((await status()).downloaded, files[0].size);
    await window.shot('refused');

    await window.click('.describe-offer .describe-actions button');
    await window.waitFor("!!document.querySelector('.describe-search input')", 'the description field of a ready model', 300000);
    const seconds = (Date.now() - started) / 1000;
    assert.deepEqual(server.requests(), [
      `${folderPath}/${files[0].name}`, `${folderPath}/${files[0].name} bytes=${cutAt}-`,
      `${folderPath}/${files[1].name}`, `${folderPath}/${files[1].name}`,
    ]);
    const received = cutAt + (files[0].size - cutAt) + 2 * files[1].size;
    // The figures of the download, for the record of the run.
    console.log(`model download (${lang}): ${received} bytes received in 4 requests, ${seconds.toFixed(1)} s from the first click to a ready model`);

    // The description pass runs on its own after the download.
    await window.waitForIdle();
    await window.waitFor(`window.__KAVRO_IPC__.invoke('get_analysis_state', {}).then((s) => s.describe?.described === ${plan.length})`,
      'every photo described');
    await window.type('.describe-search input', 'a red car at the beach');
    await window.waitFor("document.querySelectorAll('.search-body .person-photo-grid figure img').length > 0", 'photos that look like it');
    const found = await window.call('search_photos', {
      filter: { ...ui.emptyFilter(), description: 'a red car at the beach', descriptionReach: 'usual' }, cursor: null,
    });
    assert.deepEqual(found.problems, []);
    assert.ok(found.photos.total > 0);
    await window.shot('found');

    // The files take half a gigabyte in each window's data folder.
    await window.call('remove_describe_model', {});
  });
});
