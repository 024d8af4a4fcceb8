// The works built into Kavro's two programs, each with its copyright and the
// whole text of its licence, read from the work itself: the licence file of
// its npm package, of its source tree, the one kept beside a network, or its
// Debian package's copyright file for the header-only libraries the core is
// compiled with. From them come the Debian package's copyright file (DEP-5)
// and the licences view of the interface (bundled by ui/scripts/build.mjs).
//
// What is listed is what the programs hold (checked against the built
// programs' symbols and the interface bundle's inputs): the interface bundle
// holds Preact and htm; kavro embeds the two face networks and is compiled
// with JSON for Modern C++ and Asio; kavro-describe links llama.cpp with
// ggml and, of llama.cpp's vendored code, stb_image, miniaudio and the
// SHA-256 of its hash library (with rotate-bits). The shared libraries both
// programs load are the package's dependencies, with their own copyright
// files.
//
//   node scripts/notices.mjs copyright --license SPDX --year YYYY   DEP-5 on stdout
//   node scripts/notices.mjs json --license SPDX                    the view's data
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const holder = 'Kavro Maintainers';

// The program's own licence: no licence is granted unless the build names
// one (KAVRO_LICENSE), whose text is then the checkout's LICENSE file.
export function ownLicense(spdx) {
  if (spdx === 'LicenseRef-proprietary') {
    return 'All rights reserved. No licence is granted to copy, change or pass on this program.';
  }
  const file = join(root, 'LICENSE');
  if (!existsSync(file)) throw new Error(`the licence ${spdx} is configured, but there is no LICENSE file with its text`);
  return readFileSync(file, 'utf8');
}

const read = (path) => {
  const file = join(root, path);
  if (!existsSync(file)) throw new Error(`${path} is missing: run scripts/setup`);
  return readFileSync(file, 'utf8');
};
const readSystem = (path) => {
  if (!existsSync(path)) throw new Error(`${path} is missing: install the build's Debian packages (scripts/setup)`);
  return readFileSync(path, 'utf8');
};
const match = (text, pattern, what) => {
  const m = pattern.exec(text);
  if (!m) throw new Error(`could not read ${what}`);
  return m[1];
};

// The "Copyright ..." lines of a licence text, as its holders wrote them.
function copyrightLines(text) {
  return text.split('\n').map((line) => line.trim())
    .filter((line) => /^Copyright\b/.test(line) && !/^Copyright (License|notice)/i.test(line))
    .map((line) => line.replace(/^Copyright\s*(\(c\)|©)?\s*/i, ''));
}

// A paragraph's text from a DEP-5 file: its fields, with continuation lines
// joined and " ." read as an empty line.
function dep5(text) {
  return text.split(/\n\s*\n/).map((block) => {
    const fields = {};
    let key = null;
    for (const line of block.split('\n')) {
      if (/^\s/.test(line) && key) fields[key].push(line.slice(1) === '.' ? '' : line.slice(1));
      else if (line.includes(':')) {
        key = line.slice(0, line.indexOf(':'));
        fields[key] = [line.slice(line.indexOf(':') + 1).trim()];
      }
    }
    return fields;
  });
}

// The copyright holders and the licence text of a header-only library from
// its Debian package's copyright file: the paragraphs of the headers the
// build includes (`files` tells them by their Files field), and the text of
// their licence.
function fromDebianCopyright(path, files) {
  const paragraphs = dep5(readSystem(path));
  const used = paragraphs.filter((p) => p.Files && files(p.Files.join(' ')));
  if (!used.length) throw new Error(`${path} names none of the files the build uses`);
  const name = used[0].License[0];
  const standalone = paragraphs.find((p) => !p.Files && p.License?.[0] === name);
  if (!standalone) throw new Error(`${path} has no text for the licence ${name}`);
  return {
    copyright: used.flatMap((p) => p.Copyright.filter(Boolean).map((c) => c.trim())),
    text: standalone.License.slice(1).join('\n'),
  };
}

// The licence at the end of a single-header library, between the line that
// opens it and the comment's end.
function trailingLicense(source, opening) {
  const start = source.lastIndexOf(opening);
  if (start < 0) throw new Error(`no licence statement "${opening}"`);
  const end = source.indexOf('*/', start);
  return source.slice(start, end).replace(/^-{10,}$/gm, '').replace(/\n{3,}/g, '\n\n').trim();
}

const llamaVersion = () => {
  const cmake = read('third_party/llama.cpp/CMakeLists.txt');
  const part = (name) => match(cmake, new RegExp(`set\\(LLAMA_VERSION_${name} (\\d+)\\)`), `llama.cpp's version (${name})`);
  return `${part('MAJOR')}.${part('MINOR')}.${part('PATCH')}`;
};
const ggmlVersion = () => {
  const cmake = read('third_party/llama.cpp/ggml/CMakeLists.txt');
  const part = (name) => match(cmake, new RegExp(`set\\(GGML_VERSION_${name} (\\d+)\\)`), `ggml's version (${name})`);
  return `${part('MAJOR')}.${part('MINOR')}.${part('PATCH')}`;
};
const npmPackage = (name) => JSON.parse(read(`ui/node_modules/${name}/package.json`));

// Every work, in the order the copyright file and the view list them. `use`
// names what it does in Kavro (the view words it in the interface's
// language); `spdx` is the licence as SPDX writes it, `dep5` as the copyright
// file names it; `common` points the copyright file at Debian's copy of a
// long standard text instead of repeating it.
export function embeddedWorks() {
  const llama = read('third_party/llama.cpp/LICENSE');
  const stb = read('third_party/llama.cpp/vendor/stb/stb_image.h');
  const miniaudio = read('third_party/llama.cpp/vendor/miniaudio/miniaudio.h');
  const json = fromDebianCopyright('/usr/share/doc/nlohmann-json3-dev/copyright',
    (files) => files === '*' || files.startsWith('include/'));
  const asio = fromDebianCopyright('/usr/share/doc/libasio-dev/copyright',
    (files) => files === '*' || files.startsWith('include/'));
  const detector = read('models/face_detection_yunet_2023mar.LICENSE');
  const recognizer = read('models/fr_feature.LICENSE');
  const preact = read('ui/node_modules/preact/LICENSE');
  const htm = read('ui/node_modules/htm/LICENSE');
  const sha256 = read('third_party/llama.cpp/vendor/hash/sha256/LICENSE');
  const rotate = read('third_party/llama.cpp/vendor/hash/rotate-bits/LICENSE.md');
  return [
    { id: 'yunet', use: 'detector', name: 'YuNet face detector', version: '2023mar', program: 'kavro',
      source: 'https://github.com/opencv/opencv_zoo/tree/main/models/face_detection_yunet',
      files: ['models/face_detection_yunet_2023mar.onnx'], copyright: copyrightLines(detector),
      spdx: 'MIT', dep5: 'Expat', text: detector },
    // From the npm package that scripts/fetch-assets takes it from (its
    // licence field: MIT).
    { id: 'fr-feature', use: 'recognizer', name: 'Face recognizer network of faceplugin-face-recognition-js',
      version: '0.0.1', program: 'kavro',
      source: 'https://www.npmjs.com/package/faceplugin-face-recognition-js',
      files: ['models/fr_feature.onnx'], copyright: copyrightLines(recognizer),
      spdx: 'MIT', dep5: 'Expat', text: recognizer },
    ...['preact', 'htm'].map((name) => {
      const pkg = npmPackage(name);
      const text = name === 'preact' ? preact : htm;
      return { id: name, use: 'interface', name: name === 'preact' ? 'Preact' : 'htm', version: pkg.version, program: 'kavro',
        source: `https://www.npmjs.com/package/${name}`, files: [`ui/node_modules/${name}/*`], copyright: copyrightLines(text),
        spdx: pkg.license, dep5: pkg.license === 'MIT' ? 'Expat' : pkg.license, text,
        ...(pkg.license === 'Apache-2.0' ? { common: 'Apache-2.0' } : {}) };
    }),
    { id: 'nlohmann-json', use: 'core', name: 'JSON for Modern C++',
      version: match(readSystem('/usr/include/nlohmann/json.hpp'), /version (\d+\.\d+\.\d+)/, 'the version of JSON for Modern C++'),
      program: 'kavro', source: 'https://github.com/nlohmann/json', files: ['usr/include/nlohmann/*'], debian: 'nlohmann-json3-dev',
      copyright: json.copyright, spdx: 'MIT', dep5: 'Expat', text: json.text },
    { id: 'asio', use: 'core', name: 'Asio',
      version: match(readSystem('/usr/include/asio/version.hpp'), /#define ASIO_VERSION \d+ \/\/ (\d+\.\d+\.\d+)/, "Asio's version"),
      program: 'kavro', source: 'https://think-async.com/Asio/', files: ['usr/include/asio.hpp', 'usr/include/asio/*'], debian: 'libasio-dev',
      copyright: asio.copyright, spdx: 'BSL-1.0', dep5: 'BSL-1.0', text: asio.text },
    { id: 'llama-cpp', use: 'describe', name: 'llama.cpp', version: llamaVersion(), program: 'kavro-describe',
      source: 'https://github.com/ggml-org/llama.cpp', files: ['third_party/llama.cpp/*'], copyright: copyrightLines(llama),
      spdx: 'MIT', dep5: 'Expat', text: llama },
    { id: 'ggml', use: 'describe', name: 'ggml', version: ggmlVersion(), program: 'kavro-describe',
      source: 'https://github.com/ggml-org/ggml', files: ['third_party/llama.cpp/ggml/*'], copyright: copyrightLines(llama),
      spdx: 'MIT', dep5: 'Expat', text: llama },
    { id: 'stb-image', use: 'describe', name: 'stb_image',
      version: match(stb, /stb_image - (v[\d.]+)/, "stb_image's version"), program: 'kavro-describe',
      source: 'https://github.com/nothings/stb', files: ['third_party/llama.cpp/vendor/stb/stb_image.h'],
      copyright: copyrightLines(trailingLicense(stb, 'This software is available under 2 licenses')),
      spdx: 'MIT OR Unlicense', dep5: 'Expat or Unlicense',
      text: trailingLicense(stb, 'This software is available under 2 licenses') },
    { id: 'miniaudio', use: 'describe', name: 'miniaudio',
      version: match(miniaudio, /miniaudio - (v[\d.]+)/, "miniaudio's version"), program: 'kavro-describe',
      source: 'https://github.com/mackron/miniaudio', files: ['third_party/llama.cpp/vendor/miniaudio/miniaudio.h'],
      copyright: copyrightLines(trailingLicense(miniaudio, 'This software is available as a choice of the following licenses')),
      spdx: 'Unlicense OR MIT-0', dep5: 'Unlicense or MIT-0',
      text: trailingLicense(miniaudio, 'This software is available as a choice of the following licenses') },
    { id: 'sha256', use: 'describe', name: 'SHA-256 of the LZMA SDK', version: '2010-06-11', program: 'kavro-describe',
      source: 'https://www.7-zip.org/sdk.html', files: ['third_party/llama.cpp/vendor/hash/sha256/*'],
      copyright: ['2010 Igor Pavlov'], spdx: 'LicenseRef-public-domain', dep5: 'public-domain', text: sha256.trim() },
    { id: 'rotate-bits', use: 'describe', name: 'rotate-bits', version: null, program: 'kavro-describe',
      source: 'https://github.com/jb55/rotate-bits.h', files: ['third_party/llama.cpp/vendor/hash/rotate-bits/*'],
      copyright: copyrightLines(rotate), spdx: 'MIT', dep5: 'Expat', text: rotate },
  ];
}

// A DEP-5 field's value over several lines: each continued line indented by
// one space, an empty one written " .", tabs as spaces, no trailing blanks.
function continued(text) {
  return text.replace(/\r/g, '').replace(/\t/g, '        ').split('\n')
    .map((line) => line.replace(/\s+$/, ''))
    .map((line) => (line === '' ? ' .' : ` ${line}`))
    .join('\n')
    .replace(/^( \.\n)+/, '').replace(/(\n \.)+$/, '');
}

// The machine-readable copyright file of the Debian package: the program's
// own paragraph, then one per embedded work with its licence text (or, for
// a standard text Debian carries, the place of Debian's copy).
export function debianCopyright({ license, year }) {
  const out = [
    'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/',
    'Upstream-Name: Kavro',
    'Upstream-Contact: Kavro Maintainers <maintainers@kavro.app>',
    'Source: https://kavro.app',
    '',
    'Files: *',
    `Copyright: ${year} ${holder}`,
    `License: ${license}`,
    continued(ownLicense(license)),
  ];
  for (const work of embeddedWorks()) {
    out.push('');
    out.push(`Files: ${work.files.join('\n ')}`);
    out.push(`Copyright: ${work.copyright.join('\n ')}`);
    out.push(`License: ${work.dep5}`);
    out.push(work.common
      ? continued(`On Debian systems the full text of the ${work.common} licence is in\n/usr/share/common-licenses/${work.common}.`)
      : continued(work.text));
    const from = work.debian ? ` (compiled in from Debian's ${work.debian})` : '';
    out.push(`Comment: ${work.name}${work.version ? ` ${work.version}` : ''}, built into ${work.program}${from}; ${work.source}`);
  }
  return `${out.join('\n')}\n`;
}

// What the licences view shows: the program's own licence and every work.
export function viewNotices({ license }) {
  return {
    own: { name: 'Kavro', copyright: [holder], spdx: license, text: ownLicense(license) },
    works: embeddedWorks().map(({ id, use, name, version, program, copyright, spdx, text }) =>
      ({ id, use, name, version, program, copyright, spdx, text })),
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [what, ...rest] = process.argv.slice(2);
  const option = (name) => {
    const i = rest.indexOf(`--${name}`);
    if (i < 0 || !rest[i + 1]) throw new Error(`--${name} is needed`);
    return rest[i + 1];
  };
  if (what === 'copyright') process.stdout.write(debianCopyright({ license: option('license'), year: option('year') }));
  else if (what === 'json') process.stdout.write(`${JSON.stringify(viewNotices({ license: option('license') }), null, 2)}\n`);
  else {
    process.stderr.write('usage: node scripts/notices.mjs copyright --license SPDX --year YYYY | json --license SPDX\n');
    process.exit(2);
  }
}
