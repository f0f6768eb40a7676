// The icon set on a 16-unit grid: stroked paths plus filled 2-unit "dots" in the text colour.
type Dot = { x: number; y: number; w?: number; h?: number };
type Icon = { d?: string; dots?: Dot[] };

const slash = ' M2.5 2.5 L13.5 13.5';
const mic = 'M6 2.5 h4 v6.5 h-4 Z M3.5 7.5 v1.5 a4.5 4.5 0 0 0 9 0 v-1.5 M8 13.5 v1.5';
const headphones = 'M2.5 12 v-4 a5.5 5.5 0 0 1 11 0 v4 M2.5 9.5 h2.5 v4 h-2.5 Z M11 9.5 h2.5 v4 h-2.5 Z';
const camera = 'M1.5 4.5 h9 v7 h-9 Z M10.5 7 l4 -2 v6 l-4 -2';

const ICONS: Record<string, Icon> = {
  text: { d: 'M3 3.5 h10 M8 3.5 v9.5 M5.5 13 h5' },
  voice: { d: 'M2.5 6 v4 h3 l3.5 3 v-10 l-3.5 3 Z M11.5 5.5 a3.5 3.5 0 0 1 0 5' },
  plus: { d: 'M8 2.5 v11 M2.5 8 h11' },
  'chevron-down': { d: 'M4 6 l4 4 l4 -4' },
  'chevron-right': { d: 'M6 4 l4 4 l-4 4' },
  search: { d: 'M7 2.5 a4.5 4.5 0 1 0 0.01 0 M10.5 10.5 l3.5 3.5' },
  close: { d: 'M4 4 L12 12 M12 4 L4 12' },
  more: { dots: [{ x: 2.25, y: 7 }, { x: 7, y: 7 }, { x: 11.75, y: 7 }] },
  settings: {
    d: 'M2 4.5 h12 M2 8 h12 M2 11.5 h12',
    dots: [{ x: 9, y: 3, w: 3, h: 3 }, { x: 4, y: 6.5, w: 3, h: 3 }, { x: 8, y: 10, w: 3, h: 3 }]
  },
  logout: { d: 'M9.5 3 h-6 v10 h6 M7 8 h7 M11.5 5.5 l2.5 2.5 l-2.5 2.5' },
  inspector: { d: 'M2.5 2.5 h11 v11 h-11 Z M10 2.5 v11' },
  user: { d: 'M5.5 5 a2.5 2.5 0 1 0 5 0 a2.5 2.5 0 1 0 -5 0 M3 14 a5 5 0 0 1 10 0' },
  roles: { d: 'M3 2.5 h10 v5 l-5 6 l-5 -6 Z' },
  trash: { d: 'M2.5 4 h11 M6 4 v-1.5 h4 v1.5 M4 4 l0.5 9.5 h7 l0.5 -9.5' },
  file: { d: 'M3.5 1.5 h6 l3 3 v10 h-9 Z M9.5 1.5 v3 h3' },
  back: { d: 'M13 8 h-10 M7 4 l-4 4 l4 4' },
  check: { d: 'M2.5 8.5 l3.5 3.5 l7.5 -8' },
  lock: { d: 'M3.5 7 h9 v7 h-9 Z M5.5 7 v-2 a2.5 2.5 0 0 1 5 0 v2' },
  'lock-open': { d: 'M3.5 7 h9 v7 h-9 Z M5.5 7 v-2 a2.5 2.5 0 0 1 5 -0.5' },
  mic: { d: mic },
  headphones: { d: headphones },
  'mic-off': { d: mic + slash },
  'headphones-off': { d: headphones + slash },
  bot: { d: 'M3 5.5 h10 v8 h-10 Z M8 5.5 v-3 M1.5 9 v2 M14.5 9 v2', dots: [{ x: 5, y: 8 }, { x: 9, y: 8 }] },
  owner: { d: 'M2 12.5 l1 -8 l3 3 l2 -4.5 l2 4.5 l3 -3 l1 8 Z' },
  command: { d: 'M6 6 h4 v4 h-4 Z M6 6 v-2 a2 2 0 1 0 -2 2 h2 M10 6 v-2 a2 2 0 1 1 2 2 h-2 M6 10 v2 a2 2 0 1 1 -2 -2 h2 M10 10 v2 a2 2 0 1 0 2 -2 h-2' },
  edit: { d: 'M10.5 2.5 l3 3 l-8 8 h-3 v-3 Z M8.5 4.5 l3 3' },
  hangup: { d: 'M1.5 9.5 v-2 a9 4 0 0 1 13 0 v2 l-3.5 -1 v-1.5 a7 2.5 0 0 0 -6 0 v1.5 Z' },
  signal: { d: 'M3 13.5 v-2 M6.5 13.5 v-5 M10 13.5 v-8 M13.5 13.5 v-11' },
  moon: { d: 'M13 10 a5.5 5.5 0 1 1 -7 -7.5 a4.5 4.5 0 0 0 7 7.5 Z' },
  sun: { d: 'M5.5 8 a2.5 2.5 0 1 0 5 0 a2.5 2.5 0 1 0 -5 0 M8 1.5 v2 M8 12.5 v2 M1.5 8 h2 M12.5 8 h2 M3.5 3.5 l1.4 1.4 M11.1 11.1 l1.4 1.4 M3.5 12.5 l1.4 -1.4 M11.1 4.9 l1.4 -1.4' },
  info: { d: 'M2 8 a6 6 0 1 0 12 0 a6 6 0 1 0 -12 0 M8 7 v4.5', dots: [{ x: 7, y: 4 }] },
  join: { d: 'M6.5 3 h6.5 v10 h-6.5 M1.5 8 h8 M7 5.5 l2.5 2.5 l-2.5 2.5' },
  attach: { d: 'M11.5 7 l-4.5 4.5 a2.5 2.5 0 0 1 -3.5 -3.5 l5.5 -5.5 a1.8 1.8 0 0 1 2.5 2.5 l-5.5 5.5' },
  download: { d: 'M8 2 v8.5 M4.5 7 l3.5 3.5 l3.5 -3.5 M2.5 13.5 h11' },
  emoji: { d: 'M2 8 a6 6 0 1 0 12 0 a6 6 0 1 0 -12 0 M5.5 10 a3 3 0 0 0 5 0', dots: [{ x: 5, y: 5.5 }, { x: 9, y: 5.5 }] },
  send: { d: 'M2 8 l12 -5.5 l-3.5 11 l-3 -4 Z M7.5 9.5 l6.5 -7' },
  up: { d: 'M8 13.5 v-11 M3.5 7 l4.5 -4.5 l4.5 4.5' },
  down: { d: 'M8 2.5 v11 M3.5 9 l4.5 4.5 l4.5 -4.5' },
  instances: { d: 'M2.5 2.5 h4.5 v4.5 h-4.5 Z M9 2.5 h4.5 v4.5 h-4.5 Z M2.5 9 h4.5 v4.5 h-4.5 Z', dots: [{ x: 9, y: 9, w: 4.5, h: 4.5 }] },
  palette: { d: 'M2.5 2.5 h4.5 v4.5 h-4.5 Z M9 2.5 h4.5 v4.5 h-4.5 Z M2.5 9 h4.5 v4.5 h-4.5 Z', dots: [{ x: 9.5, y: 9.5, w: 3.5, h: 3.5 }] },
  globe: { d: 'M2 8 a6 6 0 1 0 12 0 a6 6 0 1 0 -12 0 M2 8 h12 M8 2 a9 6 0 0 1 0 12 a9 6 0 0 1 0 -12' },
  access: { d: 'M4 7 a2.5 2.5 0 1 0 0.01 0 M6.5 7 h7.5 M11.5 7 v2.5 M13.5 7 v2' },
  sound: { d: 'M2.5 6 v4 h3 l3.5 3 v-10 l-3.5 3 Z M11 6 a2.5 2.5 0 0 1 0 4 M12.5 4 a5 5 0 0 1 0 8' },
  play: { d: 'M4.5 2.5 l9 5.5 l-9 5.5 Z' },
  screen: { d: 'M1.5 2.5 h13 v8.5 h-13 Z M5 14 h6 M8 11 v3' },
  camera: { d: camera },
  'camera-off': { d: camera + slash },
  refresh: { d: 'M13 8 a5 5 0 1 1 -1.5 -3.5 M11.5 1.5 v3 h-3' },
  expand: { d: 'M2.5 6 v-3.5 h3.5 M10 2.5 h3.5 v3.5 M13.5 10 v3.5 h-3.5 M6 13.5 h-3.5 v-3.5' },
  'window-minimize': { d: 'M3.5 8.5 h9' },
  'window-maximize': { d: 'M3.5 3.5 h9 v9 h-9 Z' },
  'window-restore': { d: 'M3.5 5.5 h7 v7 h-7 Z M5.5 5.5 v-2 h7 v7 h-2' }
};

function dotMarkup(dot: Dot): string {
  return `<rect x="${dot.x}" y="${dot.y}" width="${dot.w ?? 2}" height="${dot.h ?? 2}" fill="currentColor" stroke="none"/>`;
}

/** Icon name to its SVG content (fixed markup built from the table above, never from outside input). */
export const iconPaths: Record<string, string> = Object.fromEntries(
  Object.entries(ICONS).map(([name, icon]) => [name, (icon.d ? `<path d="${icon.d}"/>` : '') + (icon.dots ?? []).map(dotMarkup).join('')])
);

export const iconNames = Object.keys(ICONS);

/**
 * An icon as a CSS image (for `mask-image`), where one element per icon would be too many: the
 * same drawing as the Icon component, as a data URL built from the fixed table.
 */
export function iconImage(name: string): string {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="black" stroke-width="1.5" stroke-linecap="square">${(iconPaths[name] ?? '').replaceAll('currentColor', 'black')}</svg>`;
  return `url("data:image/svg+xml,${encodeURIComponent(svg)}")`;
}
