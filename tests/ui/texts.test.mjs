// The interface's texts and languages, without a browser: the language choice
// at start and on change, the locale helpers, both text tables and the Arabic
// rendering of the core's English sentences.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { beforeEach, describe, test } from 'node:test';
import { embeddedWorks } from '../../scripts/notices.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const textsDir = join(root, 'ui/src/texts');
const LRI = '\u2066';
const PDI = '\u2069';
const iso = (s) => LRI + s + PDI;

// The web view's pieces that the module reads: preferred languages, local
// storage and the document element.
const browser = { languages: ['en-US'], language: 'en-US' };
Object.defineProperty(globalThis, 'navigator', { configurable: true, get: () => browser });
let store = new Map();
let storageReads = true;
let storageWrites = true;
const writes = [];
globalThis.localStorage = {
  getItem(key) {
    if (!storageReads) throw new Error('storage is not readable');
    return store.has(key) ? store.get(key) : null;
  },
  setItem(key, value) {
    if (!storageWrites) throw new Error('storage is full');
    writes.push([key, value]);
    store.set(key, String(value));
  },
};
const rootAttributes = new Map();
globalThis.document = { documentElement: { setAttribute: (name, value) => rootAttributes.set(name, value) } };

const m = await import(pathToFileURL(join(textsDir, 'index.js')).href);
const { texts, textTables, setLanguage, translateBackendText } = m;
const { en, ar } = textTables;

// A fresh copy of the language module, decided under the given conditions.
let fresh = 0;
async function startWith({ stored, languages, language, readable = true }) {
  store = new Map(stored === undefined ? [] : [['kavro.language', stored]]);
  storageReads = readable;
  browser.languages = languages;
  browser.language = language;
  const mod = await import(pathToFileURL(join(textsDir, 'language.js')).href + `?start=${++fresh}`);
  storageReads = true;
  return mod;
}

function useBrowser(languages) {
  browser.languages = languages;
  browser.language = languages[0];
}

function inLanguage(code, languages = ['en-US']) {
  useBrowser(languages);
  setLanguage(code);
}

const arabicLetters = /[\u0600-\u06FF]/;

describe('language at start', () => {
  const cases = [
    { name: 'no stored choice, web view ar-EG then en', stored: undefined, languages: ['ar-EG', 'en'], lang: 'ar', dir: 'rtl', locale: 'ar-EG' },
    { name: 'stored ar on an en-US system', stored: 'ar', languages: ['en-US'], lang: 'ar', dir: 'rtl', locale: 'ar-u-nu-latn' },
    { name: 'stored en on an ar-SA system', stored: 'en', languages: ['ar-SA'], lang: 'en', dir: 'ltr', locale: 'en' },
    { name: 'a stored value other than en or ar is ignored', stored: 'fr', languages: ['AR-ma'], lang: 'ar', dir: 'rtl', locale: 'AR-ma' },
    { name: 'no stored choice on a German system', stored: undefined, languages: ['de-DE'], lang: 'en', dir: 'ltr', locale: 'de-DE' },
    { name: 'an empty language list falls back to the single language', stored: undefined, languages: [], language: 'ar-JO', lang: 'ar', dir: 'rtl', locale: 'ar-JO' },
    { name: 'no languages at all gives English', stored: undefined, languages: undefined, language: undefined, lang: 'en', dir: 'ltr', locale: 'en' },
    { name: 'an unreadable storage gives no stored choice', stored: 'en', readable: false, languages: ['ar-EG'], lang: 'ar', dir: 'rtl', locale: 'ar-EG' },
    { name: 'a tag the locale services refuse (C locale)', stored: undefined, languages: ['C'], lang: 'en', dir: 'ltr', locale: 'en' },
    { name: 'a refused tag under a stored Arabic choice', stored: 'ar', languages: ['en_US'], lang: 'ar', dir: 'rtl', locale: 'ar-u-nu-latn' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const lang = await startWith({ stored: c.stored, languages: c.languages, language: c.language ?? c.languages?.[0], readable: c.readable });
      assert.equal(lang.currentLanguage(), c.lang);
      assert.equal(lang.textDirection(), c.dir);
      assert.equal(lang.formattingLocale(), c.locale);
      assert.ok(lang.formatNumber(1234.5).length > 0);
    });
  }

  test('nothing is stored when the language follows the browser', async () => {
    writes.length = 0;
    await startWith({ stored: undefined, languages: ['ar-EG'] });
    assert.deepEqual(writes, []);
  });

  test('a stored value other than en or ar is left in place', async () => {
    await startWith({ stored: 'fr', languages: ['en'] });
    assert.equal(store.get('kavro.language'), 'fr');
  });

  test('Arabic numbers keep an Arabic system’s own digits', async () => {
    const lang = await startWith({ stored: undefined, languages: ['ar-EG', 'en'] });
    assert.equal(lang.formatNumber(1234), '١٬٢٣٤');
    const latin = await startWith({ stored: 'ar', languages: ['en-US'] });
    assert.equal(latin.formatNumber(1234), '1,234');
  });
});

describe('changing the language', () => {
  beforeEach(() => {
    store = new Map();
    storageWrites = true;
    useBrowser(['en-US']);
    setLanguage('en');
    writes.length = 0;
    rootAttributes.clear();
  });

  test('the current language again calls no listener and writes nothing', () => {
    let calls = 0;
    const stop = m.subscribeLanguage(() => calls++);
    setLanguage('en');
    stop();
    assert.equal(calls, 0);
    assert.deepEqual(writes, []);
    assert.equal(rootAttributes.size, 0);
  });

  test('the other language is stored, flips the document and calls every listener once', () => {
    const heard = [];
    const stopA = m.subscribeLanguage((code) => heard.push(['a', code]));
    const stopB = m.subscribeLanguage((code) => heard.push(['b', code]));
    setLanguage('ar');
    assert.deepEqual(heard, [['a', 'ar'], ['b', 'ar']]);
    assert.deepEqual(writes, [['kavro.language', 'ar']]);
    assert.equal(rootAttributes.get('lang'), 'ar');
    assert.equal(rootAttributes.get('dir'), 'rtl');
    assert.equal(m.currentLanguage(), 'ar');
    assert.equal(m.textDirection(), 'rtl');
    stopA();
    setLanguage('en');
    assert.deepEqual(heard.at(-1), ['b', 'en']);
    assert.equal(heard.length, 3);
    assert.equal(rootAttributes.get('dir'), 'ltr');
    stopB();
  });

  test('the next start uses the choice', async () => {
    setLanguage('ar');
    const saved = store;
    const lang = await startWith({ stored: saved.get('kavro.language'), languages: ['en-US'] });
    assert.equal(lang.currentLanguage(), 'ar');
  });

  test('a failing write is ignored and the language still changes', () => {
    storageWrites = false;
    setLanguage('ar');
    assert.equal(m.currentLanguage(), 'ar');
    assert.equal(rootAttributes.get('dir'), 'rtl');
    storageWrites = true;
  });

  test('an unknown code changes nothing', () => {
    setLanguage('fr');
    assert.equal(m.currentLanguage(), 'en');
    assert.deepEqual(writes, []);
  });

  test('applyDocumentLanguage sets lang and dir', () => {
    m.applyDocumentLanguage();
    assert.equal(rootAttributes.get('lang'), 'en');
    assert.equal(rootAttributes.get('dir'), 'ltr');
  });

  test('texts answers in the language of the moment of reading', () => {
    const read = () => texts.people;
    assert.equal(read(), 'People');
    setLanguage('ar');
    assert.equal(read(), 'الأشخاص');
    assert.equal(texts.photoCount(2), 'صورتان');
    setLanguage('en');
    assert.equal(texts.photoCount(2), '2 photos');
  });

  test('navigation keys follow the reading direction', () => {
    assert.deepEqual(m.navigationKeys(), { back: 'ArrowLeft', forward: 'ArrowRight' });
    setLanguage('ar');
    assert.deepEqual(m.navigationKeys(), { back: 'ArrowRight', forward: 'ArrowLeft' });
  });
});

describe('formatting', () => {
  beforeEach(() => inLanguage('en'));

  test('formatNumber in the formatting locale, with options', () => {
    const cases = [
      [['en-US'], 1234567, undefined, '1,234,567'],
      [['de-DE'], 1234567, undefined, '1.234.567'],
      [['en-US'], 3.14159, { maximumFractionDigits: 1 }, '3.1'],
      [['en-US'], 7, { minimumIntegerDigits: 2 }, '07'],
      [['en-US'], 2, { minimumFractionDigits: 1, maximumFractionDigits: 1 }, '2.0'],
    ];
    for (const [languages, value, options, expected] of cases) {
      useBrowser(languages);
      assert.equal(m.formatNumber(value, options), expected);
    }
  });

  test('a change of language makes new formatters', () => {
    useBrowser(['en-US']);
    assert.equal(m.formatNumber(1234), '1,234');
    inLanguage('ar', ['ar-EG']);
    assert.equal(m.formatNumber(1234), '١٬٢٣٤');
    inLanguage('en', ['ar-EG']);
    assert.equal(m.formatNumber(1234), '1,234');
  });

  test('plural: English one and other, Arabic six categories', () => {
    const forms = { zero: 'z#', one: 'o#', two: 't#', few: 'f#', many: 'm#', other: 'x#' };
    const english = [[0, 'x0'], [1, 'o1'], [2, 'x2'], [1234, 'x1,234']];
    for (const [count, expected] of english) assert.equal(m.plural(count, forms), expected);
    inLanguage('ar');
    const arabic = [[0, 'z0'], [1, 'o1'], [2, 't2'], [3, 'f3'], [10, 'f10'], [11, 'm11'], [99, 'm99'], [100, 'x100'],
      [102, 'x102'], [103, 'f103'], [1234, 'm1,234']];
    for (const [count, expected] of arabic) assert.equal(m.plural(count, forms), expected);
  });

  test('plural takes other when a category has no form, and replaces only the first #', () => {
    inLanguage('ar');
    assert.equal(m.plural(0, { other: '# of #' }), '0 of #');
    assert.equal(m.plural(2, { one: 'one', other: '# items' }), '2 items');
  });

  test('formatBytes steps by 1,000 with whole numbers below a megabyte', () => {
    const cases = [
      [0, '0 byte'], [999, '999 byte'], [1000, '1 kB'], [1500, '2 kB'], [999_499, '999 kB'],
      [1_234_567, '1.2 MB'], [1_000_000_000, '1 GB'], [2_345_000_000_000, '2.3 TB'], [5_000_000_000_000_000, '5,000 TB'],
    ];
    // The number and its unit are joined by a no-break space, so a line never
    // ends between them.
    const joined = (text) => text.replace(' ', '\u00a0');
    for (const [bytes, expected] of cases) assert.equal(m.formatBytes(bytes), joined(expected), `${bytes} bytes`);
    // Arabic writes every unit out, megabytes as ميغابايت as in the rest of
    // the interface, in the digits of the system.
    const arabic = [
      [['en-US'], 999, '999 بايت'], [['en-US'], 1500, '2 كيلوبايت'], [['en-US'], 1_234_567, '1.2 ميغابايت'],
      [['en-US'], 48_200_000, '48.2 ميغابايت'], [['en-US'], 1_000_000_000, '1 غيغابايت'], [['en-US'], 2_345_000_000_000, '2.3 تيرابايت'],
      [['ar-EG'], 1_234_567, '١٫٢ ميغابايت'], [['ar-EG'], 680_000, '٦٨٠ كيلوبايت'],
    ];
    for (const [languages, bytes, expected] of arabic) {
      inLanguage('ar', languages);
      assert.equal(m.formatBytes(bytes), joined(expected), `${bytes} bytes in ${languages}`);
    }
    assert.ok(ar.describeDownload('536').includes('ميغابايت'));
  });

  test('the Arabic album name example writes its year in the digits of the system', () => {
    inLanguage('ar', ['ar-EG']);
    assert.equal(texts.albumNamePlaceholder, 'سمِّه، مثل لشبونة ٢٠٢٤');
    inLanguage('ar', ['en-US']);
    assert.equal(texts.albumNamePlaceholder, 'سمِّه، مثل لشبونة 2024');
    inLanguage('en', ['ar-EG']);
    assert.equal(texts.albumNamePlaceholder, 'Name it, like Lisbon 2024');
  });

  test('formatList as a conjunction by default or a disjunction', () => {
    const cases = [
      ['en', ['A'], undefined, 'A'],
      ['en', ['A', 'B'], undefined, 'A and B'],
      ['en', ['A', 'B', 'C'], undefined, 'A, B, and C'],
      ['en', ['A', 'B', 'C'], 'disjunction', 'A, B, or C'],
      ['ar', ['أ', 'ب', 'ج'], undefined, 'أ وب وج'],
      ['ar', ['أ', 'ب'], 'disjunction', 'أ أو ب'],
    ];
    for (const [code, items, type, expected] of cases) {
      inLanguage(code);
      assert.equal(m.formatList(items, type), expected);
      // The joining words follow the interface language, not the system's.
      inLanguage(code, ['de-DE']);
      assert.equal(m.formatList(items, type), expected);
    }
  });

  test('dates: day, short month and year; date and time; ranges', () => {
    const day = new Date(2019, 6, 14);
    const cases = [
      ['en', ['en-US'], 'Jul 14, 2019'],
      ['en', ['en-GB'], '14 Jul 2019'],
      ['ar', ['en-US'], '14 يوليو 2019'],
    ];
    for (const [code, languages, expected] of cases) {
      inLanguage(code, languages);
      assert.equal(m.formatDate(day), expected);
    }
    inLanguage('en', ['en-US']);
    // The locale data puts thin or narrow spaces around the range dash and before PM.
    const spaces = (text) => text.replace(/[\u00A0\u2009\u202F]/g, ' ');
    assert.equal(spaces(m.formatDateTime(new Date(2019, 6, 14, 15, 32))), 'Jul 14, 2019, 3:32 PM');
    assert.equal(spaces(m.formatDateRange(day, new Date(2019, 6, 20))), 'Jul 14 – 20, 2019');
    assert.equal(spaces(m.formatDateRange(day, new Date(2019, 7, 2))), 'Jul 14 – Aug 2, 2019');
  });

  test('formatDateRange gives nothing when the web view cannot format ranges', () => {
    const proto = Intl.DateTimeFormat.prototype;
    const saved = Object.getOwnPropertyDescriptor(proto, 'formatRange');
    delete proto.formatRange;
    try {
      assert.equal(m.formatDateRange(new Date(2019, 6, 14), new Date(2019, 6, 20)), undefined);
    } finally {
      Object.defineProperty(proto, 'formatRange', saved);
    }
  });

  test('quoting and isolation marks', () => {
    assert.equal(m.arabicQuote('نص'), '\u00ABنص\u00BB');
    assert.equal(m.isolateLeftToRight('/a/b.jpg'), '\u2066/a/b.jpg\u2069');
  });

  test('the interface version is the program version', () => {
    const pkg = JSON.parse(readFileSync(join(root, 'ui/package.json'), 'utf8'));
    const config = JSON.parse(readFileSync(join(root, 'config/kavro.json'), 'utf8'));
    assert.equal(m.interfaceVersion, pkg.version);
    assert.equal(m.interfaceVersion, config.version);
  });
});

// Sample arguments by parameter name, each distinct, so that a value that
// reaches one table but not the other shows.
function parameterNames(fn) {
  const source = String(fn);
  const match = /^\(([^)]*)\)/.exec(source) ?? /^(\w+)\s*=>/.exec(source);
  return match ? match[1].split(',').map((s) => s.trim()).filter(Boolean) : [];
}
const listParameters = new Set(['volumeLabels', 'names', 'keywords']);
const flagParameters = new Set(['together']);
const textParameters = new Set(['rate', 'eta', 'countText', 'leftCount', 'rightCount', 'downloaded', 'total', 'megabytes',
  'version', 'currentVersion', 'lastChecked', 'size', 'position', 'outcome']);
function sampleArguments(names, key) {
  return names.map((name, i) => {
    if (listParameters.has(name)) return [`lista${i}`, `listb${i}`, `listc${i}`];
    if (flagParameters.has(name)) return true;
    const numeric = /count|Count|^(found|processed|completed|done|seconds|minutes|hours|matched|unverified|missing|changed|conflicting|faces|people|failed|read|withDate|withLocation|analyzed|overrides|unreadable|faceFailures|first|last|shown|more|toAdd|alreadyIn|merged|apart|number|offline|others|described|pending|personId)$/;
    // total and position are numbers where the English formats them.
    if ((name === 'total' || name === 'position') && /ofTotal|doneOfTotal|showingRange|shownOfTotal|progressLabel|showAnotherFace|facesLookLikeSomeone/.test(key) && !(key === 'reviewAnnouncement')) return 40 + i;
    if (numeric.test(name) && !textParameters.has(name)) return 40 + i + 7 * (i % 2);
    return `val${name.toLowerCase()}${i}`;
  });
}
function flatten(value) {
  return Array.isArray(value) ? value : [value];
}

describe('the two tables', () => {
  beforeEach(() => inLanguage('en'));

  test('hold 555 keys in the same order', () => {
    assert.equal(Object.keys(en).length, 555);
    assert.deepEqual(Object.keys(ar), Object.keys(en));
    assert.deepEqual(Object.keys(texts), Object.keys(en));
  });

  test('each key is of the same kind with the same arguments in both', () => {
    for (const key of Object.keys(en)) {
      const a = Object.getOwnPropertyDescriptor(en, key);
      const b = Object.getOwnPropertyDescriptor(ar, key);
      const kindA = typeof (a.get ? a.get() : a.value);
      const kindB = typeof (b.get ? b.get() : b.value);
      assert.equal(kindB, kindA, key);
      if (kindA === 'function') {
        assert.deepEqual(parameterNames(b.value), parameterNames(a.value), key);
        assert.ok(a.value.length >= 1 && a.value.length <= 6, key);
      }
    }
    assert.deepEqual(Object.keys(ar.availability), Object.keys(en.availability));
    assert.deepEqual(Object.keys(en.availability),
      ['available', 'unknown', 'permissionDenied', 'missing', 'disconnected', 'unresponsive', 'unreadable']);
    // What each work built into the program does, for the About section.
    assert.deepEqual(Object.keys(ar.noticeUse), Object.keys(en.noticeUse));
    assert.deepEqual([...new Set(embeddedWorks().map((work) => work.use))].sort(), Object.keys(en.noticeUse).sort());
  });

  test('every inserted value reaches the Arabic text as it reaches the English', () => {
    inLanguage('ar');
    for (const key of Object.keys(en)) {
      if (typeof en[key] !== 'function') continue;
      const args = sampleArguments(parameterNames(en[key]), key);
      inLanguage('en');
      const english = en[key](...args);
      inLanguage('ar');
      const arabic = ar[key](...args);
      for (const value of args.flatMap(flatten)) {
        if (typeof value === 'boolean') continue;
        const shown = String(value);
        if (english.includes(shown)) assert.ok(arabic.includes(shown), `${key}: ${shown} missing from ${arabic}`);
      }
      for (const text of [english, arabic]) assert.doesNotMatch(text, /undefined|NaN|\[object|\{|\}/, `${key}: ${text}`);
      // Words of its own (beyond the inserted values) are Arabic.
      let ownEnglish = english;
      for (const value of args.flatMap(flatten)) ownEnglish = ownEnglish.split(String(value)).join('');
      if (/[A-Za-z]/.test(ownEnglish)) assert.match(arabic, arabicLetters, key);
    }
  });

  test('every Arabic text is Arabic and none is left in English', () => {
    inLanguage('ar');
    for (const key of Object.keys(ar)) {
      const value = texts[key];
      if (typeof value === 'string') {
        assert.match(value, arabicLetters, key);
        assert.notEqual(value, en[key], key);
      }
    }
    for (const word of Object.values(ar.availability)) assert.match(word, arabicLetters);
    for (const use of Object.values(ar.noticeUse)) assert.match(use, arabicLetters);
  });

  test('no text names Mac-only things', () => {
    const macWords = /Finder|\bMac\b|macOS|Apple|Applications/;
    for (const code of ['en', 'ar']) {
      inLanguage(code);
      for (const key of Object.keys(en)) {
        const value = texts[key];
        const shown = typeof value === 'function' ? value(...sampleArguments(parameterNames(value), key))
          : typeof value === 'string' ? value : Object.values(value).join(' ');
        assert.doesNotMatch(shown, macWords, `${code} ${key}`);
      }
    }
    for (const [pattern] of m.backendPatterns) assert.doesNotMatch(pattern.source, macWords);
  });

  test('English values, typographic characters included', () => {
    const cases = [
      [() => en.photoCount(0), '0 photos'],
      [() => en.photoCount(1), '1 photo'],
      [() => en.photoCount(1234), '1,234 photos'],
      [() => en.albumPhotoCount(0), 'No photos yet'],
      [() => en.albumPhotoCount(1), '1 photo'],
      [() => en.quoted('x'), '\u201Cx\u201D'],
      [() => en.creating, 'Creating\u2026'],
      [() => en.aToZ, 'A\u2013Z'],
      [() => en.onVolume('Archive', 'missing'), 'On Archive \u00B7 missing'],
      [() => en.languageLede, 'The language of Kavro\u2019s menus, buttons, and messages. Names and file names stay as you wrote them.'],
      [() => en.setByYou, ' \u00B7 set by you'],
      [() => en.sourcesNeedAttention(['A']), '\u201CA\u201D need attention. Cached photos remain available; check their connections and permissions.'],
      [() => en.sourcesNeedAttention(['A', 'B', 'C']), '\u201CA\u201D, \u201CB\u201D and \u201CC\u201D need attention. Cached photos remain available; check their connections and permissions.'],
      [() => en.etaSeconds(40), '~40s left'],
      [() => en.etaMinutes(3, 0), '~3m left'],
      [() => en.etaMinutes(3, 20), '~3m 20s left'],
      [() => en.etaHours(2, 0), '~2h left'],
      [() => en.etaHours(2, 5), '~2h 5m left'],
      [() => en.pendingSummary(1), '1 photo is still to do. Photos on disconnected drives wait until they are back.'],
      [() => en.pendingSummary(2), '2 photos are still to do. Photos on disconnected drives wait until they are back.'],
      [() => en.failuresSummary(1, 3, 0, 2, 1), '1 photo could not be read \u00B7 3 photos could not be searched for faces \u00B7 the details of 2 photos could not be read \u00B7 1 file or folder could not be reached'],
      [() => en.failuresSummary(0, 0, 0, 1, 0), 'The details of 1 photo could not be read'],
      [() => en.confirmRemoveCatalog.split('\n\n').length, 3],
      [() => en.removeFilter('Date taken'), 'Remove the date taken filter'],
      [() => en.namesJoined(['Ana', 'Tom'], true), 'Ana and Tom (all together)'],
      [() => en.namesJoined(['Ana', 'Tom', 'Eva'], false), 'Ana or Tom or Eva (any of them)'],
      [() => en.tagged(['sea', 'hills']), 'Tagged \u201Csea\u201D or \u201Chills\u201D'],
      [() => en.moreFacesUncompared(1), '1 more face was too small, blurry, or turned away to compare (dashed).'],
      [() => en.exportOffline(1, ['Archive'], 4), "1 photo is on Archive, which isn't connected. Connect it, or export the other 4."],
      [() => en.exportOffline(3, ['A', 'B'], 1), "3 photos are on A and B, which aren't connected. Connect them, or export the other 1."],
      [() => en.exportAllOffline(['A', 'B']), "None of these photos can be read now: they are on A and B, which aren't connected. Connect them to export them."],
      [() => en.detailsSummary(1, 0, 0, 1), '1 photo read \u00B7 0 with a capture date \u00B7 0 with a location \u00B7 1 unreadable'],
      [() => en.detailsSummary(1234, 2, 1, 0), '1,234 photos read \u00B7 2 with a capture date \u00B7 1 with a location \u00B7 0 unreadable'],
      [() => en.compositionSummary(1, 0, 0), '1 photo checked for Single and Group \u00B7 0 set by you \u00B7 0 could not be checked'],
      [() => en.compositionSummary(2, 1, 0), '2 photos checked for Single and Group \u00B7 1 set by you \u00B7 0 could not be checked'],
      [() => en.describeSummary(1, 0), '1 photo is ready to search \u00B7 0 could not be read'],
      [() => en.describePending(2), '2 photos are still being prepared. Kavro does this in the background after each scan.'],
      [() => en.zipName('Ana', 2), 'Ana \u2013 2 photos'],
      [() => en.showingRange(1, 60, 1234), 'Showing 1\u201360 of 1,234'],
      [() => en.relinkCounts(1, 2, 3, 4, 5), '1 matched \u00B7 2 without saved file details \u00B7 3 missing \u00B7 4 changed \u00B7 5 conflicts'],
      [() => en.missingDatesHint(1), ' 1 photo would also match but have no recorded date, so the date filter leaves them out.'],
      [() => en.pairsMergedAndApart(1, 2), '1 pair merged, 2 kept apart.'],
      [() => en.showIn(en.fileManagerMac), 'Show in the file manager'],
      [() => en.describeLede.includes('It runs on this computer.'), true],
    ];
    for (const [value, expected] of cases) assert.equal(value(), expected);
  });
});

describe('Arabic values', () => {
  beforeEach(() => inLanguage('ar'));
  const categories = [[0, 'zero'], [1, 'one'], [2, 'two'], [3, 'few'], [11, 'many'], [100, 'other']];

  test('the five shared count phrases over the six categories', () => {
    const phrases = [
      ['photos as the subject', (c) => ar.photoCount(c), ['لا صور', 'صورة واحدة', 'صورتان', '3 صور', '11 صورة', '100 صورة']],
      ['photos as the object', (c) => ar.addPhotos(c), ['إضافة 0 صورة', 'إضافة صورة واحدة', 'إضافة صورتين', 'إضافة 3 صور', 'إضافة 11 صورة', 'إضافة 100 صورة']],
      ['faces as the object', (c) => ar.facesLookLikeSomeone(1, c),
        ['0 وجه', 'وجهًا واحدًا', 'وجهين', '3 وجوه', '11 وجهًا', '100 وجه']],
      ['pairs merged', (c) => ar.pairsMerged(c),
        ['لم يُدمج أي زوج.', 'دُمج زوج واحد.', 'دُمج زوجان.', 'دُمجت 3 أزواج.', 'دُمج 11 زوجًا.', 'دُمج 100 زوج.']],
      ['pairs kept apart', (c) => ar.pairsApart(c),
        ['لم يُبقَ أي زوج منفصلًا.', 'أُبقي زوج واحد منفصلًا.', 'أُبقي زوجان منفصلين.', 'أُبقيت 3 أزواج منفصلة.', 'أُبقي 11 زوجًا منفصلًا.', 'أُبقي 100 زوج منفصلًا.']],
    ];
    for (const [name, shown, expected] of phrases) {
      categories.forEach(([count], i) => assert.ok(shown(count).includes(expected[i]), `${name} ${count}: ${shown(count)}`));
    }
  });

  test('the photo-count phrase for 0 is its zero form, for 2 a form without the number', () => {
    assert.equal(ar.photoCount(0), 'لا صور');
    assert.equal(ar.photoCount(2), 'صورتان');
    assert.equal(ar.albumPhotoCount(0), 'لا صور بعد');
    assert.equal(ar.albumPhotoCount(2), 'صورتان');
  });

  test('every value that picks a plural picks among all six categories', () => {
    const counted = ['photoCount', 'explicitlySelected', 'selectedCount', 'pendingSummary', 'describePending', 'nameAndMore',
      'addPhotos', 'matchNow', 'resultsMatch', 'possibleMatchCount', 'exportLeftOut', 'resultsMatchAbout', 'aboutPhotos'];
    for (const key of counted) {
      const call = (c) => (key === 'nameAndMore' ? ar[key]('آنا', c) : ar[key](c));
      const shown = categories.map(([c]) => call(c));
      assert.equal(new Set(shown.slice(0, 5)).size, 5, `${key}: ${shown.join(' | ')}`);
    }
  });

  test('moreFacesUncompared: one fixed sentence for 1, the number otherwise', () => {
    assert.doesNotMatch(ar.moreFacesUncompared(1), /\d/);
    assert.match(ar.moreFacesUncompared(4), /4/);
  });

  test('paths and file names are isolated left to right; names and volume labels are not', () => {
    const path = '/media/me/Photos/2019';
    const cases = [
      [ar.selectFile('IMG_1.jpg'), iso('IMG_1.jpg')],
      [ar.deselectFile('IMG_1.jpg'), iso('IMG_1.jpg')],
      [ar.openFile('IMG_1.jpg'), iso('IMG_1.jpg')],
      [ar.sourcePermissionDenied(path), '«' + iso(path) + '»'],
      [ar.sourceMissing(path), '«' + iso(path) + '»'],
      [ar.sourceUnreadable(path), '«' + iso(path) + '»'],
      [ar.confirmRemoveFolder(path), iso(path)],
      [ar.originalWasAt('x', path), iso(path)],
      [ar.folderPreview('2019/Trip', 3, 1, 'رحلة'), iso('2019/Trip') + ': 3 صور'],
      [ar.countingPhotosIn('2019/Trip'), iso('2019/Trip')],
      [ar.whoIsIn('IMG_1.jpg'), '«' + iso('IMG_1.jpg') + '»'],
      [ar.thePhoto('IMG_1.jpg'), iso('IMG_1.jpg')],
      [ar.nameByDateHint, iso('2019-07-14 15.32.10.jpg')],
    ];
    for (const [shown, part] of cases) assert.ok(shown.includes(part), shown);
    // The zip's name, which the Arabic panel itself offers in Arabic, takes
    // the direction of its first letter.
    for (const shown of [ar.exportingTo('Ana.zip'), ar.exportDone('Ana.zip', '2 MB')]) {
      assert.ok(shown.includes('«\u2068Ana.zip\u2069»'), shown);
    }
    for (const shown of [ar.sourceUnresponsive('Archive'), ar.viewPerson('Ana', '2'), ar.confirmDeleteAlbum('Trip'),
      ar.originalDisconnected('Archive')]) {
      assert.doesNotMatch(shown, /[\u2066\u2069]/, shown);
    }
  });

  test('quotes are « » and the filter name keeps its case', () => {
    assert.equal(ar.quoted('X'), '«X»');
    assert.ok(ar.removeFilter('Date').includes('«Date»'));
    assert.ok(ar.noOneMatchesSearch('ana').includes('«ana»'));
    assert.ok(ar.albumNowHas('Trip', 2).includes('«Trip» الآن صورتين'));
    assert.ok(ar.describeFieldHint.includes('«on stage»'));
    assert.doesNotMatch(Object.keys(ar).map((k) => (typeof ar[k] === 'string' ? ar[k] : '')).join(''), /[\u201C\u201D]/);
  });

  test('lists go through the locale’s list form', () => {
    assert.equal(ar.twoNames('آنا', 'علي'), 'آنا وعلي');
    assert.equal(ar.namesJoined(['آنا', 'علي', 'سارة'], true), 'آنا وعلي وسارة (جميعهم معًا)');
    assert.equal(ar.namesJoined(['آنا', 'علي'], false), 'آنا أو علي (أيٌّ منهم)');
    assert.equal(ar.tagged(['بحر', 'جبل']), 'موسومة بـ«بحر» أو «جبل»');
    assert.ok(ar.sourcesNeedAttention(['A', 'B']).includes('«A» و«B»'));
    assert.ok(ar.exportOffline(3, ['A', 'B'], 2).includes('«A» و«B»'));
    assert.ok(ar.exportAllOffline(['A']).includes('«A»'));
  });

  test('ids and the failure limit are numbers in the locale', () => {
    inLanguage('ar', ['ar-EG']);
    assert.ok(ar.unknownPerson(42).includes('٤٢'));
    assert.ok(ar.personNumber(1234).includes('١٬٢٣٤'));
    assert.ok(texts.showingFirstFailures.includes('٢٠٠'));
    inLanguage('ar', ['en-US']);
    assert.ok(texts.showingFirstFailures.includes('200'));
  });

  test('the time units and megabytes', () => {
    assert.ok(ar.etaSeconds(5).endsWith('5 ث'));
    assert.ok(ar.etaMinutes(3, 20).includes('3 د 20 ث'));
    assert.ok(ar.etaHours(2, 0).endsWith('2 س'));
    assert.ok(ar.downloading('12.5').includes('ميغابايت'));
  });

  test('the computer’s own disks are named in Arabic', () => {
    assert.ok(ar.onVolume('This computer', 'متاح').includes('هذا الحاسوب'));
    assert.ok(ar.sourceUnresponsive('This computer').includes('«هذا الحاسوب»'));
  });
});

// One real core message for each pattern, in pattern order, and what its
// Arabic rendering must carry. Messages come from the core where it already
// sends them.
const patternCases = [
  ['This photo could not be analyzed.', []],
  ['This photo has not been analyzed yet.', []],
  ['This person is not clearly visible here, so it is not labeled Single or Group for them.', []],
  ['This person is clear and no one else is.', []],
  ['This person is clear, with 2 clear people more.', ['شخصان آخران واضحان']],
  ['No one is clearly visible.', []],
  ['One person is clearly visible.', []],
  ['3 clear people are visible.', ['3 أشخاص']],
  ['Its metadata names the event “Lisbon trip”.', ['«Lisbon trip»']],
  ['It has the keyword “beach”.', ['«beach»']],
  ['Taken about 1,204 km from the event’s other photos.', ['1,204 كم']],
  ['Taken less than 1 km from the event’s other photos.', ['1 كم']],
  ['No location was recorded to compare with the event’s other photos.', []],
  ['It was taken on the first or last day and no time zone was recorded, so the camera clock may place it on the wrong day.', []],
  ['Taken 14 Jul 2019 at 15:32, within the event dates.', ['14 يوليو 2019، الساعة 15:32']],
  ['Taken 3 Aug 2019, a day outside the event dates; the camera clock may be off.', ['3 أغسطس 2019']],
  ['Taken 1 Sep 2019, outside the event dates.', ['1 سبتمبر 2019']],
  ['A person in this rule is no longer in the catalog. Edit the rule to choose someone else.', []],
  ['An album or event in this rule was deleted. Edit the rule to choose another.', []],
  ['A folder in this rule was removed from the library. Edit the rule to choose another.', []],
  ['“Archive” could not be opened because its drive or share is not connected; its cached photos were kept.', ['«Archive»', 'قرصه أو مشاركته الشبكية غير متصلين']],
  ['2 sources could not be opened; their cached photos were kept. See Settings for each one.', ['2']],
  ['12 folders or files inside your sources could not be read, so photos in them were skipped this time. Everything else was indexed; see the paths in Settings.', ['12 مجلدًا أو ملفًا']],
  ['“Photos Disk” contains no photos now. If it is a network share it may not be mounted; its cached photos were kept.', ['«Photos Disk»']],
  ['The source contains no photos now. If it is a network share, it may not be mounted; its cached photos were kept.', []],
  ['No supported photos found. Checked 1,204 regular files (1,200 unsupported) and 1 linked entry. Kavro scans JPEG, PNG, HEIC, and HEIF; RAW, TIFF, and linked folders are not scanned.', ['1,204', '1,200', ': 1.']],
  ['Removed 1 photo that no longer exist in their folders.', ['صورة واحدة']],
  ['Stopped by user. Resume to continue.', []],
  ['No photo source could be opened.', []],
  ['Reconnect the drive or check folder permissions.', []],
  ['This photo is missing. Reconnect the drive “Archive” to open it. It was at /media/me/Archive/2019/IMG_1.jpg.', ['«Archive»', iso('/media/me/Archive/2019/IMG_1.jpg') + '.']],
  ['This photo is missing from /home/me/Pictures/a.b/IMG_1.jpg. It was on the drive “This computer”.', [iso('/home/me/Pictures/a.b/IMG_1.jpg'), '«هذا الحاسوب»']],
  ['Changed file: 2019/IMG_1.jpg', [iso('2019/IMG_1.jpg')]],
  ['Not a file: 2019/IMG_2.jpg', [iso('2019/IMG_2.jpg')]],
  ['There is not enough free space there. The zip needs 2.1 GB and 300 MB is free.', [iso('2.1 GB') + '، والمتاح ' + iso('300 MB')]],
  ['Could not write the zip: No space left on device', ['No space left on device']],
  ['Could not reach the update server. Kavro will try again later.', []],
  ['The update server did not answer with an update list. Kavro will try again later.', []],
  ['The newest version has no download for this computer yet.', []],
  ["The update's signature did not match, so it was not installed.", []],
  ['Kavro could not replace itself. Move Kavro to a folder you can write to, or install the new version from the website.', []],
  ['Kavro is busy with your photos. Install the update when it finishes.', []],
  ['The update failed: Operation not permitted', ['Operation not permitted']],
  ['Could not reach the download server. Check the connection and try again.', []],
  ['The download was interrupted. Try again to continue where it stopped.', []],
  ['The downloaded file did not match, so it was deleted. Try again.', []],
  ['There is not enough free disk space for the download.', []],
  ['Kavro could not save the download.', []],
  ['Search by description does not run on this computer.', []],
  ['Stop the download before removing it.', []],
  ['Kavro could not remove the download.', []],
  ['The search-by-description helper is missing from this copy of Kavro. Reinstall Kavro.', []],
  ['The description model stopped while reading this photo.', []],
  ['The description model keeps stopping. Try again later.', []],
  ['The description model gave an unexpected answer.', []],
  ['Download search by description first.', []],
  ['The description model could not start: model file is truncated', ['model file is truncated']],
  ['Download search by description on the Search tab to search by description.', []],
  ['No photos are ready to search by description yet. Kavro prepares them in the background after each scan.', []],
  ['The description model could not read this search: tokenizer failed', ['tokenizer failed']],
  ['Keep a description under 200 characters', ['200']],
];

// Core sentences rendered after those 61, in table order: real messages of the
// core (the originals' lookup, the update commands, the catalog's opening, the
// relink's new root, the refusals of a filter, a rule and an event's days).
const addedPatternCases = [
  ['The drive “NAS” is not responding. Wait for it or reconnect it to open this original. It was at /mnt/nas/2019/IMG_1.jpg.',
    ['«NAS»', iso('/mnt/nas/2019/IMG_1.jpg') + '.']],
  ['Turn on Check for updates first.', []],
  ['No update is ready to install. Check for updates again.', []],
  ['The update is already being installed.', []],
  ['This copy of Kavro cannot update itself because you may not change its folder. Install the new version the way you installed Kavro, for example with the package manager.', []],
  ['This catalog was written by a newer version of Kavro. Update Kavro to open it.', []],
  ['Could not open the catalog: unable to open database file', ['unable to open database file']],
  ['Could not read the catalog: disk I/O error', ['disk I/O error']],
  ["Could not start the catalog's log: database is locked", ['database is locked']],
  ['Could not back up the catalog: file is not a database', ['file is not a database']],
  ['Could not create the backups folder: Permission denied', ['Permission denied']],
  ['Could not list catalog backups: Permission denied', ['Permission denied']],
  ['Database setup failed: database is locked', ['database is locked']],
  ['Database migration failed: disk I/O error', ['disk I/O error']],
  ['Could not read the new source root: it did not answer within 8 seconds', ['8']],
  ['Could not read the new source root: Permission denied', ['Permission denied']],
  ['The start date is after the end date', []],
  ['“2024-13-40” is not a date; use YYYY-MM-DD', ['«' + iso('2024-13-40') + '»', iso('YYYY-MM-DD')]],
  ['Choose at most 20 values per filter', ['20 قيمة']],
  ['This search was saved by a newer version of Kavro', []],
  ['Add at least one filter; an automatic album would otherwise hold every photo', []],
  ['Add at least one filter before adding its results', []],
  ['The event starts after it ends', []],
  ['The description model is starting. Search again in a moment.', []],
  ['This copy of Kavro has no download address for search by description. Place the two model files in its model folder by hand. (/home/u/.local/share/com.kavro.virazirazovi/models/embeddinggemma-2-q8-1)',
    ['(/home/u/.local/share/com.kavro.virazirazovi/models/embeddinggemma-2-q8-1)']],
  ["Place the two model files of search by description in Kavro's model folder to search by description.", []],
  // The core's other sentences that carry a value.
  ['Use a place of 120 characters or fewer', ['120']],
  ['Use a name of 80 characters or fewer', ['80']],
  ['That image is too small for a cover. Choose one at least 128 pixels on each side.', ['128']],
  ['Choose Standard (640) or High detail (1280)', ['640', '1280']],
  ['Memory limit exceeded: 40000 x 30000 pixels need more than 512 MiB', [iso('40,000 × 30,000'), '512 MiB']],
  ['Permission denied while opening /mnt/nas/IMG 1.jpg. Check access to the source and this file.', [iso('/mnt/nas/IMG 1.jpg')]],
  ['/home/me/img47.jpg is a WebP image, not a JPEG, PNG, or HEIF file', [iso('/home/me/img47.jpg'), 'WebP']],
  ['/home/me/notes.png is not a JPEG, PNG, or HEIF file', [iso('/home/me/notes.png')]],
  ['Invalid relative path: ../x', [iso('../x')]],
  ['Duplicate destination: 2019/a.jpg', [iso('2019/a.jpg')]],
  ['Linked destination is not scanned: 2019/b.jpg', [iso('2019/b.jpg')]],
  ['Destination already belongs to another source: /mnt/other', [iso('/mnt/other')]],
  ['The downloaded file did not match, so it was deleted. Try again. (model.gguf has SHA-256 0a1b)',
    ['SHA-256', iso('model.gguf'), iso('0a1b')]],
  ['The downloaded file did not match, so it was deleted. Try again. (model.gguf is longer than 1000 bytes)', [iso('model.gguf'), '1,000']],
  ['The download was interrupted. Try again to continue where it stopped. (model.gguf stopped at 10 of 20 bytes)',
    [iso('model.gguf'), '10', '20']],
  ['Could not reach the download server. Check the connection and try again. (model.gguf answered 404 Not Found)',
    [iso('model.gguf'), iso('404 Not Found')]],
  ['There is not enough free space there. The zip needs 512 bytes and 100 bytes is free.', ['512', '100']],
  ['The description model could not start: it answered “hello”', ['«hello»']],
  ['The description model could not start: it did not answer within 30 s', ['30']],
  ['Invalid face detection output: output loc does not hold 32-bit floats', [iso('loc'), '32']],
  ['Invalid detector outputs: the model has no node or output named "score"', ['«' + iso('score') + '»']],
  ['The update failed: could not write /opt/kavro/kavro: No space left on device', [iso('/opt/kavro/kavro'), 'No space left on device']],
  ['The update failed: the package is not an update package: kavro in it is not a regular file', [iso('kavro')]],
  ['The update failed: the package is not an update package: it holds kavro twice', [iso('kavro')]],
  ['The update failed: the package is not an update package: its gzip data is damaged (corrupt data)', ['gzip']],
  ['The update failed: the new version did not answer its version query within 2.5 seconds', ['2.5']],
  ['The update failed: the new version ended with signal 9 when asked for its version', ['9']],
  ['The update failed: the new version answered “Kavro 1.0” instead of “Kavro 2.0”', ['«Kavro 1.0»', '«Kavro 2.0»']],
  ["The update's signature did not match, so it was not installed. (the signature was made with another key (AB12, expected CD34))",
    [iso('AB12'), iso('CD34')]],
  ["The update's signature did not match, so it was not installed. (the signature is for version 1.2.0, not 1.3.0)",
    [iso('1.2.0'), iso('1.3.0')]],
  ['The update server did not answer with an update list. Kavro will try again later. (the update server answered with status 500)', ['500']],
  ['The newest version has no download for this computer yet. (the manifest has no entry for linux-x86_64)', [iso('linux-x86_64')]],
  ["The update server did not answer with an update list. Kavro will try again later. (the manifest's linux-x86_64 entry has no valid url)",
    [iso('linux-x86_64')]],
  ['This rule was saved by a newer version of Kavro and cannot run here', []],
  ['Kavro hit an internal error.', []],
  ['That file could not be opened as an image. Choose a JPEG, PNG, HEIC, or WebP image.', ['WebP']],
  ['That file could not be opened as a photo. Choose a JPEG, PNG, or HEIC image.', []],
  ['The catalog is damaged, so Kavro stopped using it and left the file as it is. The last good copies of it are in the backups folder: /home/u/.local/share/com.kavro.virazirazovi/backups',
    [iso('/home/u/.local/share/com.kavro.virazirazovi/backups')]],  ['The catalog is damaged, so Kavro stopped using it and left the file as it is. There is no copy of it yet; to start a new catalog, move the file out of the data folder: /home/u/.local/share/com.kavro.virazirazovi/catalog.sqlite',
    [iso('/home/u/.local/share/com.kavro.virazirazovi/catalog.sqlite')]],
  ["The catalog file is not a Kavro catalog but another program's database (with the tables notes, tags), so Kavro left it as it is. Move it out of the data folder to start a new catalog, or put your catalog back in its place, then choose Try again: /home/u/.local/share/com.kavro.virazirazovi/catalog.sqlite",
    [iso('notes, tags'), iso('/home/u/.local/share/com.kavro.virazirazovi/catalog.sqlite')]],
  ['Beside the catalog was a log that was not written for this catalog file: it belongs to a copy of the catalog from another time, or to another catalog. Kavro did not apply it and moved it aside. Choose Try again to open the catalog as its file holds it. The file that was moved aside is kept here: /home/u/.local/share/com.kavro.virazirazovi/catalog-set-aside-20260101T000000Z.sqlite-wal',
    [iso('/home/u/.local/share/com.kavro.virazirazovi/catalog-set-aside-20260101T000000Z.sqlite-wal'), 'لم يُكتب لملف الكتالوج هذا']],
  ['Beside the catalog was the log of another database, which would have replaced what the catalog holds. Kavro did not apply it, and could not move it aside (Permission denied). Move it out of the data folder, then choose Try again: /home/u/.local/share/com.kavro.virazirazovi/catalog.sqlite-wal',
    ['Permission denied', iso('/home/u/.local/share/com.kavro.virazirazovi/catalog.sqlite-wal'), 'لقاعدة بيانات أخرى']],
  ['Beside the catalog, where the catalog keeps a working file, is something that is no file. Move it out of the data folder, then choose Try again: /home/u/.local/share/com.kavro.virazirazovi/catalog.sqlite-shm',
    [iso('/home/u/.local/share/com.kavro.virazirazovi/catalog.sqlite-shm')]],
  ['The catalog file is a link to a file that is not there, so Kavro did not start a new catalog in its place. Connect the disk that holds the catalog, or remove the link to start a new catalog, then choose Try again: /home/u/.local/share/com.kavro.virazirazovi/catalog.sqlite',
    [iso('/home/u/.local/share/com.kavro.virazirazovi/catalog.sqlite'), 'رابط إلى ملف غير موجود']],
  ['Kavro may not read the catalog file. Give yourself permission to read and change it, then choose Try again: /home/u/.local/share/com.kavro.virazirazovi/catalog.sqlite',
    [iso('/home/u/.local/share/com.kavro.virazirazovi/catalog.sqlite')]],
  ['The catalog file is read-only, so Kavro cannot keep your library in it. Give yourself permission to change it, then choose Try again: /home/u/.local/share/com.kavro.virazirazovi/catalog.sqlite',
    [iso('/home/u/.local/share/com.kavro.virazirazovi/catalog.sqlite')]],
  ['Kavro may not change its data folder, so it cannot keep the catalog there. Give yourself permission to change the folder, then choose Try again: /home/u/.local/share/com.kavro.virazirazovi',
    [iso('/home/u/.local/share/com.kavro.virazirazovi')]],
  ['Kavro may not change a working file of the catalog. Give yourself permission to change it, or remove it while Kavro is closed, then choose Try again: /home/u/.local/share/com.kavro.virazirazovi/catalog.sqlite-shm',
    [iso('/home/u/.local/share/com.kavro.virazirazovi/catalog.sqlite-shm')]],
  ['The disk that holds the catalog is full, so Kavro could not open it. Free some space on it, then choose Try again: /home/u/.local/share/com.kavro.virazirazovi',
    [iso('/home/u/.local/share/com.kavro.virazirazovi')]],
];

// Exact texts after those 26: the core's other whole sentences (every one of
// them is gathered from the core's source by core-sentences.test.mjs).
const addedExactTexts = [
  'Could not open that original photo',
  'The file manager could not show that file',
  'Choose an album or an event',
  'Choose a photo in this album as its cover',
  'That photo is no longer in the catalog',
  'There is no earlier rule to restore',
  'The earlier rule could not be read',
  'Give this album a name',
  'This album is no longer in the catalog',
  'Nothing matches; no photos were added',
  'That folder is not inside a folder in this library',
  'Scan interrupted. Run the scan again to retry.',
  'Face indexing interrupted. Resume to continue unfinished photos.',
  'This computer',
  'Choose Single or Group',
  'That photo could not be opened as an image',
  'This person is no longer in the catalog',
  "That photo is no longer one of this person's",
  'The catalog is not open.',
  'Scan a folder with readable photos before finding people',
  'Local face indexing stopped unexpectedly. Resume to retry unfinished photos.',
  'A photo folder is required',
  'Choose an available folder on this computer',
  'That folder is no longer in this library',
  'That folder is already in this library',
  'That folder already contains a folder in this library. Remove the nested folder first, or keep using the existing one.',
  'That source is no longer in the library',
  'Choose a separate source root; the new path overlaps the old source',
  'The source changed while relinking; preview it again',
  'The catalog changed while relinking; preview it again',
  'Some photos are missing, changed, or ambiguous. Review the preview and choose a matching source before relinking.',
  'That face is no longer in this group',
  'Choose a different person to merge into',
  'Choose two different people',
  'Those people are no longer in the catalog',
  'Search by photo is not ready yet',
  'Choose a photo folder first',
  'That file is not in the indexed folders',
  'Choose a photo folder before scanning',
  'Could not prepare photo metadata',
  'Photo changed while it was being scanned',
  'Photo details',
  'Could not read the details of this photo',
  'A sample of the groups was not read from the catalog',
];

// Latin words an Arabic rendering may still hold besides the captured values.
const keptWords = new Set(['Kavro', 'JPEG', 'PNG', 'HEIC', 'HEIF', 'RAW', 'TIFF', 'GB', 'MB']);

describe('core sentences in Arabic', () => {
  beforeEach(() => inLanguage('ar'));

  test('26 exact texts, 4 reason phrases and 61 patterns', () => {
    assert.equal(m.backendExactTexts.size, 26 + addedExactTexts.length);
    assert.deepEqual([...m.backendExactTexts.keys()].slice(26), addedExactTexts);
    assert.equal(m.backendReasonPhrases.size, 4);
    assert.equal(patternCases.length, 61);
    assert.equal(m.backendPatterns.length, 61 + addedPatternCases.length);
  });

  test('each exact text is found, also with white space around it', () => {
    for (const [english, arabic] of m.backendExactTexts) {
      assert.match(arabic, arabicLetters);
      assert.doesNotMatch(arabic, /[A-Za-z]/, english);
      assert.equal(translateBackendText(english), arabic);
      assert.equal(translateBackendText(` ${english}\n`), arabic);
    }
    assert.equal(translateBackendText(' Photo scan '), 'فحص الصور');
  });

  test('another program\'s database is named by its tables, or by having none', () => {
    const sentence = (what) => `The catalog file is not a Kavro catalog but another program's database (${what}), so Kavro left it as it is. Move it out of the data folder to start a new catalog, or put your catalog back in its place, then choose Try again: /home/u/.local/share/com.kavro.virazirazovi/catalog.sqlite`;
    for (const [what, arabic] of [['with the tables notes, tags', `فيها الجداول ${iso('notes, tags')}`],
      ['with the table moz_places', `فيها الجدول ${iso('moz_places')}`], ['without any table', 'بلا أي جدول']]) {
      const shown = translateBackendText(sentence(what));
      assert.ok(shown.includes(`(${arabic})`), shown);
      assert.ok(shown.endsWith(iso('/home/u/.local/share/com.kavro.virazirazovi/catalog.sqlite')), shown);
    }
  });

  test('each pattern renders its own core message', () => {
    [...patternCases, ...addedPatternCases].forEach(([message, carries], i) => {
      const [pattern] = m.backendPatterns[i];
      pattern.lastIndex = 0;
      assert.ok(pattern.test(message), `pattern ${i + 1} does not match: ${message}`);
      pattern.lastIndex = 0;
      const shown = translateBackendText(message);
      assert.match(shown, arabicLetters, message);
      for (const part of carries) assert.ok(shown.includes(part), `pattern ${i + 1}: ${part} not in ${shown}`);
      let rest = shown;
      for (const part of carries) rest = rest.split(part).join(' ');
      const latin = (rest.match(/[A-Za-z][A-Za-z.'-]*/g) ?? []).filter((w) => !keptWords.has(w.replace(/\.$/, '')));
      assert.deepEqual(latin, [], `pattern ${i + 1}: English left in ${shown}`);
    });
  });

  test('each reason phrase is rendered inside its sentence', () => {
    const seen = new Set();
    for (const [english, arabic] of m.backendReasonPhrases) {
      const shown = translateBackendText(`“Archive” could not be opened because ${english}; its cached photos were kept.`);
      assert.ok(shown.includes(arabic), shown);
      seen.add(shown);
    }
    assert.equal(seen.size, 4);
  });

  test('sentence cases', () => {
    const cases = [
      ['', ''],
      [null, ''],
      [undefined, ''],
      ['Stopped by user. Resume to continue.', 'أُوقف بطلب منك. استأنف للمتابعة.'],
      ['Could not write the zip: Input/output error', 'تعذّرت كتابة الملف المضغوط: Input/output error'],
      // A job that a fault stopped, as its record tells it.
      ['The scan stopped unexpectedly: unknown error', 'توقف الفحص على نحو غير متوقع: خطأ غير معروف'],
      ['The photo analysis stopped unexpectedly: unknown error', 'توقف تحليل الصور على نحو غير متوقع: خطأ غير معروف'],
      ['Could not write the zip: unknown error', 'تعذّرت كتابة الملف المضغوط: خطأ غير معروف'],
      ['The update failed: disk full', 'فشل التحديث: disk full'],
      ['Something the interface has never heard of.', 'Something the interface has never heard of.'],
      ['Taken 14 Jul 2019 at 15:32, within the event dates.', 'التُقطت في 14 يوليو 2019، الساعة 15:32، ضمن تواريخ الحدث.'],
      ['Taken 14 Jyl 2019 at 15:32, within the event dates.', 'التُقطت في 14 Jyl 2019 at 15:32، ضمن تواريخ الحدث.'],
      ['1,234 clear people are visible.', 'يظهر 1,234 شخصًا بوضوح.'],
      ['2 clear people are visible.', 'يظهر شخصان بوضوح.'],
      ['This person is clear, with 1 clear person more.', 'هذا الشخص واضح، ومعه شخص آخر واضح.'],
      ['This person is clear, with 1,000 clear people more.', 'هذا الشخص واضح، ومعه 1,000 شخص آخر واضح.'],
      ['Keep a description under 1,000 characters', 'اجعل عدد أحرف الوصف أقل من 1,000'],
      // "Could not write the zip: " only at the very start.
      ['Export: Could not write the zip: x', 'Export: Could not write the zip: x'],
      // The originals' drive, the computer's own disk named in Arabic, the path isolated.
      ['The drive “This computer” is not responding. Wait for it or reconnect it to open this original. It was at /home/me/a.b/IMG 2.jpg.',
        `القرص «هذا الحاسوب» لا يستجيب. انتظره أو أعد توصيله لفتح هذا الأصل. كان الأصل في ${iso('/home/me/a.b/IMG 2.jpg')}.`],
      // Kavro's own words of the detail in Arabic, the system's error as it came.
      ['The update failed: the new version could not be started: Exec format error (the new version could not be started: Exec format error)',
        'فشل التحديث: تعذّر تشغيل الإصدار الجديد: Exec format error (تعذّر تشغيل الإصدار الجديد: Exec format error)'],
      ['Could not make a preview: Could not decode image: unknown image library error',
        'تعذّر إنشاء معاينة: تعذّر فك ترميز الصورة: خطأ غير معروف في مكتبة الصور'],
      ['Could not read image: Not a regular file', 'تعذّرت قراءة الصورة: ليس ملفًا عاديًا'],
      // A file that only its name calls a photo, after the decoder's lead-in.
      ['Could not decode image: notes.png is not a JPEG, PNG, or HEIF file',
        `تعذّر فك ترميز الصورة: ${iso('notes.png')} ليس ملف JPEG أو PNG أو HEIF`],
      ['Could not read /home/me/a b: Permission denied', `تعذّرت قراءة ${iso('/home/me/a b')}: Permission denied`],
      ['Could not back up the catalog: file is not a database', 'تعذّر أخذ نسخة احتياطية من الكتالوج: file is not a database'],
      // A catalog lead-in only at the very start.
      ['Note: Could not open the catalog: x', 'Note: Could not open the catalog: x'],
    ];
    for (const [message, expected] of cases) assert.equal(translateBackendText(message), expected, String(message));
  });

  test('a scan message of several known sentences has each rendered', () => {
    const message = 'No photo source could be opened. 2 sources could not be opened; their cached photos were kept. See Settings for each one. Reconnect the drive or check folder permissions.';
    assert.equal(translateBackendText(message),
      'تعذّر فتح أي مصدر للصور. تعذّر فتح 2 من المصادر؛ وقد احتُفظ بصورها المخزّنة مؤقتًا. راجع الإعدادات لمعرفة حال كل منها. أعد توصيل القرص أو تحقّق من أذونات المجلد.');
    const notes = '“A” contains no photos now. If it is a network share it may not be mounted; its cached photos were kept. Removed 3 photos that no longer exist in their folders.';
    const shown = translateBackendText(notes);
    assert.ok(shown.includes('«A»'));
    assert.ok(shown.includes('أُزيلت 3 صور'));
    assert.doesNotMatch(shown, /[A-Za-z]{2,}/);
  });

  test('every line of a relink conflict list is rendered', () => {
    const message = 'Changed file: 2019/a.jpg\nNot a file: 2019/b\nChanged file: 2020/c d.jpg\nLinked destination is not scanned: e';
    assert.equal(translateBackendText(message),
      `ملف تغيّر: ${iso('2019/a.jpg')}\nليس ملفًا: ${iso('2019/b')}\nملف تغيّر: ${iso('2020/c d.jpg')}\nالوجهة المرتبطة لا تُفحص: ${iso('e')}`);
    // Not at the start of a line: left alone.
    assert.equal(translateBackendText('See Changed file: x'), 'See Changed file: x');
  });

  test('English leaves every sentence as it came', () => {
    inLanguage('en');
    for (const [message] of [...patternCases, ...addedPatternCases]) assert.equal(translateBackendText(message), message);
    assert.equal(translateBackendText(' Photo scan '), ' Photo scan ');
  });

  test('backend dates', () => {
    const cases = [
      [['en-US'], '14 Jul 2019', '14 يوليو 2019'],
      [['en-US'], '4 Jan 2020 at 09:05', '4 يناير 2020، الساعة 09:05'],
      [['en-US'], '31 Dec 1999 at 23:59', '31 ديسمبر 1999، الساعة 23:59'],
      [['ar-EG'], '14 Jul 2019 at 15:32', '١٤ يوليو ٢٠١٩، الساعة ١٥:٣٢'],
      [['en-US'], '14 Foo 2019', '14 Foo 2019'],
      [['en-US'], '14 jul 2019', '14 jul 2019'],
      [['en-US'], '2019-07-14', '2019-07-14'],
      [['en-US'], '14 Jul 2019 at 3:32', '14 Jul 2019 at 3:32'],
      [['en-US'], '114 Jul 2019', '114 Jul 2019'],
    ];
    for (const [languages, text, expected] of cases) {
      inLanguage('ar', languages);
      assert.equal(m.localizeBackendDate(text), expected, text);
    }
  });

  test('count parsing drops commas and white space', () => {
    const cases = [['1,234', 1234], ['12', 12], [' 1 000 ', 1000], ['0', 0]];
    for (const [text, expected] of cases) assert.equal(m.parseCount(text), expected);
  });

  test('translateError reads the failure as text', () => {
    const cases = [
      ['Choose at least one photo', 'اختر صورة واحدة على الأقل'],
      [new Error('Choose at least one photo'), 'اختر صورة واحدة على الأقل'],
      [{ message: 'There are no photos to export' }, 'لا توجد صور لتصديرها'],
      [42, '42'],
      [new Error('Unknown failure'), 'Unknown failure'],
    ];
    for (const [failure, expected] of cases) assert.equal(m.translateError(failure), expected);
  });
});
