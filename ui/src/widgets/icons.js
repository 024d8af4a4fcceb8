// The interface's line icons, drawn on a 24 × 24 grid in the current text colour.
import { h } from 'preact';
import { cx } from './html.js';

const rect = (x, y, width, height, rx) => ['rect', { x, y, width, height, rx }];
const circle = (cx, cy, r) => ['circle', { cx, cy, r }];
const path = (d) => ['path', { d }];

const COG = 'M9.53 5.56L10.23 2.87A9.3 9.3 0 0 1 13.77 2.87L14.47 5.56A6.9 6.9 0 0 1 16.34 6.64L19.02 5.9A9.3 9.3 0 0 1 ' +
  '20.79 8.97L18.82 10.92A6.9 6.9 0 0 1 18.82 13.08L20.79 15.03A9.3 9.3 0 0 1 19.02 18.1L16.34 17.36A6.9 6.9 0 0 1 ' +
  '14.47 18.44L13.77 21.13A9.3 9.3 0 0 1 10.23 21.13L9.53 18.44A6.9 6.9 0 0 1 7.66 17.36L4.98 18.1A9.3 9.3 0 0 1 ' +
  '3.21 15.03L5.18 13.08A6.9 6.9 0 0 1 5.18 10.92L3.21 8.97A9.3 9.3 0 0 1 4.98 5.9L7.66 6.64A6.9 6.9 0 0 1 9.53 5.56Z';

export const ICON_SHAPES = {
  album: [rect(4, 7, 14, 12, 2), path('M7 7V5.8A1.8 1.8 0 0 1 8.8 4h8.4A1.8 1.8 0 0 1 19 5.8V16')],
  calendar: [rect(4, 5.5, 16, 14.5, 2), path('M4 10h16M8.5 3.5v4M15.5 3.5v4')],
  'arrow-left': [path('M19 12H5'), path('m11 18-6-6 6-6')],
  'arrow-right': [path('M5 12h14'), path('m13 6 6 6-6 6')],
  check: [path('m5 12 4 4L19 6')],
  'chevron-down': [path('m6 9 6 6 6-6')],
  folder: [path('M3.5 7.5h6l1.8 2h9.2v8.7a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2Z'), path('M3.5 7.5v-1a2 2 0 0 1 2-2h3.1l1.8 2h4')],
  image: [rect(3.5, 4, 17, 16, 2), circle(8.5, 9, 1.5), path('m4.5 17 4.2-4 3 2.7 2.2-2.1 5.6 4.7')],
  lock: [rect(5, 10, 14, 10, 2), path('M8 10V7a4 4 0 0 1 8 0v3')],
  people: [circle(9, 8, 3), path('M3.5 19c.4-3.1 2.2-5 5.5-5s5.1 1.9 5.5 5'),
    path('M15 5.4a3 3 0 0 1 0 5.2M17 14c2.3.6 3.4 2.1 3.7 4.4')],
  pencil: [path('M12 20h9'), path('M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4Z')],
  plus: [path('M12 5v14M5 12h14')],
  search: [circle(10.8, 10.8, 6.8), path('m16 16 4.5 4.5')],
  settings: [path(COG), circle(12, 12, 3)],
  sparkle: [path('m12 3 1.3 5.7L19 10l-5.7 1.3L12 17l-1.3-5.7L5 10l5.7-1.3Z'),
    path('m19 15 .5 2.2L22 18l-2.5.8L19 21l-.5-2.2L16 18l2.5-.8Z')],
  tag: [path('M3.5 12.2V5.5a2 2 0 0 1 2-2h6.7l8.3 8.3a2 2 0 0 1 0 2.8l-6.7 6.7a2 2 0 0 1-2.8 0Z'), circle(8.3, 8.3, 1.4)],
  text: [path('M5 6.5V5h14v1.5M12 5v14M9.5 19h5')],
  alert: [path('M10.3 4.3 2.9 17.5a2 2 0 0 0 1.7 3h14.8a2 2 0 0 0 1.7-3L13.7 4.3a2 2 0 0 0-3.4 0Z'), path('M12 9.5v4.5M12 17.2v.1')],
  trash: [path('M4 7h16M10 11v5M14 11v5M6.5 7l.7 12h9.6l.7-12M9 7V4.5h6V7')],
  x: [path('m6 6 12 12M18 6 6 18')],
  external: [path('M14 4h6v6'), path('M20 4 11 13'), path('M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4')],
};

const DIRECTIONAL = new Set(['arrow-left', 'arrow-right']);

// Icon({name, size = 20, class, ...drawing attributes}); an unknown name draws nothing.
export function Icon({ name, size = 20, class: className, className: otherClass, ...attributes }) {
  const shapes = ICON_SHAPES[name];
  if (!shapes) return null;
  return h('svg', {
    width: size,
    height: size,
    viewBox: '0 0 24 24',
    fill: 'none',
    stroke: 'currentColor',
    'stroke-width': name === 'settings' ? 1.7 : 1.8,
    'stroke-linecap': 'round',
    'stroke-linejoin': 'round',
    'aria-hidden': 'true',
    focusable: 'false',
    ...attributes,
    class: cx('icon', DIRECTIONAL.has(name) ? 'icon-directional' : '', className, otherClass) || undefined,
  }, shapes.map(([tag, props]) => h(tag, props)));
}
