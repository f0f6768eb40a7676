// Emoji services: the picker's data set, quick reactions, custom emoji keys and markup, and the
// recently used list.

export const quickReactions = ['\u{1F44D}\uFE0F', '\u2764\uFE0F', '\u{1F602}', '\u{1F389}', '\u{1F62E}', '\u{1F622}'];

export interface PickerEmoji {
  unicode: string;
  label: string;
  search: string;
}
export interface PickerGroup {
  label: string;
  emojis: PickerEmoji[];
}

export interface EmojiRecord {
  emoji: string;
  label: string;
  tags?: string[];
  group?: number;
  order?: number;
  version: number;
}
export interface GroupMessage {
  key: string;
  message: string;
  order: number;
}

const COMPONENT_GROUP = 2;

/** Groups of the picker: components and emoji newer than version 15 dropped, sorted by order. */
export function buildEmojiSet(data: EmojiRecord[], groups: GroupMessage[]): PickerGroup[] {
  const kept = data
    .filter((e) => e.group !== undefined && e.group !== null && e.group !== COMPONENT_GROUP && e.version <= 15)
    .sort((a, b) => (a.order ?? 0) - (b.order ?? 0));
  const byGroup = new Map<number, PickerEmoji[]>();
  for (const e of kept) {
    const list = byGroup.get(e.group!) ?? [];
    list.push({ unicode: e.emoji, label: e.label, search: [e.label, ...(e.tags ?? [])].join(' ').toLowerCase() });
    byGroup.set(e.group!, list);
  }
  return [...groups]
    .sort((a, b) => a.order - b.order)
    .filter((g) => byGroup.has(g.order))
    .map((g) => ({ label: g.message, emojis: byGroup.get(g.order)! }));
}

type Loader = () => Promise<[EmojiRecord[], { groups: GroupMessage[] }]>;

const loaders: Record<'de' | 'en', Loader> = {
  de: () =>
    Promise.all([
      import('emojibase-data/de/data.json').then((m) => m.default as unknown as EmojiRecord[]),
      import('emojibase-data/de/messages.json').then((m) => m.default as unknown as { groups: GroupMessage[] })
    ]),
  en: () =>
    Promise.all([
      import('emojibase-data/en/data.json').then((m) => m.default as unknown as EmojiRecord[]),
      import('emojibase-data/en/messages.json').then((m) => m.default as unknown as { groups: GroupMessage[] })
    ])
};

const emojiSets = new Map<string, Promise<PickerGroup[]>>();

export function loadEmojiSet(code: string, load: (lang: 'de' | 'en') => ReturnType<Loader> = (l) => loaders[l]()): Promise<PickerGroup[]> {
  const part = code.split('-')[0];
  const lang = part === 'de' || part === 'en' ? part : 'en';
  const hit = emojiSets.get(lang);
  if (hit) return hit;
  const promise = load(lang).then(([data, messages]) => buildEmojiSet(data, messages.groups));
  emojiSets.set(lang, promise);
  promise.catch(() => emojiSets.delete(lang));
  return promise;
}

export function customEmojiKey(id: number | bigint): string {
  return `custom:${id}`;
}

export function parseCustomEmojiKey(key: string): number | bigint | null {
  if (!key.startsWith('custom:')) return null;
  const rest = key.slice('custom:'.length);
  if (!/^[0-9]+$/.test(rest)) return null;
  const n = Number(rest);
  return Number.isSafeInteger(n) ? n : BigInt(rest);
}

export interface CodeSegment {
  code: boolean;
  text: string;
}

/** Cuts text into plain and code segments: a run of n backticks closes at the next run of exactly n. */
export function splitCodeSpans(text: string): CodeSegment[] {
  const out: CodeSegment[] = [];
  let plainStart = 0;
  let i = 0;
  const push = (code: boolean, s: string) => {
    if (s !== '') out.push({ code, text: s });
  };
  while (i < text.length) {
    if (text[i] !== '`') {
      i++;
      continue;
    }
    let n = 0;
    while (text[i + n] === '`') n++;
    const open = i;
    let j = open + n;
    let close = -1;
    while (j < text.length) {
      if (text[j] === '`') {
        let m = 0;
        while (text[j + m] === '`') m++;
        if (m === n) {
          close = j;
          break;
        }
        j += m;
      } else j++;
    }
    if (close < 0) {
      i = open + n;
      continue;
    }
    push(false, text.slice(plainStart, open));
    push(true, text.slice(open, close + n));
    i = plainStart = close + n;
  }
  push(false, text.slice(plainStart));
  return out;
}

export interface CustomEmoji {
  id: number | bigint;
  name: string;
}

const SHORTCODE = /:([a-z0-9_]{2,32}):/g;

/** Writes the markup of known custom emoji into a message before it is sent. */
export function linkCustomEmoji(text: string, emojis: CustomEmoji[]): string {
  if (emojis.length === 0) return text;
  const byName = new Map(emojis.map((e) => [e.name, e.id]));
  return splitCodeSpans(text)
    .map((seg) => {
      if (seg.code) return seg.text;
      return seg.text.replace(SHORTCODE, (whole, name: string, offset: number, all: string) => {
        const before = offset > 0 ? all[offset - 1] : '';
        if (before === '<' || /\w/.test(before)) return whole;
        const id = byName.get(name);
        return id === undefined ? whole : `<:${name}:${id}>`;
      });
    })
    .join('');
}

const RECENT_KEY = 'korvane.emoji.recent';
const RECENT_MAX = 24;

export function recentEmoji(): string[] {
  try {
    const value: unknown = JSON.parse(localStorage.getItem(RECENT_KEY) ?? '[]');
    if (!Array.isArray(value)) return [];
    return value.filter((k): k is string => typeof k === 'string').slice(0, RECENT_MAX);
  } catch {
    return [];
  }
}

export function rememberEmoji(key: string): void {
  const next = [key, ...recentEmoji().filter((k) => k !== key)].slice(0, RECENT_MAX);
  try {
    localStorage.setItem(RECENT_KEY, JSON.stringify(next));
  } catch {
    /* the list is a convenience */
  }
}
