// The release packages that scripts/package makes from the build's install
// tree: the Debian package (its files, its control fields with a Depends line
// from the shared-library scan and the interface's fonts, its hardened
// programs, a copyright file that names every work built into them, and
// lintian's verdict at the pedantic level), the AppStream screenshots of the
// real window, and the self-update's package (both programs at its top,
// signed with the command it prints).
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const config = JSON.parse(readFileSync(join(root, 'config/kavro.json'), 'utf8'));
const id = config.identifier;
const arch = execFileSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).trim();
const machine = execFileSync('uname', ['-m'], { encoding: 'utf8' }).trim();
const deb = join(root, `build/kavro_${config.version}_${arch}.deb`);
const update = join(root, `build/kavro-${config.version}-linux-${machine}.tar.gz`);

describe('the release packages', () => {
  let printed;
  let work;

  before(() => {
    printed = execFileSync(join(root, 'scripts/package'), { cwd: root, encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
    work = mkdtempSync(join(root, 'build', 'package-test-'));
  });

  after(() => {
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('the Debian package holds the install tree under /usr and its documents', () => {
    assert.ok(existsSync(deb), printed);
    const listing = execFileSync('dpkg-deb', ['-c', deb], { encoding: 'utf8' }).trim().split('\n');
    const entries = listing.map((line) => line.split(/\s+/).slice(5).join(' ')).filter((name) => !name.endsWith('/'));
    assert.deepEqual(entries.sort(), [
      './usr/bin/kavro -> ../libexec/kavro/kavro',
      './usr/libexec/kavro/kavro',
      './usr/libexec/kavro/kavro-describe',
      `./usr/share/applications/${id}.desktop`,
      './usr/share/doc/kavro/changelog.gz',
      './usr/share/doc/kavro/copyright',
      ...[16, 24, 32, 48, 64, 128, 256].map((n) => `./usr/share/icons/hicolor/${n}x${n}/apps/${id}.png`),
      `./usr/share/icons/hicolor/scalable/apps/${id}.svg`,
      `./usr/share/icons/hicolor/symbolic/apps/${id}-symbolic.svg`,
      './usr/share/lintian/overrides/kavro',
      './usr/share/man/man1/kavro.1.gz',
      `./usr/share/metainfo/${id}.metainfo.xml`,
    ].sort());
    for (const line of listing) assert.match(line, /^\S+ root\/root /, line);
  });

  test('its control fields name the version, the architecture, the home page, what the programs link against and the fonts', () => {
    const field = (name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim();
    assert.equal(field('Package'), 'kavro');
    assert.equal(field('Version'), config.version);
    assert.equal(field('Architecture'), arch);
    assert.equal(field('Homepage'), 'https://kavro.app');
    // The synopsis is the configured description without its article.
    assert.equal(field('Description').split('\n')[0], config.description.replace(/^A /, ''));
    const depends = field('Depends').split(', ').map((d) => d.split(' ')[0]);
    // The interface is drawn in Noto Sans and Noto Sans Arabic; originals open through gio.
    for (const library of ['libc6', 'libstdc++6', 'libgtk-3-0', 'libwebkit2gtk-4.1-0', 'libsqlite3-0', 'libgomp1', 'fonts-noto-core',
      'libglib2.0-bin']) {
      assert.ok(depends.includes(library), `${library} not in ${field('Depends')}`);
    }
    // Versions as the libraries' packages declare them, not a hand-written list.
    assert.match(field('Depends'), /libc6 \(>= 2\.\d+\)/);
    const info = execFileSync('dpkg-deb', ['-I', deb], { encoding: 'utf8' });
    assert.match(info, /^ Depends: /m);
    assert.match(info, /^ Installed-Size: \d+$/m);
  });

  test('lintian finds nothing, at the pedantic level with the experimental and informational tags', () => {
    const run = spawnSync('lintian', ['-EvIL', '+pedantic', '--tag-display-limit', '0', deb], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stdout + run.stderr);
    assert.deepEqual(run.stdout.split('\n').filter((line) => /^[EWIPXO]: /.test(line)), []);
  });

  test('its programs are hardened as Debian builds them, and carry no compiler notes', () => {
    const unpacked = join(work, 'deb');
    execFileSync('dpkg-deb', ['-x', deb, unpacked]);
    for (const program of ['kavro', 'kavro-describe']) {
      const path = join(unpacked, 'usr/libexec/kavro', program);
      const header = execFileSync('readelf', ['-hlSdW', path], { encoding: 'utf8' });
      assert.match(header, /Type:\s+DYN \(Position-Independent Executable file\)/, program);
      assert.match(header, /GNU_RELRO/, program);
      assert.match(header, /\(FLAGS\)\s+BIND_NOW/, program);
      assert.doesNotMatch(header, / \.comment /, program);
      const symbols = execFileSync('readelf', ['--dyn-syms', '-W', path], { encoding: 'utf8' });
      assert.match(symbols, / __stack_chk_fail\b/, `${program}: no stack protector`);
      assert.match(symbols, / __\w+_chk\b(?<!__stack_chk)/, `${program}: no fortified call`);
    }
  });

  test('its copyright file is machine-readable and names every work built into the programs, with its licence', () => {
    const text = readFileSync(join(root, 'build/package/root/usr/share/doc/kavro/copyright'), 'utf8');
    const paragraphs = text.trim().split(/\n\n/).map((block) => {
      const fields = {};
      let key;
      for (const line of block.split('\n')) {
        if (line.startsWith(' ')) fields[key] += `\n${line.slice(1) === '.' ? '' : line.slice(1)}`;
        else [key, fields[key]] = [line.slice(0, line.indexOf(':')), line.slice(line.indexOf(':') + 1).trim()];
      }
      return fields;
    });
    assert.equal(paragraphs[0].Format, 'https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/');
    const files = paragraphs.filter((p) => p.Files);
    // The program's own licence stays as the build configured it.
    const own = /^KAVRO_LICENSE:STRING=(.*)$/m.exec(readFileSync(join(root, 'build/CMakeCache.txt'), 'utf8'))[1];
    assert.equal(files[0].Files, '*');
    assert.equal(files[0].License.split('\n')[0], own);
    const works = [
      ['YuNet face detector', 'Expat', /^2020 Shiqi Yu/, 'models/face_detection_yunet_2023mar.LICENSE'],
      ['Face recognizer network of faceplugin-face-recognition-js', 'Expat', /^2021 gitguanqi$/, 'models/fr_feature.LICENSE'],
      ['Preact', 'Expat', /Jason Miller/, 'ui/node_modules/preact/LICENSE'],
      ['htm', 'Apache-2.0', /Google/, null],
      ['JSON for Modern C++', 'Expat', /Niels Lohmann/, null],
      ['Asio', 'BSL-1.0', /Christopher M\. Kohlhoff/, null],
      ['llama.cpp', 'Expat', /The ggml authors/, 'third_party/llama.cpp/LICENSE'],
      ['ggml', 'Expat', /The ggml authors/, 'third_party/llama.cpp/LICENSE'],
      ['stb_image', 'Expat or Unlicense', /Sean Barrett/, null],
      ['miniaudio', 'Unlicense or MIT-0', /David Reid/, null],
      ['SHA-256 of the LZMA SDK', 'public-domain', /Igor Pavlov/, 'third_party/llama.cpp/vendor/hash/sha256/LICENSE'],
      ['rotate-bits', 'Expat', /William Casarin/, 'third_party/llama.cpp/vendor/hash/rotate-bits/LICENSE.md'],
    ];
    assert.equal(files.length, works.length + 1, files.map((p) => p.Comment).join('\n'));
    const words = (t) => t.split(/\s+/).filter(Boolean).join(' ');
    for (const [name, license, holder, source] of works) {
      const p = files.find((f) => f.Comment?.startsWith(`${name} `) || f.Comment?.startsWith(`${name},`));
      assert.ok(p, `no paragraph for ${name}`);
      assert.equal(p.License.split('\n')[0], license, name);
      assert.match(p.Copyright, holder, name);
      // The whole licence text, as the work itself carries it.
      const body = p.License.split('\n').slice(1).join('\n');
      if (source) assert.equal(words(body), words(readFileSync(join(root, source), 'utf8')), name);
      else if (license === 'Apache-2.0') assert.ok(existsSync('/usr/share/common-licenses/Apache-2.0') && body.includes('/usr/share/common-licenses/Apache-2.0'));
      else assert.match(body, /Permission is hereby granted|Boost Software License/, `${name} has no licence text`);
      if (license.includes(' or ')) assert.match(body, /public domain/i, `${name}: the other choice's text`);
    }
  });

  test('the AppStream screenshots are made from the real window, in English and Arabic, where the metadata names them', () => {
    const xml = readFileSync(join(root, `build/package/root/usr/share/metainfo/${id}.metainfo.xml`), 'utf8');
    const images = [...xml.matchAll(/<image type="source" width="(\d+)" height="(\d+)"( xml:lang="(\w+)")?>([^<]+)<\/image>/g)];
    assert.deepEqual(images.map((m) => m[4] ?? 'en'), ['en', 'ar']);
    for (const [, width, height, , , url] of images) {
      assert.ok(url.startsWith(`https://kavro.app/screenshots/${config.version}/`), url);
      const png = readFileSync(join(root, `build/screenshots/appstream/${config.version}`, url.split('/').pop()));
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [Number(width), Number(height)]);
      assert.deepEqual([Number(width), Number(height)], [config.app.windows[0].width, config.app.windows[0].height]);
    }
    assert.match(printed, new RegExp(`Publish the AppStream screenshots at https://kavro\\.app/screenshots/${config.version.replaceAll('.', '\\.')}/`));
  });

  test('the update package holds both programs, and the printed command signs it for its version', () => {
    const names = execFileSync('tar', ['-tzf', update], { encoding: 'utf8' }).trim().split('\n');
    assert.deepEqual(names, ['kavro', 'kavro-describe']);
    const unpacked = join(work, 'unpacked');
    mkdirSync(unpacked);
    execFileSync('tar', ['-xzf', update, '-C', unpacked]);
    assert.equal(execFileSync(join(unpacked, 'kavro'), ['--version'], { encoding: 'utf8' }), `Kavro ${config.version}\n`);

    const command = /^\s*(minisign -S .*)$/m.exec(printed)?.[1];
    assert.ok(command, printed);
    assert.equal(command, `minisign -S -s <your secret key> -m build/kavro-${config.version}-linux-${machine}.tar.gz -t "version:${config.version}"`);
    const key = join(work, 'test.key');
    const pub = join(work, 'test.pub');
    execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', key], { stdio: 'ignore' });
    const args = ['-S', '-s', key, '-m', update, '-x', join(work, 'update.minisig'), '-t', `version:${config.version}`];
    execFileSync('minisign', args, { cwd: root, stdio: 'ignore' });
    const verified = execFileSync('minisign', ['-V', '-p', pub, '-m', update, '-x', join(work, 'update.minisig')], { encoding: 'utf8' });
    assert.match(verified, new RegExp(`Trusted comment: version:${config.version.replaceAll('.', '\\.')}`));
  });
});
