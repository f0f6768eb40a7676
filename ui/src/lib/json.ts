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

/** An id read as a BigInt or as decimal text, in the form the JSON reader gives it: a number when safe, else a BigInt. */
export function idFrom(value: bigint | string): Id {
  const big = BigInt(value);
  return big <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(big) : big;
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
    // Items already shared (moved to another place) need no comparing.
    let shared: Set<unknown> | undefined;
    for (let i = 0; i < next.length; i++) {
      const item: unknown = next[i];
      if (item !== prev[i] && typeof item === 'object' && item !== null && (shared ??= new Set(prev)).has(item)) {
        same = false;
        continue;
      }
      const value = shareUnchanged(prev[i], item);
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

/**
 * What a `SharedReader` keeps of the last text it read: where each part stood in it (relative to
 * the start of the part holding it), the value read, and for the containers near the top the
 * same of each member.
 */
interface Part {
  start: number;
  end: number;
  value: unknown;
  keys?: Map<string, Part>;
  items?: Part[];
}

/** The reader gives up on its own way and reads the whole text afresh. */
const BAIL = new Error('read afresh');

const isSpace = (c: number) => c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d;

/**
 * Reads a stream of JSON texts that mostly repeat the text before (a whole view sent on every
 * change), giving what `shareUnchanged` gives after `parseJson`, without reading again what did
 * not change. The containers of the first `walkDepth` levels are read member by member; a member
 * whose text is the same as before keeps the value read before, the others are read alone.
 * Members of arrays are matched by their text where an item was inserted or removed.
 * Values read are shared with later results and must not be changed.
 */
export class SharedReader {
  #text = '';
  #root: Part | null = null;

  constructor(private readonly walkDepth = 3) {}

  read(text: string): unknown {
    const prev = this.#root;
    let root: Part | null = null;
    try {
      root = this.#part(text, skip(text, 0), 0, 0, prev ?? undefined, 0);
      if (skip(text, root.end) !== text.length) root = null;
    } catch {
      // Bad text included: the whole reader says what is wrong with it.
      root = null;
    }
    // Whatever the reader does not take on itself, the whole reader reads and reports.
    root ??= { start: 0, end: text.length, value: shareUnchanged(prev?.value, parseJson(text)) };
    this.#root = root;
    this.#text = text;
    return root.value;
  }

  /** The part starting at `pos` (no space before it), `base` the start of its holder in `text`. */
  #part(text: string, pos: number, base: number, depth: number, prev: Part | undefined, prevBase: number): Part {
    const same = prev && this.#reuse(text, pos, base, prev, prevBase);
    if (same) return same;
    const c = text.charCodeAt(pos);
    if (depth < this.walkDepth && c === 0x7b) return this.#object(text, pos, base, depth, prev, prevBase);
    if (depth < this.walkDepth && c === 0x5b) return this.#array(text, pos, base, depth, prev, prevBase);
    const end = extent(text, pos, depth);
    const source = text.slice(pos, end);
    let value: unknown;
    try {
      value = /[0-9]{16}/.test(source) ? parseExact(source) : JSON.parse(source);
    } catch {
      throw BAIL;
    }
    return { start: pos - base, end: end - base, value: shareUnchanged(prev?.value, value) };
  }

  #object(text: string, start: number, base: number, depth: number, prev: Part | undefined, prevBase: number): Part {
    const keys = new Map<string, Part>();
    const value: Record<string, unknown> = {};
    const before = prev?.keys;
    const prevStart = prev ? prevBase + prev.start : 0;
    let same = before !== undefined && typeof prev?.value === 'object' && prev.value !== null && !Array.isArray(prev.value);
    let pos = skip(text, start + 1);
    if (text.charCodeAt(pos) === 0x7d) pos++;
    else {
      for (;;) {
        if (text.charCodeAt(pos) !== 0x22) throw BAIL;
        const close = stringEnd(text, pos);
        const raw = text.slice(pos + 1, close);
        const key = /[\u0000-\u001f\\]/.test(raw) ? (JSON.parse(text.slice(pos, close + 1)) as string) : raw;
        pos = skip(text, close + 1);
        if (text.charCodeAt(pos) !== 0x3a) throw BAIL;
        pos = skip(text, pos + 1);
        const part = this.#part(text, pos, start, depth + 1, before?.get(key), prevStart);
        keys.set(key, part);
        if (key === '__proto__') Object.defineProperty(value, key, { value: part.value, enumerable: true, writable: true, configurable: true });
        else value[key] = part.value;
        if (same && (prev!.value as Record<string, unknown>)[key] !== part.value) same = false;
        pos = skip(text, start + part.end);
        const c = text.charCodeAt(pos++);
        if (c === 0x7d) break;
        if (c !== 0x2c) throw BAIL;
        pos = skip(text, pos);
      }
    }
    if (same && keys.size !== before!.size) same = false;
    return { start: start - base, end: pos - base, value: same ? prev!.value : value, keys };
  }

  #array(text: string, start: number, base: number, depth: number, prev: Part | undefined, prevBase: number): Part {
    const items: Part[] = [];
    const value: unknown[] = [];
    const before = prev?.items ?? [];
    const prevStart = prev ? prevBase + prev.start : 0;
    let same = prev?.items !== undefined && Array.isArray(prev.value);
    // The item before that is next in line. A new item that is not it is compared with its
    // neighbours: the one after (it was removed) and the one before (an item was inserted).
    // A new item that is none of them is read against the one in line, which it replaces.
    let next = 0;
    let pos = skip(text, start + 1);
    if (text.charCodeAt(pos) === 0x5d) pos++;
    else {
      for (;;) {
        let part: Part | null = null;
        for (const at of [next, next + 1, next - 1]) {
          if (at < 0 || at >= before.length || !(part = this.#reuse(text, pos, start, before[at], prevStart))) continue;
          next = at + 1;
          break;
        }
        if (!part) part = this.#part(text, pos, start, depth + 1, before[next++], prevStart);
        if (same && (prev!.value as unknown[])[items.length] !== part.value) same = false;
        items.push(part);
        value.push(part.value);
        pos = skip(text, start + part.end);
        const c = text.charCodeAt(pos++);
        if (c === 0x5d) break;
        if (c !== 0x2c) throw BAIL;
        pos = skip(text, pos);
      }
    }
    if (same && items.length !== before.length) same = false;
    return { start: start - base, end: pos - base, value: same ? prev!.value : value, items };
  }

  /**
   * `prev` at `pos` when its text is there unchanged. Strings and containers end where their own
   * text ends, so the same text is the same value; other values are read again.
   */
  #reuse(text: string, pos: number, base: number, prev: Part, prevBase: number): Part | null {
    const c = text.charCodeAt(pos);
    if (c !== 0x22 && c !== 0x5b && c !== 0x7b) return null;
    const from = prevBase + prev.start;
    const length = prev.end - prev.start;
    if (text.slice(pos, pos + length) !== this.#text.slice(from, from + length)) return null;
    return { start: pos - base, end: pos - base + length, value: prev.value, keys: prev.keys, items: prev.items };
  }
}

function skip(text: string, pos: number): number {
  while (pos < text.length && isSpace(text.charCodeAt(pos))) pos++;
  return pos;
}

/** The position of the quote closing the string that opens at `pos`. */
function stringEnd(text: string, pos: number): number {
  for (let at = pos + 1; ; at++) {
    at = text.indexOf('"', at);
    if (at < 0) throw BAIL;
    let slashes = 0;
    while (text.charCodeAt(at - 1 - slashes) === 0x5c) slashes++;
    if (slashes % 2 === 0) return at;
  }
}

/** Where the value starting at `pos` ends; containers well short of the nesting limit only. */
function extent(text: string, pos: number, depth: number): number {
  const c = text.charCodeAt(pos);
  if (c === 0x22) return stringEnd(text, pos) + 1;
  if (c === 0x5b || c === 0x7b) {
    let open = 0;
    for (let i = pos; i < text.length; i++) {
      const d = text.charCodeAt(i);
      if (d === 0x22) i = stringEnd(text, i);
      else if (d === 0x5b || d === 0x7b) {
        if (depth + ++open > MAX_DEPTH - 8) throw BAIL;
      } else if (d === 0x5d || d === 0x7d) {
        if (--open === 0) return i + 1;
      }
    }
    throw BAIL;
  }
  let end = pos;
  while (end < text.length) {
    const d = text.charCodeAt(end);
    if (d === 0x2c || d === 0x5d || d === 0x7d || isSpace(d)) break;
    end++;
  }
  if (end === pos) throw BAIL;
  return end;
}
