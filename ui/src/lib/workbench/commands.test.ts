import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  commandKeys,
  commandList,
  createKeyDispatcher,
  findKeyConflict,
  paletteEntries,
  readBindings,
  resetBindings,
  runGlobalShortcut,
  saveBindings,
  switchInstance
} from './commands.svelte';
import { languageState } from '../i18n/i18n.svelte';
import { instanceStore } from './instances.svelte';
import { overlays } from '../components/overlays.svelte';
import { preferences } from '../settings/preferences.svelte';
import { uiStore } from './ui.svelte';
import { voiceStore, type VoiceStatus } from '../voice/voice.svelte';

const dispatcher = createKeyDispatcher();
window.addEventListener('keydown', dispatcher.keydown);
window.addEventListener('keyup', dispatcher.keyup);

function press(key: string, init: KeyboardEventInit & { code?: string } = {}, target: EventTarget = document.body, type = 'keydown') {
  const event = new KeyboardEvent(type, { key, code: init.code ?? (key.length === 1 ? `Key${key.toUpperCase()}` : key), bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event;
}

const ids = () => instanceStore.instances.map((e) => e.info.id);

beforeAll(async () => {
  languageState.apply('de');
  await preferences.load();
  await instanceStore.init();
  for (const host of ['a.example.org', 'b.example.org', 'c.example.org']) {
    await instanceStore.connect({ serverUrl: host, username: 'ich', password: 'x', register: false, remember: true });
  }
});

beforeEach(async () => {
  await resetBindings();
  uiStore.palette = false;
  uiStore.member = null;
  voiceStore.status = null;
  instanceStore.open(ids()[0]);
});

describe('bindings', () => {
  it('lets the registry order win: next-instance on Mod+K still opens the palette', async () => {
    await preferences.set('keymap', { bindings: { 'next-instance': ['Mod+K', null] } });
    const event = press('k', { ctrlKey: true });
    expect(event.defaultPrevented).toBe(true);
    expect(uiStore.palette).toBe(true);
    expect(instanceStore.active).toBe(ids()[0]);
  });

  it('[null, null] unbinds, removing the entry restores the default, malformed entries are ignored', async () => {
    await preferences.set('keymap', { bindings: { theme: [null, null], browser: 'Mod+B', settings: ['Mod+T'], inspector: [1, null] } });
    expect(commandKeys('theme')).toBeUndefined();
    expect(Object.keys(readBindings())).toEqual(['theme']);
    expect([commandKeys('browser'), commandKeys('settings'), commandKeys('inspector')]).toEqual(['Mod+0', 'Mod+,', 'Mod+I']);
    await resetBindings('theme');
    expect(commandKeys('theme')).toBe('Mod+Shift+L');
  });

  it('stores only pairs that differ from the default, in canonical form', async () => {
    await saveBindings(commandList(), [{ id: 'palette', slot: 0, keys: 'Shift+Mod+p' }]);
    expect(readBindings()).toEqual({ palette: ['Mod+Shift+P', null] });
    await saveBindings(commandList(), [
      { id: 'palette', slot: 0, keys: 'Mod+K' },
      { id: 'browser', slot: 1, keys: 'Alt+Home' }
    ]);
    expect(readBindings()).toEqual({ browser: ['Mod+0', 'Alt+Home'] });
    await saveBindings(commandList(), [{ id: 'new-text', slot: 0, keys: null }]);
    expect(readBindings()).toEqual({ browser: ['Mod+0', 'Alt+Home'] });
  });

  it('finds the first other slot with the same combination, the own other slot included', () => {
    const list = commandList();
    expect(findKeyConflict(list, 'Mod+k', 'browser', 1)).toEqual({ id: 'palette', slot: 0 });
    expect(findKeyConflict(list, 'Mod+K', 'palette', 1)).toEqual({ id: 'palette', slot: 0 });
    expect(findKeyConflict(list, 'Mod+K', 'palette', 0)).toBeNull();
    expect(findKeyConflict(list, 'Mod+2', 'browser', 0)).toEqual({ id: 'instance-2', slot: 0 });
  });
});

describe('key dispatcher', () => {
  const talking = () => (voiceStore.status = { instance: 1, channel: 22, phase: 'connected', mode: 'push_to_talk', muted: false, deafened: false } as VoiceStatus);

  it('types a bare key into a text field but takes a combination there', () => {
    talking();
    const input = document.createElement('input');
    document.body.append(input);
    expect(press('v', {}, input).defaultPrevented).toBe(false);
    expect(voiceStore.pttHeld).toBe(false);
    press('k', { ctrlKey: true }, input);
    expect(uiStore.palette).toBe(true);
    input.remove();
  });

  it('holds push-to-talk once across auto-repeat, releases with Shift down and on blur', () => {
    talking();
    const setPtt = vi.spyOn(voiceStore, 'setPtt');
    press('v');
    press('v', { repeat: true });
    expect(setPtt.mock.calls).toEqual([[true]]);
    press('V', { shiftKey: true, code: 'KeyV' }, document.body, 'keyup');
    expect(setPtt.mock.calls).toEqual([[true], [false]]);
    press('v');
    dispatcher.blur();
    expect(setPtt.mock.calls).toEqual([[true], [false], [true], [false]]);
    expect(dispatcher.held.size).toBe(0);
    setPtt.mockRestore();
  });

  it('skips push-to-talk outside push-to-talk mode and unavailable commands', () => {
    talking();
    voiceStore.status = { ...voiceStore.status!, mode: 'voice_activity' };
    expect(press('v').defaultPrevented).toBe(false);
    voiceStore.status = null;
    expect(press('m', { ctrlKey: true, shiftKey: true }).defaultPrevented).toBe(false);
  });

  it('Escape dismisses the inspector member unless something floats above', () => {
    uiStore.member = 2;
    uiStore.palette = true;
    press('Escape');
    expect(uiStore.member).toBe(2);
    uiStore.palette = false;
    press('Escape');
    expect(uiStore.member).toBeNull();
  });

  it('does nothing while a confirmation is open', () => {
    void overlays.ask({ title: 't', body: 'b', confirm: 'ok' });
    press('k', { ctrlKey: true });
    expect(uiStore.palette).toBe(false);
    overlays.answer(false);
  });
});

describe('instances and availability', () => {
  it.each([
    [2, 1, 0],
    [null, 1, 0],
    [null, -1, 2],
    [0, -1, 2]
  ] as const)('from %s, step %d opens instance %d', (from, step, want) => {
    instanceStore.open(from === null ? null : ids()[from]);
    switchInstance(step);
    expect(instanceStore.active).toBe(ids()[want]);
  });

  it('hides unavailable commands without an open instance and greys them in an unusable one', () => {
    instanceStore.open(null);
    const labels = () => paletteEntries().filter((e) => e.group === 'commands');
    expect(labels().some((e) => e.key === 'xinspector')).toBe(false);
    expect(paletteEntries().filter((e) => e.group === 'channels')).toEqual([]);
    const entry = instanceStore.instances[1];
    instanceStore.open(entry.info.id);
    expect(paletteEntries().filter((e) => e.group === 'channels').map((e) => e.label)).toContain('allgemein');
    entry.connection = { state: 'disconnected', reason: { code: 'session_rejected', detail: null } };
    expect(labels().find((e) => e.key === 'xinspector')?.reason).toBe('Öffne zuerst eine Instanz.');
    expect(paletteEntries().some((e) => e.group === 'members')).toBe(false);
    entry.connection = { state: 'connected' };
  });

  it('runs system-wide shortcuts only for available global commands', () => {
    runGlobalShortcut('voice-mute', true);
    runGlobalShortcut('browser', true);
    expect(instanceStore.active).toBe(ids()[0]);
    runGlobalShortcut('palette', true);
    expect(uiStore.palette).toBe(true);
  });
});
