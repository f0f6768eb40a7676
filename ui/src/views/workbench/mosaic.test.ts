// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { lehmer, mosaicTiles } from './mosaic';

describe('start screen mosaic', () => {
  it('draws from the Lehmer generator with seed 7', () => {
    const draw = lehmer();
    // 7·16807 = 117649; 117649·16807 mod (2^31 − 1) = 1977326743.
    expect([draw(), draw()]).toEqual([117649 / 2147483647, 1977326743 / 2147483647]);
  });

  it('is the same on every start, with the accent stone at 163', () => {
    const tiles = mosaicTiles();
    expect(tiles).toHaveLength(252);
    expect(tiles).toEqual(mosaicTiles());
    expect(tiles[163]).toEqual({ color: 'var(--accent)', tilt: -7, lift: 1 });
    // Tile 0: the first draw (0.0000548) is below 0.07, the second (0.9208) picks palette entry 9.
    expect(tiles[0].color).toBe('#b9ae9e');
    expect(tiles.every((t) => Math.abs(t.tilt) <= 7 && t.lift >= 0 && t.lift <= 1)).toBe(true);
    expect(tiles.filter((t) => t.color.startsWith('#')).length).toBeGreaterThan(5);
  });
});
