// @vitest-environment node
import { beforeAll, describe, expect, it } from 'vitest';
import { voiceAnnouncement, type VoiceRooms } from '../voice/announcements';
import { colorPalette } from '../components/design';
import { languageState } from '../i18n/i18n.svelte';
import { hostOf, instanceColor, instanceName } from './presentation';

beforeAll(() => languageState.apply('de'));

describe('instance presentation', () => {
  it.each([
    // h over the first UTF-16 unit of each code point: "a|b" → 97159, mod 9 = 4.
    ['a', 'b', colorPalette[4].value],
    // "😀|": 55357·31 + 124 = 1716191, mod 9 = 8 (a unit-wise walk would add the low surrogate).
    ['😀', '', colorPalette[8].value]
  ])('colours %j as %j by h mod 9', (server_url, username, want) => {
    expect(instanceColor({ server_url, username })).toBe(want);
  });

  it('never uses the tenth colour and depends only on address and user', () => {
    const seen = new Set<string>();
    for (let i = 0; i < 500; i++) seen.add(instanceColor({ server_url: `https://h${i}.example`, username: `u${i % 7}` }));
    expect(seen.size).toBe(9);
    expect(seen.has(colorPalette[9].value)).toBe(false);
    expect(instanceColor({ server_url: 'https://x', username: 'mara' })).toBe(instanceColor({ server_url: 'https://x', username: 'mara' }));
  });

  it('names by view, saved name, then host; an unparsable address is its own host', () => {
    const info = { id: 1, server_url: 'https://chat.example.org:8443', username: 'u', name: '', remembered: true };
    expect(instanceName({ info, view: null })).toBe('chat.example.org:8443');
    expect(instanceName({ info: { ...info, name: 'Saved' }, view: null })).toBe('Saved');
    expect(instanceName({ info: { ...info, name: 'Saved' }, view: { name: 'Live' } })).toBe('Live');
    expect(hostOf('https://chat.example.org:443/x')).toBe('chat.example.org');
    expect(hostOf('nicht eine adresse')).toBe('nicht eine adresse');
  });
});

describe('voice-room announcements', () => {
  const rooms = (instance: string | null, me: string | null, entries: Record<string, string[]>): VoiceRooms => ({
    instance,
    me,
    rooms: new Map(Object.entries(entries).map(([k, v]) => [k, new Set(v)]))
  });
  const names: Record<string, string> = { '2': 'Mara', '3': 'Musik', '4': 'Jo' };
  const nameOf = (u: string) => names[u] ?? u;

  it.each([
    ['two join my room', rooms('1', '1', { a: ['1'], b: [] }), rooms('1', '1', { a: ['1', '2', '3'], b: [] }), 'Mara und Musik sind dem Sprachraum beigetreten.'],
    ['one leaves, one joins', rooms('1', '1', { a: ['1', '2'] }), rooms('1', '1', { a: ['1', '9'] }), '9 ist dem Sprachraum beigetreten. Mara hat den Sprachraum verlassen.'],
    ['someone joins another room', rooms('1', '1', { a: ['1'], b: [] }), rooms('1', '1', { a: ['1'], b: ['4'] }), null],
    ['I join a room with people', rooms('1', '1', { a: ['2'] }), rooms('1', '1', { a: ['1', '2'] }), null],
    ['I leave', rooms('1', '1', { a: ['1', '2'] }), rooms('1', '1', { a: ['2'] }), null],
    ['another instance', rooms('1', '1', { a: ['1'] }), rooms('2', '1', { a: ['1', '2'] }), null],
    ['first run', null, rooms('1', '1', { a: ['1', '2'] }), null]
  ])('%s', (_name, before, now, want) => {
    expect(voiceAnnouncement(before, now, nameOf)).toBe(want);
  });
});
