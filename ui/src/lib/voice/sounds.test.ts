import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { filesApi } from '../bridge/files';
import { instanceStore } from '../workbench/instances.svelte';
import { preferences } from '../settings/preferences.svelte';
import {
  OWN_SOUND_MAX_BYTES,
  playSoundEvent,
  readSoundSettings,
  scheduleTone,
  setOwnSound,
  setServerSoundSource,
  setSoundEventEnabled,
  setSoundSettings,
  soundSettings,
  soundSourceFor,
  wavFile
} from './sounds';

let played: { src: string; volume: number }[] = [];
let rendered = 0;
type Note = { wave: string; hz: number; start: number; stop: number; peak: number };
const notes: Note[] = [];

/** The tones rendered: each starts 10 ms after the context's time. */
function tones() {
  const out: { wave: string; peak: number; notes: [number, number][] }[] = [];
  for (const n of notes) {
    if (Math.abs(n.start - 1.01) < 1e-9) out.push({ wave: n.wave, peak: n.peak, notes: [] });
    out.at(-1)!.notes.push([n.hz, Math.round((n.stop - 0.02 - n.start) * 1000)]);
  }
  return out;
}

/** An audio context that records the notes scheduled on it. */
class FakeContext {
  currentTime = 1;
  destination = {};
  notes: Note[] = [];
  constructor(
    readonly channels = 1,
    readonly length = 0
  ) {}
  startRendering() {
    rendered++;
    return Promise.resolve({ getChannelData: () => new Float32Array(this.length) });
  }
  createOscillator() {
    const osc = {
      type: 'sine',
      frequency: { value: 0 },
      connect: (g: unknown) => g,
      start: (t: number) => this.notes.push({ wave: osc.type, hz: osc.frequency.value, start: t, stop: 0, peak: 0 }),
      stop: (t: number) => (this.notes.at(-1)!.stop = t)
    };
    return osc;
  }
  createGain() {
    const notes = this.notes;
    return {
      gain: {
        setValueAtTime() {},
        // The note this gain belongs to starts right after its ramps are set.
        linearRampToValueAtTime: (v: number) => {
          const i = notes.length;
          queueMicrotask(() => (notes[i].peak = v));
        },
        exponentialRampToValueAtTime() {}
      },
      connect: (d: unknown) => d
    };
  }
}

beforeEach(() => {
  played = [];
  rendered = 0;
  preferences.data = { sounds: {} };
  vi.stubGlobal(
    'Audio',
    class {
      volume = 1;
      constructor(readonly src: string) {}
      play() {
        if (this.src.startsWith('blob:bad')) return Promise.reject(new Error('undecodable'));
        played.push({ src: this.src, volume: this.volume });
        return Promise.resolve();
      }
    }
  );
  notes.length = 0;
  vi.stubGlobal(
    'OfflineAudioContext',
    class extends FakeContext {
      notes = notes;
    }
  );
  let n = 0;
  URL.createObjectURL = () => `blob:sound-${++n}`;
  URL.revokeObjectURL = () => {};
  instanceStore.instances = [
    { info: { id: 1, server_url: 'https://a.example', username: 'anna' }, connection: { state: 'connected' }, view: { settings: { sounds: { kick: 50, ban: 51 } } } },
    { info: { id: 2, server_url: 'https://b.example', username: 'anna' }, connection: { state: 'connected' }, view: { settings: {} } }
  ] as never;
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('sound settings', () => {
  it.each([
    [{ volume: 57.6 }, { volume: 58 }],
    [{ volume: 'loud' }, { volume: 60 }],
    [{ volume: 250, enabled: 'ja' }, { volume: 100, enabled: true }],
    [{ off: ['kick', 'nope', 3] }, { off: ['kick'] }],
    [{ off: 'kick', source: 'loud' }, { off: [], source: 'server' }],
    [{ perServer: { a: 'own', b: 'x' }, own: { mute: 'm.ogg', nope: 'x.ogg', ban: 5 } }, { perServer: { a: 'own' }, own: { mute: 'm.ogg' } }],
    ['kaputt', { enabled: true, volume: 60, source: 'server', perServer: {}, off: [], own: {} }]
  ])('reads %o', (stored, expected) => {
    expect(readSoundSettings(stored)).toMatchObject(expected);
  });
});

describe('cues', () => {
  it("plays the server's sound, an own sound where the server's is missing or fails (without retrying), and the tone otherwise", async () => {
    await setSoundSettings({ volume: 50 });
    const content = vi.spyOn(filesApi, 'content').mockImplementation(async (_i, file) => {
      if (file === 51) throw { code: 'not_found', detail: null };
      return new ArrayBuffer(4);
    });
    await setOwnSound('ban', new File(['x'], 'ban.ogg'));
    await playSoundEvent(1, 'kick');
    await playSoundEvent(1, 'ban');
    await playSoundEvent(1, 'ban');
    await playSoundEvent(1, 'mute');
    await playSoundEvent(1, 'mute');
    await new Promise((r) => setTimeout(r, 0));
    expect(content.mock.calls.map((c) => c[1])).toEqual([50, 51]);
    expect(played.map((p) => [p.src.startsWith('blob:'), p.volume])).toEqual([
      [true, 0.5],
      [true, 0.5],
      [true, 0.5],
      [true, 0.5],
      [true, 0.5]
    ]);
    // The tone is rendered once, at full level, and played as a file at the volume.
    expect(played[3].src).toBe(played[4].src);
    expect(tones()).toEqual([{ wave: 'triangle', peak: 0.3, notes: [[440, 90]] }]);
    expect(rendered).toBe(1);
  });

  it('stays silent when disabled, for events switched off and for a server set to off; volume 0 still plays', async () => {
    preferences.data = { sounds: { enabled: false } };
    await playSoundEvent(2, 'mention');
    preferences.data = { sounds: { off: ['mention'], perServer: { 'https://a.example|anna': 'off' }, volume: 0 } };
    await playSoundEvent(1, 'kick');
    await playSoundEvent(2, 'mention');
    await playSoundEvent(3, 'kick');
    expect([played, tones()]).toEqual([[], []]);
    await playSoundEvent(2, 'voice_join');
    await new Promise((r) => setTimeout(r, 0));
    expect(tones()).toEqual([{ wave: 'sine', peak: 0.3, notes: [[660, 90], [880, 130]] }]);
    expect(played.map((p) => p.volume)).toEqual([0]);
  });

  it('accepts an own sound of exactly 1 MiB and refuses one byte more before anything is stored', async () => {
    preferences.data = { sounds: {} };
    const set = vi.spyOn(preferences, 'set');
    await setOwnSound('mute', new File([new Uint8Array(OWN_SOUND_MAX_BYTES)], 'a.wav'));
    await expect(setOwnSound('unmute', new File([new Uint8Array(OWN_SOUND_MAX_BYTES + 1)], 'b.wav'))).rejects.toEqual({ code: 'file_too_large', detail: null });
    expect(set.mock.calls.map((c) => c[1])).toEqual([{ own: { mute: 'a.wav' } }]);
  });

  it('schedules each note after the previous one, square waves quieter', () => {
    const ctx = new FakeContext();
    const end = scheduleTone(ctx as unknown as BaseAudioContext, 'ban', 1);
    expect(ctx.notes.map((n) => [n.wave, n.hz, +n.start.toFixed(3), +n.stop.toFixed(3)])).toEqual([
      ['square', 220, 1.01, 1.17],
      ['square', 165, 1.15, 1.43]
    ]);
    expect(end).toBeCloseTo(1.41);
  });

  it('writes a tone as 16-bit mono WAV, clipping what goes past full level', () => {
    const bytes = new DataView(wavFile(new Float32Array([0, 0.5, -1, 2]), 8000));
    const text = (at: number) => String.fromCharCode(...[0, 1, 2, 3].map((i) => bytes.getUint8(at + i)));
    expect([text(0), bytes.getUint32(4, true), text(8), text(12), bytes.getUint16(22, true), bytes.getUint32(24, true), text(36), bytes.getUint32(40, true)]).toEqual([
      'RIFF', 44, 'WAVE', 'fmt ', 1, 8000, 'data', 8
    ]);
    expect([0, 1, 2, 3].map((i) => bytes.getInt16(44 + 2 * i, true))).toEqual([0, 16384, -32767, 32767]);
  });

  it('writes per-server sources and switched-off events through the preferences', async () => {
    const info = { server_url: 'https://a.example', username: 'ich' };
    await setServerSoundSource(info, 'off');
    expect(soundSourceFor(info)).toBe('off');
    await setServerSoundSource(info, null);
    expect(soundSettings().perServer).toEqual({});
    await setSoundEventEnabled('kick', false);
    await setSoundEventEnabled('ban', false);
    await setSoundEventEnabled('kick', true);
    expect(soundSettings().off).toEqual(['ban']);
  });
});
