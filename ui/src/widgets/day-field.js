// A day typed as day, month and year in the interface's own language: the
// parts in the formatting locale's order, the month by its name and every
// number in the locale's digits. Its value is a day text (YYYY-MM-DD), or null
// while the day is not complete. (A native date input follows the web view's
// locale instead, so an Arabic interface on an American system asked for
// month/day/year, and WebKitGTK and Chromium each draw it their own way.)
import { useEffect, useRef, useState } from 'preact/hooks';
import { formatNumber, formattingLocale, texts } from '../texts/index.js';
import { cx, html } from './html.js';

const PARTS = ['day', 'month', 'year'];
const locales = new Map();

// What one formatting locale needs: the order of the parts, the month names
// and the digits it writes.
function localeParts(locale) {
  let parts = locales.get(locale);
  if (parts) return parts;
  let order = PARTS;
  try {
    const found = new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'long', year: 'numeric' })
      .formatToParts(new Date(2000, 10, 23)).map((part) => part.type).filter((type) => PARTS.includes(type));
    if (found.length === 3 && new Set(found).size === 3) order = found;
  } catch {
    // the default order
  }
  const month = new Intl.DateTimeFormat(locale, { month: 'long' });
  const months = Array.from({ length: 12 }, (_, index) => month.format(new Date(2000, index, 1)));
  // The locale's own digits, and the Arabic ones that an Arabic keyboard types whatever the locale.
  const digits = new Map();
  const plain = new Intl.NumberFormat(locale, { useGrouping: false });
  for (let value = 0; value < 10; value += 1) {
    digits.set(plain.format(value), String(value));
    digits.set(String.fromCharCode(0x660 + value), String(value));
    digits.set(String.fromCharCode(0x6f0 + value), String(value));
  }
  parts = { order, months, digits };
  locales.set(locale, parts);
  return parts;
}

// Typed digits, Latin, Arabic or the locale's own, as Latin digits ('' when
// any other character is in the text).
export function latinDigits(text, locale = formattingLocale()) {
  const { digits } = localeParts(locale);
  let out = '';
  for (const character of String(text).trim()) {
    if (character >= '0' && character <= '9') out += character;
    else if (digits.has(character)) out += digits.get(character);
    else return '';
  }
  return out;
}

function daysIn(year, month) {
  return new Date(Number(year) || 2000, Number(month), 0).getDate();  // a year not typed yet counts as a leap year
}

// The parts of a day text, each '' when absent.
function partsOf(value) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(typeof value === 'string' ? value : '');
  if (!match) return { day: '', month: '', year: '' };
  return { day: String(Number(match[3])), month: String(Number(match[2])), year: match[1] };
}

// The day text of complete parts, else null.
export function dayTextOf({ day, month, year }) {
  if (day === '' || month === '' || !/^\d{4}$/.test(year) || Number(year) < 1) return null;
  const last = daysIn(year, month);
  const clamped = Math.min(Number(day), last);
  return `${year}-${month.padStart(2, '0')}-${String(clamped).padStart(2, '0')}`;
}

const yearShown = (year) => (year === '' ? '' : formatNumber(Number(year), { useGrouping: false }));

// DayField({value, onChange, label, disabled, inputRef, class}): `inputRef`
// reaches the first part, for a form that puts the focus there.
export function DayField({ value, onChange, label, disabled = false, inputRef, class: className }) {
  const locale = formattingLocale();
  const { order, months } = localeParts(locale);
  const names = { day: texts.day, month: texts.month, year: texts.year };
  const [parts, setParts] = useState(() => partsOf(value));
  const [yearText, setYearText] = useState(() => yearShown(partsOf(value).year));
  const sent = useRef(value ?? null);
  const latest = useRef(onChange);
  latest.current = onChange;

  // A value set from outside (a cleared filter) replaces what is typed.
  useEffect(() => {
    const given = value ?? null;
    if (given === sent.current) return;
    sent.current = given;
    const next = partsOf(given);
    setParts(next);
    setYearText(yearShown(next.year));
  }, [value]);

  const change = (changed) => {
    const next = { ...parts, ...changed };
    if (next.day !== '' && next.month !== '') next.day = String(Math.min(Number(next.day), daysIn(next.year, next.month)));
    setParts(next);
    const text = dayTextOf(next);
    if (text !== sent.current) {
      sent.current = text;
      latest.current?.(text);
    }
  };

  const last = parts.month === '' ? 31 : daysIn(parts.year, parts.month);
  const select = (part, options, first) => html`<select key=${part} class=${`day-field-${part}`} aria-label=${names[part]}
      ref=${first ? inputRef : undefined} disabled=${disabled} value=${parts[part]}
      onChange=${(event) => change({ [part]: event.currentTarget.value })}>
    <option value="">${names[part]}</option>
    ${options.map(([optionValue, text]) => html`<option value=${optionValue}>${text}</option>`)}
  </select>`;

  const controls = order.map((part, index) => {
    const first = index === 0;
    if (part === 'day') {
      return select('day', Array.from({ length: last }, (_, i) => [String(i + 1), formatNumber(i + 1)]), first);
    }
    if (part === 'month') return select('month', months.map((name, i) => [String(i + 1), name]), first);
    return html`<input key="year" class="day-field-year" type="text" inputmode="numeric" maxlength="4" autocomplete="off"
      aria-label=${names.year} placeholder=${names.year} ref=${first ? inputRef : undefined} disabled=${disabled}
      value=${yearText}
      onInput=${(event) => {
        const typed = event.currentTarget.value;
        setYearText(typed);
        change({ year: latinDigits(typed, locale) });
      }}
      onBlur=${() => setYearText(parts.year === '' ? yearText : yearShown(parts.year))} />`;
  });

  return html`<div role="group" aria-label=${label} class=${cx('day-field', className)}>${controls}</div>`;
}
