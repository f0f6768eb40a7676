// A stand-in for the desktop shell's host object in the demo build, for the browser tests and
// benchmarks of voice and video: the bridge's commands go to the demo backend, and the voice,
// video and screen commands drive an in-memory voice session that reports its status, plays the
// room's other members and can return the user's own video frames as theirs. The page only uses
// it when a test asks for it before the page loads (`window.korvaneDemoShell = true`).
import type { ShellHost } from '../shell';
import { parseJson, stringifyJson, type Id } from '../json';
import { demo } from './backend';

declare global {
  interface Window {
    korvaneDemoShell?: boolean | DemoShell;
  }
}

type Rec = Record<string, unknown>;
type Handler = (payload: string | null) => void;

interface Session {
  instance: Id;
  channel: Id;
  phase: 'connecting' | 'connected';
  mode: string;
  muted: boolean;
  deafened: boolean;
  mutedBeforeDeafen: boolean;
  ptt: boolean;
  timer: ReturnType<typeof setInterval> | null;
}

/** What tests and benchmarks can do with the demo shell (through `window.korvaneDemo.voice`). */
export interface DemoVoice {
  /** A member (the user included) speaks or stops speaking in the running session. */
  speak(user: Id, on: boolean): void;
  /** A member joins a voice room (null: leaves) with the given voice state. */
  place(instance: Id, user: Id, channel: Id | null, state?: Rec): void;
  /** From now on, the user's own camera and screen frames come back as this member's. */
  mirror(user: Id, on: boolean): void;
  /** Calls the page made, by command name, in order. */
  calls: { command: string; args: unknown }[];
  /** Counters of the video path. */
  frames: { sent: number; keys: number; delivered: number; codecs: string[] };
  /** The session ends with this error (as a lost connection would). */
  drop(code: string): void;
  /** Answers of commands, replaced by tests: a function of the arguments (throwing a failure record). */
  answers: Map<string, (args: Rec) => unknown>;
  /** Delivers a backend event to the page. */
  emit(event: string, payload?: unknown): void;
}

export interface DemoShell extends ShellHost {
  voice: DemoVoice;
}

const sourceNames: Record<number, string> = { 1: 'screen', 2: 'camera' };

function createDemoShell(): DemoShell {
  const handlers = new Map<string, Handler[]>();
  const channels = new Map<number, (m: ArrayBuffer) => void>();
  let nextChannel = 1;
  let videoChannel: number | null = null;
  let session: Session | null = null;
  let test: ReturnType<typeof setInterval> | null = null;
  let testThreshold: number | null = null;
  const speaking = new Set<string>();
  const watched = new Set<string>();
  const mirrored = new Set<string>();
  const sending = { screen: false, camera: false };
  const { backend, peers } = demo();

  const emit = (event: string, payload: unknown) => {
    const text = payload === undefined ? null : stringifyJson(payload);
    for (const h of handlers.get(event) ?? []) h(text);
  };

  function status(s: Session): Rec {
    const connected = s.phase === 'connected';
    const me = voice.me;
    const own = me !== null && speaking.has(String(me));
    return {
      instance: s.instance,
      channel: s.channel,
      phase: s.phase,
      mode: s.mode,
      muted: s.muted,
      deafened: s.deafened,
      speaking: [...speaking].filter((u) => u !== String(me)).map(Number),
      transmitting: !s.muted && (s.mode === 'push_to_talk' ? s.ptt : own),
      group_code: connected ? '4821 9930 1177' : null,
      rtt_ms: connected ? 38 : null,
      network: { loss_percent: connected ? 0 : null, jitter_ms: connected ? 4 : null, send_kbps: connected ? 32 : null, receive_kbps: connected ? 48 : null }
    };
  }

  const report = () => session && emit('korvane://voice', { instance: session.instance, status: status(session), error: null });

  function ownState(s: Session): Rec {
    return { muted: s.muted || s.deafened, deafened: s.deafened, video: sending.camera, streaming: sending.screen };
  }

  function end(error: Rec | null) {
    const s = session;
    if (!s) return;
    if (s.timer) clearInterval(s.timer);
    session = null;
    sending.screen = sending.camera = false;
    watched.clear();
    if (voice.me !== null) peers.setVoice(s.instance, voice.me, null);
    emit('korvane://voice', { instance: s.instance, status: null, error });
  }

  const voice = {
    me: null as Id | null,
    calls: [] as { command: string; args: unknown }[],
    frames: { sent: 0, keys: 0, delivered: 0, codecs: [] as string[] },
    answers: new Map<string, (args: Rec) => unknown>(),
    speak(user: Id, on: boolean) {
      if (on) speaking.add(String(user));
      else speaking.delete(String(user));
      report();
    },
    place(instance: Id, user: Id, channel: Id | null, state: Rec = {}) {
      peers.setVoice(instance, user, channel, state);
    },
    mirror(user: Id, on: boolean) {
      if (on) mirrored.add(String(user));
      else mirrored.delete(String(user));
    },
    drop(code: string) {
      end({ code, detail: null });
    },
    emit
  };

  function sessionOrFail(): Session {
    if (!session) throw { code: 'no_voice_session', detail: null };
    return session;
  }

  function updateOwn() {
    const s = session;
    if (s && voice.me !== null) peers.setVoice(s.instance, voice.me, s.channel, ownState(s));
    report();
  }

  function videoFrame(body: Uint8Array) {
    if (body.length <= 11 || !sourceNames[body[0]] || 11 + body[10] > body.length) throw { code: 'invalid_input', detail: 'video_frame' };
    sessionOrFail();
    voice.frames.sent++;
    if (body[1] === 1) voice.frames.keys++;
    const codec = new TextDecoder().decode(body.subarray(11, 11 + body[10]));
    if (!voice.frames.codecs.includes(codec)) voice.frames.codecs.push(codec);
    const deliver = videoChannel === null ? undefined : channels.get(videoChannel);
    if (!deliver) return;
    for (const user of mirrored) {
      if (!watched.has(`${user}:${sourceNames[body[0]]}`)) continue;
      const out = new Uint8Array(8 + body.length);
      new DataView(out.buffer).setBigUint64(0, BigInt(user));
      out.set(body, 8);
      voice.frames.delivered++;
      deliver(out.buffer);
    }
  }

  const voiceCommands: Record<string, (a: Rec) => unknown> = {
    voice_join(a) {
      const args = a.args as Rec;
      const instance = args.instance as Id;
      return backend.getState(instance).then((view) => {
        if (!view) throw { code: 'not_connected', detail: null };
        if (session?.timer) clearInterval(session.timer);
        voice.me = (view.me as Id) ?? null;
        const s: Session = {
          instance,
          channel: args.channel as Id,
          phase: 'connecting',
          mode: String(args.mode),
          muted: args.muted === true || args.deafened === true,
          deafened: args.deafened === true,
          mutedBeforeDeafen: args.muted === true,
          ptt: false,
          timer: null
        };
        session = s;
        sending.screen = sending.camera = false;
        updateOwn();
        setTimeout(() => {
          if (session !== s) return;
          s.phase = 'connected';
          report();
          s.timer = setInterval(report, 1000);
        }, 300);
        return null;
      });
    },
    voice_leave() {
      sessionOrFail();
      end(null);
      return null;
    },
    voice_mute(a) {
      const s = sessionOrFail();
      s.muted = a.muted === true;
      if (!s.muted && s.deafened) s.deafened = false;
      updateOwn();
      return null;
    },
    voice_deafen(a) {
      const s = sessionOrFail();
      if (a.deafened === true) {
        if (!s.deafened) s.mutedBeforeDeafen = s.muted;
        s.deafened = s.muted = true;
      } else {
        s.deafened = false;
        s.muted = s.mutedBeforeDeafen;
      }
      updateOwn();
      return null;
    },
    voice_mode(a) {
      sessionOrFail().mode = String(a.mode);
      report();
      return null;
    },
    voice_ptt(a) {
      sessionOrFail().ptt = a.pressed === true;
      report();
      return null;
    },
    voice_threshold(a) {
      testThreshold = typeof a.threshold === 'number' ? a.threshold : -45;
      return null;
    },
    voice_noise_suppression: () => null,
    voice_auto_gain: () => null,
    voice_volumes() {
      sessionOrFail();
      return null;
    },
    voice_devices: () => ({
      inputs: [{ id: 'demo-mic', name: 'Demo-Mikrofon' }],
      outputs: [{ id: 'demo-speaker', name: 'Demo-Lautsprecher' }]
    }),
    voice_test_start(a) {
      if (test) clearInterval(test);
      testThreshold = typeof a.threshold === 'number' ? a.threshold : null;
      let step = 0;
      test = setInterval(() => {
        const dbfs = -40 + 20 * Math.sin(step++ / 4);
        emit('korvane://voice-level', { dbfs, open: testThreshold !== null && dbfs >= testThreshold });
      }, 100);
      return null;
    },
    voice_test_stop() {
      if (test) clearInterval(test);
      test = null;
      return null;
    },
    video_subscribe(a) {
      videoChannel = (a.channel as { id: number }).id;
      return null;
    },
    video_set(a) {
      sessionOrFail();
      sending.screen = a.screen === true;
      sending.camera = a.camera === true;
      updateOwn();
      return null;
    },
    video_watch(a) {
      sessionOrFail();
      const key = `${String(a.user)}:${String(a.source)}`;
      if (a.watching === true) {
        watched.add(key);
        const source = String(a.source) as 'camera' | 'screen';
        if (mirrored.has(String(a.user)) && sending[source]) setTimeout(() => emit('korvane://video-keyframe', source), 0);
      } else watched.delete(key);
      return null;
    },
    screen_native: () => null,
    screen_sources: () => {
      throw { code: 'screen_capture', detail: 'native Bildschirmaufnahme gibt es auf diesem System nicht' };
    },
    debug_log_write: () => null,
    'plugin:window|is_maximized': () => false
  };

  async function bridgeCommand(command: string, args: Rec): Promise<unknown> {
    const b = backend as unknown as Record<string, (...p: unknown[]) => Promise<unknown>>;
    if (command === 'connect') return b.connect(args);
    if (command === 'set_overrides') {
      const holder = args.channel != null ? { kind: 'channel', id: args.channel } : { kind: 'category', id: args.category };
      return b.setOverrides(args.instance, holder, args.overrides);
    }
    const { commandTable } = await import('../bridge');
    const entry = commandTable.find(([, c]) => c === command);
    if (!entry) throw { refusal: `Command ${command} not found` };
    const [method, , keys] = entry;
    return b[method](...keys.map((k) => args[k.replace(/\?$/, '')]));
  }

  const events: Record<string, (h: Handler) => void> = {
    'korvane://state': (h) => backend.onState((instance, view) => h(stringifyJson({ instance, view }))),
    'korvane://message': (h) => backend.onMessage((instance, message) => h(stringifyJson({ instance, message }))),
    'korvane://reaction': (h) => backend.onReaction((instance, r) => h(stringifyJson({ instance, ...r }))),
    'korvane://connection': (h) => backend.onConnection((instance, status) => h(stringifyJson({ instance, status }))),
    'korvane://settings_changed': (h) => backend.onSettingsChanged((section, value) => h(stringifyJson({ section, value })))
  };

  const host: DemoShell = {
    voice,
    async invoke(command, body) {
      const args = (body instanceof Uint8Array ? {} : parseJson(body)) as Rec;
      voice.calls.push({ command, args: body instanceof Uint8Array ? body.length : args });
      try {
        const scripted = voice.answers.get(command);
        let result: unknown;
        if (scripted) result = await scripted(args);
        else if (command === 'video_frame') result = videoFrame(body as Uint8Array);
        else if (Object.hasOwn(voiceCommands, command)) result = await voiceCommands[command](args);
        else if (command.startsWith('plugin:window|')) result = null;
        else result = await bridgeCommand(command, args);
        return stringifyJson(result ?? null);
      } catch (e) {
        if (e && typeof e === 'object' && 'refusal' in e) throw e;
        throw { error: stringifyJson(e) };
      }
    },
    async listen(event, handler) {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      events[event]?.(handler);
      return () => handlers.set(event, (handlers.get(event) ?? []).filter((h) => h !== handler));
    },
    channel(onmessage) {
      const id = nextChannel++;
      channels.set(id, onmessage);
      return { id, toJSON: () => ({ id }) };
    }
  };
  return host;
}

/** The demo shell when a test asked for it before the page loaded; created once. */
export function demoShell(): DemoShell | undefined {
  if (typeof window === 'undefined') return undefined;
  const wanted = window.korvaneDemoShell;
  if (wanted === true) window.korvaneDemoShell = createDemoShell();
  return typeof window.korvaneDemoShell === 'object' ? window.korvaneDemoShell : undefined;
}
