// The start screen's picture: 252 stones in 14 columns, the same on every start.
import { colorPalette } from '$lib/components/design';

export interface Tile {
  color: string;
  tilt: number;
  lift: number;
}

export const MOSAIC_TILES = 252;
export const MOSAIC_COLUMNS = 14;
const ACCENT_TILE = 163;

/** A Lehmer generator with state 7: each draw is in (0, 1). */
export function lehmer(seed = 7): () => number {
  let state = seed;
  return () => {
    state = (state * 16807) % 2147483647;
    return state / 2147483647;
  };
}

export function mosaicTiles(): Tile[] {
  const draw = lehmer();
  const tiles: Tile[] = [];
  for (let i = 0; i < MOSAIC_TILES; i++) {
    const color = draw() < 0.07 ? colorPalette[Math.floor(draw() * 10)].value : `var(--surface-${1 + Math.floor(draw() * 4)})`;
    const tilt = (draw() - 0.5) * 5;
    tiles.push({ color, tilt, lift: draw() });
  }
  tiles[ACCENT_TILE] = { color: 'var(--accent)', tilt: -7, lift: 1 };
  return tiles;
}
