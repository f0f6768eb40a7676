// A stand-in for the desktop shell's host object, installed before the page's scripts: the page
// then talks to it as to the backend. It keeps the settings in local storage (so they survive a
// reload), signs in one account, answers the system, debug-log, updater and account commands
// from a script the test sets, and records every call and every debug-log line.
export function installFakeShell(options) {
  const o = options ?? {};
  const stored = () => JSON.parse(localStorage.getItem('fake.settings') ?? '{"version":1}');
  const save = (s) => localStorage.setItem('fake.settings', JSON.stringify(s));
  localStorage.setItem('korvane.active', 'https://werkbank.example|ich');
  const listeners = new Map();
  const emit = (event, payload) => {
    for (const h of listeners.get(event) ?? []) h(payload === undefined ? null : JSON.stringify(payload));
  };
  const calls = [];
  const log = [];
  const view = {
    name: 'Werkbank',
    me: 1,
    owner: 2,
    permissions: 0,
    members: [
      { user: 1, username: 'ich', display_name: null, roles: [], scoped_roles: [], owner: false, bot: false },
      { user: 2, username: 'chefin', display_name: 'Chefin', roles: [], scoped_roles: [], owner: true, bot: false }
    ],
    roles: [],
    categories: [],
    uncategorized: [{ id: 10, name: 'allgemein', kind: 'text', category: null, overrides: [], voice_members: [], permissions: 7 }],
    conversations: [],
    voice_states: {},
    settings: {}
  };
  // `fails`: command name to the error code it fails with, changed by tests as they go.
  const state = { autostart: false, debugLog: false, shortcutRefusals: o.shortcutRefusals ?? {}, disconnectFails: !!o.disconnectFails, updates: o.updates ?? null, fails: o.fails ?? {} };
  const fail = (code, detail = null) => Promise.reject({ error: JSON.stringify({ code, detail }) });
  const handlers = {
    settings_get: () => stored(),
    settings_set: ({ section, values }) => {
      const s = stored();
      const merged = { ...(s[section] ?? {}) };
      for (const [k, v] of Object.entries(values)) if (v === null) delete merged[k]; else merged[k] = v;
      s[section] = merged;
      save(s);
      setTimeout(() => emit('korvane://settings_changed', { section, value: merged }));
      return merged;
    },
    restore: () => (sessionStorage.getItem('fake.signedOut') ? [] : [{ id: 1, server_url: 'https://werkbank.example', username: 'ich', name: 'Werkbank', remembered: true }]),
    get_state: () => view,
    fetch_messages: () => [],
    disconnect: () => {
      sessionStorage.setItem('fake.signedOut', '1');
      return state.disconnectFails ? fail('unreachable') : null;
    },
    account_sessions: () => [{ id: 1, created_ms: Date.now() - 3_600_000, current: true }],
    account_change_password: () => fail('password_wrong'),
    account_delete: () => null,
    system_status: () => ({ autostart: state.autostart, hardwareAccelerationSupported: false, hardwareAccelerationActive: true, failedShortcuts: [] }),
    system_set_autostart: ({ enabled }) => (state.autostart = enabled),
    system_set_labels: () => null,
    system_set_shortcut: ({ id, keys }) => {
      const refusal = keys && state.shortcutRefusals[keys];
      if (refusal) return fail(refusal.code, refusal.detail ?? null);
      const s = stored();
      const shortcuts = { ...(s.system?.shortcuts ?? {}) };
      if (keys === null) delete shortcuts[id]; else shortcuts[id] = keys;
      s.system = { ...(s.system ?? {}), shortcuts };
      save(s);
      return s.system;
    },
    system_restart: () => null,
    system_show: () => null,
    debug_log_status: () => ({ enabled: !!stored().system?.debugLog, path: '/home/ich/.local/share/korvane/debug.log', exists: !!stored().system?.debugLog }),
    debug_log_open: () => null,
    debug_log_write: ({ level, message }) => void log.push(`${level} ${message}`),
    updates_configured: () => state.updates !== null,
    join_take: () => [],
    'plugin:window|is_maximized': () => false,
    'plugin:app|version': () => '0.4.0',
    'plugin:updater|check': () => (state.updates ? { rid: 1, version: state.updates, body: null } : null),
    'plugin:updater|close': () => null
  };
  window.__fake = { calls, log, emit, state };
  window.__KORVANE__ = {
    async invoke(command, body, headers) {
      const args = typeof body === 'string' ? JSON.parse(body) : { bytes: body.length, headers };
      if (command !== 'debug_log_write') calls.push([command, args]);
      if (state.fails[command]) return fail(state.fails[command]);
      const h = handlers[command];
      if (!h) return fail('internal', `not in the fake shell: ${command}`);
      const result = await h(args);
      return JSON.stringify(result === undefined ? null : result);
    },
    async listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return () => listeners.set(event, listeners.get(event).filter((h) => h !== handler));
    },
    channel() {
      return { id: 1, toJSON: () => ({ id: 1 }) };
    }
  };
}
