// Sound cues: which sound an event gets (the server's, the user's own, or a tone synthesised
// here), the `sounds` settings section and the own-sound operations the settings pages use.
// A cue never stays silent because a file is missing, slow or unplayable.
import { bridge, errorMessage } from '../bridge/bridge';
import { filesApi, fileUrl } from '../bridge/files';
import { translate } from '../i18n/i18n.svelte';
import { instanceKey, instanceStore } from '../workbench/instances.svelte';
import type { Id } from '../bridge/json';
import { preferences, soundNames } from '../settings/preferences.svelte';
import { inShell, invoke } from '../bridge/shell';

export type SoundEvent = (typeof soundNames)[number];
export type SoundSource = 'server' | 'own' | 'off';

export const OWN_SOUND_MAX_BYTES = 1_048_576;
export const ownSoundAccept =
  'audio/mpeg,audio/ogg,audio/opus,audio/wav,audio/x-wav,audio/flac,audio/aac,audio/mp4,.mp3,.ogg,.opus,.wav,.flac,.m4a,.aac';
export const RESOLVE_TIMEOUT_MS = 1000;

export interface SoundSettings {
  enabled: boolean;
  volume: number;
  source: SoundSource;
  perServer: Record<string, SoundSource>;
  off: SoundEvent[];
  own: Partial<Record<SoundEvent, string>>;
}

const SOURCES: readonly SoundSource[] = ['server', 'own', 'off'];
const isEvent = (name: unknown): name is SoundEvent => soundNames.includes(name as SoundEvent);
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The `sounds` section with every value checked; anything out of place reads as its default. */
export function readSoundSettings(s: unknown): SoundSettings {
  const x = isObject(s) ? s : {};
  const perServer: Record<string, SoundSource> = {};
  if (isObject(x.perServer)) for (const [k, v] of Object.entries(x.perServer)) if (SOURCES.includes(v as SoundSource)) perServer[k] = v as SoundSource;
  const own: Partial<Record<SoundEvent, string>> = {};
  if (isObject(x.own)) for (const [k, v] of Object.entries(x.own)) if (isEvent(k) && typeof v === 'string') own[k] = v;
  return {
    enabled: typeof x.enabled === 'boolean' ? x.enabled : true,
    volume: typeof x.volume === 'number' && Number.isFinite(x.volume) ? Math.min(100, Math.max(0, Math.round(x.volume))) : 60,
    source: SOURCES.includes(x.source as SoundSource) ? (x.source as SoundSource) : 'server',
    perServer,
    off: Array.isArray(x.off) ? x.off.filter(isEvent) : [],
    own
  };
}

export function soundSettings(): SoundSettings {
  return readSoundSettings(preferences.data.sounds);
}

export function setSoundSettings(values: Partial<Record<keyof SoundSettings, unknown>>) {
  return preferences.set('sounds', values);
}

type InfoLike = { server_url: string; username: string };

export function soundSourceFor(info: InfoLike, settings: SoundSettings = soundSettings()): SoundSource {
  return settings.perServer[instanceKey(info)] ?? settings.source;
}

export function setServerSoundSource(info: InfoLike, value: SoundSource | null) {
  const perServer = { ...soundSettings().perServer };
  if (value === null) delete perServer[instanceKey(info)];
  else perServer[instanceKey(info)] = value;
  return setSoundSettings({ perServer });
}

export function setSoundEventEnabled(event: SoundEvent, on: boolean) {
  const off = soundSettings().off.filter((e) => e !== event);
  if (!on) off.push(event);
  return setSoundSettings({ off });
}

export function soundEventLabel(event: SoundEvent): string {
  return translate(`sounds.events.${event}`);
}

// ---- built-in tones ----

type Wave = 'sine' | 'triangle' | 'square';
export const builtinTones: Record<SoundEvent, { wave: Wave; notes: [hz: number, ms: number][] }> = {
  voice_join: { wave: 'sine', notes: [[660, 90], [880, 130]] },
  voice_leave: { wave: 'sine', notes: [[880, 90], [660, 130]] },
  connected: { wave: 'sine', notes: [[523, 80], [659, 80], [784, 140]] },
  disconnected: { wave: 'sine', notes: [[784, 80], [659, 80], [523, 140]] },
  mute: { wave: 'triangle', notes: [[440, 90]] },
  unmute: { wave: 'triangle', notes: [[660, 90]] },
  deafen: { wave: 'triangle', notes: [[392, 70], [330, 110]] },
  undeafen: { wave: 'triangle', notes: [[495, 70], [660, 110]] },
  member_join: { wave: 'sine', notes: [[784, 90], [988, 160]] },
  kick: { wave: 'square', notes: [[294, 110], [220, 180]] },
  ban: { wave: 'square', notes: [[220, 140], [165, 260]] },
  mention: { wave: 'sine', notes: [[988, 70], [1319, 140]] }
};

/** Schedules an event's tone on a context; answers when (context time) the last note ends. */
export function scheduleTone(ctx: BaseAudioContext, event: SoundEvent, volume: number): number {
  const tone = builtinTones[event];
  const peak = (tone.wave === 'square' ? 0.12 : 0.3) * volume;
  let at = ctx.currentTime + 0.01;
  for (const [hz, ms] of tone.notes) {
    const end = at + ms / 1000;
    const osc = ctx.createOscillator();
    osc.type = tone.wave;
    osc.frequency.value = hz;
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(0, at);
    gain.gain.linearRampToValueAtTime(peak, at + 0.01);
    gain.gain.exponentialRampToValueAtTime(0.0001, end);
    osc.connect(gain).connect(ctx.destination);
    osc.start(at);
    osc.stop(end + 0.02);
    at = end;
  }
  return at;
}

const TONE_RATE = 48000;

/** Mono samples (-1 … 1) as a 16-bit PCM WAV file. */
export function wavFile(samples: Float32Array, rate: number): ArrayBuffer {
  const out = new DataView(new ArrayBuffer(44 + samples.length * 2));
  const text = (at: number, s: string) => [...s].forEach((c, i) => out.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  out.setUint32(4, 36 + samples.length * 2, true);
  text(8, 'WAVEfmt ');
  out.setUint32(16, 16, true);
  out.setUint16(20, 1, true);
  out.setUint16(22, 1, true);
  out.setUint32(24, rate, true);
  out.setUint32(28, rate * 2, true);
  out.setUint16(32, 2, true);
  out.setUint16(34, 16, true);
  text(36, 'data');
  out.setUint32(40, samples.length * 2, true);
  samples.forEach((v, i) => out.setInt16(44 + i * 2, Math.round(Math.max(-1, Math.min(1, v)) * 32767), true));
  return out.buffer;
}

/** Rendered tones by event: each is rendered once, away from any sound output. */
const tones = new Map<SoundEvent, Promise<string | null>>();

// A tone plays as a file in a media element, like any other cue: the page's own audio graph
// shares a lock with the audio output's thread, and an output that stops taking samples would
// hold the page's script on the next tone.
function toneUrl(event: SoundEvent): Promise<string | null> {
  let hit = tones.get(event);
  if (!hit) {
    hit = (async () => {
      const seconds = 0.05 + builtinTones[event].notes.reduce((sum, [, ms]) => sum + ms, 0) / 1000;
      const ctx = new OfflineAudioContext(1, Math.ceil(TONE_RATE * seconds), TONE_RATE);
      scheduleTone(ctx, event, 1);
      const rendered = await ctx.startRendering();
      return URL.createObjectURL(new Blob([wavFile(rendered.getChannelData(0), TONE_RATE)], { type: 'audio/wav' }));
    })().catch(() => null);
    tones.set(event, hit);
  }
  return hit;
}

async function playTone(event: SoundEvent, volume: number) {
  const url = await toneUrl(event);
  if (url) await playFile(url, volume);
}

/** Whether the file started playing. */
async function playFile(url: string, volume: number): Promise<boolean> {
  try {
    const audio = new Audio(url);
    audio.volume = volume;
    await audio.play();
    return true;
  } catch {
    return false;
  }
}

// ---- sound files ----

/** Playable addresses by cache key; a failed load stays "none" until the page reloads. */
const cache = new Map<string, Promise<string | null>>();
const demoOwn = new Map<SoundEvent, Blob>();

function cached(key: string, load: () => Promise<string | null>): Promise<string | null> {
  let hit = cache.get(key);
  if (!hit) {
    hit = load().catch(() => null);
    cache.set(key, hit);
  }
  return hit;
}

function dropCached(key: string) {
  const hit = cache.get(key);
  cache.delete(key);
  void hit?.then((url) => url && URL.revokeObjectURL(url));
}

async function ownSoundUrl(event: SoundEvent): Promise<string | null> {
  if (!inShell) {
    const blob = demoOwn.get(event);
    return blob ? URL.createObjectURL(blob) : null;
  }
  const bytes = await invoke<ArrayBuffer>('sounds_own_get', { event });
  return URL.createObjectURL(new Blob([bytes]));
}

/** The sound file of an event from a source: the server's, else an own one; null for the built-in tone. */
export async function resolveSound(instance: Id | null, event: SoundEvent, source: SoundSource, settings: SoundSettings): Promise<string | null> {
  if (source === 'server' && instance !== null) {
    const view = instanceStore.instance(instance)?.view;
    const file = ((view?.settings as { sounds?: Record<string, unknown> } | undefined)?.sounds ?? {})[event];
    if (typeof file === 'number' || typeof file === 'bigint') {
      const url = await cached(`${instance}:${file}`, () => fileUrl(instance, file, '', filesApi));
      if (url) return url;
    }
  }
  if (settings.own[event] !== undefined) return cached(`own:${event}`, () => ownSoundUrl(event));
  return null;
}

function withTimeout<T>(p: Promise<T>, ms: number, fallback: T): Promise<T> {
  return Promise.race([p.catch(() => fallback), new Promise<T>((ok) => setTimeout(() => ok(fallback), ms))]);
}

async function play(url: string | null, event: SoundEvent, volume: number) {
  // An undecodable or refused file: the tone instead.
  if (!url || !(await playFile(url, volume))) await playTone(event, volume);
}

/** Plays an event's cue for an instance under the user's settings. */
export async function playSoundEvent(instance: Id, event: SoundEvent): Promise<void> {
  const settings = soundSettings();
  const entry = instanceStore.instance(instance);
  if (!settings.enabled || !entry || settings.off.includes(event)) return;
  const source = soundSourceFor(entry.info, settings);
  if (source === 'off') return;
  const volume = settings.volume / 100;
  const url = await withTimeout(resolveSound(instance, event, source, settings), RESOLVE_TIMEOUT_MS, null);
  await play(url, event, volume);
}

/** Plays an event from one source at the configured volume, whatever else the settings say. */
export async function previewSound(event: SoundEvent, source: 'builtin' | 'own' | 'server', instance: Id | null = null): Promise<void> {
  const settings = soundSettings();
  const volume = settings.volume / 100;
  if (source === 'builtin') return playTone(event, volume);
  const url = await withTimeout(resolveSound(source === 'server' ? instance : null, event, source, settings), RESOLVE_TIMEOUT_MS, null);
  await play(url, event, volume);
}

export async function setOwnSound(event: SoundEvent, file: Blob & { name?: string }): Promise<void> {
  if (file.size > OWN_SOUND_MAX_BYTES) throw { code: 'file_too_large', detail: null };
  if (inShell) await invoke('sounds_own_set', new Uint8Array(await file.arrayBuffer()), { headers: { event } });
  else demoOwn.set(event, file);
  dropCached(`own:${event}`);
  await setSoundSettings({ own: { ...soundSettings().own, [event]: file.name || event } });
}

export async function removeOwnSound(event: SoundEvent): Promise<void> {
  if (inShell) await invoke('sounds_own_remove', { event });
  else demoOwn.delete(event);
  dropCached(`own:${event}`);
  const own = { ...soundSettings().own };
  delete own[event];
  await setSoundSettings({ own });
}

let installed = false;

/** Cues for the backend's sound events and for messages that mention the user. */
export function installSoundCues(): void {
  if (installed) return;
  installed = true;
  bridge.onSound((instance, event) => {
    if (isEvent(event)) void playSoundEvent(instance, event).catch((e) => console.warn(errorMessage(e)));
  });
  bridge.onMessage((instance, message) => {
    const entry = instanceStore.instance(instance);
    if (entry && instanceStore.isMention(entry, message)) void playSoundEvent(instance, 'mention');
  });
}
