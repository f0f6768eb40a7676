import { describe, expect, it } from 'vitest';
import { rowOffsets, visibleRows } from './rows';

describe('visible rows', () => {
  const { offsets, total } = rowOffsets([28, 32, 32, 32, 28, 32, 32]);
  it('adds up the heights', () => {
    expect([...offsets]).toEqual([0, 28, 60, 92, 124, 152, 184]);
    expect(total).toBe(216);
  });
  it.each([
    ['the first rows', 0, 60, 0, [0, 2]],
    ['a band in the middle, widened', 70, 130, 1, [1, 6]],
    ['the last row', 200, 400, 0, [6, 7]],
    ['a band below the list', 300, 400, 2, [0, 2]],
    ['a band above the list', -100, -10, 2, [0, 2]]
  ])('%s', (_name, top, bottom, extra, want) => {
    const r = visibleRows(offsets, total, top, bottom, extra);
    expect([r.from, r.to]).toEqual(want);
  });
});
