// Key combinations as text ("Mod+Shift+N"): canonical form, matching, recording and captions.
import { translate } from '../i18n/i18n.svelte';

function platformIsApple(): boolean {
  const platform = typeof navigator !== 'undefined' ? navigator.platform ?? '' : '';
  return /Mac|iPhone|iPad/.test(platform);
}

/** Evaluated once at load: "Mod" is the command key on Apple systems, Control elsewhere. */
export const isApple = platformIsApple();

const MODIFIERS = ['Mod', 'Ctrl', 'Alt', 'Shift'] as const;

export function canonicalKeys(combination: string): string {
  const parts = combination.split('+');
  let final = parts.pop() ?? '';
  const present = new Set(parts);
  const mods = MODIFIERS.filter((m) => present.has(m));
  if (final.length === 1) final = final.toUpperCase();
  return [...mods, final].join('+');
}

const PUNCTUATION: Record<string, string> = {
  Comma: ',',
  Period: '.',
  Minus: '-',
  Equal: '=',
  Slash: '/',
  Semicolon: ';',
  Quote: "'",
  BracketLeft: '[',
  BracketRight: ']',
  Backslash: '\\',
  Backquote: '`'
};

type KeyLike = Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'>;

export function eventKeyName(event: Pick<KeyboardEvent, 'key' | 'code'>): string {
  const { key, code } = event;
  if (/^Key[A-Z]$/.test(code) && key.length === 1 && /\p{L}/u.test(key)) return key.toUpperCase();
  if (/^(Key|Digit).$/.test(code)) return code.slice(-1);
  if (code in PUNCTUATION) return PUNCTUATION[code];
  return code;
}

export function matchesKeys(event: KeyLike, combination: string, apple = isApple): boolean {
  const parts = combination.split('+');
  const final = parts.pop() ?? '';
  const has = (m: string) => parts.includes(m);
  const mod = apple ? event.metaKey : event.ctrlKey;
  if (mod !== has('Mod')) return false;
  if (apple && event.ctrlKey !== has('Ctrl')) return false;
  if (event.shiftKey !== has('Shift') || event.altKey !== has('Alt')) return false;
  const want = final.toLowerCase();
  if (event.key.toLowerCase() === want) return true;
  if ((event.code === 'Comma' && final === ',') || (event.code === 'Period' && final === '.')) return true;
  return eventKeyName(event).toLowerCase() === want;
}

const MODIFIER_CODE = /^(Control|Shift|Alt|Meta|OS)/;

/** The combination a key press makes, or null while only a modifier is down. */
export function keysFromEvent(event: KeyLike, apple = isApple): string | null {
  if (event.code === '' || MODIFIER_CODE.test(event.code)) return null;
  const parts: string[] = [];
  if (apple ? event.metaKey : event.ctrlKey) parts.push('Mod');
  if (apple && event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  parts.push(eventKeyName(event));
  return parts.join('+');
}

const ARROWS: Record<string, string> = { ArrowUp: '↑', ArrowDown: '↓', ArrowLeft: '←', ArrowRight: '→' };
const APPLE_CAPS: Record<string, string> = { Mod: '⌘', Ctrl: '⌃', Shift: '⇧', Alt: '⌥', Enter: '↩', Escape: 'esc' };
const NAMED_KEYS: Record<string, string> = {
  Mod: 'keys.mod',
  Shift: 'keys.shift',
  Alt: 'keys.alt',
  Enter: 'keys.enter',
  Escape: 'keys.escape',
  Space: 'keys.space'
};

/** One caption per key of the combination. */
export function formatKeys(combination: string, apple = isApple): string[] {
  return combination.split('+').map((part) => {
    if (part in ARROWS) return ARROWS[part];
    if (apple && part in APPLE_CAPS) return APPLE_CAPS[part];
    if (!apple && part in NAMED_KEYS) return translate(NAMED_KEYS[part]);
    if (part.startsWith('Numpad')) return 'Num ' + part.slice('Numpad'.length);
    return part.length === 1 ? part.toUpperCase() : part;
  });
}

export function isSingleKey(combination: string): boolean {
  return !combination.includes('+');
}
