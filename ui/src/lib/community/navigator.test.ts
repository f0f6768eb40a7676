import { describe, expect, it } from 'vitest';
import { beyondThreshold, categoryDropTarget, categoryStep, channelDropTarget, channelStep, type Section } from './navigator';

// Two categories (10: a b c, 11: d) and the uncategorized section (e).
const sections: Section[] = [
  { id: 10, channels: [1, 2, 3] },
  { id: 11, channels: [4] },
  { id: null, channels: [5] }
];
const emptyLast: Section[] = [
  { id: 10, channels: [1] },
  { id: 11, channels: [] },
  { id: null, channels: [] }
];

describe('channel steps', () => {
  it.each<[string, Section[], number, -1 | 1, ReturnType<typeof channelStep>]>([
    ['up within a section goes in front of the previous one', sections, 2, -1, { category: 10, before: 1 }],
    ['up from the first of the first section is no step', sections, 1, -1, null],
    ['up from the first of a section goes to the end of the previous one', sections, 4, -1, { category: 10, before: null }],
    ['up from the uncategorized section goes to the last category', sections, 5, -1, { category: 11, before: null }],
    ['down goes in front of the channel two below', sections, 1, 1, { category: 10, before: 3 }],
    ['down from the second-to-last goes to the end', sections, 2, 1, { category: 10, before: null }],
    ['down from the last goes to the front of the next section', sections, 3, 1, { category: 11, before: 4 }],
    ['down into an empty section goes to its end', emptyLast, 1, 1, { category: 11, before: null }],
    ['down from the uncategorized section is no step', sections, 5, 1, null],
    ['an unknown channel has no step', sections, 99, 1, null]
  ])('%s', (_, list, channel, direction, expected) => {
    expect(channelStep(list, channel, direction)).toEqual(expected);
  });
});

describe('drop targets', () => {
  it.each<[string, number, boolean, { category: number | null; before: number | null }]>([
    ['upper half of a row: in front of it', 1, true, { category: 10, before: 2 }],
    ['lower half of a row: in front of the next', 1, false, { category: 10, before: 3 }],
    ['lower half of the last row: the end', 2, false, { category: 10, before: null }],
    ['the header or an empty list: the end', -1, false, { category: 10, before: null }]
  ])('channel, %s', (_, row, upper, expected) => {
    expect(channelDropTarget(sections[0], row, upper)).toEqual(expected);
  });

  it('categories: the first half of a section but at most 24 px, else after it; the uncategorized section is the end', () => {
    const cats = [10, 11, 12];
    expect(categoryDropTarget(cats, 11, 10, 200)).toEqual({ before: 11 });
    expect(categoryDropTarget(cats, 11, 30, 200)).toEqual({ before: 12 });
    expect(categoryDropTarget(cats, 11, 16, 30)).toEqual({ before: 12 });
    expect(categoryDropTarget(cats, 12, 100, 200)).toEqual({ before: null });
    expect(categoryDropTarget(cats, null, 0, 200)).toEqual({ before: null });
  });

  it('category steps skip moves that change nothing', () => {
    const cats = [10, 11, 12];
    expect(categoryStep(cats, 10, -1)).toBeUndefined();
    expect(categoryStep(cats, 11, -1)).toEqual({ before: 10 });
    expect(categoryStep(cats, 10, 1)).toEqual({ before: 12 });
    expect(categoryStep(cats, 11, 1)).toEqual({ before: null });
    expect(categoryStep(cats, 12, 1)).toBeUndefined();
  });

  it('a drag starts at 5 px', () => {
    expect(beyondThreshold(3, 3)).toBe(false);
    expect(beyondThreshold(0, 5)).toBe(true);
  });
});
