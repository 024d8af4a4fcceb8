// The interface language, its stored choice, the document's language and
// direction, and every locale-aware formatting helper the views share.

const storageKey = 'kavro.language';
const languages = ['en', 'ar'];

// The version of the interface, shown in the setup page's footer; kept equal
// to the program version of the application configuration.
export const interfaceVersion = '0.13.1';

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function storedChoice() {
  try {
    const value = storage()?.getItem(storageKey);
    return languages.includes(value) ? value : null;
  } catch {
    return null;
  }
}

// The first language the web view prefers, else its single language, else "en".
export function browserLanguage() {
  const nav = globalThis.navigator;
  const list = nav?.languages;
  if (list && list.length > 0 && typeof list[0] === 'string' && list[0]) return list[0];
  if (typeof nav?.language === 'string' && nav.language) return nav.language;
  return 'en';
}

function beginsWithArabic(tag) {
  return String(tag).toLowerCase().startsWith('ar');
}

function languageAtStart() {
  return storedChoice() ?? (beginsWithArabic(browserLanguage()) ? 'ar' : 'en');
}

let language = languageAtStart();
const listeners = new Set();

export function currentLanguage() {
  return language;
}

export function textDirection() {
  return language === 'ar' ? 'rtl' : 'ltr';
}

// A tag the locale services refuse (a web view under the C locale reports
// "C") would make every formatter throw; such a tag falls back to the
// language's own default.
function usableTag(tag, fallback) {
  try {
    return Intl.getCanonicalLocales(tag).length > 0 ? tag : fallback;
  } catch {
    return fallback;
  }
}

// Arabic keeps an Arabic system's own digits and otherwise uses Latin digits;
// English follows the system's conventions unless the system is Arabic.
export function formattingLocale() {
  const browser = browserLanguage();
  if (language === 'ar') return beginsWithArabic(browser) ? usableTag(browser, 'ar-u-nu-latn') : 'ar-u-nu-latn';
  return beginsWithArabic(browser) ? 'en' : usableTag(browser, 'en');
}

export function applyDocumentLanguage() {
  const root = globalThis.document?.documentElement;
  if (!root) return;
  root.setAttribute('lang', language);
  root.setAttribute('dir', textDirection());
}

export function setLanguage(code) {
  if (!languages.includes(code) || code === language) return;
  language = code;
  try {
    storage()?.setItem(storageKey, code);
  } catch {
    // The choice then lasts only as long as this page.
  }
  applyDocumentLanguage();
  for (const listener of [...listeners]) listener(code);
}

export function subscribeLanguage(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// The photo viewers' previous and next keys follow the reading direction.
export function navigationKeys() {
  return language === 'ar'
    ? { back: 'ArrowRight', forward: 'ArrowLeft' }
    : { back: 'ArrowLeft', forward: 'ArrowRight' };
}

// Formatters are costly to make: one per locale and options, kept for the page.
const numberFormats = new Map();
const pluralRules = new Map();
const listFormats = new Map();
const dateFormats = new Map();

function cached(map, key, make) {
  let value = map.get(key);
  if (value === undefined) {
    value = make();
    map.set(key, value);
  }
  return value;
}

export function formatNumber(number, options) {
  const locale = formattingLocale();
  const key = options ? `${locale}\u0000${JSON.stringify(options)}` : locale;
  return cached(numberFormats, key, () => new Intl.NumberFormat(locale, options)).format(number);
}

// Plural categories come from the language itself ("en" or "ar"), not the
// full formatting locale. Only the first "#" of the form takes the count.
export function plural(count, forms) {
  const rules = cached(pluralRules, language, () => new Intl.PluralRules(language));
  const form = forms[rules.select(count)] ?? forms.other;
  return form.replace('#', () => formatNumber(count));
}

const byteUnits = ['byte', 'kilobyte', 'megabyte', 'gigabyte', 'terabyte'];
// Arabic writes the units out, as the rest of the interface writes megabytes
// (the locale's short forms abbreviate some, such as "م.ب.", and not others).
const arabicByteUnits = ['بايت', 'كيلوبايت', 'ميغابايت', 'غيغابايت', 'تيرابايت'];

// A number and its unit stay on one line.
export const NO_BREAK_SPACE = '\u00a0';

// Decimal steps of 1,000; whole numbers below a megabyte, one decimal above.
export function formatBytes(bytes) {
  let value = Number(bytes);
  let unit = 0;
  while (value >= 1000 && unit < byteUnits.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const maximumFractionDigits = unit < 2 ? 0 : 1;
  if (language === 'ar') return formatNumber(value, { maximumFractionDigits }) + NO_BREAK_SPACE + arabicByteUnits[unit];
  return formatNumber(value, { style: 'unit', unit: byteUnits[unit], unitDisplay: 'short', maximumFractionDigits })
    .replace(/\s/g, NO_BREAK_SPACE);
}

// The words "and" and "or" belong to the sentence around the list, so an
// English interface on a German system still joins with "and".
export function formatList(items, type = 'conjunction') {
  const locale = language === 'en' ? 'en' : formattingLocale();
  const format = cached(listFormats, `${locale}\u0000${type}`, () => new Intl.ListFormat(locale, { style: 'long', type }));
  return format.format(items.map(String));
}

function dateFormat(kind, options) {
  const locale = formattingLocale();
  return cached(dateFormats, `${locale}\u0000${kind}`, () => new Intl.DateTimeFormat(locale, options));
}

const dayOptions = { day: 'numeric', month: 'short', year: 'numeric' };

export function formatDate(date) {
  return dateFormat('day', dayOptions).format(date);
}

export function formatDateTime(date) {
  return dateFormat('dateTime', { dateStyle: 'medium', timeStyle: 'short' }).format(date);
}

// Nothing when the web view cannot format ranges; callers then build their own span.
export function formatDateRange(from, to) {
  const format = dateFormat('day', dayOptions);
  if (typeof format.formatRange !== 'function') return undefined;
  try {
    return format.formatRange(from, to);
  } catch {
    // Older engines refuse a range that ends before it starts.
    return undefined;
  }
}

export function arabicQuote(text) {
  return `\u00AB${text}\u00BB`;
}

export function isolateLeftToRight(text) {
  return `\u2066${text}\u2069`;
}

// A name that may be written in either direction (the zip's own name is
// Arabic in Arabic) takes the direction of its first letter.
export function isolateByFirstLetter(text) {
  return `\u2068${text}\u2069`;
}
