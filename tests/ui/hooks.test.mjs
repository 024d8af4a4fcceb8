// The data hooks' logic with hand-driven timers: the paged list, the
// revision refresh, the scan state merge, the rate window and the formatting
// helpers.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { deferred, flush, manualClock } from './helpers.mjs';
import { setLanguage } from '../../ui/src/texts/index.js';
import {
  PagedList, RevisionRefresher, availabilityLabel, boxStyle, compositionOptions, fileNameOf, formatDayRange,
  formatDaySpan, formatDayText, formatDayTimeText, formatEta, formatRate, isUnavailable, mergeScanState,
  originalUnavailableText, parseDayText, personName, photoCountText, stepRate,
} from '../../ui/src/bridge/index.js';
import { keepLoaded } from '../../ui/src/bridge/paged.js';

// Pages of `size` items with ids from `first`.
function page(first, size, { total = 1000, next = 'more', revision } = {}) {
  const items = Array.from({ length: size }, (_, i) => ({ id: first + i }));
  return { items, total, nextCursor: next, ...(revision === undefined ? {} : { revision }) };
}

// A list whose fetches wait until the test answers them.
function scriptedList(options = {}) {
  const clock = manualClock();
  const requests = [];
  const errors = [];
  const list = new PagedList({
    fetch: (cursor) => {
      const d = deferred();
      requests.push({ cursor, ...d });
      return d.promise;
    },
    onError: (e) => errors.push(e),
    timers: clock,
    ...options,
  });
  return { list, clock, requests, errors };
}

describe('paged list', () => {
  test('a new key starts empty and fetches after the delay; typing within it fetches once', async () => {
    const { list, clock, requests } = scriptedList();
    list.start(200);
    assert.equal(list.state.loading, true);
    await clock.advance(150);
    list.start(200);
    await clock.advance(150);
    list.start(200);
    assert.equal(requests.length, 0);
    await clock.advance(200);
    assert.equal(requests.length, 1);
    requests[0].resolve(page(1, 60, { revision: 7, total: 80 }));
    await flush();
    const s = list.view();
    assert.deepEqual([s.items.length, s.start, s.total, s.cursor, s.pages, s.loading, s.revision, s.hasMore],
      [60, 0, 80, 'more', 1, false, 7, true]);
  });

  test('an answer for an older key that arrives late is dropped, also a failure', async () => {
    const { list, clock, requests, errors } = scriptedList();
    list.start(0);
    await clock.advance(0);
    list.start(0);
    await clock.advance(0);
    requests[1].resolve(page(100, 3, { next: null }));
    await flush();
    requests[0].resolve(page(1, 60));
    await flush();
    assert.deepEqual(list.state.items.map((i) => i.id), [100, 101, 102]);
    list.start(0);
    await clock.advance(0);
    list.stop();
    requests[2].reject(new Error('late'));
    await flush();
    assert.deepEqual(errors, []);
  });

  test('the view going cancels the waiting timer', async () => {
    const { list, clock, requests } = scriptedList();
    list.start(250);
    list.stop();
    await clock.advance(1000);
    assert.equal(requests.length, 0);
  });

  test('a failed first page clears loading, keeps nothing and reports', async () => {
    const { list, clock, requests, errors } = scriptedList();
    list.start(0);
    await clock.advance(0);
    requests[0].reject('Invalid page cursor');
    await flush();
    assert.equal(list.state.loading, false);
    assert.deepEqual(list.state.items, []);
    assert.deepEqual(errors, ['Invalid page cursor']);
  });

  test('eleven pages of 60 keep the last 600 items with start 60; start over brings the first page back', async () => {
    const { list, clock, requests } = scriptedList();
    list.start(0);
    await clock.advance(0);
    requests[0].resolve(page(1, 60, { revision: 3 }));
    await flush();
    for (let p = 1; p < 11; p++) {
      list.loadMore();
      assert.equal(requests.at(-1).cursor, 'more');
      requests.at(-1).resolve(page(1 + p * 60, 60, { total: 900, revision: 99 }));
      await flush();
    }
    const s = list.view();
    assert.deepEqual([s.items.length, s.start, s.pages, s.total, s.revision], [600, 60, 11, 900, 3]);
    assert.equal(s.items[0].id, 61);
    assert.equal(s.items.at(-1).id, 660);
    const reloaded = list.reload();
    assert.equal(list.state.items.length, 600, 'the old items stay while the first page loads');
    requests.at(-1).resolve(page(1, 60, { total: 900 }));
    assert.equal((await reloaded).items.length, 60);
    assert.deepEqual([list.state.start, list.state.pages, list.state.items[0].id], [0, 1, 1]);
  });

  test('a further page appends only items not loaded yet; the last page ends hasMore', async () => {
    const { list, clock, requests } = scriptedList();
    list.start(0);
    await clock.advance(0);
    requests[0].resolve(page(1, 3));
    await flush();
    list.loadMore();
    list.loadMore();
    assert.equal(requests.length, 2, 'one further page at a time');
    assert.equal(list.state.loadingMore, true);
    requests[1].resolve({ items: [{ id: 2 }, { id: 3 }, { id: 4 }, { id: 4 }], total: 4, nextCursor: null });
    await flush();
    assert.deepEqual(list.state.items.map((i) => i.id), [1, 2, 3, 4]);
    assert.deepEqual([list.view().hasMore, list.state.loadingMore], [false, false]);
    list.loadMore();
    assert.equal(requests.length, 2);
  });

  test('a failed further page keeps the items, clears loadingMore and reports', async () => {
    const { list, clock, requests, errors } = scriptedList();
    list.start(0);
    await clock.advance(0);
    requests[0].resolve(page(1, 3));
    await flush();
    list.loadMore();
    requests[1].reject('disk');
    await flush();
    assert.deepEqual([list.state.items.length, list.state.loadingMore, errors], [3, false, ['disk']]);
  });

  test('a further page for a reloaded list is dropped', async () => {
    const { list, clock, requests } = scriptedList();
    list.start(0);
    await clock.advance(0);
    requests[0].resolve(page(1, 3));
    await flush();
    list.loadMore();
    list.reload();
    requests[1].resolve(page(50, 3));
    await flush();
    requests[2].resolve(page(1, 2, { next: null }));
    await flush();
    assert.deepEqual(list.state.items.map((i) => i.id), [1, 2]);
  });

  test('refresh: one page loaded replaces the items; two pages take only total and revision', async () => {
    const { list, clock, requests } = scriptedList();
    list.start(0);
    await clock.advance(0);
    requests[0].resolve(page(1, 3, { revision: 1, total: 6 }));
    await flush();
    list.refresh();
    requests[1].resolve(page(10, 3, { revision: 2, total: 7 }));
    await flush();
    assert.deepEqual([list.state.items[0].id, list.state.revision, list.state.total], [10, 2, 7]);
    list.loadMore();
    requests[2].resolve(page(20, 3, { total: 7 }));
    await flush();
    list.refresh();
    requests[3].resolve(page(30, 3, { revision: 5, total: 12 }));
    await flush();
    assert.deepEqual(list.state.items.map((i) => i.id), [10, 11, 12, 20, 21, 22]);
    assert.deepEqual([list.state.revision, list.state.total, list.state.pages], [5, 12, 2]);
    list.refresh();
    requests[4].resolve(page(30, 3, { total: 13 }));
    await flush();
    assert.deepEqual([list.state.revision, list.state.total], [5, 13], 'no revision in the answer keeps the old one');
  });

  test('refresh and reload keep the loaded records that the page repeats, and the list itself when it is the same', async () => {
    const { list, clock, requests } = scriptedList();
    list.start(0);
    await clock.advance(0);
    requests[0].resolve(page(1, 3, { revision: 1 }));
    await flush();
    const first = list.state.items;
    list.refresh();
    requests[1].resolve(page(1, 3, { revision: 2 }));
    await flush();
    assert.equal(list.state.items, first);
    assert.equal(list.state.revision, 2);
    list.reload();
    requests[2].resolve({ ...page(1, 3, { revision: 3 }), items: [{ id: 1 }, { id: 2, photoCount: 5 }, { id: 3 }] });
    await flush();
    assert.deepEqual(list.state.items.map((item, i) => item === first[i]), [true, false, true]);
    assert.deepEqual(list.state.items[1], { id: 2, photoCount: 5 });
  });

  test('refresh does nothing while the first page loads; its failure goes to the caller', async () => {
    const { list, clock, requests, errors } = scriptedList();
    list.start(0);
    await list.refresh();
    assert.equal(requests.length, 0);
    await clock.advance(0);
    requests[0].resolve(page(1, 1));
    await flush();
    const refreshed = list.refresh();
    requests[1].reject('gone');
    await assert.rejects(refreshed, (e) => e === 'gone');
    assert.deepEqual(errors, []);
  });

  test('update replaces the items and nothing else', async () => {
    const { list, clock, requests } = scriptedList();
    list.start(0);
    await clock.advance(0);
    requests[0].resolve(page(1, 3, { total: 3 }));
    await flush();
    list.update((items) => items.filter((i) => i.id !== 2));
    assert.deepEqual([list.state.items.map((i) => i.id), list.state.total], [[1, 3], 3]);
  });
});

// A page read again keeps each loaded record that it repeats unchanged, so
// that the view draws again only the records that changed.
describe('a page read again', () => {
  const amira = { id: 1, name: 'Amira', photoCount: 9, cover: { kind: 'face', path: '/f/1.jpg' } };
  const unknown = { id: 2, name: null, photoCount: 4, cover: null };
  const lena = { id: 3, name: 'Lena', photoCount: 2, cover: null };
  const copy = (record, change = {}) => ({ ...JSON.parse(JSON.stringify(record)), ...change });
  for (const [what, loaded, fresh, kept, whole] of [
    ['the same records, read anew', [amira, unknown], [copy(amira), copy(unknown)], [amira, unknown], true],
    ['one count grown', [amira, unknown], [copy(amira), copy(unknown, { photoCount: 5 })], [amira, null], false],
    ['a record of its own changed deep inside', [amira], [copy(amira, { cover: { kind: 'face', path: '/f/9.jpg' } })], [null], false],
    ['a key more', [unknown], [copy(unknown, { extra: 1 })], [null], false],
    ['a new record first, the others moved', [amira, unknown], [lena, copy(amira), copy(unknown)], [null, amira, unknown], false],
    ['one record left out', [amira, unknown, lena], [copy(amira), copy(lena)], [amira, lena], false],
    ['the order turned', [amira, unknown], [copy(unknown), copy(amira)], [unknown, amira], false],
    ['nothing loaded yet', [], [copy(amira)], [null], false],
    ['an empty page', [amira], [], [], false],
  ]) {
    test(what, () => {
      const items = keepLoaded(loaded, fresh);
      assert.equal(items === loaded, whole, 'the loaded list itself only when nothing changed');
      assert.deepEqual(items, fresh, 'the values of the page read again');
      kept.forEach((record, i) => assert.equal(items[i] === record, record !== null, `item ${i}: the loaded record kept`));
    });
  }
});

describe('revision refresh', () => {
  function refresher() {
    const clock = manualClock();
    const r = new RevisionRefresher(clock);
    const runs = [];
    r.refresh = () => {
      const d = deferred();
      runs.push({ at: clock.now(), ...d });
      return d.promise;
    };
    const errors = [];
    r.onError = (e) => errors.push(e);
    return { r, clock, runs, errors };
  }

  test('a burst of revisions refreshes once at once, then not before the gap', async () => {
    const { r, clock, runs } = refresher();
    const t0 = clock.now();
    r.check({ backendRevision: 5, loading: false, revision: 4, gap: 1500 });
    await clock.advance(0);
    assert.equal(runs.length, 1);
    for (let rev = 6; rev < 20; rev++) {
      r.check({ backendRevision: rev, loading: false, revision: 4, gap: 1500 });
      await clock.advance(10);
    }
    runs[0].resolve();
    await flush();
    r.check({ backendRevision: 20, loading: false, revision: 5, gap: 1500 });
    await clock.advance(1000);
    r.check({ backendRevision: 21, loading: false, revision: 5, gap: 1500 });
    assert.equal(runs.length, 1);
    await clock.advance(1000);
    assert.equal(runs.length, 2);
    assert.equal(runs[1].at - runs[0].at, 1500);
    assert.equal(runs[0].at, t0);
  });

  test('no refresh while loading, without a revision, or when the list is current', async () => {
    const { r, clock, runs } = refresher();
    r.check({ backendRevision: undefined, loading: false, revision: 0, gap: 1000 });
    r.check({ backendRevision: 9, loading: true, revision: 0, gap: 1000 });
    r.check({ backendRevision: 3, loading: false, revision: 3, gap: 1000 });
    r.check({ backendRevision: 2, loading: false, revision: 3, gap: 1000 });
    await clock.advance(5000);
    assert.equal(runs.length, 0);
  });

  test('a failed refresh goes to the on-error function; stop cancels a waiting timer', async () => {
    const { r, clock, runs, errors } = refresher();
    r.check({ backendRevision: 2, loading: false, revision: 1, gap: 1000 });
    await clock.advance(0);
    runs[0].reject('busy');
    await flush();
    assert.deepEqual(errors, ['busy']);
    r.check({ backendRevision: 3, loading: false, revision: 1, gap: 1000 });
    r.stop();
    await clock.advance(5000);
    assert.equal(runs.length, 1);
  });
});

describe('scan state merge', () => {
  const s = (status, completed, startedAt) => ({ status, completed, ...(startedAt ? { startedAt } : {}) });
  // [current, incoming, which is kept]
  const cases = [
    [s('scanning', 900, '2024-05-02T10:00:00Z'), s('idle', 0, '2024-05-02T11:00:00Z'), 'incoming'],
    [s('complete', 9, '2024-05-02T11:00:00Z'), s('scanning', 50, '2024-05-02T10:00:00Z'), 'current'],
    [s('scanning', 10, '2024-05-02T10:00:00Z'), s('complete', 5, '2024-05-02T10:00:00Z'), 'incoming'],
    [s('complete', 5, '2024-05-02T10:00:00Z'), s('scanning', 10, '2024-05-02T10:00:00Z'), 'current'],
    [s('failed', 5), s('scanning', 10), 'current'],
    [s('scanning', 20), s('scanning', 10), 'current'],
    [s('scanning', 10), s('scanning', 20), 'incoming'],
    [s('scanning', 10), s('scanning', 10), 'incoming'],
    [s('idle', 0), s('stopped', 0), 'incoming'],
    [s('scanning', 3, '2024-05-02T10:00:00Z'), s('scanning', 1), 'current'],
    [null, s('idle', 0), 'incoming'],
  ];
  for (const [current, incoming, kept] of cases) {
    test(`${JSON.stringify(current)} then ${JSON.stringify(incoming)} keeps the ${kept}`, () => {
      assert.equal(mergeScanState(current, incoming), kept === 'current' ? current : incoming);
    });
  }
});

describe('rate and time left', () => {
  // Feeds steps [ms since start, completed, total, phase] and gives the last result.
  function run(steps) {
    let history = null;
    let result;
    for (const [at, completed, total, phase = 'scan'] of steps) {
      result = stepRate(history, { phase, completed, total }, 5000 + at);
      history = result.history;
    }
    return { rate: result.rate, etaSeconds: result.etaSeconds };
  }
  const cases = [
    ['one sample', [[0, 0, 100]], { rate: null, etaSeconds: null }],
    ['0, 10, 20 one second apart', [[0, 0, 100], [1000, 10, 100], [2000, 20, 100]], { rate: 10, etaSeconds: 8 }],
    ['no progress', [[0, 5, 100], [1000, 5, 100]], { rate: null, etaSeconds: null }],
    ['the total reached', [[0, 0, 20], [1000, 20, 20]], { rate: 20, etaSeconds: 0 }],
    ['a drop of completed restarts', [[0, 0, 100], [1000, 50, 100], [2000, 10, 100]], { rate: null, etaSeconds: null }],
    ['a new total restarts', [[0, 0, 100], [1000, 50, 100], [2000, 60, 200]], { rate: null, etaSeconds: null }],
    ['a new phase restarts', [[0, 0, 100], [1000, 50, 100], [2000, 60, 100, 'faces']], { rate: null, etaSeconds: null }],
    ['samples older than 10 s leave the window', [[0, 0, 1000], [9000, 90, 1000], [12000, 390, 1000]],
      { rate: 100, etaSeconds: 6.1 }],
    ['a gap of more than 10 s', [[0, 0, 100], [1000, 10, 100], [12000, 20, 100]], { rate: null, etaSeconds: null }],
    ['nothing runs', [[0, 0, 100], [1000, 10, 100], [2000, 20, 100, null]], { rate: null, etaSeconds: null }],
  ];
  for (const [name, steps, expected] of cases) {
    test(name, () => {
      const got = run(steps);
      assert.equal(got.rate, expected.rate);
      if (expected.etaSeconds === null) assert.equal(got.etaSeconds, null);
      else assert.ok(Math.abs(got.etaSeconds - expected.etaSeconds) < 1e-9, `${got.etaSeconds}`);
    });
  }

  const rates = [[null, '—'], [undefined, '—'], [0, '—'], [Infinity, '—'], [NaN, '—'], [0.04, '0.0'], [2.25, '2.3'],
    [9.96, '10.0'], [10.2, '10'], [1234.5, '1,235']];
  for (const [rate, text] of rates) test(`formatRate(${rate}) is ${text}`, () => assert.equal(formatRate(rate), text));

  const etas = [[null, 'Estimating time left…'], [Infinity, 'Estimating time left…'], [0, 'Almost done'],
    [0.6, 'Almost done'], [1, '~1s left'], [1.2, '~2s left'], [59, '~59s left'], [59.2, '~1m left'],
    [61, '~1m 1s left'], [3599, '~59m 59s left'], [3600, '~1h left'], [3660, '~1h 1m left'], [7322, '~2h 2m left']];
  for (const [seconds, text] of etas) test(`formatEta(${seconds}) is ${text}`, () => assert.equal(formatEta(seconds), text));
});

describe('formatting helpers', () => {
  test('names, counts and composition choices', () => {
    assert.equal(personName({ id: 12, name: 'Ann' }), 'Ann');
    assert.equal(personName({ id: 12, name: null }), 'Unknown 12');
    assert.equal(personName({ id: 12, name: '' }), '');
    assert.deepEqual([photoCountText(0), photoCountText(1), photoCountText(1234)], ['0 photos', '1 photo', '1,234 photos']);
    assert.deepEqual(compositionOptions().map((o) => [o.value, o.label]),
      [['any', 'All'], ['single', 'Single'], ['group', 'Group'], ['unclassified', 'Unclassified']]);
    assert.ok(compositionOptions().every((o) => o.hint.length > 10));
  });

  test('day texts', () => {
    const cases = [
      [parseDayText('2023-05-04')?.getTime(), new Date(2023, 4, 4).getTime()],
      [parseDayText('2023-05-04T18:30:00')?.getDate(), 4],
      [parseDayText('2023-02-30'), null],
      [parseDayText('May 2023'), null],
      [formatDayText(''), ''],
      [formatDayText(null), ''],
      [formatDayText('2023-05-04'), 'May 4, 2023'],
      [formatDayText('sometime'), 'sometime'],
      [formatDayTimeText('2023-05-04T18:30:00'), 'May 4, 2023, 18:30'],
      [formatDayTimeText('2023-05-04'), 'May 4, 2023'],
      [formatDayTimeText('not a date'), 'not a date'],
      [formatDaySpan('2023-05-04', '2023-05-04'), 'May 4, 2023'],
      [formatDaySpan('2023-05-04', '2023-06-01'), 'May 4, 2023 – Jun 1, 2023'],
      [formatDaySpan('2023-05-04', null), 'From May 4, 2023'],
      [formatDaySpan('', '2023-05-04'), 'Until May 4, 2023'],
      [formatDaySpan(null, null), ''],
      [formatDayRange(null, ''), ''],
      [formatDayRange('2023-05-04', null), 'May 4, 2023'],
      [formatDayRange(null, '2023-05-04'), 'May 4, 2023'],
      [formatDayRange('2023-05-04', '2023-05-04'), 'May 4, 2023'],
      [formatDayRange('2023-05-04', 'later'), 'May 4, 2023 – later'],
    ];
    cases.forEach(([got, expected], i) => assert.deepEqual(got, expected, `case ${i}`));
    const range = formatDayRange('2023-05-04', '2023-05-09');
    assert.match(range, /^May 4\s*–\s*9, 2023$/, 'the locale’s own range form');
    // In Arabic the time is written in the digits of the day: Arabic-Indic
    // on an Arabic system, Latin elsewhere.
    const before = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
    setLanguage('ar');
    try {
      for (const [system, foreign] of [['ar-EG', /[0-9]/], ['en-GB', /[٠-٩]/u]]) {
        Object.defineProperty(globalThis, 'navigator', { configurable: true, value: { languages: [system] } });
        const text = formatDayTimeText('2023-07-15T09:05:00');
        assert.match(text, /[0-9٠-٩]{2}:[0-9٠-٩]{2}$/u, system);
        assert.doesNotMatch(text, foreign, `${system}: ${text}`);
      }
    } finally {
      setLanguage('en');
      if (before) Object.defineProperty(globalThis, 'navigator', before);
      else delete globalThis.navigator;
    }
  });

  test('availability and originals', () => {
    assert.deepEqual(['available', 'unknown', 'permissionDenied', 'missing', 'disconnected', 'unresponsive', 'unreadable']
      .map(availabilityLabel), ['available', 'checking', 'permission denied', 'missing', 'disconnected', 'not responding', 'unreadable']);
    assert.deepEqual([undefined, '', 'available', 'unknown', 'missing', 'disconnected'].map(isUnavailable),
      [false, false, false, false, true, true]);
    const photo = (originalStatus) => ({ originalStatus, volumeLabel: 'Trip disk', path: '/media/trip/a.jpg' });
    assert.equal(originalUnavailableText(photo('unresponsive')),
      'The drive “Trip disk” is not responding. Wait for it or reconnect it to open this original. It was at /media/trip/a.jpg.');
    assert.equal(originalUnavailableText(photo('missing')),
      'This source is missing. Reconnect or relink it. It was at /media/trip/a.jpg.');
    assert.equal(originalUnavailableText(photo(undefined)),
      'Reconnect the drive “Trip disk” to open this original. It was at /media/trip/a.jpg.');
    assert.equal(originalUnavailableText(photo('permissionDenied')).split(' It was')[0],
      'Kavro cannot read this source. Check its permissions.');
  });

  test('file names and face boxes', () => {
    const names = [['/home/me/a.jpg', 'a.jpg'], ['C:\\Photos\\b.png', 'b.png'], ['plain.jpg', 'plain.jpg'],
      ['/home/me/', '/home/me/'], ['', '']];
    for (const [path, name] of names) assert.equal(fileNameOf(path), name, path);
    assert.deepEqual(boxStyle([0.25, 0.5, 0.125, 0.2]),
      { position: 'absolute', left: '25%', top: '50%', width: '12.5%', height: '20%' });
  });
});
