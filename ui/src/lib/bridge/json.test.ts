import { describe, expect, it } from 'vitest';
import { parseJson, sameId, shareUnchanged, SharedReader, stringifyJson } from './json';

describe('lossless JSON', () => {
  it('keeps 64-bit ids exact and reads everything else like JSON.parse', () => {
    const text = '{"id":18446744073709551615,"small":42,"edge":9007199254740993,"f":1.1,"neg":-5,"e":1e3,"s":"a\\u00e4\\n","l":[true,false,null]}';
    const v = parseJson(text) as Record<string, unknown>;
    expect(v.id).toBe(18446744073709551615n);
    expect(v.edge).toBe(9007199254740993n);
    expect(v.small).toBe(42);
    expect(v.f).toBe(1.1);
    expect(v.e).toBe(1000);
    expect(v.s).toBe('aä\n');
    expect(stringifyJson(v)).toBe('{"id":18446744073709551615,"small":42,"edge":9007199254740993,"f":1.1,"neg":-5,"e":1000,"s":"aä\\n","l":[true,false,null]}');
  });

  it.each(['', '{', '[1,]', '{"a":1,}', '01', '"\u0001"', 'nul', '1 2', '{"a" 1}'])('rejects %j', (bad) => {
    expect(() => parseJson(bad)).toThrow();
  });

  it('refuses absurd nesting instead of overflowing the stack', () => {
    expect(() => parseJson('['.repeat(100000) + ']'.repeat(100000))).toThrow(/nesting/);
  });

  it('reads the same whichever reader a text takes: strings of digits, escapes, the deepest legal nesting', () => {
    expect(parseJson('{"s":"12345678901234567890","n":123456789012345,"q":"a\\"[{","__proto__":1}')).toEqual(
      Object.defineProperty({ s: '12345678901234567890', n: 123456789012345, q: 'a"[{' }, '__proto__', { value: 1, enumerable: true, writable: true, configurable: true })
    );
    const deep = '['.repeat(513) + ']'.repeat(513);
    let v = parseJson(deep);
    for (let i = 0; i < 512; i++) v = (v as unknown[])[0];
    expect(v).toEqual([]);
    expect(() => parseJson('['.repeat(514) + ']'.repeat(514))).toThrow(/nesting/);
    expect(() => parseJson('{"a":1}}')).toThrow(/trailing characters at position 7/);
  });

  it('keeps the objects of unchanged parts of a new view and replaces only what changed', () => {
    const text = '{"members":[{"user":1,"n":"a"},{"user":2,"n":"b"}],"rooms":[{"id":5,"in":[1]},{"id":6,"in":[]}],"big":18446744073709551615}';
    const before = parseJson(text) as { members: object[]; rooms: { in: number[] }[] };
    expect(shareUnchanged(before, parseJson(text))).toBe(before);
    const after = shareUnchanged(before, parseJson(text.replace('"in":[1]},{"id":6,"in":[]', '"in":[]},{"id":6,"in":[1]'))) as typeof before;
    expect(after).not.toBe(before);
    expect(after.members).toBe(before.members);
    expect(after.rooms).not.toBe(before.rooms);
    expect(after.rooms.map((r) => r.in)).toEqual([[], [1]]);
    const extraKey = shareUnchanged({ a: 1 }, { a: 1, b: undefined });
    expect(Object.keys(extraKey)).toEqual(['a', 'b']);
    const proto = shareUnchanged(parseJson('{"__proto__":{"x":1}}'), parseJson('{"__proto__":{"x":1},"y":2}')) as Record<string, unknown>;
    expect([Object.getPrototypeOf(proto), Object.hasOwn(proto, '__proto__')]).toEqual([Object.prototype, true]);
  });

  it('compares ids across number and BigInt', () => {
    expect(sameId(5, 5n)).toBe(true);
    expect(sameId(2n ** 64n - 1n, 2n ** 64n - 1n)).toBe(true);
    expect(sameId(5, '5')).toBe(false);
    expect(sameId(null, 0)).toBe(false);
  });
});

describe('reading a stream of whole views', () => {
  type Member = { user: number | bigint; username: string; roles: number[] };
  type View = { me: number; name: string; categories: { id: number; channels: { id: number; voice_members: (number | bigint)[] }[] }[]; members: Member[]; voice_states: Record<string, object> };

  /** A small deterministic stream of random numbers. */
  const random = (seed: number) => () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);

  it('reads every view as the whole reader does and keeps the objects of what did not change', () => {
    const next = random(7);
    const pick = <T>(list: T[]) => list[Math.floor(next() * list.length)];
    const member = (i: number): Member => ({ user: i === 3 ? 18446744073709551615n : 100 + i, username: `m\u00e4"${i}`, roles: [i % 3] });
    const view: View = {
      me: 100,
      name: 'Hafen',
      categories: [0, 1, 2].map((c) => ({ id: c, channels: [0, 1, 2].map((i) => ({ id: 10 * c + i, voice_members: [] as (number | bigint)[] })) })),
      members: Array.from({ length: 40 }, (_, i) => member(i)),
      voice_states: {}
    };
    const changes: ((v: View) => void)[] = [
      (v) => {
        const who = pick(v.members).user;
        for (const c of v.categories) for (const ch of c.channels) ch.voice_members = ch.voice_members.filter((u) => u !== who);
        pick(pick(v.categories).channels).voice_members.push(who);
        v.voice_states[String(who)] = { muted: next() < 0.5 };
      },
      (v) => v.members.splice(Math.floor(next() * v.members.length), 0, member(1000 + Math.floor(next() * 1000))),
      (v) => v.members.splice(Math.floor(next() * v.members.length), 1),
      (v) => (pick(v.members).username += '!'),
      (v) => (v.name = pick(['Hafen', 'Bucht', 'Hafen 2'])),
      () => {}
    ];
    const reader = new SharedReader();
    let before: View | null = null;
    let beforeText = '';
    let spaced = false;
    for (let step = 0; step < 300; step++) {
      const change = pick(changes);
      change(view);
      // Now and then the views come spaced out, or no longer (no string holds a comma): every
      // position shifts, nothing else changes.
      if (change === changes.at(-1) && next() < 0.5) spaced = !spaced;
      const text = spaced ? stringifyJson(view).replaceAll(',', ' ,\n ') : stringifyJson(view);
      const read = reader.read(text) as View;
      expect(read).toEqual(parseJson(text));
      if (before) {
        if (text === beforeText) expect(read).toBe(before);
        const old = new Set(before.members);
        const kept = read.members.filter((m) => old.has(m)).length;
        const unchanged = read.members.filter((m) => before!.members.some((o) => stringifyJson(o) === stringifyJson(m))).length;
        // Single changes leave every unchanged member its object.
        expect(kept).toBe(unchanged);
        for (const [i, c] of read.categories.entries()) {
          if (stringifyJson(c) === stringifyJson(before.categories[i])) expect(c).toBe(before.categories[i]);
        }
      }
      before = read;
      beforeText = text;
    }
  });

  it.each([
    ['a broken part', '{"a":[1,2,],"b":{"c":1}}', /unexpected character/],
    ['a control character in a key', '{"a\u0001":1,"b":{"c":1}}', /control character/],
    ['nesting past the limit in a part', `{"a":${'['.repeat(600)}${']'.repeat(600)},"b":{"c":1}}`, /nesting/],
    ['trailing text', '{"a":[1],"b":{"c":1}} x', /trailing/]
  ])('reports %s as the whole reader does, and reads on afterwards', (_, bad, error) => {
    const reader = new SharedReader();
    const good = '{"a":[1],"b":{"c":1}}';
    const first = reader.read(good) as { b: object };
    expect(() => reader.read(bad)).toThrow(error);
    expect(() => parseJson(bad)).toThrow(error);
    const again = reader.read(good) as { b: object };
    expect(again).toEqual({ a: [1], b: { c: 1 } });
    expect(again.b).toBe(first.b);
  });

  it('reads the deepest legal nesting and __proto__ keys exactly', () => {
    const reader = new SharedReader();
    for (const text of ['{"a":' + '['.repeat(512) + ']'.repeat(512) + '}', '{"__proto__":{"x":1},"y":[2]}', '{"__proto__":{"x":1},"y":[3]}']) {
      const read = reader.read(text) as Record<string, unknown>;
      expect(stringifyJson(read)).toBe(stringifyJson(parseJson(text)));
      expect(Object.getPrototypeOf(read)).toBe(Object.prototype);
    }
  });
});
