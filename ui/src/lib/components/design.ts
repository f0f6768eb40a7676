// Pure rules of the shared components: palette, role ink, stone initials and tooltip placement.

export const colorPalette: { name: string; value: string; property: string }[] = [
  { name: 'colors.terracotta', value: '#e07b4f', property: '--role-terrakotta' },
  { name: 'colors.ochre', value: '#d9a441', property: '--role-ocker' },
  { name: 'colors.olive', value: '#a3b04f', property: '--role-oliv' },
  { name: 'colors.verdigris', value: '#4fb498', property: '--role-gruenspan' },
  { name: 'colors.turquoise', value: '#4cb2c6', property: '--role-tuerkis' },
  { name: 'colors.lapis', value: '#6f9cf0', property: '--role-lapis' },
  { name: 'colors.amethyst', value: '#a685e2', property: '--role-amethyst' },
  { name: 'colors.rose', value: '#e383a8', property: '--role-rose' },
  { name: 'colors.carmine', value: '#ec5f67', property: '--role-karmin' },
  { name: 'colors.lime', value: '#b9ae9e', property: '--role-kalk' }
];

/** CSS colour of a role colour used as text; undefined keeps the normal text colour. */
export function roleInk(color: string | null | undefined, full = false): string | undefined {
  if (!color) return undefined;
  const ink = `color-mix(in oklab, ${color} var(--role-ink), black)`;
  return full ? ink : `color-mix(in oklab, ${ink} var(--member-colors), var(--text-1))`;
}

/** The first code point of the trimmed name, upper-cased, or "?" for a blank name. */
export function stoneInitial(name: string | null | undefined): string {
  const first = [...(name ?? '').trim()][0];
  return first === undefined ? '?' : first.toUpperCase();
}

export type Side = 'top' | 'bottom' | 'left' | 'right';
interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

const GAP = 6;

/** Tooltip position for an element box E and tooltip size T in a W × H window. */
export function placeTooltip(e: Box, t: { width: number; height: number }, w: number, h: number, side: Side = 'bottom') {
  let s = side;
  if (s === 'bottom' && e.bottom + GAP + t.height > h) s = 'top';
  if (s === 'top' && e.top - GAP - t.height < 0) s = 'bottom';
  let x: number;
  let y: number;
  if (s === 'left' || s === 'right') {
    x = s === 'left' ? e.left - GAP - t.width : e.right + GAP;
    y = e.top + e.height / 2 - t.height / 2;
  } else {
    x = e.left + e.width / 2 - t.width / 2;
    y = s === 'top' ? e.top - GAP - t.height : e.bottom + GAP;
  }
  x = Math.min(Math.max(x, 4), w - t.width - 4);
  y = Math.min(Math.max(y, 4), h - t.height - 4);
  return { x: Math.round(x), y: Math.round(y), side: s };
}

/** Menu position after measuring: kept 4 px inside, opening upwards when there is no room below. */
export function placeMenu(x: number, y: number, w: number, h: number, width: number, height: number) {
  return {
    x: Math.max(4, Math.min(x, width - w - 4)),
    y: y + h <= height - 4 ? y : Math.max(4, y - h)
  };
}

