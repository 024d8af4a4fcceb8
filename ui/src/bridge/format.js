// Small formatting helpers that several views share. Every word comes from
// the texts module, read when the helper runs, so a change of language shows.
import {
  backendDateAsDayText, currentLanguage, formatDate, formatDateRange, formatNumber, texts, translateBackendText,
} from '../texts/index.js';

export function personName(person) {
  return person.name !== null && person.name !== undefined ? person.name : texts.unknownPerson(person.id);
}

export function photoCountText(count) {
  return texts.photoCount(count);
}

// The four composition choices, {value, label, hint}, in their fixed order.
export function compositionOptions() {
  return [
    { value: 'any', label: texts.compositionAll, hint: texts.compositionAllHint },
    { value: 'single', label: texts.compositionSingle, hint: texts.compositionSingleHint },
    { value: 'group', label: texts.compositionGroup, hint: texts.compositionGroupHint },
    { value: 'unclassified', label: texts.compositionUnclassified, hint: texts.compositionUnclassifiedHint },
  ];
}

// "YYYY-MM-DD…" as a local calendar date; a text that names no real day
// (such as 2023-02-30) gives none rather than a neighbouring day.
export function parseDayText(text) {
  const match = /^(\d{4})-(\d{2})-(\d{2})/.exec(typeof text === 'string' ? text : '');
  if (!match) return null;
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const date = new Date(year, month - 1, day);
  date.setFullYear(year);  // years below 100 are not shifted into the 1900s
  if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day) return null;
  return date;
}

export function formatDayText(text) {
  if (text === null || text === undefined || text === '') return '';
  const date = parseDayText(text);
  return date ? formatDate(date) : text;
}

export function formatDayTimeText(text) {
  if (text === null || text === undefined || text === '') return '';
  const day = formatDayText(text);
  const time = /T(\d{2}):(\d{2})/.exec(text);
  if (!time) return day;
  // The hours and minutes in the digits the day itself is written in.
  const two = (digits) => formatNumber(Number(digits), { minimumIntegerDigits: 2, useGrouping: false });
  return texts.dayAtTime(day, `${two(time[1])}:${two(time[2])}`);
}

// A reason of an event suggestion in the interface's language. The core
// writes the capture time of a date reason its own way ("Taken 10 Jul 2022 at
// 10:30, …"); it is shown as formatDayTimeText shows the photo's capture time
// beside it, so that one row holds one style of date (the Arabic rendering of
// the core's sentences already writes it so).
export function suggestionReasonText(reason) {
  const text = String(reason ?? '');
  if (currentLanguage() !== 'en') return translateBackendText(text);
  return text.replace(/^Taken ([^,]+),/, (whole, when) => {
    const day = backendDateAsDayText(when);
    return day === null ? whole : `Taken ${formatDayTimeText(day)},`;
  });
}

const given = (text) => text !== null && text !== undefined && text !== '';

export function formatDaySpan(from, to) {
  if (given(from) && given(to)) {
    return from === to ? formatDayText(from) : `${formatDayText(from)} – ${formatDayText(to)}`;
  }
  if (given(from)) return texts.dateFrom(formatDayText(from));
  if (given(to)) return texts.dateUntil(formatDayText(to));
  return '';
}

export function formatDayRange(from, to) {
  if (!given(from) && !given(to)) return '';
  if (!given(from) || !given(to) || from === to) return formatDayText(given(from) ? from : to);
  const start = parseDayText(from);
  const end = parseDayText(to);
  if (start && end) {
    const range = formatDateRange(start, end);
    if (typeof range === 'string' && range !== '') return range;
  }
  return formatDaySpan(from, to);
}

export function availabilityLabel(word) {
  return texts.availability[word] ?? texts.availability.unknown;
}

export function isUnavailable(word) {
  return Boolean(word) && word !== 'available' && word !== 'unknown';
}

export function originalUnavailableText(photo) {
  let reason;
  switch (photo.originalStatus) {
    case 'permissionDenied': reason = texts.originalPermissionDenied; break;
    case 'missing': reason = texts.originalMissing; break;
    case 'unresponsive': reason = texts.originalUnresponsive(photo.volumeLabel); break;
    case 'unreadable': reason = texts.originalUnreadable; break;
    default: reason = texts.originalDisconnected(photo.volumeLabel);
  }
  return texts.originalWasAt(reason, photo.path);
}

export function fileNameOf(path) {
  const text = String(path ?? '');
  const name = text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1);
  return name === '' ? text : name;
}

// A normalised face box [x, y, width, height] laid over the photo's preview.
// Image coordinates are physical: the box is not mirrored in right-to-left.
export function boxStyle(box) {
  const [x, y, width, height] = box;
  return { position: 'absolute', left: `${x * 100}%`, top: `${y * 100}%`, width: `${width * 100}%`, height: `${height * 100}%` };
}
