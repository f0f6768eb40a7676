import { afterEach, describe, expect, it, vi } from 'vitest';
import { preferences } from './preferences.svelte';
import * as shell from './shell';
import { OWN_SOUND_LIMIT, readSounds, setOwnSound, setServerSoundSource, setSoundEventEnabled, soundSettings, soundSourceFor } from './sounds.svelte';
import { readSystem } from './system.svelte';

afterEach(() => vi.restoreAllMocks());

describe('sound and system settings', () => {
  it('read stored sections by their rules', () => {
    const table: [unknown, Partial<ReturnType<typeof readSounds>>][] = [
      [{ volume: 57.6 }, { volume: 58 }],
      [{ volume: 'loud' }, { volume: 60 }],
      [{ volume: 140 }, { volume: 100 }],
      [{ enabled: 'no', source: 'loud' }, { enabled: true, source: 'server' }],
      [{ off: ['kick', 'jump', 7] }, { off: ['kick'] }],
      [{ off: 'kick' }, { off: [] }],
      [{ perServer: { a: 'own', b: 'nope' }, own: { mute: 'm.ogg', fly: 'x', ban: 3 } }, { perServer: { a: 'own' }, own: { mute: 'm.ogg' } }]
    ];
    for (const [stored, want] of table) expect(readSounds(stored), JSON.stringify(stored)).toMatchObject(want);
    expect(readSystem({ tray: 'yes', debugLog: true, autoUpdate: 0, shortcuts: { palette: 'Ctrl+KeyK', bad: 5 } })).toEqual({
      hardwareAcceleration: true,
      tray: false,
      startHidden: false,
      debugLog: true,
      autoUpdate: true,
      shortcuts: { palette: 'Ctrl+KeyK' }
    });
    expect(readSystem({ shortcuts: ['Ctrl+KeyK'] }).shortcuts).toEqual({});
  });

  it('writes per-server sources and switched-off events through the preferences', async () => {
    const info = { server_url: 'https://a.example', username: 'ich' };
    await setServerSoundSource(info, 'off');
    expect(soundSourceFor(info)).toBe('off');
    await setServerSoundSource(info, null);
    expect(preferences.data.sounds.perServer).toEqual({});
    await setSoundEventEnabled('kick', false);
    await setSoundEventEnabled('ban', false);
    await setSoundEventEnabled('kick', true);
    expect(soundSettings().off).toEqual(['ban']);
  });

  it('refuses an own sound over 1 MiB before any command, and keeps one of exactly 1 MiB', async () => {
    const invoke = vi.spyOn(shell, 'invoke');
    await expect(setOwnSound('mute', new File([new Uint8Array(OWN_SOUND_LIMIT + 1)], 'big.ogg'))).rejects.toEqual({ code: 'file_too_large', detail: null });
    expect(invoke).not.toHaveBeenCalled();
    await setOwnSound('mute', new File([new Uint8Array(OWN_SOUND_LIMIT)], 'edge.ogg'));
    expect(soundSettings().own).toEqual({ mute: 'edge.ogg' });
  });
});
