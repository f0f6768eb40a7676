// The in-memory backend behind `bridge` in a plain browser (development, previews, the component
// showcase). It keeps the settings in local storage and answers like the backend does; commands it
// does not model yet reject with a UiError so callers take their normal failure path.
import type { Bridge, ConnectionStatus, Message, ReactionEvent, View, AccountInfo } from './bridge';
import { cloneJson, type Id } from './json';

const SETTINGS_KEY = 'korvane.demo.settings';

type Listener<A extends unknown[]> = (...args: A) => void;

interface DemoInstance {
  info: AccountInfo;
  state: View;
  messages: Map<string, Message[]>;
}

function readSettings(): Record<string, unknown> {
  try {
    const text = localStorage.getItem(SETTINGS_KEY);
    const value: unknown = text == null ? null : JSON.parse(text);
    if (value && typeof value === 'object' && !Array.isArray(value)) return value as Record<string, unknown>;
  } catch {
    /* unreadable storage: start fresh */
  }
  return { version: 1 };
}

function writeSettings(settings: Record<string, unknown>) {
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
  } catch {
    /* storage full or blocked: the settings live on in memory */
  }
}

const fail = (code: string, detail: string | null = null) => Promise.reject({ code, detail });

export function demoBackend(): Bridge {
  const instances = new Map<string, DemoInstance>();
  let settings = readSettings();
  const listeners = {
    state: [] as Listener<[Id, View]>[],
    message: [] as Listener<[Id, Message]>[],
    reaction: [] as Listener<[Id, ReactionEvent]>[],
    connection: [] as Listener<[Id, ConnectionStatus]>[],
    settings: [] as Listener<[string, unknown]>[]
  };

  const lookup = (instance: Id) => instances.get(String(instance));

  const b: Record<string, unknown> = {
    demo: true,
    async restore() {
      return [...instances.values()].map((i) => cloneJson(i.info));
    },
    async disconnect(instance: Id) {
      instances.delete(String(instance));
    },
    async getState(instance: Id) {
      const i = lookup(instance);
      if (!i) return fail('not_connected');
      return cloneJson(i.state);
    },
    async fetchMessages(instance: Id, channel: Id, before?: Id | null) {
      const i = lookup(instance);
      if (!i) return fail('not_connected');
      const list = i.messages.get(String(channel)) ?? [];
      const older = before == null ? list : list.filter((m) => BigInt(m.id) < BigInt(before));
      return cloneJson(older.slice(-50));
    },
    async reconnectInstance(instance: Id) {
      if (!lookup(instance)) return fail('not_connected');
      for (const cb of listeners.connection) cb(instance, { state: 'connected' });
    },
    async notify(title: string, body: string) {
      if (typeof Notification === 'undefined' || document.hasFocus()) return false;
      if (Notification.permission === 'default') await Notification.requestPermission();
      if (Notification.permission !== 'granted') return false;
      new Notification(title, { body });
      return true;
    },
    async settingsGet() {
      return cloneJson(settings);
    },
    async settingsSet(section: string, values: Record<string, unknown>) {
      if (typeof section !== 'string' || section === '' || section === 'version') return fail('invalid_input', section);
      const current = settings[section];
      const merged: Record<string, unknown> =
        current && typeof current === 'object' && !Array.isArray(current) ? { ...(current as object) } : {};
      for (const [k, v] of Object.entries(values ?? {})) {
        if (v === null) delete merged[k];
        else merged[k] = cloneJson(v);
      }
      settings = { ...settings, [section]: merged };
      writeSettings(settings);
      for (const cb of listeners.settings) cb(section, cloneJson(merged));
      return cloneJson(merged);
    },
    onState: (cb: Listener<[Id, View]>) => void listeners.state.push(cb),
    onMessage: (cb: Listener<[Id, Message]>) => void listeners.message.push(cb),
    onReaction: (cb: Listener<[Id, ReactionEvent]>) => void listeners.reaction.push(cb),
    onConnection: (cb: Listener<[Id, ConnectionStatus]>) => void listeners.connection.push(cb),
    onSound: () => {},
    onSettingsChanged: (cb: Listener<[string, unknown]>) => void listeners.settings.push(cb),
    onJoinLink: () => {}
  };

  // Commands the demo does not model: a clear failure instead of a silent success.
  return new Proxy(b, {
    get(target, prop) {
      if (typeof prop === 'string' && !(prop in target) && prop !== 'then') {
        return () => fail('internal', `${prop}: in der Demo nicht verfügbar`);
      }
      return target[prop as string];
    }
  }) as unknown as Bridge;
}

