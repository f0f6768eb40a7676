import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Message } from '../bridge/bridge';
import { dayLabel, LogLayout, reactionNames } from './chat';
import { languageState } from '../i18n/i18n.svelte';

const zone = process.env.TZ;
beforeAll(() => {
  process.env.TZ = 'Europe/Berlin';
  languageState.apply('de');
});
afterAll(() => {
  process.env.TZ = zone;
  languageState.apply('en');
});

const at = (text: string) => new Date(text).getTime();
const msg = (id: number, author: number, time: string): Message => ({ id, channel: 20, author, timestamp_ms: at(time) });

describe('log layout', () => {
  it('groups one author within five minutes of the same day and separates days', () => {
    const list = [
      msg(1, 2, '2024-05-10T10:00:00'),
      msg(2, 2, '2024-05-10T10:04:59'),
      msg(3, 2, '2024-05-10T10:09:59'),
      msg(4, 3, '2024-05-10T10:10:00'),
      msg(5, 3, '2024-05-10T23:59:00'),
      msg(6, 3, '2024-05-11T00:01:00')
    ];
    const rows = new LogLayout().rows(list);
    expect(rows.map((r) => [r.key, r.day, r.grouped])).toEqual([
      ['1', true, false],
      ['2', false, true],
      ['3', false, false],
      ['4', false, false],
      ['5', false, false],
      ['6', true, false]
    ]);
  });

  it('keeps unchanged rows when a message arrives or older ones are put in front', () => {
    const layout = new LogLayout();
    const list = [msg(2, 2, '2024-05-10T10:00:00'), msg(3, 2, '2024-05-10T10:01:00')];
    const first = layout.rows(list);
    const appended = layout.rows([...list, msg(4, 2, '2024-05-10T10:02:00')]);
    expect(appended.slice(0, 2)).toEqual(first);
    expect(appended[0]).toBe(first[0]);
    expect(appended[2].grouped).toBe(true);
    const older = layout.rows([msg(1, 2, '2024-05-10T09:59:00'), ...list]);
    expect(older[1]).not.toBe(first[0]);
    expect([older[1].day, older[1].grouped]).toEqual([false, true]);
    expect(older[2]).toBe(first[1]);
  });
});

describe('day labels', () => {
  it.each([
    ['2024-05-10T00:00:01', '2024-05-10T23:59:00', 'Heute'],
    ['2024-05-09T23:59:00', '2024-05-10T00:30:00', 'Gestern'],
    // 31 March 2024 had 23 hours in Berlin: 24 hours before 1 April 00:30 is still 30 March.
    ['2024-03-31T12:00:00', '2024-04-01T00:30:00', 'Gestern'],
    ['2024-03-30T12:00:00', '2024-04-01T00:30:00', 'Samstag, 30. März'],
    ['2023-12-24T18:00:00', '2024-05-10T12:00:00', 'Sonntag, 24. Dezember']
  ])('%s seen at %s is %s', (message, now, want) => {
    expect(new Date(at('2024-04-01T00:30:00')).getTimezoneOffset()).toBe(-120);
    expect(dayLabel(at(message), at(now))).toBe(want);
  });
});

describe('reaction names', () => {
  const names: Record<number, string> = { 1: 'Anna', 3: 'Cem', 4: 'Dora', 5: 'Emil' };
  it('names three, the own user as "du", and counts the rest', () => {
    expect(reactionNames([1, 2, 3, 4, 5], 2, (u) => names[u as number] ?? null)).toBe('Anna, du, Cem und 2 weitere Personen');
    expect(reactionNames([9], 2, () => null)).toBe('Unbekannt');
    expect(reactionNames([1, 3, 4, 5], null, (u) => names[u as number])).toBe('Anna, Cem, Dora und 1 weitere Person');
  });
});
