// Sound cues: the `sounds` settings and their writers, the user's own sound files, and playing a
// cue: the server's sound, else the own sound, else a tone synthesised here. A cue never stays
// silent because a file is missing or cannot be played.
import { bridge, type AccountInfo } from './bridge';
import { filesApi } from './files';
import { translate } from './i18n.svelte';
import { instanceKey, instanceStore } from './instances.svelte';
import type { Id } from './json';
import { pickAllowed, preferences, soundNames } from './preferences.svelte';
import { inShell, invoke } from './shell';

export type SoundEvent = (typeof soundNames)[number];
export type SoundSource = 'server' | 'own' | 'off';

export const soundEvents = soundNames;
export const OWN_SOUND_LIMIT = 1_048_576;
export const ownSoundAccept =
  'audio/mpeg,audio/ogg,audio/opus,audio/wav,audio/x-wav,audio/flac,audio/aac,audio/mp4,.mp3,.ogg,.opus,.wav,.flac,.m4a,.aac';
const RESOLVE_LIMIT_MS = 1000;
const SOURCES = ['server', 'own', 'off'] as const;

export interface SoundSettings {
  enabled: boolean;
  volume: number;
  source: SoundSource;
  perServer: Record<string, SoundSource>;
  off: SoundEvent[];
  own: Partial<Record<SoundEvent, string>>;
}

const isEvent = (name: unknown): name is SoundEvent => (soundNames as readonly unknown[]).includes(name);
const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The stored section read by its rules: wrong types fall back, unknown names are dropped. */
export function readSounds(section: unknown): SoundSettings {
  const s = isRecord(section) ? section : {};
  const perServer: Record<string, SoundSource> = {};
  if (isRecord(s.perServer)) {
    for (const [k, v] of Object.entries(s.perServer)) if ((SOURCES as readonly unknown[]).includes(v)) perServer[k] = v as SoundSource;
  }
  const own: Partial<Record<SoundEvent, string>> = {};
  if (isRecord(s.own)) for (const [k, v] of Object.entries(s.own)) if (isEvent(k) && typeof v === 'string') own[k] = v;
  const volume = typeof s.volume === 'number' && Number.isFinite(s.volume) ? Math.min(100, Math.max(0, Math.round(s.volume))) : 60;
  return {
    enabled: typeof s.enabled === 'boolean' ? s.enabled : true,
    volume,
    source: pickAllowed(s.source, SOURCES, 'server'),
    perServer,
    off: Array.isArray(s.off) ? s.off.filter(isEvent) : [],
    own
  };
}

export function soundSettings(): SoundSettings {
  return readSounds(preferences.data.sounds);
}

export function setSoundSettings(values: Record<string, unknown>) {
  return preferences.set('sounds', values);
}

export function soundSourceFor(info: Pick<AccountInfo, 'server_url' | 'username'>, settings: SoundSettings = soundSettings()): SoundSource {
  return settings.perServer[instanceKey(info)] ?? settings.source;
}

export function setServerSoundSource(info: Pick<AccountInfo, 'server_url' | 'username'>, value: SoundSource | null) {
  const perServer: Record<string, SoundSource> = { ...soundSettings().perServer };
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

// ---- own sounds and the address cache ----

/** Own sounds of the browser demo, kept in memory for the page's life. */
const demoOwn = new Map<SoundEvent, Blob>();
const addresses = new Map<string, Promise<string | null>>();

function forget(key: string) {
  const hit = addresses.get(key);
  addresses.delete(key);
  void hit?.then((url) => url && URL.revokeObjectURL(url));
}

/** Cached once per key; a failed load is remembered as none until the page reloads. */
function address(key: string, load: () => Promise<Blob | null>): Promise<string | null> {
  let hit = addresses.get(key);
  if (!hit) {
    hit = load().then(
      (blob) => (blob ? URL.createObjectURL(blob) : null),
      () => null
    );
    addresses.set(key, hit);
  }
  return hit;
}

const sizeRefusal = () => ({ code: 'file_too_large', detail: null });

export async function setOwnSound(event: SoundEvent, file: Blob & { name?: string }): Promise<void> {
  if (file.size > OWN_SOUND_LIMIT) throw sizeRefusal();
  if (inShell) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    if (bytes.byteLength > OWN_SOUND_LIMIT) throw sizeRefusal();
    await invoke('sounds_own_set', bytes, { headers: { event } });
  } else {
    demoOwn.set(event, file);
  }
  forget(`own:${event}`);
  await setSoundSettings({ own: { ...soundSettings().own, [event]: file.name || event } });
}

export async function removeOwnSound(event: SoundEvent): Promise<void> {
  if (inShell) await invoke('sounds_own_remove', { event });
  else demoOwn.delete(event);
  forget(`own:${event}`);
  const own = { ...soundSettings().own };
  delete own[event];
  await setSoundSettings({ own });
}

function ownSound(event: SoundEvent, settings: SoundSettings): Promise<string | null> {
  if (!settings.own[event]) return Promise.resolve(null);
  return address(`own:${event}`, async () => {
    if (!inShell) return demoOwn.get(event) ?? null;
    const bytes = await invoke<ArrayBuffer>('sounds_own_get', { event });
    return new Blob([bytes]);
  });
}

function serverSound(instance: Id, event: SoundEvent): Promise<string | null> {
  const view = instanceStore.instance(instance)?.view;
  const map = (view?.settings as { sounds?: Record<string, unknown> } | undefined)?.sounds;
  const file = map?.[event];
  if (typeof file !== 'number' && typeof file !== 'bigint') return Promise.resolve(null);
  return address(`${instance}:${file}`, async () => new Blob([await filesApi.content(instance, file)]));
}

/** The file to play for a cue, or null for the built-in tone. */
export async function resolveSound(instance: Id | null, event: SoundEvent, source: SoundSource, settings: SoundSettings): Promise<string | null> {
  if (source === 'server' && instance !== null) {
    const server = await serverSound(instance, event);
    if (server) return server;
  }
  return ownSound(event, settings);
}

// ---- playing ----

type Wave = 'sine' | 'triangle' | 'square';

export const builtinTones: Record<SoundEvent, { wave: Wave; notes: [number, number][] }> = {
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

/** Schedules the event's tone on any audio context (an offline one in tests); returns its end time. */
export function scheduleTone(context: BaseAudioContext, event: SoundEvent, volume: number): number {
  const { wave, notes } = builtinTones[event];
  const peak = (wave === 'square' ? 0.12 : 0.3) * volume;
  let at = context.currentTime + 0.01;
  for (const [frequency, ms] of notes) {
    const end = at + ms / 1000;
    const osc = context.createOscillator();
    const gain = context.createGain();
    osc.type = wave;
    osc.frequency.value = frequency;
    gain.gain.setValueAtTime(0, at);
    gain.gain.linearRampToValueAtTime(peak, at + 0.01);
    gain.gain.exponentialRampToValueAtTime(0.0001, end);
    osc.connect(gain).connect(context.destination);
    osc.start(at);
    osc.stop(end + 0.02);
    at = end;
  }
  return at;
}

let context: AudioContext | null = null;

function playTone(event: SoundEvent, volume: number) {
  try {
    context ??= new AudioContext();
    void context.resume().catch(() => {});
    scheduleTone(context, event, volume);
  } catch {
    /* no audio output in this page */
  }
}

async function playAddress(url: string | null, event: SoundEvent, volume: number) {
  if (!url) return playTone(event, volume);
  try {
    const audio = new Audio(url);
    audio.volume = volume;
    await audio.play();
  } catch {
    playTone(event, volume);
  }
}

const withinLimit = (p: Promise<string | null>) =>
  Promise.race([p.catch(() => null), new Promise<null>((ok) => setTimeout(() => ok(null), RESOLVE_LIMIT_MS))]);

export async function playSoundEvent(instance: Id, event: SoundEvent): Promise<void> {
  const settings = soundSettings();
  const entry = instanceStore.instance(instance);
  if (!settings.enabled || !entry || settings.off.includes(event)) return;
  const source = soundSourceFor(entry.info, settings);
  if (source === 'off') return;
  const volume = settings.volume / 100;
  await playAddress(await withinLimit(resolveSound(instance, event, source, settings)), event, volume);
}

/** Plays an event's sound from one source at the set volume, whatever else the settings say. */
export async function previewSound(event: SoundEvent, source: 'builtin' | 'own' | 'server', instance: Id | null = null): Promise<void> {
  const settings = soundSettings();
  const volume = settings.volume / 100;
  if (source === 'builtin') return playTone(event, volume);
  const url = source === 'own' ? await ownSound(event, settings).catch(() => null) : instance === null ? null : await serverSound(instance, event);
  await playAddress(url, event, volume);
}

let cuesInstalled = false;

/** Once, at start: the backend's cues and a cue for every message that mentions the user. */
export function installSoundCues(): void {
  if (cuesInstalled) return;
  cuesInstalled = true;
  bridge.onSound((instance, event) => {
    if (isEvent(event)) void playSoundEvent(instance, event);
  });
  bridge.onMessage((instance, message) => {
    const entry = instanceStore.instance(instance);
    if (entry && instanceStore.isMention(entry, message)) void playSoundEvent(instance, 'mention');
  });
}
