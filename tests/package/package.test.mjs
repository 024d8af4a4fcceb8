// The release packages that scripts/package makes from the build's install
// tree: the Debian package (its files, its control fields with a Depends line
// from the shared-library scan, and lintian's verdict) and the self-update's
// package (both programs at its top, signed with the command it prints).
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
      './usr/bin/kavro -> ../lib/kavro/kavro',
      './usr/lib/kavro/kavro',
      './usr/lib/kavro/kavro-describe',
      `./usr/share/applications/${id}.desktop`,
      './usr/share/doc/kavro/changelog.gz',
      './usr/share/doc/kavro/copyright',
      `./usr/share/icons/hicolor/128x128/apps/${id}.png`,
      `./usr/share/icons/hicolor/256x256/apps/${id}.png`,
      `./usr/share/icons/hicolor/32x32/apps/${id}.png`,
      `./usr/share/metainfo/${id}.metainfo.xml`,
    ].sort());
    for (const line of listing) assert.match(line, /^\S+ root\/root /, line);
  });

  test('its control fields name the version, the architecture and what the programs link against', () => {
    const field = (name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim();
    assert.equal(field('Package'), 'kavro');
    assert.equal(field('Version'), config.version);
    assert.equal(field('Architecture'), arch);
    assert.equal(field('Description').split('\n')[0], config.description);
    const depends = field('Depends').split(', ').map((d) => d.split(' ')[0]);
    for (const library of ['libc6', 'libstdc++6', 'libgtk-3-0', 'libwebkit2gtk-4.1-0', 'libsqlite3-0', 'libgomp1']) {
      assert.ok(depends.includes(library), `${library} not in ${field('Depends')}`);
    }
    // Versions as the libraries' packages declare them, not a hand-written list.
    assert.match(field('Depends'), /libc6 \(>= 2\.\d+\)/);
    const info = execFileSync('dpkg-deb', ['-I', deb], { encoding: 'utf8' });
    assert.match(info, /^ Depends: /m);
    assert.match(info, /^ Installed-Size: \d+$/m);
  });

  test('lintian finds no error', () => {
    const run = spawnSync('lintian', ['--no-tag-display-limit', deb], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stdout + run.stderr);
    assert.deepEqual(run.stdout.split('\n').filter((line) => line.startsWith('E:')), []);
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
