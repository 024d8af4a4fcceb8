// The command wrappers, subscriptions and dialogs against a scripted shell,
// browser preview mode, the recent error ring, and the wrappers against the
// core's own command table.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { beforeEach, describe, test } from 'node:test';
import { installBrowser, installShell } from './helpers.mjs';
import * as bridge from '../../ui/src/bridge/index.js';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const camel = (name) => name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());

// The commands the interface uses; the core registers these and
// search_photos_page, which the interface never calls.
const interfaceCommands = [
  'get_library_state', 'set_library_folder', 'remove_library_folder', 'preview_relink_source', 'apply_relink_source',
  'clear_catalog', 'stop_operation', 'begin_library_index', 'get_photo_failures', 'reveal_in_folder', 'open_original',
  'get_face_index_state', 'set_detector_size', 'begin_face_index', 'get_analysis_state', 'begin_analysis',
  'get_photo_composition', 'set_photo_composition', 'search_by_photo', 'get_people_page', 'get_people',
  'get_person_photos_page', 'get_person_composition_counts', 'name_person', 'ignore_face', 'reject_face',
  'reject_person', 'merge_people', 'move_face', 'get_merge_suggestions', 'confirm_merge_suggestion',
  'dismiss_merge_suggestion', 'set_person_cover_image', 'set_person_cover_from_face', 'reset_person_cover',
  'get_update_status', 'set_update_check', 'check_for_updates', 'install_update', 'get_diagnostic_report',
  'list_albums', 'get_album_page', 'create_album', 'create_collection_command', 'rename_album', 'delete_album',
  'add_photos_to_album', 'remove_photos_from_album', 'restore_album_exclusions', 'update_album_details',
  'set_album_cover', 'preview_album_rule', 'update_album_rule', 'undo_album_rule', 'get_event_suggestions',
  'preview_album_assignment', 'assign_to_album', 'resolve_folder_scope', 'open_photo', 'reveal_photo',
  'search_photos', 'prepare_export', 'begin_export', 'get_export_progress', 'reveal_export',
  'get_describe_model_status', 'download_describe_model', 'stop_describe_model_download', 'remove_describe_model',
  'dismiss_describe_note', 'pick_people_from_description',
];

// The core's table: each registered command with its argument keys.
function coreTable() {
  const source = readFileSync(join(root, 'src/app/commands.cpp'), 'utf8').replace(/\/\/[^\n]*/g, '');
  return [...source.matchAll(/\bcommand<[^(]*>\(\s*"([a-z0-9_]+)",\s*\{([^}]*)\}/g)]
    .map((m) => ({ name: m[1], keys: [...m[2].matchAll(/"([A-Za-z0-9]+)"/g)].map((k) => k[1]) }));
}
const registeredCommands = () => coreTable().map((c) => c.name);

describe('the wrappers and the core command table', () => {
  test('one wrapper for each command the interface uses, named after it', () => {
    assert.equal(interfaceCommands.length, 71);
    assert.deepEqual([...bridge.wrappedCommands].sort(), [...interfaceCommands].sort());
    for (const name of interfaceCommands) assert.equal(typeof bridge[camel(name)], 'function', camel(name));
  });

  test('every registered command but search_photos_page has a wrapper', (t) => {
    const registered = registeredCommands();
    for (const name of ['get_library_state', 'get_person_photos_page', 'get_people_page', 'get_diagnostic_report'])
      assert.ok(registered.includes(name), `${name} not found in commands.cpp`);
    assert.equal(new Set(registered).size, registered.length, 'a command is registered twice');
    const unwrapped = registered.filter((name) => !bridge.wrappedCommands.includes(name));
    assert.deepEqual(unwrapped.filter((name) => name !== 'search_photos_page'), []);
    const pending = bridge.wrappedCommands.filter((name) => !registered.includes(name));
    t.diagnostic(`registered: ${registered.length}; wrapped but not registered (${pending.length}): ${pending.join(', ')}`);
    for (const name of pending) assert.ok(interfaceCommands.includes(name), name);
  });

  test('each wrapper sends the argument keys the core reads, all but the page size', () => {
    for (const { name, keys } of coreTable()) {
      if (name === 'search_photos_page') continue;
      assert.deepEqual(bridge.commandArguments[name], keys.filter((key) => key !== 'limit'), name);
    }
  });

  test('eight event subscriptions: the seven of the jobs and the word that the catalog is damaged', () => {
    assert.deepEqual(bridge.subscribedEvents, ['scan-progress', 'library-folders', 'face-index-progress',
      'analysis-progress', 'update-status', 'describe-model-status', 'export-progress', 'catalog-damaged']);
  });
});

// [wrapper, its arguments, the arguments sent]
const sent = [
  ['getLibraryState', [], {}],
  ['setLibraryFolder', ['/home/me/Photos'], { folder: '/home/me/Photos' }],
  ['removeLibraryFolder', [3], { folderId: 3 }],
  ['previewRelinkSource', [3, '/mnt/new'], { folderId: 3, newPath: '/mnt/new' }],
  ['applyRelinkSource', [3, '/mnt/new'], { folderId: 3, newPath: '/mnt/new' }],
  ['clearCatalog', [], {}],
  ['stopOperation', [], {}],
  ['beginLibraryIndex', [], {}],
  ['getPhotoFailures', [], {}],
  ['revealInFolder', [9], { faceId: 9 }],
  ['openOriginal', [9], { faceId: 9 }],
  ['getFaceIndexState', [], {}],
  ['setDetectorSize', [1280], { detectorSize: 1280 }],
  ['beginFaceIndex', [], {}],
  ['getAnalysisState', [], {}],
  ['beginAnalysis', [], {}],
  ['getPhotoComposition', [5], { photoId: 5, personId: null }],
  ['getPhotoComposition', [5, 2], { photoId: 5, personId: 2 }],
  ['setPhotoComposition', [5, null], { photoId: 5, composition: null, personId: null }],
  ['setPhotoComposition', [5, 'group', 2], { photoId: 5, composition: 'group', personId: 2 }],
  ['searchByPhoto', ['/tmp/a.jpg'], { path: '/tmp/a.jpg' }],
  ['getPeoplePage', [], { includeSingles: false, search: '', sort: 'photos', cursor: null }],
  ['getPeoplePage', [true, 'ann', 'name', 'c1'], { includeSingles: true, search: 'ann', sort: 'name', cursor: 'c1' }],
  ['getPeople', [[1, 2]], { ids: [1, 2] }],
  ['getPersonPhotosPage', [4], { personId: 4, cursor: null, filter: null }],
  ['getPersonPhotosPage', [4, 'c', { composition: 'single' }], { personId: 4, cursor: 'c', filter: { composition: 'single' } }],
  ['getPersonCompositionCounts', [4], { personId: 4, collectionId: null }],
  ['namePerson', [4, 'Ann'], { personId: 4, name: 'Ann' }],
  ['ignoreFace', [9], { faceId: 9 }],
  ['rejectFace', [9], { faceId: 9 }],
  ['rejectPerson', [4], { personId: 4 }],
  ['mergePeople', [4, 5], { sourceId: 4, targetId: 5 }],
  ['moveFace', [9, 5], { faceId: 9, personId: 5 }],
  ['getMergeSuggestions', [], {}],
  ['confirmMergeSuggestion', [4, 5], { leftId: 4, rightId: 5 }],
  ['dismissMergeSuggestion', [4, 5], { leftId: 4, rightId: 5 }],
  ['setPersonCoverImage', [4, '/tmp/c.png'], { personId: 4, path: '/tmp/c.png' }],
  ['setPersonCoverFromFace', [4, 9], { personId: 4, faceId: 9 }],
  ['resetPersonCover', [4], { personId: 4 }],
  ['getUpdateStatus', [], {}],
  ['setUpdateCheck', [true], { enabled: true }],
  ['checkForUpdates', [], {}],
  ['installUpdate', [], {}],
  ['getDiagnosticReport', [], { recentErrors: [], copy: false }],
  ['getDiagnosticReport', [true], { recentErrors: [], copy: true }],
  ['listAlbums', [], { search: '', photoId: null }],
  ['listAlbums', ['trip', 7], { search: 'trip', photoId: 7 }],
  ['getAlbumPage', [2], { albumId: 2, cursor: null }],
  ['createAlbum', ['Trip'], { name: 'Trip', photoIds: [] }],
  ['createAlbum', ['Trip', [1, 2]], { name: 'Trip', photoIds: [1, 2] }],
  ['createCollectionCommand', [{ kind: 'event' }], { collection: { kind: 'event' } }],
  ['renameAlbum', [2, 'New'], { albumId: 2, name: 'New' }],
  ['deleteAlbum', [2], { albumId: 2 }],
  ['addPhotosToAlbum', [2, [1]], { albumId: 2, photoIds: [1] }],
  ['removePhotosFromAlbum', [2, [1]], { albumId: 2, photoIds: [1] }],
  ['restoreAlbumExclusions', [2], { albumId: 2 }],
  ['updateAlbumDetails', [2, { note: 'x' }], { albumId: 2, details: { note: 'x' } }],
  ['setAlbumCover', [2, 1], { albumId: 2, photoId: 1 }],
  ['previewAlbumRule', [2, { version: 2 }], { albumId: 2, rule: { version: 2 } }],
  ['updateAlbumRule', [2, { version: 2 }], { albumId: 2, rule: { version: 2 } }],
  ['undoAlbumRule', [2], { albumId: 2 }],
  ['getEventSuggestions', [2], { albumId: 2 }],
  ['previewAlbumAssignment', [2, { kind: 'photos' }], { albumId: 2, scope: { kind: 'photos' } }],
  ['assignToAlbum', [2, { kind: 'photos' }], { albumId: 2, scope: { kind: 'photos' } }],
  ['resolveFolderScope', ['/p'], { path: '/p' }],
  ['openPhoto', [1], { photoId: 1 }],
  ['revealPhoto', [1], { photoId: 1 }],
  ['searchPhotos', [{ version: 2 }], { filter: { version: 2 }, cursor: null }],
  ['prepareExport', [{ kind: 'album' }], { scope: { kind: 'album' } }],
  ['beginExport', [{ kind: 'album' }, '/tmp/x.zip', true], { scope: { kind: 'album' }, destination: '/tmp/x.zip', nameByDate: true }],
  ['getExportProgress', [], {}],
  ['revealExport', [], {}],
  ['getDescribeModelStatus', [], {}],
  ['downloadDescribeModel', [], {}],
  ['stopDescribeModelDownload', [], {}],
  ['removeDescribeModel', [], {}],
  ['dismissDescribeNote', [], {}],
  ['pickPeopleFromDescription', ['Ann at the beach'], { text: 'Ann at the beach' }],
];

// Wrappers that resolve without a value whatever the core answers.
const answerNothing = ['clear_catalog', 'stop_operation', 'reveal_in_folder', 'open_original', 'name_person',
  'ignore_face', 'reject_face', 'reject_person', 'move_face', 'dismiss_merge_suggestion', 'delete_album',
  'open_photo', 'reveal_photo', 'reveal_export', 'stop_describe_model_download'];

describe('in the desktop shell', () => {
  beforeEach(() => bridge.clearRecentErrors());

  test('every wrapper sends exactly its argument keys', async () => {
    const names = new Set(sent.map(([w]) => w));
    for (const name of interfaceCommands) assert.ok(names.has(camel(name)), `no case for ${name}`);
    for (const [wrapper, args, expected] of sent) {
      const name = interfaceCommands.find((n) => camel(n) === wrapper);
      const shell = installShell({ [name]: { answered: name } });
      const answer = await bridge[wrapper](...args);
      assert.deepEqual(shell.calls, [{ name, args: expected }], wrapper);
      assert.deepEqual(answer, answerNothing.includes(name) ? undefined : { answered: name }, wrapper);
    }
  });

  test('get_people with no ids answers an empty list without a call', async () => {
    const shell = installShell({ get_people: [{ id: 1 }] });
    assert.deepEqual(await bridge.getPeople([]), []);
    assert.deepEqual(shell.calls, []);
  });

  test('events reach the handler with their payload until unsubscribed', async () => {
    const shell = installShell();
    const got = [];
    const stop = await bridge.onScanProgress((p) => got.push(p));
    shell.fire('scan-progress', { completed: 1 });
    shell.fire('export-progress', { completed: 9 });
    stop();
    shell.fire('scan-progress', { completed: 2 });
    assert.deepEqual(got, [{ completed: 1 }]);
    const drops = [];
    await bridge.onFileDrop((e) => drops.push(e));
    shell.fire('shell:file-drop', { type: 'over' });
    shell.fire('shell:file-drop', { type: 'drop', paths: ['/a.jpg'] });
    assert.deepEqual(drops, [{ type: 'over', paths: [] }, { type: 'drop', paths: ['/a.jpg'] }]);
  });

  test('dialogs: the shell command with its options; an answer that is not one path is cancelled', async () => {
    const cases = [
      [() => bridge.pickLibraryFolder(), 'shell:open_dialog', { directory: true, multiple: false, title: 'Add a photo folder' }],
      [() => bridge.pickFolder('Choose'), 'shell:open_dialog', { directory: true, multiple: false, title: 'Choose' }],
      [() => bridge.pickFolder('Choose', '/home/me/Pictures'), 'shell:open_dialog',
        { directory: true, multiple: false, title: 'Choose', defaultPath: '/home/me/Pictures' }],
      [() => bridge.pickImage('Search by photo'), 'shell:open_dialog', {
        directory: false, multiple: false, title: 'Search by photo',
        filters: [{ name: 'Images', extensions: ['jpg', 'jpeg', 'png', 'heic', 'heif', 'webp', 'gif', 'bmp', 'tif', 'tiff'] }],
      }],
      [() => bridge.pickZipDestination('Ann.zip'), 'shell:save_dialog', {
        title: 'Save the photos as a zip', defaultPath: 'Ann.zip', filters: [{ name: 'Zip archive', extensions: ['zip'] }],
      }],
    ];
    for (const [open, name, options] of cases) {
      for (const [answer, expected] of [['/home/me/x', '/home/me/x'], [null, null], [['/a', '/b'], null], [7, null]]) {
        const shell = installShell({ [name]: answer });
        assert.equal(await open(), expected);
        assert.deepEqual(shell.calls, [{ name, args: options }]);
      }
    }
  });

  test('a failure rejects with the core’s sentence and enters the ring under the command’s name', async () => {
    const cases = [
      [new Error('Wait for the current scan, face index, or export to finish'), 'Wait for the current scan, face index, or export to finish'],
      ['Invalid page cursor', 'Invalid page cursor'],
      [{ message: 'an error object' }, 'an error object'],
      [404, '404'],
    ];
    for (const [failure, message] of cases) {
      bridge.clearRecentErrors();
      installShell({ begin_face_index: () => { throw 'unused'; } });
      window.__KAVRO_IPC__.invoke = () => Promise.reject(failure);
      const rejected = await bridge.beginFaceIndex().then(() => assert.fail('resolved'), (e) => e);
      assert.equal(bridge.failureText(rejected), message);
      assert.deepEqual(bridge.recentErrors().map(({ source, message: m }) => ({ source, message: m })),
        [{ source: 'begin_face_index', message }]);
    }
  });

  test('a refusal by the shell itself is recorded the same way', async () => {
    installShell({});
    await assert.rejects(bridge.stopOperation(), (e) => e === 'Unknown command: stop_operation');
    assert.equal(bridge.recentErrors()[0].source, 'stop_operation');
  });

  test('the ring keeps the last 30, oldest first, and the report carries them as lines', async () => {
    let n = 0;
    const shell = installShell({ reject_face: () => new Error(`failure ${++n}`), get_diagnostic_report: { text: 'r' } });
    for (let i = 0; i < 31; i++) await bridge.rejectFace(i).catch(() => {});
    const lines = bridge.recentErrorLines();
    assert.equal(lines.length, 30);
    assert.match(lines[0], /^\d\d:\d\d:\d\d · reject_face · failure 2$/);
    assert.match(lines[29], /^\d\d:\d\d:\d\d · reject_face · failure 31$/);
    assert.deepEqual(await bridge.getDiagnosticReport(true), { text: 'r' });
    assert.deepEqual(shell.calls.at(-1), { name: 'get_diagnostic_report', args: { recentErrors: lines, copy: true } });
  });

  test('a time of day in the lines is on a 24-hour clock with seconds', () => {
    bridge.recordError('interface', 'late', new Date(2024, 0, 1, 23, 4, 5));
    assert.match(bridge.recentErrorLines()[0], /^23:04:05 · interface · late$/);
  });

  test('the times of the lines are in Latin digits in a web view whose locale is Arabic', () => {
    // A page of its own, started in an Arabic locale, reads the lines.
    const script = `const bridge = await import(${JSON.stringify(join(root, 'ui/src/bridge/index.js'))});
      bridge.recordError('interface', 'late', new Date(2024, 0, 1, 23, 4, 5));
      console.log(JSON.stringify([new Intl.DateTimeFormat().resolvedOptions().locale, bridge.recentErrorLines()[0]]));`;
    for (const locale of ['ar_EG.UTF-8', 'ar_SA.UTF-8', 'en_US.UTF-8']) {
      const out = execFileSync(process.execPath, ['--input-type=module', '-e', script],
        { env: { ...process.env, LC_ALL: locale, LANG: locale }, encoding: 'utf8' });
      const [resolved, line] = JSON.parse(out);
      assert.equal(resolved.slice(0, 2), locale.slice(0, 2), `the page's locale is ${resolved}`);
      assert.equal(line, '23:04:05 · interface · late', locale);
    }
  });
});

describe('browser preview mode', () => {
  beforeEach(() => bridge.clearRecentErrors());

  // [wrapper, arguments, the answer]
  const reads = [
    ['getPhotoFailures', [], []],
    ['getFaceIndexState', [], { status: 'idle', total: 0, completed: 0, failed: 0, faces: 0, people: 0,
      modelVersion: 'Desktop app required', detectorSize: 640 }],
    ['getAnalysisState', [], {
      progress: { stage: 'idle', status: 'idle', total: 0, completed: 0, failed: 0, revision: 0 },
      details: { read: 0, pending: 0, failed: 0, withDate: 0, withLocation: 0 },
      composition: { analyzed: 0, pending: 0, failed: 0, overrides: 0 },
    }],
    ['getPeoplePage', [], { items: [], total: 0, nextCursor: null }],
    ['getPeople', [[1]], []],
    ['getPersonPhotosPage', [1], { items: [], total: 0, nextCursor: null }],
    ['getPersonCompositionCounts', [1], { all: 0, single: 0, group: 0, unclassified: 0 }],
    ['getMergeSuggestions', [], []],
    ['getUpdateStatus', [], null],
    ['listAlbums', [], []],
    ['getEventSuggestions', [1], []],
    ['searchPhotos', [{}], { photos: { items: [], total: 0, nextCursor: null }, missingDates: 0, problems: [] }],
    ['getExportProgress', [], null],
    ['getDescribeModelStatus', [], null],
    ['pickPeopleFromDescription', ['Ann and Bo'], { people: [], rest: 'Ann and Bo' }],
    ['stopOperation', [], undefined],
    ['stopDescribeModelDownload', [], undefined],
  ];
  const writes = [
    ['removeLibraryFolder', [1], 'Open the Kavro desktop app to change the library.'],
    ['previewRelinkSource', [1, '/x'], 'Source relinking requires the Kavro desktop app.'],
    ['applyRelinkSource', [1, '/x'], 'Source relinking requires the Kavro desktop app.'],
    ['beginLibraryIndex', [], 'Open the Kavro desktop app to build your people index. The browser preview cannot process photos.'],
    ['revealInFolder', [1], 'Open the Kavro desktop app to show the original file.'],
    ['openOriginal', [1], 'Open the Kavro desktop app to open the original file.'],
    ['setDetectorSize', [1280], 'Open the Kavro desktop app to change face detection.'],
    ['beginFaceIndex', [], 'Open the Kavro desktop app to find people. The browser preview cannot process photos.'],
    ['beginAnalysis', [], 'Open the Kavro desktop app to analyze photos.'],
    ['getPhotoComposition', [1], 'Open the Kavro desktop app to see photo composition.'],
    ['setPhotoComposition', [1, 'single'], 'Correcting composition requires the Kavro desktop app.'],
    ['searchByPhoto', ['/a.jpg'], 'Open the Kavro desktop app to search by photo.'],
    ['namePerson', [1, 'A'], 'Naming people requires the Kavro desktop app.'],
    ['ignoreFace', [1], 'Correcting faces requires the Kavro desktop app.'],
    ['rejectFace', [1], 'Correcting faces requires the Kavro desktop app.'],
    ['rejectPerson', [1], 'Correcting faces requires the Kavro desktop app.'],
    ['mergePeople', [1, 2], 'Merging people requires the Kavro desktop app.'],
    ['moveFace', [1, 2], 'Moving faces requires the Kavro desktop app.'],
    ['confirmMergeSuggestion', [1, 2], 'Merging people requires the Kavro desktop app.'],
    ['dismissMergeSuggestion', [1, 2], 'Reviewing possible matches requires the Kavro desktop app.'],
    ['setPersonCoverImage', [1, '/c.png'], 'Choosing a cover requires the Kavro desktop app.'],
    ['setPersonCoverFromFace', [1, 2], 'Choosing a cover requires the Kavro desktop app.'],
    ['resetPersonCover', [1], 'Choosing a cover requires the Kavro desktop app.'],
    ['setUpdateCheck', [true], 'Open the Kavro desktop app to change the update check.'],
    ['checkForUpdates', [], 'Open the Kavro desktop app to check for updates.'],
    ['installUpdate', [], 'Open the Kavro desktop app to install updates.'],
    ['getDiagnosticReport', [false], 'Open the Kavro desktop app to create a diagnostic report.'],
    ['getAlbumPage', [1], 'Open the Kavro desktop app to open albums.'],
    ['createAlbum', ['A'], 'Creating albums requires the Kavro desktop app.'],
    ['createCollectionCommand', [{}], 'Creating albums requires the Kavro desktop app.'],
    ['renameAlbum', [1, 'B'], 'Renaming albums requires the Kavro desktop app.'],
    ['deleteAlbum', [1], 'Deleting albums requires the Kavro desktop app.'],
    ['addPhotosToAlbum', [1, [2]], 'Adding photos to albums requires the Kavro desktop app.'],
    ['removePhotosFromAlbum', [1, [2]], 'Removing photos from albums requires the Kavro desktop app.'],
    ['restoreAlbumExclusions', [1], 'Automatic albums require the Kavro desktop app.'],
    ['updateAlbumDetails', [1, {}], 'Editing albums requires the Kavro desktop app.'],
    ['setAlbumCover', [1, 2], 'Choosing a cover requires the Kavro desktop app.'],
    ['previewAlbumRule', [1, {}], 'Automatic albums require the Kavro desktop app.'],
    ['updateAlbumRule', [1, {}], 'Automatic albums require the Kavro desktop app.'],
    ['undoAlbumRule', [1], 'Automatic albums require the Kavro desktop app.'],
    ['previewAlbumAssignment', [1, {}], 'Adding photos requires the Kavro desktop app.'],
    ['assignToAlbum', [1, {}], 'Adding photos requires the Kavro desktop app.'],
    ['resolveFolderScope', ['/p'], 'Choosing folders requires the Kavro desktop app.'],
    ['openPhoto', [1], 'Open the Kavro desktop app to open the original file.'],
    ['revealPhoto', [1], 'Open the Kavro desktop app to show the original file.'],
    ['prepareExport', [{}], 'Open the Kavro desktop app to export photos.'],
    ['beginExport', [{}, '/x.zip', false], 'Open the Kavro desktop app to export photos.'],
    ['revealExport', [], 'Open the Kavro desktop app to show the zip.'],
    ['downloadDescribeModel', [], 'Open the Kavro desktop app to download search by description.'],
    ['removeDescribeModel', [], 'Open the Kavro desktop app to remove search by description.'],
    ['dismissDescribeNote', [], 'Open the Kavro desktop app.'],
  ];

  test('every wrapper answers by itself', () => {
    const covered = new Set([...reads, ...writes].map(([w]) => w));
    const library = ['getLibraryState', 'setLibraryFolder', 'clearCatalog'];
    for (const name of interfaceCommands) {
      if (!library.includes(camel(name))) assert.ok(covered.has(camel(name)), `no preview case for ${name}`);
    }
  });

  test('reads answer with empty defaults', async () => {
    for (const [wrapper, args, expected] of reads) {
      installBrowser();
      assert.deepEqual(await bridge[wrapper](...args), expected, wrapper);
    }
  });

  test('writes fail with their fixed sentence before any call, outside the ring', async () => {
    for (const [wrapper, args, message] of writes) {
      installBrowser();
      await assert.rejects(bridge[wrapper](...args), (e) => e instanceof Error && e.message === message, wrapper);
    }
    assert.deepEqual(bridge.recentErrors(), []);
  });

  test('a typed folder is stored; the scan then fails, removing it fails, clearing forgets it', async () => {
    const browser = installBrowser();
    const empty = { folders: [], catalogPath: 'Local app data / kavro / catalog.sqlite',
      scan: { status: 'idle', stage: 'idle', totalKnown: true, total: 0, completed: 0, failed: 0 } };
    assert.deepEqual(await bridge.getLibraryState(), empty);
    const state = await bridge.setLibraryFolder('/home/me/Photos');
    const folder = { id: 1, path: '/home/me/Photos', volumeLabel: 'This computer', available: true,
      availability: 'available', photoCount: 0 };
    assert.deepEqual(state, { ...empty, folders: [folder] });
    assert.deepEqual(JSON.parse(browser.storage.get('kavro.library-state')), state);
    assert.deepEqual(await bridge.getLibraryState(), state);
    await assert.rejects(bridge.beginLibraryIndex(),
      { message: 'Open the Kavro desktop app to build your people index. The browser preview cannot process photos.' });
    await assert.rejects(bridge.removeLibraryFolder(1), { message: 'Open the Kavro desktop app to change the library.' });
    assert.equal(await bridge.clearCatalog(), undefined);
    assert.deepEqual(await bridge.getLibraryState(), empty);
  });

  test('stored text that is not JSON, or storage that cannot be read, gives the default', async () => {
    installBrowser(new Map([['kavro.library-state', '{not json']]));
    assert.deepEqual((await bridge.getLibraryState()).folders, []);
    installBrowser();
    window.localStorage.getItem = () => { throw new Error('denied'); };
    assert.equal((await bridge.getLibraryState()).catalogPath, 'Local app data / kavro / catalog.sqlite');
  });

  test('dialogs answer null and subscriptions resolve with null without calling the handler', async () => {
    installBrowser();
    for (const open of [bridge.pickLibraryFolder, () => bridge.pickFolder('t'), () => bridge.pickImage('t'),
      () => bridge.pickZipDestination('a.zip')]) assert.equal(await open(), null);
    for (const subscribe of [bridge.onScanProgress, bridge.onLibraryFolders, bridge.onFaceIndexProgress,
      bridge.onAnalysisProgress, bridge.onUpdateStatus, bridge.onDescribeModelStatus, bridge.onExportProgress,
      bridge.onFileDrop]) assert.equal(await subscribe(() => assert.fail('called')), null);
  });

  test('a marker without the shell object is browser preview too', async () => {
    installBrowser();
    window.inDesktopShell = true;
    assert.equal(bridge.inDesktopShell(), false);
    assert.deepEqual(await bridge.getMergeSuggestions(), []);
  });
});
