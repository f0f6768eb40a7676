// JSON text <-> values without losing 64-bit ids. Server ids are unsigned 64-bit integers that
// arrive as bare JSON numbers; JSON.parse would round those above 2^53. Integer literals that are
// not safe integers become BigInt, everything else reads exactly as JSON.parse would.

export type Id = number | bigint;

export class JsonError extends Error {
  constructor(message: string, readonly position: number) {
    super(`${message} at position ${position}`);
    this.name = 'JsonError';
  }
}

const MAX_DEPTH = 512;

/**
 * Most texts hold no integer long enough to lose precision (all of 15 digits are safe) and nest
 * shallowly: the platform's parser reads those exactly and many times faster. Anything else, and
 * every text the platform refuses, goes to the exact reader, which also says where it failed.
 */
export function parseJson(text: string): unknown {
  if (!/[0-9]{16}/.test(text) && nestsWithin(text, MAX_DEPTH)) {
    try {
      return JSON.parse(text);
    } catch {
      /* the exact reader reports the position */
    }
  }
  return parseExact(text);
}

/** Whether no container in the text opens more than `limit` levels deep (strings skipped). */
function nestsWithin(text: string, limit: number): boolean {
  let depth = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 0x22) {
      for (i++; i < text.length; i++) {
        const d = text.charCodeAt(i);
        if (d === 0x5c) i++;
        else if (d === 0x22) break;
      }
    } else if (c === 0x5b || c === 0x7b) {
      if (++depth > limit) return false;
    } else if (c === 0x5d || c === 0x7d) {
      depth--;
    }
  }
  return true;
}

function parseExact(text: string): unknown {
  let pos = 0;

  const fail = (message: string): never => {
    throw new JsonError(message, pos);
  };
  const skipSpace = () => {
    while (pos < text.length) {
      const c = text.charCodeAt(pos);
      if (c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d) pos++;
      else break;
    }
  };
  const expectWord = (word: string, value: unknown) => {
    if (text.startsWith(word, pos)) {
      pos += word.length;
      return value;
    }
    return fail('unexpected character');
  };

  const readString = (): string => {
    pos++; // opening quote
    let out = '';
    let start = pos;
    for (;;) {
      if (pos >= text.length) fail('unterminated string');
      const c = text.charCodeAt(pos);
      if (c === 0x22) {
        out += text.slice(start, pos);
        pos++;
        return out;
      }
      if (c < 0x20) fail('control character in string');
      if (c === 0x5c) {
        out += text.slice(start, pos);
        const e = text[pos + 1];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            const hex = text.slice(pos + 2, pos + 6);
            if (!/^[0-9a-fA-F]{4}$/.test(hex)) fail('bad unicode escape');
            out += String.fromCharCode(parseInt(hex, 16));
            pos += 4;
            break;
          }
          default: fail('bad escape');
        }
        pos += 2;
        start = pos;
        continue;
      }
      pos++;
    }
  };

  const readNumber = (): number | bigint => {
    const m = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/.exec(text.slice(pos, pos + 400));
    if (!m) return fail('bad number');
    pos += m[0].length;
    const literal = m[0];
    if (m[2] === undefined && m[3] === undefined) {
      const n = Number(literal);
      return Number.isSafeInteger(n) ? n : BigInt(literal);
    }
    return Number(literal);
  };

  const readValue = (depth: number): unknown => {
    if (depth > MAX_DEPTH) fail('nesting too deep');
    skipSpace();
    const c = text[pos];
    if (c === '{') {
      pos++;
      const obj: Record<string, unknown> = {};
      skipSpace();
      if (text[pos] === '}') {
        pos++;
        return obj;
      }
      for (;;) {
        skipSpace();
        if (text[pos] !== '"') fail('expected key');
        const key = readString();
        skipSpace();
        if (text[pos] !== ':') fail('expected colon');
        pos++;
        const value = readValue(depth + 1);
        // Own data property even for "__proto__", as JSON.parse does.
        Object.defineProperty(obj, key, { value, enumerable: true, writable: true, configurable: true });
        skipSpace();
        if (text[pos] === ',') {
          pos++;
          continue;
        }
        if (text[pos] === '}') {
          pos++;
          return obj;
        }
        fail('expected , or }');
      }
    }
    if (c === '[') {
      pos++;
      const arr: unknown[] = [];
      skipSpace();
      if (text[pos] === ']') {
        pos++;
        return arr;
      }
      for (;;) {
        arr.push(readValue(depth + 1));
        skipSpace();
        if (text[pos] === ',') {
          pos++;
          continue;
        }
        if (text[pos] === ']') {
          pos++;
          return arr;
        }
        fail('expected , or ]');
      }
    }
    if (c === '"') return readString();
    if (c === 't') return expectWord('true', true);
    if (c === 'f') return expectWord('false', false);
    if (c === 'n') return expectWord('null', null);
    if (c === '-' || (c !== undefined && c >= '0' && c <= '9')) return readNumber();
    return fail(c === undefined ? 'unexpected end' : 'unexpected character');
  };

  const value = readValue(0);
  skipSpace();
  if (pos !== text.length) fail('trailing characters');
  return value;
}

const rawJson = (JSON as { rawJSON?: (text: string) => unknown }).rawJSON;

/** JSON text of a value; BigInt values are written as bare integers, undefined keys are dropped. */
export function stringifyJson(value: unknown): string {
  // Where the platform can write raw number text, its writer does the work.
  if (rawJson) return JSON.stringify(value, (_, v: unknown) => (typeof v === 'bigint' ? rawJson(v.toString()) : v)) ?? 'null';
  return writeExact(value);
}

function writeExact(value: unknown): string {
  const seen = new Set<object>();
  const write = (v: unknown): string | undefined => {
    if (v === null) return 'null';
    switch (typeof v) {
      case 'bigint':
        return v.toString();
      case 'number':
        return Number.isFinite(v) ? String(v) : 'null';
      case 'string':
      case 'boolean':
        return JSON.stringify(v);
      case 'undefined':
      case 'function':
      case 'symbol':
        return undefined;
    }
    const obj = v as object;
    if (seen.has(obj)) throw new TypeError('cyclic value');
    seen.add(obj);
    try {
      if (Array.isArray(obj)) return '[' + obj.map((x) => write(x) ?? 'null').join(',') + ']';
      const parts: string[] = [];
      for (const [k, x] of Object.entries(obj)) {
        const s = write(x);
        if (s !== undefined) parts.push(JSON.stringify(k) + ':' + s);
      }
      return '{' + parts.join(',') + '}';
    } finally {
      seen.delete(obj);
    }
  };
  return write(value) ?? 'null';
}

/** Ids compare by value whether they arrived as number or BigInt. */
export function sameId(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if ((typeof a === 'bigint' || typeof a === 'number') && (typeof b === 'bigint' || typeof b === 'number')) {
    // eslint-disable-next-line eqeqeq
    return a == b;
  }
  return false;
}

/** Deep copy through the lossless text form. */
export function cloneJson<T>(value: T): T {
  return parseJson(stringifyJson(value)) as T;
}

/**
 * `next` with every part that equals the same part of `prev` replaced by prev's object, so that a
 * new whole view keeps the identity of everything that did not change and views re-draw only
 * what did. `next` is changed in place and must not be shared; arrays are matched by index.
 */
export function shareUnchanged<T>(prev: unknown, next: T): T {
  if (prev === next || typeof next !== 'object' || next === null || typeof prev !== 'object' || prev === null) return next;
  if (Array.isArray(next)) {
    if (!Array.isArray(prev)) return next;
    let same = prev.length === next.length;
    for (let i = 0; i < next.length; i++) {
      const value = shareUnchanged(prev[i], next[i]);
      if (value !== next[i]) next[i] = value;
      if (value !== prev[i]) same = false;
    }
    return same ? (prev as T) : next;
  }
  if (Array.isArray(prev)) return next;
  const a = prev as Record<string, unknown>;
  const b = next as Record<string, unknown>;
  let same = true;
  let count = 0;
  // Parsed objects inherit no enumerable keys, so for-in visits exactly their own keys.
  for (const k in b) {
    count++;
    const n = b[k];
    if (typeof n !== 'object' || n === null) {
      if (same && n !== a[k]) same = false;
      continue;
    }
    const value = shareUnchanged(a[k], n);
    if (value !== n) {
      if (k === '__proto__') Object.defineProperty(b, k, { value, enumerable: true, writable: true, configurable: true });
      else b[k] = value;
    }
    if (value !== a[k]) same = false;
  }
  if (same) {
    for (const k in a) if (--count < 0 || !Object.hasOwn(b, k)) return next;
    if (count !== 0) return next;
  }
  return same ? (prev as T) : next;
}
