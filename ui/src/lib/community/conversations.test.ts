import { describe, expect, it } from 'vitest';
import { conversationWith, matchMembers, type PickableMember } from './conversations';

const people: PickableMember[] = [
  { user: 1, username: 'ich' },
  { user: 2, username: 'mara', display_name: 'Mara Lindqvist' },
  { user: 3, username: 'musikbot', display_name: 'Musik', bot: true },
  { user: 4, username: 'marek', owner: true },
  ...Array.from({ length: 10 }, (_, i) => ({ user: 10 + i, username: `mann${i}` }))
];

describe('choosing members', () => {
  it('matches user and shown names in view order, skipping whom the caller excludes, at most six', () => {
    const noBotsNorMe = (m: PickableMember) => !!m.bot || m.user === 1;
    expect(matchMembers(people, '  MAR ', noBotsNorMe).map((m) => m.user)).toEqual([2, 4]);
    expect(matchMembers(people, 'lindq', noBotsNorMe).map((m) => m.user)).toEqual([2]);
    expect(matchMembers(people, 'mus', noBotsNorMe)).toEqual([]);
    expect(matchMembers(people, 'ma', noBotsNorMe)).toHaveLength(6);
    expect(matchMembers(people, '   ', () => false)).toEqual([]);
  });

  it('finds only the two-person conversation with that member', () => {
    const conversations = [
      { id: 30, members: [1, 2, 4] },
      { id: 31, members: [1, 4] },
      { id: 32, members: [2, 1] }
    ];
    expect(conversationWith(conversations, 1, 2)).toBe(32);
    expect(conversationWith(conversations, 1, 9)).toBeNull();
    expect(conversationWith([{ id: 33 }], 1, 2)).toBeNull();
  });
});
