import { describe, expect, it } from 'vitest';
import { parseJson, sameId, shareUnchanged, stringifyJson } from './json';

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
