// The views' plain logic: the merge review session, the search filter value,
// its token labels and rule chips, and the split of a description into people.
import assert from 'node:assert/strict';
import { afterEach, describe, test } from 'node:test';
import { installShell, manualClock } from './helpers.mjs';
import {
  newReviewSession, nextUnanswered, reconcileReviewSession, reviewPosition,
} from '../../ui/src/views/review/session.js';
import {
  clearedFilterKind, emptyFilter, folderScopeLabel, hasFilterKind, isEmptyFilter, ruleChips, sameDescription,
  sameFolderScope, splitPeopleFromDescription, tokenLabel,
} from '../../ui/src/views/search-filters/filter.js';
import { driveInSteps, folderNameOf } from '../../ui/src/views/setup/setup-logic.js';
import { sourceProblemText } from '../../ui/src/views/people/source-problems.js';
import { explainFailure, failureCounts } from '../../ui/src/views/settings/failures.js';
import { en } from '../../ui/src/texts/en.js';

const person = (id, name = null, photoCount = 2) => ({ id, name, photoCount, representativeThumbnail: null, coverSource: 'automatic' });
const pair = (l, r) => ({ left: person(l), right: person(r), leftFaces: [], rightFaces: [] });

afterEach(() => {
  delete globalThis.window;
});

describe('merge review session', () => {
  test('a session from an empty list has no pair on screen and no position', () => {
    const session = newReviewSession([]);
    assert.equal(session.index, -1);
    assert.equal(reviewPosition(session), null);
  });

  test('the next unanswered pair wraps round and the start comes last', () => {
    const items = [1, 2, 3, 4].map((n) => ({ pair: pair(n, n + 10), answer: null }));
    assert.equal(nextUnanswered(items, 3), 0);
    assert.equal(nextUnanswered(items, 1), 2);
    items[2].answer = 'merged';
    assert.equal(nextUnanswered(items, 1), 3);
    const one = [{ pair: pair(1, 2), answer: null }, { pair: pair(3, 4), answer: 'apart' }];
    assert.equal(nextUnanswered(one, 0), 0, 'the only unanswered pair is the start itself');
    one[0].answer = 'merged';
    assert.equal(nextUnanswered(one, 0), -1);
  });

  test('reconciling keeps answered pairs, drops vanished ones, refreshes kept ones and appends new ones', () => {
    const items = [
      { pair: pair(1, 2), answer: 'merged' },
      { pair: pair(1, 5), answer: null },
      { pair: pair(3, 4), answer: null },
    ];
    const fresh = [{ ...pair(3, 4), left: person(3, 'Fresh', 9) }, pair(6, 7)];
    const out = reconcileReviewSession(items, fresh);
    assert.deepEqual(out.map((item) => [item.pair.left.id, item.pair.right.id, item.answer]),
      [[1, 2, 'merged'], [3, 4, null], [6, 7, null]]);
    assert.equal(out[1].pair.left.name, 'Fresh');
  });

  test('the position reads "n of total"', () => {
    const session = { ...newReviewSession([pair(1, 2), pair(3, 4)]), index: 1 };
    assert.equal(reviewPosition(session), '2 of 2');
  });
});

describe('search filter', () => {
  test('the empty filter has all twelve keys and counts as empty; mode, reach and version do not count', () => {
    const filter = emptyFilter();
    assert.deepEqual(Object.keys(filter), ['version', 'people', 'peopleMode', 'collections', 'folders', 'dateFrom', 'dateTo',
      'keywords', 'composition', 'text', 'description', 'descriptionReach']);
    assert.equal(isEmptyFilter({ ...filter, peopleMode: 'any', descriptionReach: 'more' }), true);
    assert.equal(isEmptyFilter({ ...filter, text: '   ' }), true);
    assert.equal(isEmptyFilter({ ...filter, dateFrom: '' }), true);
    assert.equal(isEmptyFilter({ ...filter, composition: 'group' }), false);
    assert.equal(isEmptyFilter({ ...filter, keywords: ['x'] }), false);
    assert.notEqual(emptyFilter().people, emptyFilter().people, 'every call gives a fresh value');
  });

  test('kinds: set when, and what removing one resets', () => {
    const filter = { ...emptyFilter(), people: [3, 4], peopleMode: 'any', description: 'cake', descriptionReach: 'more' };
    assert.equal(hasFilterKind(filter, 'people'), true);
    assert.equal(hasFilterKind(filter, 'text'), false);
    assert.deepEqual(clearedFilterKind(filter, 'people').people, []);
    assert.equal(clearedFilterKind(filter, 'people').peopleMode, 'all');
    const noDescription = clearedFilterKind(filter, 'description');
    assert.equal(noDescription.description, '');
    assert.equal(noDescription.descriptionReach, 'usual');
    assert.deepEqual(noDescription.people, [3, 4]);
  });

  test('folder scopes: the same when ids and paths match, a missing path counting as null', () => {
    assert.equal(sameFolderScope({ folderId: 1, path: null }, { folderId: 1 }), true);
    assert.equal(sameFolderScope({ folderId: 1, path: 'a' }, { folderId: 1, path: null }), false);
    const folders = [{ id: 1, path: '/home/me/Pictures/' }, { id: 2, path: 'C:\\Photos' }];
    assert.equal(folderScopeLabel({ folderId: 1, path: null }, folders), 'Pictures');
    assert.equal(folderScopeLabel({ folderId: 2, path: '2019/Trip' }, folders), 'Photos/2019/Trip');
    assert.equal(folderScopeLabel({ folderId: 9, path: null }, folders), 'Removed folder');
  });

  test('token labels', () => {
    const plain = (text) => text.replace(/[\u2068\u2069]/g, '');
    const records = new Map([[1, person(1, 'Amira')], [2, person(2, 'Jonas')], [3, person(3, null)]]);
    const lookups = { people: records, collections: new Map([[7, { id: 7, name: 'Trip' }]]), folders: [], albums: [] };
    const lookup = (id) => records.get(id);
    const f = emptyFilter();
    assert.equal(plain(tokenLabel('people', { ...f, people: [1] }, lookups, lookup)), 'Amira');
    assert.equal(plain(tokenLabel('people', { ...f, people: [1, 2] }, lookups, lookup)), 'Amira and Jonas · together');
    assert.equal(plain(tokenLabel('people', { ...f, people: [1, 2, 3], peopleMode: 'any' }, lookups, lookup)), 'Amira and 2 more · any');
    assert.equal(plain(tokenLabel('people', { ...f, people: [9] }, lookups, lookup)), 'Person 9');
    assert.equal(plain(tokenLabel('collections', { ...f, collections: [8, 7] }, lookups, lookup)), 'Deleted album +1');
    assert.equal(plain(tokenLabel('keywords', { ...f, keywords: ['beach', 'sun', 'sea'] }, lookups, lookup)), 'beach +2');
    assert.equal(plain(tokenLabel('text', { ...f, text: '  IMG_ ' }, lookups, lookup)), '“IMG_”');
    assert.equal(plain(tokenLabel('description', { ...f, description: 'cake', descriptionReach: 'fewer' }, lookups, lookup)), '“cake” · Fewer');
    assert.equal(tokenLabel('dates', { ...f, dateTo: '2020-02-03' }, lookups, lookup).startsWith('Until '), true);
  });

  test('rule chips', () => {
    const lookups = {
      people: new Map([[1, person(1, 'Amira')], [2, person(2, 'Jonas')]]),
      collections: new Map(), folders: [{ id: 4, path: '/media/me/Disk/Photos' }], albums: [],
    };
    const rule = { ...emptyFilter(), people: [1, 2], peopleMode: 'any', collections: [5], folders: [{ folderId: 4, path: 'x/y' }, { folderId: 6, path: null }],
      dateFrom: '2020-01-01', dateTo: '2020-01-01', keywords: ['a', 'b'], composition: 'group', text: ' IMG ', description: ' cake ' };
    assert.deepEqual(ruleChips(rule, lookups).map((chip) => [chip.key, chip.label.replace(/[\u2068\u2069]/g, '')]), [
      ['people', 'Amira or Jonas (any of them)'],
      ['collection:5', ruleChips({ ...emptyFilter(), collections: [5] }, lookups)[0].label],
      ['folder:4:x/y', 'Folder Photos/x/y'],
      ['folder:6:', ruleChips({ ...emptyFilter(), folders: [{ folderId: 6, path: null }] }, lookups)[0].label],
      ['dates', ruleChips({ ...emptyFilter(), dateFrom: '2020-01-01', dateTo: '2020-01-01' }, lookups)[0].label],
      ['keywords', 'Tagged “a” or “b”'],
      ['composition', 'Group'],
      ['text', ruleChips({ ...emptyFilter(), text: 'IMG' }, lookups)[0].label],
      ['description', ruleChips({ ...emptyFilter(), description: 'cake' }, lookups)[0].label],
    ]);
    assert.equal(ruleChips({ ...emptyFilter(), composition: 'any' }, lookups).length, 0);
  });

  test('descriptions compare trimmed with runs of white space as one', () => {
    assert.equal(sameDescription('  a   b ', 'a b'), true);
    assert.equal(sameDescription('a b', 'ab'), false);
  });

  test('the description split: known names become people, the rest stays, old people keep their place', async () => {
    const shell = installShell({ pick_people_from_description: { people: [4, 2], rest: '  at the beach ' } });
    const out = await splitPeopleFromDescription({ ...emptyFilter(), people: [2], descriptionReach: 'more' }, 'Omar and Lena at the beach');
    assert.deepEqual(out.people, [2, 4]);
    assert.equal(out.description, 'at the beach');
    assert.equal(out.descriptionReach, 'more');
    assert.deepEqual(shell.calls, [{ name: 'pick_people_from_description', args: { text: 'Omar and Lena at the beach' } }]);
  });

  test('a blank description is split without a call', async () => {
    const shell = installShell({});
    const out = await splitPeopleFromDescription({ ...emptyFilter(), description: 'x' }, '   ');
    assert.equal(out.description, '');
    assert.equal(shell.calls.length, 0);
  });
});

describe('setup and people tab helpers', () => {
  test('the folder name of a typed path', () => {
    assert.equal(folderNameOf('/home/me/Pictures/'), 'Pictures');
    assert.equal(folderNameOf('  D:\\Fotos\\\\ '), 'Fotos');
    assert.equal(folderNameOf('Photos'), 'Photos');
    assert.equal(folderNameOf('   '), '');
  });

  // A stand-in for the mesh's CSS animation: 11 s a sweep, every write of its
  // current time kept.
  const meshAnimation = () => {
    const writes = [];
    let time = 0;
    return {
      writes,
      playState: 'running',
      effect: { getComputedTiming: () => ({ duration: 11000 }) },
      pause() { this.playState = 'paused'; },
      get currentTime() { return time; },
      set currentTime(t) { time = t; writes.push(t); },
    };
  };
  // Where ease-in-out, cubic-bezier(.42, 0, .58, 1), puts the mesh at the
  // time fraction x of a sweep, run forwards on even sweeps and backwards on
  // odd ones as an alternating animation runs.
  const meshPlace = (t) => {
    const sweep = Math.floor(t / 11000);
    const x = (t - sweep * 11000) / 11000;
    let lo = 0;
    let hi = 1;
    for (let i = 0; i < 60; i++) {
      const u = (lo + hi) / 2;
      if (3 * (1 - u) * (1 - u) * u * 0.42 + 3 * (1 - u) * u * u * 0.58 + u * u * u < x) lo = u;
      else hi = u;
    }
    const y = 3 * lo * lo - 2 * lo * lo * lo;
    return sweep % 2 === 0 ? y : 1 - y;
  };

  // A timer that comes on time, and one that comes a millisecond early (a
  // coarse clock): each firing shows the next place.
  for (const [timers, early] of [['on time', 0], ['a hair early', 1]]) {
    test(`the start button's mesh is held and shown at 32 evenly spaced places a sweep, there and back, without end (timers ${timers})`, async () => {
      const base = manualClock();
      const clock = { ...base, set: (fn, ms) => base.set(fn, Math.max(0, ms - early)) };
      const mesh = meshAnimation();
      driveInSteps(mesh, { steps: 32, clock });
      assert.equal(mesh.playState, 'paused');
      await base.advance(22000);
      // 0, 1/32 … 31/32 forwards, 1, 31/32 … 1/32 back, and 0 as the third sweep begins.
      const expected = [...Array.from({ length: 32 }, (_, j) => j / 32), ...Array.from({ length: 32 }, (_, j) => 1 - j / 32), 0];
      assert.equal(mesh.writes.length, expected.length);
      mesh.writes.forEach((t, i) => assert.ok(Math.abs(meshPlace(t) - expected[i]) < 1e-6,
        `step ${i} at ${t} ms shows ${meshPlace(t)}, not ${expected[i]}`));
      // Between its steps the mesh waits on one timer and is not touched.
      assert.equal(base.pending(), 1);
    });
  }

  test('the mesh\'s steps stop with the page\'s stop, and when the style sheet takes the animation away', async () => {
    const clock = manualClock();
    const stopped = meshAnimation();
    const stop = driveInSteps(stopped, { clock });
    await clock.advance(2000);
    const seen = stopped.writes.length;
    stop();
    assert.equal(clock.pending(), 0);
    await clock.advance(5000);
    assert.equal(stopped.writes.length, seen);

    const taken = meshAnimation();
    driveInSteps(taken, { clock });
    await clock.advance(2000);
    const before = taken.writes.length;
    taken.playState = 'idle';
    await clock.advance(5000);
    assert.equal(taken.writes.length, before);
    assert.equal(clock.pending(), 0);
  });

  test('source problems: one folder by its availability, several by their labels in folder order', () => {
    const folder = (availability, volumeLabel = 'Disk', path = '/media/me/Disk') => ({ id: 1, path, volumeLabel, availability });
    assert.match(sourceProblemText([folder('unresponsive', 'NAS')]), /The drive “NAS” is not responding/);
    assert.match(sourceProblemText([folder('missing')]), /The source “\/media\/me\/Disk” is missing/);
    assert.match(sourceProblemText([folder('permissionDenied')]), /cannot read “\/media\/me\/Disk”/);
    assert.match(sourceProblemText([folder('whatever', 'USB')]), /The drive “USB” is disconnected/);
    assert.match(sourceProblemText([folder('missing', 'A'), folder('disconnected', 'A')]), /^“A” and “A” need attention/);
  });
});

describe('the failure list', () => {
  test('each failure reads as one plain sentence, the core\'s own words kept apart as its detail', () => {
    const cases = [
      ['Photo scan', 'Could not decode image: VipsJpeg: Corrupt JPEG data: 238 extraneous bytes before marker 0x6a', en.failureDamaged, true],
      ['Photo scan', 'Could not decode image: notes.png is not a JPEG, PNG, or HEIF file', en.failureNotAnImage, true],
      ['Photo scan', 'Could not decode HEIC image: Invalid input: No \'ftyp\' box', en.failureHeic, true],
      ['Photo scan', 'Could not decode image: Memory limit exceeded: 30000 x 30000 pixels need more than 2048 MiB', en.failureTooLarge, true],
      ['Photo scan', 'Could not read image: Permission denied', en.failureNotOpened, true],
      ['Photo scan', 'Could not read this photo', en.failurePhotoNotRead, false],
      ['Face indexing', 'Could not index faces in this photo', en.failureFaces, false],
      ['Face indexing', 'Could not decode image: VipsJpeg: Premature end of JPEG file', en.failureFaces, true],
      ['Search by description', 'The helper program ended early', en.failureDescribe, true],
      ['Photo details', '/lib/img47.jpg is a WebP image, not a JPEG, PNG, or HEIF file', en.failureDetailsKind('WebP'), true],
      ['Photo details', '/lib/notes.png is not a JPEG, PNG, or HEIF file', en.failureDetailsUnsupported, true],
      ['Photo details', 'Could not read /lib/a.jpg: Input/output error', en.failureDetails, true],
      ['Discovery', 'Could not read /lib/locked: Permission denied', en.failureEntry, true],
      ['Source access', 'Permission denied while opening this source', 'Permission denied while opening this source', false],
    ];
    for (const [stage, reason, sentence, detailed] of cases) {
      assert.deepEqual(explainFailure({ stage, path: '/lib/x', reason }), { sentence, detail: detailed ? reason : null }, reason);
    }
  });

  test('the line above the list counts the lines of each kind it shows', () => {
    const line = (stage) => ({ stage, path: '/p', reason: 'r' });
    assert.deepEqual(failureCounts([line('Photo scan'), line('Photo details'), line('Photo scan'), line('Discovery'),
      line('Source access'), line('Face indexing')]), { scan: 2, faces: 1, describe: 0, details: 1, other: 2 });
    assert.deepEqual(failureCounts([]), { scan: 0, faces: 0, describe: 0, details: 0, other: 0 });
  });
});
