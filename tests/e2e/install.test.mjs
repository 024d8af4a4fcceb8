// The install tree: cmake --install into a staging folder lays out the two
// programs side by side, the link on PATH, the desktop entry, the icons and
// the AppStream description, each valid for the desktop's own tools; and the
// installed program, started from a folder with nothing of the checkout
// beside it, opens its window with everything it needs embedded and finds its
// helper program.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { lstatSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { KavroWindow, privateBus, until } from './kavro.mjs';
import { endProgram, freePort, removeDir, root } from './webdriver.mjs';

const config = JSON.parse(readFileSync(join(root, 'config/kavro.json'), 'utf8'));
const id = config.identifier;

function filesUnder(dir) {
  const out = [];
  const walk = (d) => {
    for (const entry of readdirSync(d, { withFileTypes: true })) {
      const path = join(d, entry.name);
      if (entry.isDirectory()) walk(path);
      else out.push(relative(dir, path));
    }
  };
  walk(dir);
  return out.sort();
}

// The keys of a desktop entry's main group.
function desktopEntry(text) {
  const keys = {};
  let group = null;
  for (const line of text.split('\n')) {
    if (line.startsWith('[')) group = line;
    else if (group === '[Desktop Entry]' && line.includes('=')) keys[line.slice(0, line.indexOf('='))] = line.slice(line.indexOf('=') + 1);
  }
  return keys;
}

const pngSize = (path) => {
  const png = readFileSync(path);
  assert.equal(png.readUInt32BE(0), 0x89504e47, `${path} is no PNG`);
  return [png.readUInt32BE(16), png.readUInt32BE(20)];
};

describe('the installed program', { timeout: 300000 }, () => {
  let home;
  let stage;
  let prefix;
  let bus;
  let program;
  let window;

  before(() => {
    mkdirSync(join(root, 'build'), { recursive: true });
    home = mkdtempSync(join(root, 'build', 'e2e-install-'));
    stage = join(home, 'stage');
    prefix = join(stage, 'usr');
    execFileSync('cmake', ['--install', join(root, 'build'), '--prefix', '/usr'], {
      env: { ...process.env, DESTDIR: stage }, stdio: ['ignore', 'ignore', 'inherit'],
    });
  });

  after(async () => {
    await window?.close();
    await endProgram(program, 'SIGKILL');
    bus?.stop();
    if (home) removeDir(home);
  });

  test('lays out the programs, the link, the desktop entry, the icons and the metadata', () => {
    const sizes = [16, 24, 32, 48, 64, 128, 256];
    assert.deepEqual(filesUnder(prefix), [
      'bin/kavro',
      `share/applications/${id}.desktop`,
      ...sizes.map((n) => `share/icons/hicolor/${n}x${n}/apps/${id}.png`),
      `share/icons/hicolor/scalable/apps/${id}.svg`,
      `share/icons/hicolor/symbolic/apps/${id}-symbolic.svg`,
      'share/man/man1/kavro.1',
      `share/metainfo/${id}.metainfo.xml`,
      'libexec/kavro/kavro',
      'libexec/kavro/kavro-describe',
    ].sort());
    assert.ok(lstatSync(join(prefix, 'bin/kavro')).isSymbolicLink());
    assert.equal(readlinkSync(join(prefix, 'bin/kavro')), '../libexec/kavro/kavro');
    for (const program of ['libexec/kavro/kavro', 'libexec/kavro/kavro-describe']) {
      assert.equal(lstatSync(join(prefix, program)).mode & 0o777, 0o755, program);
    }
    for (const size of sizes) {
      assert.deepEqual(pngSize(join(prefix, `share/icons/hicolor/${size}x${size}/apps/${id}.png`)), [size, size]);
    }
    // The drawing and its one-colour form, as librsvg (the icon theme's
    // loader) renders them.
    for (const [svg, size] of [[`scalable/apps/${id}.svg`, 256], [`symbolic/apps/${id}-symbolic.svg`, 16]]) {
      const header = execFileSync('vipsheader', ['-a', join(prefix, 'share/icons/hicolor', svg)], { encoding: 'utf8' });
      assert.match(header, new RegExp(`^width: ${size}$`, 'm'), svg);
      assert.match(header, new RegExp(`^height: ${size}$`, 'm'), svg);
    }
    const manual = spawnSync('man', ['--warnings', '-l', join(prefix, 'share/man/man1/kavro.1')],
      { encoding: 'utf8', env: { ...process.env, MANWIDTH: '80', LC_ALL: 'C.UTF-8' } });
    assert.equal(manual.status, 0, manual.stderr);
    assert.equal(manual.stderr, '');
    assert.match(manual.stdout, /^NAME\n {7}kavro - find the people in your photos$/m);
    assert.equal(execFileSync(join(prefix, 'bin/kavro'), ['--version'], { encoding: 'utf8' }), `Kavro ${config.version}\n`);
  });

  test('has a desktop entry that the desktop takes', () => {
    const path = join(prefix, `share/applications/${id}.desktop`);
    const checked = spawnSync('desktop-file-validate', [path], { encoding: 'utf8' });
    assert.equal(checked.status, 0, checked.stdout + checked.stderr);
    assert.doesNotMatch(checked.stdout + checked.stderr, /error/i);
    const entry = desktopEntry(readFileSync(path, 'utf8'));
    assert.deepEqual({
      Type: entry.Type, Name: entry.Name, Exec: entry.Exec, Icon: entry.Icon, Categories: entry.Categories,
      StartupNotify: entry.StartupNotify, StartupWMClass: entry.StartupWMClass, Comment: entry.Comment,
    }, {
      Type: 'Application', Name: 'Kavro', Exec: 'kavro', Icon: id, Categories: 'Graphics;Photography;',
      StartupNotify: 'true', StartupWMClass: 'Kavro', Comment: config.description,
    });
    for (const key of ['GenericName', 'GenericName[ar]', 'Comment[ar]']) assert.ok(entry[key], `${key} is missing`);
    assert.match(entry['Comment[ar]'], /[\u0600-\u06ff]/);
  });

  test('has AppStream metadata that the validator takes', () => {
    const path = join(prefix, `share/metainfo/${id}.metainfo.xml`);
    const checked = spawnSync('appstreamcli', ['validate', '--pedantic', '--no-net', path], { encoding: 'utf8' });
    assert.equal(checked.status, 0, checked.stdout + checked.stderr);
    const xml = readFileSync(path, 'utf8');
    assert.match(xml, new RegExp(`<id>${id.replaceAll('.', '\\.')}</id>`));
    assert.match(xml, new RegExp(`<release version="${config.version.replaceAll('.', '\\.')}" date="\\d{4}-\\d{2}-\\d{2}"/>`));
    assert.match(xml, new RegExp(`<launchable type="desktop-id">${id.replaceAll('.', '\\.')}\\.desktop</launchable>`));
    assert.match(xml, /<summary xml:lang="ar">[\u0600-\u06ff]/);
    assert.match(xml, /<p xml:lang="ar">/);
    assert.match(xml, /<url type="homepage">https:\/\/kavro\.app<\/url>/);
    assert.match(xml, /<caption xml:lang="ar">[\u0600-\u06ff]/);
    const version = config.version.replaceAll('.', '\\.');
    assert.match(xml, new RegExp(`<image type="source" width="1280" height="820">https://kavro\\.app/screenshots/${version}/setup-en\\.png</image>`));
    assert.match(xml, new RegExp(`<image type="source" width="1280" height="820" xml:lang="ar">https://kavro\\.app/screenshots/${version}/setup-ar\\.png</image>`));
  });

  test('starts from another folder, opens its window and finds its helper', async () => {
    const elsewhere = mkdtempSync(join(tmpdir(), 'kavro-installed-'));
    const dataHome = join(home, 'data');
    mkdirSync(dataHome);
    bus = await privateBus();
    const target = `127.0.0.1:${await freePort()}`;
    program = spawn(join(prefix, 'bin/kavro'), ['--automation'], {
      cwd: elsewhere,
      env: { ...process.env, XDG_DATA_HOME: dataHome, WEBKIT_INSPECTOR_SERVER: target, DBUS_SESSION_BUS_ADDRESS: bus.address,
        NO_AT_BRIDGE: '1', GSETTINGS_BACKEND: 'memory', LANG: 'en_US.UTF-8', LC_ALL: '', LC_MESSAGES: '', LANGUAGE: '' },
      stdio: 'ignore',
    });
    try {
      window = await KavroWindow.attach({ target, lang: 'en', name: 'installed' });
      await window.waitFor("!!document.querySelector('.setup-page')", 'the setup page');
      const status = await window.call('get_describe_model_status', {});
      assert.equal(status.helperPresent, true);
      assert.equal(await window.count('.app-error'), 0, await window.text('.app-error'));
      await window.shot('setup');

      // The desktop groups the window under the entry: its class and its application id.
      const xid = await until(() => {
        try {
          return execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(program.pid)], { encoding: 'utf8' }).trim().split('\n')[0];
        } catch {
          return false;
        }
      }, 'the window of the installed program');
      const props = execFileSync('xprop', ['-id', xid, 'WM_CLASS', '_GTK_APPLICATION_ID'], { encoding: 'utf8' });
      assert.match(props, /WM_CLASS\(STRING\) = "kavro", "Kavro"/);
      assert.match(props, new RegExp(`_GTK_APPLICATION_ID\\(UTF8_STRING\\) = "${id.replaceAll('.', '\\.')}"`));
    } finally {
      removeDir(elsewhere);
    }
  });
});
