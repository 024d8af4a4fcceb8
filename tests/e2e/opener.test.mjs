// "Open original" in the real window with the desktop's own opener: the
// command answers once the viewer has started, while the viewer is still
// open, and not when the viewer is closed.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { KavroWindow, copyDataHome, languages, query, scannedTemplate, until } from './kavro.mjs';

let template;
let window;
let viewer;
before(async () => { template = await scannedTemplate(); });
after(async () => {
  if (viewer) writeFileSync(viewer.release, '');
  await window?.close();
  template?.remove();
});

// An image viewer the desktop knows as the default for JPEG files: it notes
// the file it was given and stays open until the test lets it close.
function installViewer(dataHome) {
  const dir = join(dataHome, 'viewer');
  mkdirSync(dir, { recursive: true });
  const opened = join(dir, 'opened');
  const release = join(dir, 'release');
  const script = join(dir, 'viewer.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s' "$1" > '${opened}'\nwhile [ ! -e '${release}' ]; do sleep 0.05; done\n`,
    { mode: 0o755 });
  mkdirSync(join(dataHome, 'applications'), { recursive: true });
  writeFileSync(join(dataHome, 'applications', 'kavro-test-viewer.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test viewer\nExec=${script} %f\nMimeType=image/jpeg;\nTerminal=false\n`);
  const config = `${dataHome}-config`;
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'mimeapps.list'), '[Default Applications]\nimage/jpeg=kavro-test-viewer.desktop\n');
  return { opened, release };
}

test('open original answers while the viewer it started is still open', async () => {
  const dataHome = copyDataHome(template, 'opener');
  viewer = installViewer(dataHome);
  window = await KavroWindow.open({ dataHome, lang: languages[0], name: 'opener' });
  await window.waitFor("document.querySelectorAll('.person-card').length > 0", 'the people tab');
  const [[photoId, path]] = query(dataHome, "SELECT id, path FROM photos WHERE status = 'complete' ORDER BY id LIMIT 1");

  const answer = window.call('open_photo', { photoId });
  await until(() => existsSync(viewer.opened), 'the viewer started');
  assert.equal(readFileSync(viewer.opened, 'utf8'), path);
  // The viewer stays open until the answer has come (or clearly will not).
  const unanswered = new Promise((resolve) => { setTimeout(() => resolve('no answer while the viewer is open'), 30000).unref(); });
  assert.equal(await Promise.race([answer.then((value) => (value === null ? 'answered' : value)), unanswered]), 'answered');
  assert.equal(existsSync(viewer.release), false);
  writeFileSync(viewer.release, '');
  rmSync(viewer.opened);
});
