// Long lists of fixed-height rows drawn only where they can be seen.

/** Start offset of each row and the total height, for rows of the given heights. */
export function rowOffsets(heights: readonly number[]): { offsets: Float64Array; total: number } {
  const offsets = new Float64Array(heights.length);
  let total = 0;
  for (let i = 0; i < heights.length; i++) {
    offsets[i] = total;
    total += heights[i];
  }
  return { offsets, total };
}

/** The rows [from, to) that meet the band [top, bottom), widened by `extra` rows on each side. */
export function visibleRows(offsets: ArrayLike<number>, total: number, top: number, bottom: number, extra = 8): { from: number; to: number } {
  const n = offsets.length;
  if (n === 0 || bottom <= 0 || top >= total) return { from: 0, to: Math.min(n, extra) };
  // The number of rows starting at or before y (strict: before y).
  const count = (y: number, strict: boolean) => {
    let lo = 0;
    let hi = n;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (strict ? offsets[mid] < y : offsets[mid] <= y) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  const from = Math.max(0, count(Math.max(0, top), false) - 1 - extra);
  const to = Math.min(n, count(bottom, true) + extra);
  return { from, to };
}
