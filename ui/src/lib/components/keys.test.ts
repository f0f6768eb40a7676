import { describe, expect, it } from 'vitest';
import { languageState } from '../i18n/i18n.svelte';
import { canonicalKeys, eventKeyName, formatKeys, isSingleKey, keysFromEvent, matchesKeys } from './keys';

const ev = (key: string, code: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
  key,
  code,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods
});

describe('key combinations', () => {
  it.each([
    ['Shift+Mod+k', 'Mod+Shift+K'],
    ['Alt+Ctrl+Mod+x', 'Mod+Ctrl+Alt+X'],
    ['Hyper+Mod+,', 'Mod+,'],
    ['PageDown', 'PageDown']
  ])('canonical form of %s is %s', (input, want) => expect(canonicalKeys(input)).toBe(want));

  it.each([
    [ev('N', 'KeyN', { ctrlKey: true, shiftKey: true }), 'Mod+Shift+N', false, true],
    [ev('N', 'KeyN', { metaKey: true, shiftKey: true }), 'Mod+Shift+N', true, true],
    [ev('N', 'KeyN', { metaKey: true, shiftKey: true }), 'Mod+Shift+N', false, false],
    [ev('N', 'KeyN', { ctrlKey: true, altKey: true, shiftKey: true }), 'Mod+Shift+N', false, false],
    [ev(';', 'Comma', { ctrlKey: true }), 'Mod+,', false, true],
    [ev(':', 'Period', {}), '.', false, true],
    [ev('z', 'KeyY', { ctrlKey: true }), 'Mod+Z', false, true],
    [ev('ArrowDown', 'ArrowDown', { altKey: true }), 'Alt+ArrowDown', false, true],
    [ev('k', 'KeyK', { ctrlKey: true, metaKey: true }), 'Mod+K', true, false]
  ])('matchesKeys %#', (event, combo, apple, want) => expect(matchesKeys(event, combo, apple)).toBe(want));

  it('records combinations but nothing while only a modifier is down', () => {
    expect(keysFromEvent(ev('Shift', 'ShiftLeft', { shiftKey: true }), false)).toBeNull();
    expect(keysFromEvent(ev('Control', 'ControlRight', { ctrlKey: true }), false)).toBeNull();
    expect(keysFromEvent(ev('Unidentified', ''), false)).toBeNull();
    expect(keysFromEvent(ev('A', 'KeyA', { shiftKey: true }), false)).toBe('Shift+A');
    expect(keysFromEvent(ev('m', 'KeyM', { ctrlKey: true, shiftKey: true }), false)).toBe('Mod+Shift+M');
    expect(keysFromEvent(ev('k', 'KeyK', { ctrlKey: true, metaKey: true }), true)).toBe('Mod+Ctrl+K');
    expect(eventKeyName(ev('ü', 'BracketLeft'))).toBe('[');
    expect(eventKeyName(ev('1', 'Numpad1'))).toBe('Numpad1');
  });

  it('captions keys per system', () => {
    languageState.apply('de');
    expect(formatKeys('Mod+Shift+Enter', false)).toEqual(['Strg', 'Umschalt', 'Enter']);
    expect(formatKeys('Mod+Alt+Escape', true)).toEqual(['⌘', '⌥', 'esc']);
    expect(formatKeys('Alt+ArrowUp', true)).toEqual(['⌥', '↑']);
    expect(formatKeys('Numpad1', false)).toEqual(['Num 1']);
    expect(formatKeys('Mod+k', false)).toEqual(['Strg', 'K']);
    expect(isSingleKey('V')).toBe(true);
    expect(isSingleKey('Mod+K')).toBe(false);
  });
});
