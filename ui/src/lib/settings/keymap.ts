// The keymap page's rules for recording keys: global key texts from key presses, which presses
// are refused, how global keys read, and what a refused global shortcut says.
import { isUiError, errorMessage } from '../bridge/bridge';
import { translate } from '../i18n/i18n.svelte';
import { isApple, isSingleKey } from '../components/keys';

type KeyPress = Pick<KeyboardEvent, 'code' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>;

const MODIFIER_CODE = /^(Control|Shift|Alt|Meta|OS)/;
const GLOBAL_MODIFIERS = ['Ctrl', 'Alt', 'Shift', 'Super'];

/** The backend's key text of a press ("Ctrl+Shift+KeyM"), or null for a modifier alone. */
export function globalKeysFromEvent(event: KeyPress): string | null {
  if (!event.code || MODIFIER_CODE.test(event.code)) return null;
  const parts: string[] = [];
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  if (event.metaKey) parts.push('Super');
  parts.push(event.code);
  return parts.join('+');
}

const TYPING_KEY = /^(Key[A-Z]|Digit[0-9]|Space|Enter|Tab|Backspace|Minus|Equal|Comma|Period|Slash|Semicolon|Quote|BracketLeft|BracketRight|Backslash|Backquote)$/;

/** A global key that would take a typing key from every program: it needs a modifier. */
export function globalNeedsModifier(text: string): boolean {
  const parts = text.split('+');
  const last = parts[parts.length - 1];
  return !parts.some((p) => GLOBAL_MODIFIERS.includes(p)) && TYPING_KEY.test(last);
}

const CONTROL_KEYS = new Set(['Escape', 'Tab', 'Enter', 'Space', 'Backspace', 'Delete', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End']);

/** A single key that the page needs for its own use is refused without a modifier. */
export function inWindowNeedsModifier(combination: string): boolean {
  return isSingleKey(combination) && CONTROL_KEYS.has(combination);
}

const APPLE_GLOBAL: Record<string, string> = { Ctrl: '⌃', Alt: '⌥', Shift: '⇧', Super: '⌘' };
const NAMED_GLOBAL: Record<string, string> = { Ctrl: 'keys.mod', Alt: 'keys.alt', Shift: 'keys.shift' };

/** One label per part of a global key text. */
export function globalKeyLabels(text: string, platform: 'apple' | 'windows' | 'other' = isApple ? 'apple' : 'other'): string[] {
  return text.split('+').map((part) => {
    if (platform === 'apple' && part in APPLE_GLOBAL) return APPLE_GLOBAL[part];
    if (part in NAMED_GLOBAL) return translate(NAMED_GLOBAL[part]);
    if (part === 'Super') return platform === 'windows' ? 'Win' : 'Super';
    if (part.startsWith('Numpad')) return 'Num ' + part.slice('Numpad'.length);
    return part.replace(/^(Key|Digit)/, '');
  });
}

/** What a refused global shortcut says; `nameOf` gives a command's display name. */
export function shortcutFailureText(failure: unknown, nameOf: (id: string) => string | undefined): string {
  if (isUiError(failure)) {
    if (failure.code === 'conflict') {
      const detail = failure.detail;
      if (detail != null && detail !== '') return translate('settings.keymap.takenBy', { name: nameOf(detail) ?? detail });
      return translate('settings.keymap.takenElsewhere');
    }
    if (failure.code === 'invalid_input') return translate('settings.keymap.invalid');
  }
  return errorMessage(failure);
}
