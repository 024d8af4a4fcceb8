// Builds the interface into hashed assets and packs them, brotli-compressed,
// for the program to embed:
//   node scripts/build.mjs <out-dir> [--license SPDX]
// (the program's licence for the About section, LicenseRef-proprietary
// unless named)
// writes <out-dir>/dist/ (the plain files, for the interface tests),
// <out-dir>/assets.pack (the asset map the shell serves from) and
// <out-dir>/gallery/ (the widget gallery, a test-only page that is not packed).
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';
import { viewNotices } from '../../scripts/notices.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..');
const out = resolve(process.argv[2] ?? join(root, 'build'));
const licenseAt = process.argv.indexOf('--license');
const license = licenseAt > 0 ? process.argv[licenseAt + 1] : 'LicenseRef-proprietary';

// The About section imports the notices of the works built into the program
// as the module "kavro:notices" (see scripts/notices.mjs).
const notices = viewNotices({ license });
const noticesModule = {
  name: 'kavro-notices',
  setup(b) {
    b.onResolve({ filter: /^kavro:notices$/ }, () => ({ path: 'notices', namespace: 'kavro' }));
    b.onLoad({ filter: /.*/, namespace: 'kavro' }, () => ({ contents: JSON.stringify(notices), loader: 'json' }));
  },
};
// Every npm package the bundle holds must have its notice.
function checkNotices(metafile) {
  const bundled = new Set(Object.keys(metafile.inputs).map((p) => /(?:^|\/)node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(p)?.[1])
    .filter(Boolean));
  const missing = [...bundled].filter((name) => !notices.works.some((work) => work.id === name));
  if (missing.length) throw new Error(`no notice for the bundled npm packages ${missing.join(', ')}: add them to scripts/notices.mjs`);
}
const dist = join(out, 'dist');
rmSync(dist, { recursive: true, force: true });
mkdirSync(join(dist, 'assets'), { recursive: true });

const result = await build({
  absWorkingDir: root,
  entryPoints: { index: 'src/main.js' },
  bundle: true,
  format: 'esm',
  target: 'es2020',
  minify: true,
  legalComments: 'none',
  charset: 'utf8',
  outdir: dist,
  entryNames: 'assets/[name]-[hash]',
  assetNames: 'assets/[name]-[hash]',
  loader: { '.png': 'file' },
  publicPath: '/',
  metafile: true,
  logLevel: 'warning',
  plugins: [noticesModule],
});
checkNotices(result.metafile);

const outputs = Object.keys(result.metafile.outputs).map((p) => '/' + relative(dist, resolve(root, p)));
const script = outputs.find((p) => /^\/assets\/index-[^/]+\.js$/.test(p));
const style = outputs.find((p) => /^\/assets\/index-[^/]+\.css$/.test(p));
if (!script || !style) throw new Error(`the build gave no script or style sheet: ${outputs.join(', ')}`);
const page = readFileSync(join(root, 'src/index.html'), 'utf8').replace('@SCRIPT@', script).replace('@STYLE@', style);
writeFileSync(join(dist, 'index.html'), page);

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.png': 'image/png' };
const files = ['/index.html', ...outputs.sort()];
const parts = [Buffer.from('KAVROUI1', 'ascii'), u32(files.length)];
for (const path of files) {
  const type = types[path.slice(path.lastIndexOf('.'))];
  if (!type) throw new Error(`no content type for ${path}`);
  const plain = readFileSync(join(dist, path));
  const packed = brotliCompressSync(plain, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: plain.length },
  });
  parts.push(text(path), text(type), u32(plain.length), u32(packed.length), packed);
}

// The widget gallery: one script and one style sheet of its own, never packed.
const gallery = join(out, 'gallery');
rmSync(gallery, { recursive: true, force: true });
mkdirSync(gallery, { recursive: true });
await build({
  absWorkingDir: root,
  entryPoints: { gallery: 'src/gallery/gallery.js' },
  bundle: true,
  format: 'iife',
  target: 'es2020',
  minify: true,
  legalComments: 'none',
  charset: 'utf8',
  outdir: gallery,
  loader: { '.png': 'dataurl' },
  logLevel: 'warning',
  plugins: [noticesModule],
});
copyFileSync(join(root, 'src/gallery/index.html'), join(gallery, 'index.html'));

// Written whole and renamed, so an interrupted build never leaves half a pack.
writeFileSync(join(out, 'assets.pack.tmp'), Buffer.concat(parts));
renameSync(join(out, 'assets.pack.tmp'), join(out, 'assets.pack'));

const shipped = outputs.filter((p) => /\.(js|css)$/.test(p)).map((p) => readFileSync(join(dist, p)));
const plainSize = shipped.reduce((n, b) => n + b.length, 0);
const packedSize = shipped.reduce((n, b) => n + brotliCompressSync(b, {
  params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length, 0);
console.log(`interface script and style sheet: ${plainSize} bytes, ${packedSize} bytes brotli-compressed`);

function u32(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n);
  return b;
}
function text(s) {
  const bytes = Buffer.from(s, 'utf8');
  const b = Buffer.alloc(2);
  b.writeUInt16LE(bytes.length);
  return Buffer.concat([b, bytes]);
}
