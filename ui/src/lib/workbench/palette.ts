// The command palette's entries and how a query ranks them.

export type PaletteGroup = 'channels' | 'instances' | 'members' | 'commands';

export interface PaletteEntry {
  key: string;
  group: PaletteGroup;
  label: string;
  hint?: string;
  reason?: string;
  icon?: string;
  /** A stone with the initial in this colour (instances, members). */
  stone?: { name: string; color: string | null };
  keys?: string;
  run: () => void;
}

/** 1 for an empty query; 100 minus the position of the query; 10 for its letters in order; else 0. */
export function scoreText(text: string, query: string): number {
  if (query === '') return 1;
  const lower = text.toLowerCase();
  const at = lower.indexOf(query);
  if (at >= 0) return 100 - at;
  const wanted = [...query];
  let i = 0;
  for (const ch of lower) if (ch === wanted[i] && ++i === wanted.length) return 10;
  return 0;
}

export function scoreEntry(entry: PaletteEntry, query: string): number {
  const label = scoreText(entry.label, query);
  return entry.hint === undefined ? label : Math.max(label, scoreText(entry.hint, query) - 5);
}

const DISPLAY_ORDER: PaletteGroup[] = ['channels', 'instances', 'commands', 'members'];

/**
 * The entries to show for a query: with a query the best 12 by score (ties keep their order);
 * without one the first 30, grouped channels, instances, commands, members.
 */
export function filterPalette(entries: PaletteEntry[], rawQuery: string): PaletteEntry[] {
  const query = rawQuery.trim().toLowerCase();
  const scored: { entry: PaletteEntry; score: number }[] = [];
  for (const entry of entries) {
    const score = scoreEntry(entry, query);
    if (score > 0) scored.push({ entry, score });
  }
  if (query !== '') return scored.sort((a, b) => b.score - a.score).slice(0, 12).map((s) => s.entry);
  const kept = scored.slice(0, 30).map((s) => s.entry);
  return DISPLAY_ORDER.flatMap((g) => kept.filter((e) => e.group === g));
}
