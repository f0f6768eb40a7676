import { describe, expect, it } from 'vitest';
import { parseJson, sameId, stringifyJson } from './json';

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

  it('compares ids across number and BigInt', () => {
    expect(sameId(5, 5n)).toBe(true);
    expect(sameId(2n ** 64n - 1n, 2n ** 64n - 1n)).toBe(true);
    expect(sameId(5, '5')).toBe(false);
    expect(sameId(null, 0)).toBe(false);
  });
});
