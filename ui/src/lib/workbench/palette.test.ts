// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { filterPalette, scoreEntry, scoreText, type PaletteEntry } from './palette';

const entry = (group: PaletteEntry['group'], label: string, hint?: string): PaletteEntry => ({ key: group[0] + label, group, label, hint, run: () => {} });

describe('palette ranking', () => {
  it.each([
    ['allgemein', '', 1],
    ['allgemein', 'all', 100],
    ['offtopic', 'top', 97],
    ['Lobby', 'lby', 10],
    ['Lobby', 'ybl', 0],
    ['Spieleabend', 'abend', 94]
  ])('%j scores %j as %d', (text, query, want) => {
    expect(scoreText(text, query)).toBe(want);
  });

  it('takes the better of label and hint, the hint 5 lower', () => {
    expect(scoreEntry(entry('instances', 'Werkstatt', 'chat.example.org'), 'chat')).toBe(95);
    expect(scoreEntry(entry('instances', 'chat', 'chat.example.org'), 'chat')).toBe(100);
  });

  it('orders by score with a query, keeping ties in order, at most 12', () => {
    const list = [entry('channels', 'xgen'), entry('channels', 'general'), entry('channels', 'g_e_n'), entry('channels', 'none'), entry('members', 'gena')];
    expect(filterPalette(list, ' GEN ').map((e) => e.label)).toEqual(['general', 'gena', 'xgen', 'g_e_n']);
    const many = Array.from({ length: 20 }, (_, i) => entry('channels', `kanal-${i}`));
    expect(filterPalette(many, 'kanal')).toHaveLength(12);
  });

  it('without a query keeps the first 30 and groups channels, instances, commands, members', () => {
    const list = [entry('channels', 'a'), entry('instances', 'b'), entry('members', 'c'), entry('commands', 'd')];
    expect(filterPalette(list, '').map((e) => e.label)).toEqual(['a', 'b', 'd', 'c']);
    const forty = [...Array.from({ length: 40 }, (_, i) => entry('channels', `c${i}`)), entry('instances', 'late')];
    const shown = filterPalette(forty, '  ');
    expect(shown).toHaveLength(30);
    expect(shown.every((e) => e.group === 'channels')).toBe(true);
  });
});
