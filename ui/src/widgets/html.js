// Markup through htm: every value lands as a text node or a property, never
// parsed as markup.
import { h } from 'preact';
import htm from 'htm';

export const html = htm.bind(h);

// The class-name helper: joins the given names, dropping empty entries.
export function cx(...names) {
  return names.filter((name) => typeof name === 'string' && name !== '').join(' ');
}
