// @vitest-environment node
// The palette ranks every entry on each keystroke: 1,000 channels and commands against a plain
// substring filter over the same labels as the baseline.
import { bench, describe } from 'vitest';
import { filterPalette, type PaletteEntry } from './palette';

const words = ['allgemein', 'offtopic', 'lobby', 'spieleabend', 'ankündigungen', 'hilfe', 'musik', 'werkstatt', 'planung', 'archiv'];
const entries: PaletteEntry[] = Array.from({ length: 1000 }, (_, i) => ({
  key: `e${i}`,
  group: i % 10 === 0 ? 'commands' : 'channels',
  label: `${words[i % words.length]}-${i}`,
  hint: i % 10 === 0 ? undefined : i % 3 ? 'Textkanal' : 'Sprachraum',
  run: () => {}
}));

for (const query of ['', 'spiel', 'wkt', 'zzz']) {
  describe(`palette over 1,000 entries, query ${JSON.stringify(query)}`, () => {
    bench('filterPalette', () => {
      filterPalette(entries, query);
    });
    bench('baseline: substring filter', () => {
      const q = query.toLowerCase();
      entries.filter((e) => e.label.toLowerCase().includes(q)).slice(0, 12);
    });
  });
}
