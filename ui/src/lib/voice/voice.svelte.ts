// The UI's one picture of the user's voice connection (`voiceStore`): the session's status as the
// backend reports it, this device's transmit settings, devices, push-to-talk, the microphone test
// and the automatic rejoin after a lost connection. Beside it the people store: per-person volume,
// local mute and alias. Only these stores call the "voice_" commands; failures become `error`.
import { untrack } from 'svelte';
import { bridge, errorMessage, type ConnectionStatus, type View } from '../bridge/bridge';
import { setAliasLookup, type MemberLike } from '../bridge/files';
import { announce } from '../i18n/format';
import { translate } from '../i18n/i18n.svelte';
import { instanceStore } from '../workbench/instances.svelte';
import { sameId, type Id } from '../bridge/json';
import { preferences } from '../settings/preferences.svelte';
import { inShell, invoke, listen } from '../bridge/shell';
import { playSoundEvent } from './sounds';

export type VoiceMode = 'voice_activity' | 'push_to_talk';

export interface VoiceNetwork {
  loss_percent: number | null;
  jitter_ms: number | null;
  send_kbps: number | null;
  receive_kbps: number | null;
}

export interface VoiceStatus {
  instance: Id;
  channel: Id;
  phase: 'connecting' | 'connected';
  mode: VoiceMode;
  muted: boolean;
  deafened: boolean;
  speaking: Id[];
  transmitting: boolean;
  group_code: string | null;
  rtt_ms: number | null;
  network: VoiceNetwork;
}

export interface AudioDevice {
  id: string;
  name: string;
}

export interface Rejoin {
  instance: Id;
  channel: Id;
  muted: boolean;
  deafened: boolean;
  attempt: number;
}

export interface Presence {
  muted: boolean;
  deafened: boolean;
  streaming: boolean;
  video: boolean;
  speaking: boolean;
}

export interface TransmitSettings {
  mode: VoiceMode;
  input: string | null;
  output: string | null;
  threshold: number;
  noiseSuppression: boolean;
  autoGain: boolean;
}

export const VOICE_SETTINGS_KEY = 'korvane.voice';
export const THRESHOLD_MIN = -70;
export const THRESHOLD_MAX = -10;
export const THRESHOLD_DEFAULT = -45;
export const REJOIN_BACKOFF_MS = [1000, 2000, 5000, 10000, 30000];
export const LOST_CUE_GAP_MS = 5000;

export function clampThreshold(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? Math.min(THRESHOLD_MAX, Math.max(THRESHOLD_MIN, value)) : THRESHOLD_DEFAULT;
}

/**
 * Stored transmit settings over the defaults. A mode or device id of the wrong kind falls back
 * too: a corrupt entry must not make every join fail.
 */
export function readTransmitSettings(text: string | null): TransmitSettings {
  let s: Record<string, unknown> = {};
  try {
    const parsed: unknown = text == null ? null : JSON.parse(text);
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) s = parsed as Record<string, unknown>;
  } catch {
    /* defaults */
  }
  const device = (v: unknown) => (typeof v === 'string' ? v : null);
  return {
    mode: s.mode === 'push_to_talk' ? 'push_to_talk' : 'voice_activity',
    input: device(s.input),
    output: device(s.output),
    threshold: clampThreshold(s.threshold),
    noiseSuppression: typeof s.noiseSuppression === 'boolean' ? s.noiseSuppression : true,
    autoGain: typeof s.autoGain === 'boolean' ? s.autoGain : true
  };
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

type VoiceEvent = { instance: Id; status: VoiceStatus | null; error: { code: string; detail: unknown } | null };

export class VoiceStore {
  readonly demo = !inShell;
  status = $state.raw<VoiceStatus | null>(null);
  error = $state<string | null>(null);
  busy = $state(false);
  mode = $state<VoiceMode>('voice_activity');
  input = $state<string | null>(null);
  output = $state<string | null>(null);
  threshold = $state(THRESHOLD_DEFAULT);
  noiseSuppression = $state(true);
  autoGain = $state(true);
  inputs = $state.raw<AudioDevice[]>([]);
  outputs = $state.raw<AudioDevice[]>([]);
  pttHeld = $state(false);
  testing = $state(false);
  level = $state<number | null>(null);
  levelOpen = $state(false);
  rejoin = $state.raw<Rejoin | null>(null);

  rejoinTimer: ReturnType<typeof setTimeout> | null = null;
  connections = new Map<string, string>();
  lostSoundAt = new Map<string, number>();

  constructor(
    private readonly now: () => number = () => Date.now(),
    private readonly playCue: (instance: Id, event: 'disconnected') => void = (i, e) => void playSoundEvent(i, e)
  ) {
    if (typeof window === 'undefined') return;
    this.load();
    if (inShell) {
      void listen('korvane://voice', (p) => this.onVoice(p as VoiceEvent));
      void listen('korvane://voice-level', (p) => {
        const { dbfs, open } = (p ?? {}) as { dbfs?: number; open?: boolean };
        this.level = typeof dbfs === 'number' ? dbfs : null;
        this.levelOpen = open === true;
      });
      bridge.onConnection((instance, status) => this.onConnection(instance, status));
    }
    window.addEventListener('blur', () => {
      if (this.pttHeld) this.setPtt(false);
    });
  }

  // ---- settings ----

  private load() {
    let text: string | null = null;
    try {
      text = storage()?.getItem(VOICE_SETTINGS_KEY) ?? null;
    } catch {
      text = null;
    }
    Object.assign(this, readTransmitSettings(text));
  }

  private save() {
    const { mode, input, output, threshold, noiseSuppression, autoGain } = this;
    try {
      storage()?.setItem(VOICE_SETTINGS_KEY, JSON.stringify({ mode, input, output, threshold, noiseSuppression, autoGain }));
    } catch {
      /* storage unavailable: the settings last for this page */
    }
  }

  // ---- commands ----

  private async call(command: string, args: Record<string, unknown>): Promise<boolean> {
    try {
      await invoke(command, args);
      return true;
    } catch (e) {
      this.error = errorMessage(e);
      return false;
    }
  }

  private inSession(command: string, args: Record<string, unknown>) {
    if (this.status) void this.call(command, args);
  }

  /** A running session or microphone test takes a setting at once. */
  private live(command: string, args: Record<string, unknown>) {
    if (inShell && (this.status || this.testing)) void this.call(command, args);
  }

  private joinArgs(instance: Id, channel: Id, muted: boolean, deafened: boolean) {
    const { mode, threshold, noiseSuppression, autoGain, input, output } = this;
    return { args: { instance, channel, mode, threshold, noiseSuppression, autoGain, input, output, muted, deafened } };
  }

  async join(instance: Id, channel: Id): Promise<void> {
    if (this.demo) {
      this.error = translate('voice.demo');
      return;
    }
    this.cancelRejoin();
    this.error = null;
    this.busy = true;
    try {
      await this.stopTest();
      await this.call('voice_join', this.joinArgs(instance, channel, false, false));
    } finally {
      this.busy = false;
    }
  }

  leave() {
    this.cancelRejoin();
    if (!inShell) return;
    invoke('voice_leave').catch(() => this.setStatus(null));
  }

  toggleMute() {
    if (this.status) this.inSession('voice_mute', { muted: !this.status.muted });
  }

  toggleDeafen() {
    if (this.status) this.inSession('voice_deafen', { deafened: !this.status.deafened });
  }

  setMode(mode: VoiceMode) {
    this.mode = mode;
    this.save();
    this.inSession('voice_mode', { mode });
    if (this.testing) void this.startTest();
  }

  setThreshold(db: number) {
    this.threshold = clampThreshold(db);
    this.save();
    this.live('voice_threshold', { threshold: this.threshold });
  }

  setNoiseSuppression(on: boolean) {
    this.noiseSuppression = on;
    this.save();
    this.live('voice_noise_suppression', { enabled: on });
  }

  setAutoGain(on: boolean) {
    this.autoGain = on;
    this.save();
    this.live('voice_auto_gain', { enabled: on });
  }

  setDevices(input: string | null, output: string | null) {
    this.input = input;
    this.output = output;
    this.save();
    if (this.testing) void this.startTest();
  }

  setPtt(pressed: boolean) {
    this.pttHeld = pressed;
    this.inSession('voice_ptt', { pressed });
  }

  async loadDevices() {
    if (!inShell) return;
    try {
      const d = await invoke<{ inputs: AudioDevice[]; outputs: AudioDevice[] }>('voice_devices');
      this.inputs = d.inputs ?? [];
      this.outputs = d.outputs ?? [];
    } catch (e) {
      this.error = errorMessage(e);
    }
  }

  async startTest() {
    if (!inShell) return;
    this.error = null;
    const { input, output, noiseSuppression, autoGain } = this;
    const threshold = this.mode === 'push_to_talk' ? null : this.threshold;
    if (await this.call('voice_test_start', { input, output, threshold, noiseSuppression, autoGain })) this.testing = true;
  }

  async stopTest() {
    if (!this.testing) return;
    this.testing = false;
    this.level = null;
    this.levelOpen = false;
    await invoke('voice_test_stop').catch(() => {});
  }

  // ---- status ----

  inRoom(instance: Id | null, channel: Id | null): boolean {
    const s = this.status;
    return !!s && sameId(s.instance, instance) && sameId(s.channel, channel);
  }

  speaking(instance: Id | null, channel: Id | null, user: Id, me: Id | null | undefined): boolean {
    const s = this.status;
    if (!s || !this.inRoom(instance, channel)) return false;
    if (me != null && sameId(user, me)) return s.transmitting;
    return s.speaking.some((u) => sameId(u, user));
  }

  presence(view: View | null | undefined, instance: Id | null, channel: Id | null, user: Id): Presence {
    const state = ((view?.voice_states as Record<string, Record<string, unknown>> | undefined) ?? {})[String(user)] ?? {};
    const p: Presence = {
      muted: state.muted === true,
      deafened: state.deafened === true,
      streaming: state.streaming === true,
      video: state.video === true,
      speaking: this.speaking(instance, channel, user, view?.me)
    };
    const s = this.status;
    if (s && view?.me != null && sameId(user, view.me) && this.inRoom(instance, channel)) {
      p.muted = s.muted || s.deafened;
      p.deafened = s.deafened;
    }
    const member = ((view?.members as Record<string, unknown>[] | undefined) ?? []).find((m) => sameId(m.user, user));
    if (member) {
      p.deafened ||= member.server_deafened === true;
      p.muted ||= p.deafened || member.server_muted === true;
    }
    return p;
  }

  setStatus(s: VoiceStatus | null) {
    const was = this.status?.phase === 'connected';
    const now = s?.phase === 'connected';
    this.status = s;
    if (now) this.cancelRejoin();
    if (was !== now && preferences.accessibilitySettings.announcements) {
      announce(translate(now ? 'voice.announceJoined' : 'voice.announceLeft'));
    }
  }

  onVoice(event: VoiceEvent) {
    const previous = this.status;
    this.setStatus(event.status ?? null);
    if (!event.status && event.error?.code === 'connection_lost' && (previous || this.rejoin)) {
      if (previous) this.lost(previous);
      else this.scheduleRejoin();
    } else if (event.error) {
      this.error = errorMessage(event.error);
    }
  }

  onConnection(instance: Id, status: ConnectionStatus) {
    const key = String(instance);
    const prev = this.connections.get(key);
    this.connections.set(key, status.state);
    if (prev === 'connected' && status.state === 'reconnecting') this.lostSound(instance);
    if (this.rejoin && sameId(this.rejoin.instance, instance)) {
      if (status.state === 'disconnected') this.cancelRejoin();
      else if (status.state === 'connected') this.scheduleRejoin(0);
    }
  }

  private lostSound(instance: Id) {
    const key = String(instance);
    const at = this.lostSoundAt.get(key);
    const now = this.now();
    if (at !== undefined && now - at < LOST_CUE_GAP_MS) return;
    this.lostSoundAt.set(key, now);
    this.playCue(instance, 'disconnected');
  }

  private lost(previous: VoiceStatus) {
    if (this.connections.get(String(previous.instance)) === 'disconnected') return;
    if (!this.rejoin) this.lostSound(previous.instance);
    this.rejoin = {
      instance: previous.instance,
      channel: previous.channel,
      muted: previous.muted,
      deafened: previous.deafened,
      attempt: this.rejoin?.attempt ?? 0
    };
    this.scheduleRejoin();
  }

  scheduleRejoin(delay?: number) {
    const r = this.rejoin;
    if (!r) return;
    if (this.rejoinTimer) clearTimeout(this.rejoinTimer);
    const wait = delay ?? REJOIN_BACKOFF_MS[Math.min(r.attempt, REJOIN_BACKOFF_MS.length - 1)];
    this.rejoinTimer = setTimeout(() => void this.tryRejoin(), wait);
  }

  async tryRejoin() {
    this.rejoinTimer = null;
    const r = this.rejoin;
    if (!r || this.status || instanceStore.instance(r.instance)?.connection.state !== 'connected') return;
    r.attempt += 1;
    try {
      await invoke('voice_join', this.joinArgs(r.instance, r.channel, r.muted, r.deafened));
    } catch (e) {
      if (this.rejoin !== r) return;
      if ((e as { code?: unknown })?.code === 'not_connected') this.scheduleRejoin();
      else {
        this.cancelRejoin();
        this.error = errorMessage(e);
      }
    }
  }

  cancelRejoin() {
    if (this.rejoinTimer) clearTimeout(this.rejoinTimer);
    this.rejoinTimer = null;
    this.rejoin = null;
  }
}

export const voiceStore = new VoiceStore();

// ---- people ----

export interface Person {
  volume: number;
  muted: boolean;
  alias: string | null;
}

export const ALIAS_MAX = 32;
const DEFAULT_PERSON: Person = { volume: 1, muted: false, alias: null };

/** One stored people entry with its defaults; values of the wrong kind read as defaults. */
export function readPerson(value: unknown): Person {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return { ...DEFAULT_PERSON };
  const v = value as Record<string, unknown>;
  const alias = typeof v.alias === 'string' && v.alias.trim() !== '' ? v.alias.trim() : null;
  return {
    volume: typeof v.volume === 'number' && Number.isFinite(v.volume) ? Math.min(2, Math.max(0, v.volume)) : 1,
    muted: v.muted === true,
    alias
  };
}

/** Only what differs from the defaults; null when nothing is left. */
export function reducePerson(p: Person): Record<string, unknown> | null {
  const out: Record<string, unknown> = {};
  if (p.volume !== 1) out.volume = p.volume;
  if (p.muted) out.muted = true;
  const alias = p.alias?.trim().slice(0, ALIAS_MAX) ?? '';
  if (alias !== '') out.alias = alias;
  return Object.keys(out).length > 0 ? out : null;
}

export class PeopleStore {
  readonly sessionKey = $derived(voiceStore.status ? `${voiceStore.status.instance}:${voiceStore.status.channel}` : null);

  key(instance: Id, user: Id): string {
    const info = instanceStore.instance(instance)?.info;
    return `${info ? info.server_url : String(instance)}#${String(user)}`;
  }

  get(instance: Id | null, user: Id): Person {
    if (instance === null) return { ...DEFAULT_PERSON };
    return readPerson((preferences.data.people ?? {})[this.key(instance, user)]);
  }

  set(instance: Id, user: Id, patch: Partial<Person>) {
    const next = { ...this.get(instance, user), ...patch };
    return preferences.set('people', { [this.key(instance, user)]: reducePerson(next) });
  }

  gains(instance: Id): [Id, number][] {
    const members = (instanceStore.instance(instance)?.view?.members as { user: Id }[] | undefined) ?? [];
    const out: [Id, number][] = [];
    for (const m of members) {
      const p = this.get(instance, m.user);
      const gain = p.muted ? 0 : p.volume;
      if (gain !== 1) out.push([m.user, gain]);
    }
    return out;
  }

  /** Aliases for the open instance in every member name, and the gains pushed to a running session. */
  install(): () => void {
    setAliasLookup((m: MemberLike) => (instanceStore.active === null ? null : this.get(instanceStore.active, m.user).alias));
    if (!inShell) return () => setAliasLookup(null);
    const stop = $effect.root(() => {
      // The status arrives every second; only a new session, the people section or the member
      // list send the gains again.
      $effect(() => {
        if (!this.sessionKey) return;
        const instance = untrack(() => voiceStore.status?.instance);
        if (instance === undefined) return;
        void invoke('voice_volumes', { volumes: this.gains(instance) }).catch(() => {});
      });
    });
    return () => {
      stop();
      setAliasLookup(null);
    };
  }
}

export const peopleStore = new PeopleStore();

/** How full the level meter is: -70 dBFS empty, -10 dBFS and louder full, empty without a level. */
export function meterFraction(level: number | null): number {
  if (level === null || !Number.isFinite(level)) return 0;
  return Math.min(1, Math.max(0, (level + 70) / 60));
}
