// The twelve sound events, their labels and built-in tones, and the preview the settings pages
// play: the server's sound file of an event, or the tone synthesised here.
import { fileUrl } from './files';
import { translate } from './i18n.svelte';
import { instanceStore } from './instances.svelte';
import type { Id } from './json';
import { preferences, soundNames } from './preferences.svelte';

export const SOUND_EVENTS = soundNames;
export type SoundEvent = (typeof SOUND_EVENTS)[number];

export const OWN_SOUND_MAX_BYTES = 1_048_576;
export const ownSoundAccept = 'audio/mpeg,audio/ogg,audio/opus,audio/wav,audio/x-wav,audio/flac,audio/aac,audio/mp4,.mp3,.ogg,.opus,.wav,.flac,.m4a,.aac';

type Tone = [wave: OscillatorType, notes: [hz: number, ms: number][]];
export const builtinTones: Record<SoundEvent, Tone> = {
  voice_join: ['sine', [[660, 90], [880, 130]]],
  voice_leave: ['sine', [[880, 90], [660, 130]]],
  connected: ['sine', [[523, 80], [659, 80], [784, 140]]],
  disconnected: ['sine', [[784, 80], [659, 80], [523, 140]]],
  mute: ['triangle', [[440, 90]]],
  unmute: ['triangle', [[660, 90]]],
  deafen: ['triangle', [[392, 70], [330, 110]]],
  undeafen: ['triangle', [[495, 70], [660, 110]]],
  member_join: ['sine', [[784, 90], [988, 160]]],
  kick: ['square', [[294, 110], [220, 180]]],
  ban: ['square', [[220, 140], [165, 260]]],
  mention: ['sine', [[988, 70], [1319, 140]]]
};

export function soundEventLabel(event: SoundEvent): string {
  return translate(`sounds.events.${event}`);
}

/** The `volume` setting as a factor: a number rounded and clamped to 0..100, else 60. */
function volume(): number {
  const v = (preferences.data.sounds as { volume?: unknown } | undefined)?.volume;
  return (typeof v === 'number' && Number.isFinite(v) ? Math.min(100, Math.max(0, Math.round(v))) : 60) / 100;
}

let context: AudioContext | null = null;

/** Plays the event's built-in tone on `ctx`: notes one after the other, each with a short rise and an exponential fall. */
export function playTone(ctx: BaseAudioContext, event: SoundEvent, gain: number): void {
  const [wave, notes] = builtinTones[event];
  const peak = (wave === 'square' ? 0.12 : 0.3) * gain;
  let at = ctx.currentTime + 0.01;
  for (const [hz, ms] of notes) {
    const end = at + ms / 1000;
    const osc = ctx.createOscillator();
    const amp = ctx.createGain();
    osc.type = wave;
    osc.frequency.value = hz;
    amp.gain.setValueAtTime(0, at);
    amp.gain.linearRampToValueAtTime(peak, at + 0.01);
    amp.gain.exponentialRampToValueAtTime(0.0001, end);
    osc.connect(amp).connect(ctx.destination);
    osc.start(at);
    osc.stop(end + 0.02);
    at = end;
  }
}

/** Plays an event from a source; "server" plays the instance's file for the event, and the tone when there is none or it fails. */
export async function previewSound(event: SoundEvent, source: 'builtin' | 'server', instance: Id | null): Promise<void> {
  const gain = volume();
  if (source === 'server' && instance !== null) {
    const view = instanceStore.instance(instance)?.view;
    const file = ((view?.settings as { sounds?: Record<string, Id> } | undefined)?.sounds ?? {})[event];
    if (file != null) {
      try {
        const record = ((view?.files as { id: Id; content_type?: string }[] | undefined) ?? []).find((f) => String(f.id) === String(file));
        const audio = new Audio(await fileUrl(instance, file, record?.content_type ?? ''));
        audio.volume = gain;
        await audio.play();
        return;
      } catch {
        /* unplayable: the tone below */
      }
    }
  }
  context ??= new AudioContext();
  playTone(context, event, gain);
}
