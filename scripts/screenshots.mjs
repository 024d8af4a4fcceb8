// Makes the screenshots of the AppStream description from the real window:
// the built program (KAVRO_BINARY, else build/kavro) started on an empty data
// folder of its own, as a new user's first start finds it, in English and in
// Arabic, at the window's configured size, once its fonts and motion have
// settled. Needs a display (scripts/package runs it under xvfb-run) and
// WebKitWebDriver.
//   node scripts/screenshots.mjs <out-dir>
// writes <out-dir>/setup-en.png and <out-dir>/setup-ar.png.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { KavroWindow, settledMotion } from '../tests/e2e/kavro.mjs';
import { removeDir, root, tempDataHome } from '../tests/e2e/webdriver.mjs';

const out = resolve(process.argv[2] ?? '');
if (!process.argv[2]) {
  process.stderr.write('usage: node scripts/screenshots.mjs <out-dir>\n');
  process.exit(2);
}
const [window] = JSON.parse(readFileSync(join(root, 'config/kavro.json'), 'utf8')).app.windows;
mkdirSync(out, { recursive: true });

for (const lang of ['en', 'ar']) {
  const dataHome = tempDataHome();
  let shown;
  try {
    shown = await KavroWindow.open({ dataHome, lang, name: 'appstream' });
    await shown.session.setWindowRect({ width: window.width, height: window.height });
    await shown.waitFor("!!document.querySelector('.setup-page')", 'the setup page');
    await shown.waitFor(`document.fonts.ready.then(() => [...document.images].every((img) => img.complete) &&
      ${settledMotion} && window.innerWidth === ${window.width} &&
      new Promise((painted) => requestAnimationFrame(() => requestAnimationFrame(() => painted(true)))))`, 'a settled screen');
    const file = join(out, `setup-${lang}.png`);
    writeFileSync(file, await shown.session.screenshot());
    console.log(file);
  } finally {
    await shown?.close();
    removeDir(dataHome);
  }
}
