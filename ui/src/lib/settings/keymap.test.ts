import { beforeAll, describe, expect, it } from 'vitest';
import { languageState } from '../i18n/i18n.svelte';
import { globalKeyLabels, globalKeysFromEvent, globalNeedsModifier, inWindowNeedsModifier, shortcutFailureText } from './keymap';

const press = (code: string, mods: { ctrl?: boolean; alt?: boolean; shift?: boolean; meta?: boolean } = {}) => ({
  code,
  ctrlKey: !!mods.ctrl,
  altKey: !!mods.alt,
  shiftKey: !!mods.shift,
  metaKey: !!mods.meta
});

beforeAll(() => languageState.apply('de'));

describe('recording keys on the keymap page', () => {
  it('builds global key texts in the fixed modifier order and ignores modifiers alone', () => {
    expect(globalKeysFromEvent(press('KeyM', { shift: true, ctrl: true }))).toBe('Ctrl+Shift+KeyM');
    expect(globalKeysFromEvent(press('F5', { meta: true, alt: true }))).toBe('Alt+Super+F5');
    for (const code of ['ShiftLeft', 'ControlRight', 'AltLeft', 'MetaLeft', 'OSLeft', '']) expect(globalKeysFromEvent(press(code, { shift: true }))).toBeNull();
  });

  it('refuses typing keys without a modifier globally, and the page keys alone in the window', () => {
    const global: [string, boolean][] = [
      ['KeyM', true],
      ['Digit1', true],
      ['Space', true],
      ['BracketLeft', true],
      ['Ctrl+KeyM', false],
      ['Super+KeyM', false],
      ['F5', false],
      ['Numpad1', false]
    ];
    for (const [text, refused] of global) expect(globalNeedsModifier(text), text).toBe(refused);
    const inWindow: [string, boolean][] = [
      ['Tab', true],
      ['Escape', true],
      ['ArrowUp', true],
      ['End', true],
      ['V', false],
      ['1', false],
      ['Mod+Tab', false],
      ['Shift+Enter', false]
    ];
    for (const [keys, refused] of inWindow) expect(inWindowNeedsModifier(keys), keys).toBe(refused);
  });

  it('labels global keys per platform', () => {
    expect(globalKeyLabels('Ctrl+Alt+Shift+Super+KeyM', 'other')).toEqual(['Strg', 'Alt', 'Umschalt', 'Super', 'M']);
    expect(globalKeyLabels('Super+Digit1', 'windows')).toEqual(['Win', '1']);
    expect(globalKeyLabels('Ctrl+Alt+Shift+Super+Numpad4', 'apple')).toEqual(['⌃', '⌥', '⇧', '⌘', 'Num 4']);
  });

  it('says who holds a refused global shortcut', () => {
    const names = (id: string) => (id === 'palette' ? 'Befehle und Kanäle durchsuchen' : undefined);
    expect(shortcutFailureText({ code: 'conflict', detail: 'palette' }, names)).toBe('Schon global belegt für „Befehle und Kanäle durchsuchen“.');
    expect(shortcutFailureText({ code: 'conflict', detail: 'gone' }, names)).toBe('Schon global belegt für „gone“.');
    expect(shortcutFailureText({ code: 'conflict', detail: null }, names)).toBe('Ein anderes Programm belegt diese Tasten.');
    expect(shortcutFailureText({ code: 'invalid_input', detail: 'Tastenkombination ohne Taste' }, names)).toBe('Diese Tastenkombination geht nicht.');
    expect(shortcutFailureText({ code: 'internal', detail: null }, names)).not.toBe('');
  });
});
