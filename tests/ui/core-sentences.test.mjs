// Every sentence the core can send, gathered from its C++ source, has an
// Arabic rendering: the test reads each string literal of src/ (tests aside),
// keeps those written for a person to read, and fails on any that the Arabic
// table of the core's sentences leaves in English. A new sentence in the core
// without its Arabic fails here, whoever writes it.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { before, describe, test } from 'node:test';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const src = join(root, 'src');

// --- the C++ string literals ---------------------------------------------

function sourceFiles(dir, out = []) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) sourceFiles(path, out);
    else if (/\.(cpp|h)$/.test(entry.name) && !/_test\.cpp$/.test(entry.name)) out.push(path);
  }
  return out.sort();
}

// The bytes of one ordinary literal's body, its escapes decoded (the source
// writes some quotation marks as \u201C or as UTF-8 bytes \xE2\x80\x9D).
function decodeBody(body) {
  const bytes = [];
  const push = (text) => bytes.push(...Buffer.from(text, 'utf8'));
  for (let i = 0; i < body.length; i += 1) {
    const c = body[i];
    if (c !== '\\') {
      const point = body.codePointAt(i);
      push(String.fromCodePoint(point));
      if (point > 0xffff) i += 1;
      continue;
    }
    const n = body[i + 1];
    let m;
    if (n === 'x' && (m = /^[0-9a-fA-F]+/.exec(body.slice(i + 2)))) {
      bytes.push(parseInt(m[0], 16) & 0xff);
      i += 1 + m[0].length;
    } else if (n === 'u' || n === 'U') {
      const width = n === 'u' ? 4 : 8;
      push(String.fromCodePoint(parseInt(body.slice(i + 2, i + 2 + width), 16)));
      i += 1 + width;
    } else if ((m = /^[0-7]{1,3}/.exec(body.slice(i + 1)))) {
      bytes.push(parseInt(m[0], 8));
      i += m[0].length;
    } else {
      push({ n: '\n', t: '\t', r: '\r', a: '\x07', b: '\b', f: '\f', v: '\v' }[n] ?? n);
      i += 1;
    }
  }
  return Buffer.from(bytes).toString('utf8');
}

// The literals of one file, adjacent ones joined as the compiler joins them;
// comments and character literals are skipped. Each answer carries the code
// just before it, so that the exclusions below can see what receives it.
function literalsOf(text) {
  const found = [];
  let i = 0;
  let current = null;
  let line = 1;
  const flush = () => {
    if (current) found.push(current);
    current = null;
  };
  const add = (value, at) => {
    if (!current) current = { text: '', line, before: text.slice(Math.max(0, at - 80), at) };
    current.text += value;
  };
  while (i < text.length) {
    const c = text[i];
    if (c === '\n') line += 1;
    if (/\s/.test(c)) { i += 1; continue; }
    if (text.startsWith('//', i)) { while (i < text.length && text[i] !== '\n') i += 1; continue; }
    if (text.startsWith('/*', i)) {
      const end = text.indexOf('*/', i + 2);
      line += (text.slice(i, end).match(/\n/g) ?? []).length;
      i = end + 2;
      continue;
    }
    const wordBefore = i > 0 && /\w/.test(text[i - 1]);
    if (c === "'") {
      // A digit separator (1'000) is not a character literal.
      if (wordBefore && /[0-9a-fA-F]/.test(text[i - 1]) && /[0-9a-fA-F]/.test(text[i + 1] ?? '')) { i += 1; continue; }
      let j = i + 1;
      while (j < text.length && text[j] !== "'") j += text[j] === '\\' ? 2 : 1;
      flush();
      i = j + 1;
      continue;
    }
    const raw = /^(?:u8|u|U|L)?R"([^(\s]*)\(/.exec(text.slice(i, i + 24));
    if (raw && !(i > 0 && /\w/.test(text[i - 1]))) {
      const end = text.indexOf(`)${raw[1]}"`, i);
      add(text.slice(i + raw[0].length, end), i);
      line += (text.slice(i, end).match(/\n/g) ?? []).length;
      i = end + raw[1].length + 2;
      continue;
    }
    const plain = /^(?:u8|u|U|L)?"/.exec(text.slice(i, i + 3));
    if (plain && !(i > 0 && /\w/.test(text[i - 1]) && !/(u8|u|U|L)$/.test(text.slice(0, i)))) {
      let j = i + plain[0].length;
      while (text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
      add(decodeBody(text.slice(i + plain[0].length, j)), i);
      i = j + 1;
      continue;
    }
    flush();
    i += 1;
  }
  flush();
  return found;
}

// --- what is not written for a person --------------------------------------

// Text that never reaches the window, or reaches it only through a fault of
// the program itself; each kind says why it is left out.
const sqlWords = /\b(SELECT|INSERT INTO|INSERT OR|BEGIN DEFERRED|BEGIN IMMEDIATE|NOT INDEXED|DESC|END,|UPDATE|DELETE FROM|CREATE|DROP|ALTER TABLE|PRAGMA|SAVEPOINT|RELEASE|FROM|WHERE|JOIN|ORDER BY|GROUP BY|UNION|IS NULL|IS NOT|NOT NULL|DEFAULT|INDEXED BY|COLLATE|ADD COLUMN|COALESCE|EXISTS|AFTER INSERT|AFTER UPDATE|AFTER DELETE|BETWEEN|LIMIT|CASE WHEN|THEN|INTEGER|TEXT NOT)\b|^\s*[(),]|[a-z]\.[a-z_]+\s*(=|<|>|IS|IN)|^\s*(AND|OR|NOT|IN)\b|^\s*\S*'\)? OR \($|^photos p\b|;\s*END\b|^'\s*AND\b/;
const notForPeople = [
  ['statements and fragments of the catalog\'s SQL (the sentences it stores, in single quotes, are read out of it and kept)',
    (t) => sqlWords.test(t)],
  ['lines for the terminal (printf formats, lines ended by a line break): standard error, never the window',
    (t) => /%[-0-9.]*[sdzuglfx]/.test(t) || /\n$/.test(t)],
  ['the argument reader\'s wording: it answers a call the interface itself got wrong, a fault of the program',
    (t) => /`/.test(t) || /^(invalid (type|value|length|args)|unknown variant|missing field|duplicate field|expected |one of |floating point|struct |enum |internally tagged|variant identifier)/.test(t)
      || /^(, expected| missing required key| at line | for command )/.test(t) || /^\[json\.exception/.test(t)
      || /^a (string|boolean|sequence|number|map|list)$/.test(t)
      || /^Invalid (column (type|index)|page cursor)/.test(t) || t === 'Query returned no rows'],
  ['faults of the program\'s own build, start or code (a state not registered, a value the build must name, a step out of order): thrown or asserted, never a sentence of a command',
    (t, context) => /\bthrow\b[^;]*$/.test(context) || /^the (build names|application state|update state) /.test(t)
      || /^(the archive writer was used out of order|crop rows go in eights|not an SQL statement|database is closed|no transaction is open|not an error)$/.test(t)],
  ['HTTP words: status names as a server gives them, and the cache headers of the previews',
    (t, context, file) => (file === 'describe/download.cpp' && /case \d+: return\s*$/.test(context)) || /^private, /.test(t)],
  ['markers of file formats, matched in files and never shown: a Photoshop block\'s name, a signature file\'s comment lines, an error category\'s name',
    (t, context, file) => /\0/.test(t) || (file === 'updates/minisign.cpp' && /^(untrusted|trusted) comment: ?$/.test(t))
      || (file === 'util/files.cpp' && t === 'file kind')],
  ['the desktop shell\'s own faults (its configuration, its embedded interface, a malformed message from the page): the terminal, or a caller\'s fault',
    (t, context, file) => file.startsWith('shell/')],
  ['the preview\'s own HEVC decoder plugin (its name and its failures): when it fails, libheif\'s own decoder decodes the photo and its outcome is what is shown',
    (t, context, file) => file === 'imaging/heif_planes.cpp'],
  ['the diagnostic report: one English document, written out for whoever helps the user, never translated',
    (t, context, file) => file.startsWith('diagnostics/')],
  ['the label an unnamed person is searched by, inside the catalog\'s query; the interface shows its own words',
    (t, context, file) => file === 'people/list.cpp' && /^Unknown $/.test(t)],
  ['the test model source of a development build, named by a variable only developers set',
    (t, context, file) => file === 'describe/model.cpp' && /^(The test model source| cannot be used: |it cannot be read$|it is not \{|its base is not)/.test(t)],
];

// Every literal of the source that holds words: a literal with no space is a
// name (a key, a file, a command, a type, a month of the dates the core
// writes) and not a sentence, but the sentences that SQL stores are read out
// of its single quotes.
function userSentences() {
  const all = [];
  for (const path of sourceFiles(src)) {
    const file = relative(src, path);
    const literals = literalsOf(readFileSync(path, 'utf8'));
    const counted = countedWords(file, literals);
    for (const literal of literals) {
      if (/#\s*include\s*$/.test(literal.before)) continue;
      // A count's word is checked inside the sentences that count with it.
      if (counted.includes(literal.text)) continue;
      const pieces = [{ text: literal.text, before: literal.before }];
      if (sqlWords.test(literal.text))
        for (const quoted of literal.text.matchAll(/'((?:[^']|'')*)'/g)) pieces.push({ text: quoted[1].replace(/''/g, "'"), before: '' });
      for (const { text, before } of pieces) {
        if (!/[A-Za-z]{2,}/.test(text) || !/\s/.test(text.trim())) continue;
        const why = notForPeople.find(([, left]) => left(text, before, file));
        all.push({ file, line: literal.line, text, counted, left: why ? why[0] : null });
      }
    }
  }
  return all;
}

// --- the Arabic table --------------------------------------------------------

globalThis.localStorage = { getItem: () => 'ar', setItem() {} };
Object.defineProperty(globalThis, 'navigator', { configurable: true, get: () => ({ languages: ['en-US'], language: 'en-US' }) });
globalThis.document = { documentElement: { setAttribute() {} } };
const texts = await import(pathToFileURL(join(root, 'ui/src/texts/index.js')).href);

// Latin words an Arabic sentence keeps: the product and its program, names of
// file formats, codecs, protocols and units, and the date form it asks for.
const keptWords = new Set(['Kavro', 'kavro', 'JPEG', 'PNG', 'HEIC', 'HEIF', 'HEVC', 'hvc1', 'WebP', 'RAW', 'TIFF', 'XMP',
  'GB', 'MB', 'KB', 'MiB', 'GiB', 'YYYY-MM-DD', 'SHA-256', 'HTTP', 'JSON', 'UTF-8', 'gzip', 'tar', 'minisign',
  'Ed25519', 'base64']);

// What the core puts in a hole: a number, a name, a path, one of the reasons
// the scan names, or a count with its word where the source counts with
// plural(n, "word", "words").
const holeValues = ['12', '«٧»', ...texts.backendReasonPhrases.keys()];

function englishLeft(shown, filled) {
  let rest = shown;
  for (const value of filled) rest = rest.split(value).join(' ');
  return (rest.match(/[A-Za-z][A-Za-z0-9'’-]*(?:-[A-Za-z0-9]+)*/g) ?? []).filter((w) => !keptWords.has(w));
}

function product(values, n) {
  if (n === 0) return [[]];
  return product(values, n - 1).flatMap((rest) => values.map((v) => [...rest, v]));
}

// The English texts of the table: each entry of the maps, and each pattern
// read back as literal text, one text for each branch of its choices, with
// \0 where it has a hole.
function englishOfTable() {
  const out = [...texts.backendExactTexts.keys(), ...texts.backendReasonPhrases.keys(),
    ...texts.backendLeadIns.keys(), ...texts.backendPhrases.keys()];
  const sources = [...texts.backendPatterns, ...texts.backendPathLeadIns].map(([pattern]) => pattern.source);
  for (const source of sources) {
    let variants = [source.replace(/\\\(/g, '\u0001').replace(/\\\)/g, '\u0002')];
    for (let guard = 0; guard < 20 && variants.some((v) => /[()]/.test(v)); guard += 1) {
      variants = variants.flatMap((v) => {
        const group = /\((\?:)?([^()]*)\)\??/.exec(v);
        if (!group) return [v];
        const [whole, , inside] = group;
        const literal = !/[[\]*+{}]|\\[dswnS]/.test(inside);
        const options = literal ? inside.split('|') : ['\0'];
        if (whole.endsWith('?')) options.push('');
        return options.map((o) => v.slice(0, group.index) + o + v.slice(group.index + whole.length));
      }).slice(0, 256);
    }
    for (const v of variants)
      out.push(v.replace(/\[[^\]]*\][*+?]?|\\[dswnS][*+?]?/g, '\0').replace(/\\(.)/g, '$1').replace(/[$^]/g, '')
        .replace(/\u0001/g, '(').replace(/\u0002/g, ')'));
  }
  return out;
}

// A literal is rendered when, its holes filled, no English is left in its
// Arabic; a piece that the core joins with other pieces into one sentence is
// rendered when one English text of the table holds all its words in order.
function rendered(text, tableEnglish, counted) {
  const holes = text.split(/\{[^{}]*\}/).length - 1;
  const values = [...holeValues, ...counted.flatMap((word) => [`1 ${word}`, `12 ${word}`])];
  const attempts = holes === 0 ? [[]] : product(values, Math.min(holes, 3))
    .map((chosen) => Array.from({ length: holes }, (_, i) => chosen[Math.min(i, chosen.length - 1)]));
  for (const filled of attempts) {
    let k = 0;
    const message = text.replace(/\{[^{}]*\}/g, () => filled[k++]);
    const shown = texts.translateBackendText(message);
    if (/[\u0600-\u06ff]/.test(shown) && englishLeft(shown, filled).length === 0) return true;
  }
  const segments = text.split(/\{[^{}]*\}/).map((part) => part.replace(/^[\s,.;:“”()"]+|[\s,.;:“”()"]+$/g, '')).filter(Boolean);
  const length = segments.join('').replace(/[\s,.;:“”()"]/g, '').length;
  return segments.length > 0 && tableEnglish.some((english) => {
    // Only a part of a longer sentence: a whole one must render itself.
    if (english.replace(/[\s\0,.;:“”()"]/g, '').length <= length && english.split('\0').length - 1 <= holes) return false;
    let at = 0;
    for (const segment of segments) {
      const found = english.indexOf(segment, at);
      if (found < 0) return false;
      at = found + segment.length;
    }
    return true;
  });
}

// The words a file counts with: the literals of its plural(n, "one", "other")
// calls, which stand in its sentences' holes after a number.
function countedWords(file, literals) {
  return literals.filter((l) => /\bplural\([^()]*,\s*("(?:[^"\\]|\\.)*"\s*,\s*)?$/.test(l.before)).map((l) => l.text);
}

describe('the core\'s sentences in Arabic', () => {
  let sentences;
  before(() => { sentences = userSentences(); });

  test('the gathering finds the sentences it should, and leaves out what is not for people', () => {
    const kept = sentences.filter((s) => !s.left).map((s) => s.text);
    // Sentences of several kinds, found where the core writes them.
    for (const known of ['Could not open that original photo', 'The file manager could not show that file',
      'Could not decode image: {}', 'unknown image library error', 'Not a regular file', 'Photo scan',
      'Scan interrupted. Run the scan again to retry.',
      'Wait for the current scan, face index, or export to finish', 'Could not write the zip: '])
      assert.ok(kept.includes(known), `${known} was not gathered`);
    assert.ok(kept.length > 250, `only ${kept.length} sentences gathered`);
    const left = sentences.filter((s) => s.left).map((s) => s.text);
    for (const other of ['SELECT COUNT(*) FROM counts c WHERE ', 'Internal Server Error'])
      assert.ok(left.some((t) => t.startsWith(other)), `${other} should be left out`);
  });

  test('the Arabic table renders every one of them', () => {
    const english = englishOfTable();
    const missing = [];
    const seen = new Set();
    for (const s of sentences) {
      if (s.left || seen.has(s.text)) continue;
      seen.add(s.text);
      if (!rendered(s.text, english, s.counted)) missing.push(`${s.file}:${s.line} ${JSON.stringify(s.text)} → ${texts.translateBackendText(s.text)}`);
    }
    assert.deepEqual(missing, [], `${missing.length} core sentences stay English:\n${missing.join('\n')}`);
  });
});
