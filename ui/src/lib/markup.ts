// The markup of chat messages: blocks (text, quotes, code fences) and inline parts (escapes,
// code, custom emoji, mentions, @everyone, links, emphasis), parsed into a tree that is drawn as
// text nodes, never as HTML. Remote messages are not bound by the composer's limit, so quote
// depth and inline nesting are capped (deeper markers stay text) and every search below runs in
// near-linear time: a hostile message can neither hang nor overflow the stack.
import { splitCodeSpans } from './emoji';
import type { Id } from './json';

export type Inline =
  | { t: 'text'; v: string }
  | { t: 'strong' | 'em' | 'u' | 'strike'; c: Inline[] }
  | { t: 'code'; v: string }
  | { t: 'link'; href: string; c: Inline[] }
  | { t: 'mention'; user: Id }
  | { t: 'everyone' }
  | { t: 'emoji'; id: Id; name: string };

export type Block = { t: 'text'; c: Inline[] } | { t: 'quote'; c: Block[] } | { t: 'pre'; lang: string; v: string };

export const MAX_QUOTE_DEPTH = 8;
export const MAX_INLINE_DEPTH = 16;
/** Link targets longer than this stay text: URL parsing per candidate must stay cheap. */
export const MAX_LINK_LENGTH = 2048;

const WORD = /^[\p{L}\p{N}_]$/u;
const SPACE = /^\s$/u;

function decimalId(digits: string): Id {
  const n = Number(digits);
  return Number.isSafeInteger(n) ? n : BigInt(digits);
}

function asciiWord(c: number): boolean {
  return (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95;
}
function asciiSpace(c: number): boolean {
  return c === 32 || (c >= 9 && c <= 13);
}

/** The code point that ends just before `i`, or undefined at the start. */
function charBefore(text: string, i: number): string | undefined {
  if (i <= 0) return undefined;
  const low = text.charCodeAt(i - 1);
  if (low >= 0xdc00 && low <= 0xdfff && i >= 2) {
    const high = text.charCodeAt(i - 2);
    if (high >= 0xd800 && high <= 0xdbff) return text.slice(i - 2, i);
  }
  return text[i - 1];
}

function charAt(text: string, i: number): string | undefined {
  return i < text.length ? String.fromCodePoint(text.codePointAt(i)!) : undefined;
}

// Word character: a Unicode letter or number, or "_". White space: a white-space character, or a
// position outside the text. ASCII takes the fast path.
function classAt(text: string, i: number, ascii: (c: number) => boolean, re: RegExp, outside: boolean): boolean {
  if (i >= text.length) return outside;
  const c = text.charCodeAt(i);
  return c < 128 ? ascii(c) : re.test(charAt(text, i)!);
}
function classBefore(text: string, i: number, ascii: (c: number) => boolean, re: RegExp, outside: boolean): boolean {
  if (i <= 0) return outside;
  const c = text.charCodeAt(i - 1);
  return c < 128 ? ascii(c) : re.test(charBefore(text, i)!);
}
const wordAt = (text: string, i: number) => classAt(text, i, asciiWord, WORD, false);
const wordBefore = (text: string, i: number) => classBefore(text, i, asciiWord, WORD, false);
const spaceAt = (text: string, i: number) => classAt(text, i, asciiSpace, SPACE, true);
const spaceBefore = (text: string, i: number) => classBefore(text, i, asciiSpace, SPACE, true);

// ---- links ----

/** The normalised URL when the text is an absolute http, https or mailto URL; else null. */
export function safeHref(text: string): string | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  return url.protocol === 'https:' || url.protocol === 'http:' || url.protocol === 'mailto:' ? url.href : null;
}

const LINK_SCHEME = /^(https?|mailto):/i;

/**
 * safeHref for a link candidate without white space. A disallowed scheme is refused from its
 * first characters, and for a long web address the authority alone is checked before the whole
 * URL is parsed: addresses only fail in their authority, so a hostile text full of long failing
 * candidates costs little per candidate.
 */
function linkTarget(candidate: string): string | null {
  const scheme = LINK_SCHEME.exec(candidate);
  if (!scheme) return null;
  if (candidate.length > 256 && scheme[1].toLowerCase() !== 'mailto') {
    let i = scheme[0].length;
    while (candidate[i] === '/' || candidate[i] === '\\') i++;
    let end = i;
    while (end < candidate.length && !'/\\?#'.includes(candidate[end])) end++;
    if (end < candidate.length && safeHref(`${scheme[1]}://${candidate.slice(i, end)}`) === null) return null;
  }
  return safeHref(candidate);
}

const TRAILING = new Set(['.', ',', ';', ':', '!', '?', "'", '"']);

/** Length of a bare web link at `pos` ("http://" or "https://" and more), or 0. */
export function autolinkLength(text: string, pos: number): number {
  const head = text.startsWith('https://', pos) ? 8 : text.startsWith('http://', pos) ? 7 : 0;
  if (head === 0) return 0;
  let end = pos + head;
  while (end < text.length && text[end] !== '<' && !SPACE.test(text[end])) end++;
  if (end === pos + head) return 0;
  let open = 0;
  let close = 0;
  for (let i = pos; i < end; i++) {
    if (text[i] === '(') open++;
    else if (text[i] === ')') close++;
  }
  while (end > pos) {
    const c = text[end - 1];
    if (TRAILING.has(c)) end--;
    else if (c === ')' && open < close) {
      end--;
      close--;
    } else break;
  }
  return end - pos > 8 ? end - pos : 0;
}

// ---- blocks ----

const OPEN_FENCE = /^```([A-Za-z0-9_+-]*)\s*$/;
const CLOSE_FENCE = /^```\s*$/;

export function parseBlocks(text: string): Block[] {
  return blocks(text.split('\n'), 0);
}

function blocks(lines: string[], depth: number): Block[] {
  const out: Block[] = [];
  // For each line, the index of the next later line that closes a fence (-1: none).
  const nextClose = new Int32Array(lines.length);
  for (let i = lines.length - 1, next = -1; i >= 0; i--) {
    nextClose[i] = next;
    if (lines[i].startsWith('```') && CLOSE_FENCE.test(lines[i])) next = i;
  }
  let pending: string[] = [];
  const flush = () => {
    if (pending.length === 0) return;
    out.push({ t: 'text', c: inline(pending.join('\n'), 0) });
    pending = [];
  };
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    const fence = line.startsWith('```') && nextClose[i] >= 0 ? OPEN_FENCE.exec(line) : null;
    if (fence) {
      flush();
      const end = nextClose[i];
      out.push({ t: 'pre', lang: fence[1], v: lines.slice(i + 1, end).join('\n') });
      i = end + 1;
    } else if (line.startsWith('>') && depth < MAX_QUOTE_DEPTH) {
      flush();
      const taken: string[] = [];
      while (i < lines.length && lines[i].startsWith('>')) {
        taken.push(lines[i].slice(lines[i][1] === ' ' ? 2 : 1));
        i++;
      }
      out.push({ t: 'quote', c: blocks(taken, depth + 1) });
    } else {
      pending.push(line);
      i++;
    }
  }
  flush();
  return out;
}

// ---- inline parts ----

export function parseInline(text: string): Inline[] {
  return inline(text, 0);
}

const ESCAPABLE = new Set('\\`*_~[]()<>@|#-');
const CUSTOM_EMOJI = /<:([a-z0-9_]{2,32}):([0-9]+)>/y;
const MENTION = /<@([0-9]+)>/y;
const TARGET_SPACE = /\s/gu;
const LINK_STOP = /[\s<]/gu;
const SPECIAL = /[\\`<@[h*_~]/;

interface Delimiter {
  s: string;
  c: string;
  len: 1 | 2;
  bound: boolean;
  t: 'strong' | 'u' | 'strike' | 'em';
}

const DELIMITERS: Delimiter[] = [
  { s: '**', c: '*', len: 2, bound: false, t: 'strong' },
  { s: '__', c: '_', len: 2, bound: true, t: 'u' },
  { s: '~~', c: '~', len: 2, bound: false, t: 'strike' },
  { s: '*', c: '*', len: 1, bound: false, t: 'em' },
  { s: '_', c: '_', len: 1, bound: true, t: 'em' }
];

/** A search for the next index at or after q whose queries never go backwards: linear in total. */
class ForwardSearch {
  private from = Infinity;
  private found = -1;
  constructor(private readonly find: (q: number) => number) {}
  next(q: number): number {
    if (q >= this.from && (this.found === -1 || this.found >= q)) return this.found;
    this.from = q;
    this.found = this.find(q);
    return this.found;
  }
}

function firstAtOrAfter(list: ArrayLike<number>, q: number): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid] < q) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The maximal runs of one delimiter character, and per delimiter the closing found from each run on. */
interface Runs {
  start: Int32Array;
  end: Int32Array;
  closing: Map<Delimiter, Int32Array>;
}

/** `links` false: a link's label, where addresses stay text so that one link never holds another. */
function inline(text: string, depth: number, links = true): Inline[] {
  if (text === '') return [];
  // One character never forms a part.
  if (depth >= MAX_INLINE_DEPTH || text.length === 1 || !SPECIAL.test(text)) return [{ t: 'text', v: text }];
  return new InlineParser(text, depth, links).parse();
}

/** The indexes a walk searches, built on first use. */
interface Indexes {
  ticks?: Map<number, number[]>;
  runs?: Map<string, Runs>;
  parens?: { open: Int32Array; close: Int32Array };
  brackets?: ForwardSearch;
  breaks?: ForwardSearch;
  closeParens?: ForwardSearch;
  targetSpaces?: ForwardSearch;
  linkStops?: ForwardSearch;
}

/** One text's walk. */
class InlineParser {
  private readonly n: number;
  private readonly out: Inline[] = [];
  private buffer = '';
  private from = 0;
  private readonly ix: Indexes = {};

  constructor(
    private readonly text: string,
    private readonly depth: number,
    private readonly links: boolean
  ) {
    this.n = text.length;
  }

  private flushText(to: number) {
    this.buffer += this.text.slice(this.from, to);
    if (this.buffer !== '') this.out.push({ t: 'text', v: this.buffer });
    this.buffer = '';
  }

  private emit(at: number, part: Inline, next: number): number {
    this.flushText(at);
    this.out.push(part);
    this.from = next;
    return next;
  }

  private regexSearch(re: RegExp): ForwardSearch {
    return new ForwardSearch((q) => {
      re.lastIndex = q;
      return re.exec(this.text)?.index ?? -1;
    });
  }

  parse(): Inline[] {
    const { text, n } = this;
    let p = 0;
    while (p < n) {
      const next = this.partAt(p, text[p]);
      p = next < 0 ? p + 1 : next;
    }
    this.flushText(n);
    return this.out;
  }

  /** The position after a part or escape found at p, or -1 when p is plain text. */
  private partAt(p: number, ch: string): number {
    const text = this.text;
    switch (ch) {
      case '\\': {
        const next = text[p + 1];
        if (next === undefined || !ESCAPABLE.has(next)) return -1;
        this.buffer += text.slice(this.from, p) + next;
        this.from = p + 2;
        return p + 2;
      }
      case '`':
        return this.codeSpan(p);
      case '<': {
        CUSTOM_EMOJI.lastIndex = p;
        const emoji = CUSTOM_EMOJI.exec(text);
        if (emoji) return this.emit(p, { t: 'emoji', id: decimalId(emoji[2]), name: emoji[1] }, p + emoji[0].length);
        MENTION.lastIndex = p;
        const mention = MENTION.exec(text);
        if (mention) return this.emit(p, { t: 'mention', user: decimalId(mention[1]) }, p + mention[0].length);
        return -1;
      }
      case '@':
        if (text.startsWith('@everyone', p) && !wordBefore(text, p) && !wordAt(text, p + 9)) return this.emit(p, { t: 'everyone' }, p + 9);
        return -1;
      case '[':
        return this.links ? this.bracketLink(p) : -1;
      case 'h':
        return this.links ? this.bareLink(p) : -1;
      case '*':
      case '_':
      case '~':
        return this.emphasis(p, ch);
      default:
        return -1;
    }
  }

  private codeSpan(p: number): number {
    const text = this.text;
    let end = p;
    while (text[end] === '`') end++;
    const len = end - p;
    const same = this.tickRuns().get(len);
    const at = same ? firstAtOrAfter(same, end) : 0;
    if (!same || at >= same.length) {
      // Unmatched: the run stays text as a whole.
      return end;
    }
    const close = same[at];
    let v = text.slice(end, close);
    if (v.length > 2 && v.startsWith(' ') && v.endsWith(' ')) v = v.slice(1, -1);
    return this.emit(p, { t: 'code', v }, close + len);
  }

  private tickRuns(): Map<number, number[]> {
    if (this.ix.ticks) return this.ix.ticks;
    const ticks = new Map<number, number[]>();
    const text = this.text;
    for (let i = text.indexOf('`'); i >= 0; ) {
      let j = i;
      while (text[j] === '`') j++;
      const list = ticks.get(j - i) ?? [];
      list.push(i);
      ticks.set(j - i, list);
      i = text.indexOf('`', j);
    }
    return (this.ix.ticks = ticks);
  }

  private bracketLink(p: number): number {
    const text = this.text;
    this.ix.brackets ??= new ForwardSearch((q) => text.indexOf(']', q));
    this.ix.breaks ??= new ForwardSearch((q) => {
      const a = text.indexOf('\n', q);
      const b = text.indexOf('\r', q);
      return a < 0 ? b : b < 0 ? a : Math.min(a, b);
    });
    const close = this.ix.brackets.next(p + 1);
    const lineEnd = this.ix.breaks.next(p + 1);
    if (close <= p + 1 || (lineEnd >= 0 && lineEnd < close) || text[close + 1] !== '(') return -1;
    const q = close + 2;
    this.ix.closeParens ??= new ForwardSearch((from) => text.indexOf(')', from));
    this.ix.targetSpaces ??= this.regexSearch(TARGET_SPACE);
    const paren = this.ix.closeParens.next(q);
    const space = this.ix.targetSpaces.next(q);
    if (paren <= q || paren - q > MAX_LINK_LENGTH || (space >= 0 && space < paren)) return -1;
    const href = linkTarget(text.slice(q, paren));
    if (href === null) return -1;
    return this.emit(p, { t: 'link', href, c: inline(text.slice(p + 1, close), this.depth + 1, false) }, paren + 1);
  }

  /** autolinkLength with the stop found by a forward search and the brackets counted once. */
  private bareLink(p: number): number {
    const text = this.text;
    if (wordBefore(text, p)) return -1;
    const head = text.startsWith('https://', p) ? 8 : text.startsWith('http://', p) ? 7 : 0;
    if (head === 0) return -1;
    this.ix.linkStops ??= this.regexSearch(LINK_STOP);
    const stop = this.ix.linkStops.next(p + head);
    let end = stop < 0 ? this.n : stop;
    if (end === p + head) return -1;
    const { open, close } = this.parenCounts();
    while (end > p) {
      const c = text[end - 1];
      if (TRAILING.has(c)) end--;
      else if (c === ')' && open[end] - open[p] < close[end] - close[p]) end--;
      else break;
    }
    const len = end - p;
    if (len <= 8 || len > MAX_LINK_LENGTH) return -1;
    const written = text.slice(p, end);
    const href = linkTarget(written);
    return href === null ? -1 : this.emit(p, { t: 'link', href, c: [{ t: 'text', v: written }] }, end);
  }

  private parenCounts() {
    if (this.ix.parens) return this.ix.parens;
    const { text, n } = this;
    const open = new Int32Array(n + 1);
    const close = new Int32Array(n + 1);
    for (let i = 0; i < n; i++) {
      open[i + 1] = open[i] + (text[i] === '(' ? 1 : 0);
      close[i + 1] = close[i] + (text[i] === ')' ? 1 : 0);
    }
    return (this.ix.parens = { open, close });
  }

  private emphasis(p: number, ch: string): number {
    const text = this.text;
    for (const d of DELIMITERS) {
      if (d.c !== ch || !text.startsWith(d.s, p)) continue;
      if (d.bound && wordBefore(text, p)) continue;
      const start = p + d.len;
      const close = this.findClose(d, start);
      if (close < 0) continue;
      return this.emit(p, { t: d.t, c: inline(text.slice(start, close), this.depth + 1, this.links) }, close + d.len);
    }
    return -1;
  }

  private runsOf(c: string): Runs {
    this.ix.runs ??= new Map();
    let r = this.ix.runs.get(c);
    if (r) return r;
    const text = this.text;
    const starts: number[] = [];
    const ends: number[] = [];
    for (let i = text.indexOf(c); i >= 0; ) {
      let j = i;
      while (text[j] === c) j++;
      starts.push(i);
      ends.push(j);
      i = text.indexOf(c, j);
    }
    r = { start: Int32Array.from(starts), end: Int32Array.from(ends), closing: new Map() };
    this.ix.runs.set(c, r);
    return r;
  }

  /**
   * The scan for a closing delimiter from j within one run [j, end) of its character, in
   * constant time. Inside a run the character before is the delimiter's (never white space), and
   * for "_" the character after is a word character, so only the run's last position can close a
   * word-bound delimiter; otherwise the first counting position and parity decide.
   */
  private closeInRun(d: Delimiter, j: number, end: number, contentStart: number): number {
    const text = this.text;
    const counts = (at: number) => at > contentStart && !spaceBefore(text, at) && !(d.bound && wordAt(text, at + d.len));
    if (d.len === 1) {
      // A counting occurrence followed by another is passed over with it: steps of 2 up to the end.
      if (d.bound) return counts(end - 1) ? end - 1 : -1;
      const first = counts(j) ? j : j + 1;
      return first < end && (end - 1 - first) % 2 === 0 ? end - 1 : -1;
    }
    if (d.bound) {
      const last = end - 2;
      return last >= j && (last - j) % 2 === 0 && counts(last) ? end - 2 : -1;
    }
    // A counting pair moves right to the end of its run ("***" closes "**" at its last two).
    const first = counts(j) ? j : j + 2;
    return first + 1 < end ? end - 2 : -1;
  }

  /** Per run, the closing a scan finds when it enters that run at its start, or a later one. */
  private closings(d: Delimiter, r: Runs): Int32Array {
    let closing = r.closing.get(d);
    if (closing) return closing;
    closing = new Int32Array(r.start.length + 1).fill(-1);
    for (let k = r.start.length - 1; k >= 0; k--) {
      const here = this.closeInRun(d, r.start[k], r.end[k], -1);
      closing[k] = here >= 0 ? here : closing[k + 1];
    }
    r.closing.set(d, closing);
    return closing;
  }

  /**
   * The closing delimiter for content starting at `contentStart`: the run holding that position
   * is scanned, every later run is looked up, so each search costs a run and a binary search.
   */
  private findClose(d: Delimiter, contentStart: number): number {
    if (spaceAt(this.text, contentStart)) return -1;
    const r = this.runsOf(d.c);
    let k = firstAtOrAfter(r.end, contentStart + 1);
    if (k >= r.start.length) return -1;
    if (r.start[k] <= contentStart) {
      const here = this.closeInRun(d, contentStart, r.end[k], contentStart);
      if (here >= 0) return here;
      k++;
    }
    return this.closings(d, r)[k];
  }
}

// ---- outgoing text ----

const MENTION_RUN = /[A-Za-z0-9_.-]+/y;
const NOT_BEFORE_MENTION = /^[\p{L}\p{N}_.<-]$/u;

/** Typed "@name" mentions of known members replaced by their stored form, outside code spans. */
export function encodeMentions(text: string, lookup: ReadonlyMap<string, Id>): string {
  return splitCodeSpans(text)
    .map((seg) => (seg.code ? seg.text : encodePlain(seg.text, lookup)))
    .join('');
}

function encodePlain(text: string, lookup: ReadonlyMap<string, Id>): string {
  let out = '';
  let from = 0;
  for (let at = text.indexOf('@'); at >= 0; at = text.indexOf('@', at + 1)) {
    const before = charBefore(text, at);
    if (before !== undefined && NOT_BEFORE_MENTION.test(before)) continue;
    MENTION_RUN.lastIndex = at + 1;
    const run = MENTION_RUN.exec(text)?.[0];
    if (!run) continue;
    let candidate = run;
    while (candidate.length >= 2 && candidate.toLowerCase() !== 'everyone') {
      const id = lookup.get(candidate.toLowerCase());
      if (id !== undefined) {
        out += text.slice(from, at) + `<@${id}>`;
        from = at + 1 + candidate.length;
        break;
      }
      if (!/[.-]$/.test(candidate)) break;
      candidate = candidate.slice(0, -1);
    }
  }
  return out + text.slice(from);
}
