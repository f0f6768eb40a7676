import { describe, expect, it } from 'vitest';
import { quickReactions, type PickerGroup } from './emoji';
import { emojiLabel, emojiText, MAX_RESULTS, pickerQuery, placePicker, recentKeys, searchEmoji } from './emojiPicker.svelte';

const groups: PickerGroup[] = [
  {
    label: 'Smileys',
    emojis: [
      { unicode: '😄', label: 'grinning face with smiling eyes', search: 'grinning face with smiling eyes smile happy' },
      { unicode: '🙂', label: 'slightly smiling face', search: 'slightly smiling face smile' },
      { unicode: '😼', label: 'cat with wry smile', search: 'cat with wry smile' },
      { unicode: '😸', label: 'smile', search: 'smile cat' }
    ]
  }
];
const customs = [{ id: 60, name: 'korvane' }, { id: 61, name: 'smile_big' }];

describe('emoji search', () => {
  it('ranks custom emoji first, then exact, prefix, contained label and tags', () => {
    expect(searchEmoji(pickerQuery(' :Smile: '), customs, groups)).toEqual(['custom:61', '😸', '😼', '😄', '🙂']);
    expect(searchEmoji(pickerQuery('smile'), customs, groups)).toEqual(searchEmoji('smile', customs, groups));
    const many: PickerGroup[] = [{ label: 'x', emojis: Array.from({ length: 300 }, (_, i) => ({ unicode: `e${i}`, label: `face ${i}`, search: `face ${i}` })) }];
    expect(searchEmoji('face', [], many)).toHaveLength(MAX_RESULTS);
  });

  it('falls back to the quick reactions and names deleted custom emoji "?"', () => {
    expect(recentKeys([], customs)).toEqual(quickReactions);
    expect(recentKeys(['custom:99'], customs)).toEqual(quickReactions);
    expect(recentKeys(['custom:99', '🙂', 'custom:60'], customs)).toEqual(['🙂', 'custom:60']);
    const labels = new Map([['🙂', 'slightly smiling face']]);
    expect([emojiLabel('🙂', customs, labels), emojiLabel('🦀', customs, labels), emojiLabel('custom:60', customs, labels), emojiLabel('custom:99', customs, labels)]).toEqual([
      'slightly smiling face',
      '🦀',
      ':korvane:',
      ':?:'
    ]);
    expect([emojiText('custom:60', customs), emojiText('custom:99', customs), emojiText('🙂', customs)]).toEqual([':korvane:', '::', '🙂']);
  });
});

describe('picker placement', () => {
  const anchor = (top: number, left: number) => ({ top, bottom: top + 24, left, right: left + 24 });
  it.each([
    ['near the top of a short window: below', anchor(40, 600), 1000, 600, false, { top: 68, start: 280, width: 344 }],
    ['low in the window: above', anchor(500, 600), 1000, 600, false, { top: 116, start: 280, width: 344 }],
    ['no room either way: above, 8 px from the top', anchor(200, 600), 1000, 500, false, { top: 8, start: 280, width: 344 }],
    ['at the left edge: 8 px in', anchor(500, 10), 1000, 600, false, { top: 116, start: 8, width: 344 }],
    ['at the right edge: 8 px in', anchor(500, 990), 1000, 600, false, { top: 116, start: 648, width: 344 }],
    ['right to left: measured from the right', anchor(500, 100), 1000, 600, true, { top: 116, start: 556, width: 344 }],
    ['a narrow window', anchor(500, 100), 300, 600, false, { top: 116, start: 8, width: 284 }]
  ])('%s', (_name, a, w, h, rtl, want) => {
    expect(placePicker(a, w, h, rtl)).toEqual(want);
  });
});
