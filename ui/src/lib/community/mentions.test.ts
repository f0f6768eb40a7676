import { describe, expect, it } from 'vitest';
import { insertMention, mentionOptions, mentionQuery, type MentionMember } from './mentions';

describe('mention query', () => {
  it.each<[string, number | null, [number, string] | null]>([
    ['@', 1, [0, '']],
    ['hi @Ma', 6, [3, 'ma']],
    ['hi\n@über.x-y_1', 14, [3, 'über.x-y_1']],
    ['a@b', 3, null],
    ['@ma rest', 3, [0, 'ma']],
    ['@ma rest', 8, null],
    ['@' + 'a'.repeat(32), 33, [0, 'a'.repeat(32)]],
    ['@' + 'a'.repeat(33), 34, null],
    ['@ma', null, null]
  ])('%j at %s', (value, caret, want) => {
    const q = mentionQuery(value, caret);
    expect(q && [q.at, q.text]).toEqual(want);
  });
});

describe('mention options', () => {
  const member = (user: number, username: string, display_name: string | null = null): MentionMember => ({ user, username, display_name });
  const members = [
    member(1, 'ich'),
    ...['zora', 'yuki', 'xaver', 'wim', 'vera', 'ute', 'tom', 'sam', 'rita'].map((n, i) => member(10 + i, n)),
    member(2, 'mara', 'Mara Lindqvist'),
    member(3, 'bot', 'Amara')
  ];
  const compare = new Intl.Collator('de').compare;
  const names = (o: ReturnType<typeof mentionOptions>) => o.map((x) => (x.kind === 'everyone' ? '@everyone' : x.name));

  it('offers the first eight others by name and @everyone ninth', () => {
    expect(names(mentionOptions(members, 1, '', true, compare))).toEqual(['Amara', 'Mara Lindqvist', 'rita', 'sam', 'tom', 'ute', 'vera', 'wim', '@everyone']);
  });

  it('puts names starting with the query before names containing it', () => {
    expect(names(mentionOptions(members, 1, 'mar', false, compare))).toEqual(['Mara Lindqvist', 'Amara']);
    expect(names(mentionOptions(members, 1, 'ever', true, compare))).toEqual(['@everyone']);
    expect(names(mentionOptions(members, 1, 'era', true, compare))).toEqual(['vera']);
    expect(names(mentionOptions(members, 1, 'ich', true, compare))).toEqual([]);
  });

  it('inserts the choice with one space and the caret after it', () => {
    expect(insertMention('hi @ma', 3, 6, '@mara')).toEqual({ value: 'hi @mara ', caret: 9 });
    expect(insertMention('hi @ma there', 3, 6, '@mara')).toEqual({ value: 'hi @mara there', caret: 9 });
    expect(insertMention('@mall', 0, 3, '@everyone')).toEqual({ value: '@everyone ll', caret: 10 });
  });
});
