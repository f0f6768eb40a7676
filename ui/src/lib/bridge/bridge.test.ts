import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ShellHost } from './shell';

type Call = { command: string; body: string | Uint8Array; headers?: Record<string, string> };

/** A stand-in for the desktop shell's host object, recording calls and delivering events as JSON text. */
function fakeShell(answer: (c: Call) => Promise<string | ArrayBuffer>) {
  const calls: Call[] = [];
  const handlers = new Map<string, ((payload: string | null) => void)[]>();
  const host: ShellHost = {
    invoke(command, body, headers) {
      const call = { command, body, headers };
      calls.push(call);
      return answer(call);
    },
    async listen(event, handler) {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return () => {};
    },
    channel() {
      return { id: 1, toJSON: () => ({ id: 1 }) };
    }
  };
  const emit = (event: string, json: string | null) => handlers.get(event)?.forEach((h) => h(json));
  return { host, calls, emit };
}

async function loadInShell(shell: ReturnType<typeof fakeShell>) {
  vi.resetModules();
  window.__KORVANE__ = shell.host;
  return import('./bridge');
}

afterEach(() => {
  delete window.__KORVANE__;
});

const logLines = (calls: Call[]) =>
  calls.filter((c) => c.command === 'debug_log_write').map((c) => JSON.parse(c.body as string) as { level: string; message: string });

describe('bridge inside the shell', () => {
  it('offers the command methods and subscriptions of its table', async () => {
    const { bridge, commandTable } = await loadInShell(fakeShell(async () => 'null'));
    const methods = Object.keys(bridge).filter((k) => typeof (bridge as unknown as Record<string, unknown>)[k] === 'function');
    expect(methods.filter((m) => /^on[A-Z]/.test(m)).sort()).toEqual(
      ['onConnection', 'onJoinLink', 'onMessage', 'onNotice', 'onReaction', 'onSettingsChanged', 'onSound', 'onState']
    );
    expect(methods.filter((m) => !/^on[A-Z]/.test(m)).sort()).toEqual(
      [
        'restore', 'connect', 'disconnect', 'getState', 'fetchMessages', 'sendMessage', 'react', 'notify',
        'createChannel', 'deleteChannel', 'renameChannel', 'createCategory', 'renameCategory', 'deleteCategory',
        'moveCategory', 'moveChannel', 'updateProfile', 'createRole', 'updateRole', 'deleteRole', 'moveRole',
        'setMemberRole', 'createConversation', 'leaveConversation', 'setOverrides', 'changePassword', 'sessions',
        'endSession', 'deleteAccount', 'joinPreview', 'joinResolve', 'joinCheckSetup', 'joinTake', 'listInvites',
        'createInvite', 'revokeInvite', 'updateServer', 'setServerPassword', 'kickMember', 'disconnectMember',
        'moderationLog', 'reconnectInstance', 'moderateVoice', 'moveMember', 'banMember', 'unbanMember', 'listBots',
        'createEmoji', 'renameEmoji', 'deleteEmoji', 'createBot', 'deleteBot', 'settingsGet', 'settingsSet'
      ].sort()
    );
    expect(new Set(commandTable.map(([, command]) => command)).size).toBe(commandTable.length);
  });

  it('sends argument keys, nulls for absent optionals, and holder mapping', async () => {
    const shell = fakeShell(async () => 'null');
    const { bridge } = await loadInShell(shell);
    expect(bridge.demo).toBe(false);
    await bridge.fetchMessages(1, 20);
    await bridge.setOverrides(1, { kind: 'category', id: 10 }, []);
    await bridge.setOverrides(1, { kind: 'channel', id: 18446744073709551615n }, []);
    expect(shell.calls.map((c) => [c.command, c.body])).toEqual([
      ['fetch_messages', '{"instance":1,"channel":20,"before":null}'],
      ['set_overrides', '{"instance":1,"channel":null,"category":10,"overrides":[]}'],
      ['set_overrides', '{"instance":1,"channel":18446744073709551615,"category":null,"overrides":[]}']
    ]);
  });

  it('rejects with the UiError unchanged and logs the failure once at warn', async () => {
    const shell = fakeShell(async (c) => {
      if (c.command === 'delete_channel') throw { error: '{"code":"not_found","detail":null}' };
      if (c.command === 'rename_channel') throw { error: '{"code":"forbidden","detail":"Rolle fehlt"}' };
      if (c.command === 'get_state') throw { refusal: 'invalid args `instance` for command `get_state`: invalid type' };
      return 'null';
    });
    const { bridge, errorMessage } = await loadInShell(shell);
    await expect(bridge.deleteChannel(1, 20)).rejects.toEqual({ code: 'not_found', detail: null });
    await expect(bridge.renameChannel(1, 20, "x")).rejects.toEqual({
      code: 'forbidden',
      detail: 'Rolle fehlt'
    });
    const refusal = await bridge.getState(-1).catch((e: unknown) => e);
    expect(refusal).toBe('invalid args `instance` for command `get_state`: invalid type');
    expect(errorMessage(refusal)).toBe(refusal);
    await Promise.resolve();
    expect(logLines(shell.calls)).toEqual([
      { level: 'warn', message: 'delete_channel fehlgeschlagen: not_found' },
      { level: 'warn', message: 'rename_channel fehlgeschlagen: forbidden (Rolle fehlt)' },
      { level: 'warn', message: 'get_state fehlgeschlagen: invalid args `instance` for command `get_state`: invalid type' }
    ]);
  });

  it('delivers events to subscribers with exact 64-bit ids and the documented arguments', async () => {
    const shell = fakeShell(async () => 'null');
    const { bridge } = await loadInShell(shell);
    const seen: unknown[][] = [];
    bridge.onState((...a) => seen.push(['state', ...a]));
    bridge.onReaction((...a) => seen.push(['reaction', ...a]));
    bridge.onConnection((...a) => seen.push(['connection', ...a]));
    bridge.onJoinLink((...a: unknown[]) => seen.push(['join', ...a]));
    bridge.onNotice((...a) => seen.push(['notice', ...a]));
    await Promise.resolve();
    shell.emit('korvane://state', '{"instance":3,"view":{"me":9007199254740993,"name":"<b>x</b>"}}');
    shell.emit('korvane://reaction', '{"instance":3,"channel":20,"message":900,"user":1,"emoji":"👍","added":true}');
    shell.emit('korvane://connection', '{"instance":3,"status":{"state":"reconnecting","reason":{"code":"timeout","detail":null}}}');
    shell.emit('korvane://join', null);
    shell.emit('korvane://notice', '{"text":"Kein Schlüsselbund erreichbar"}');
    expect(seen).toEqual([
      ['state', 3, { me: 9007199254740993n, name: '<b>x</b>' }],
      ['reaction', 3, { channel: 20, message: 900, user: 1, emoji: '👍', added: true }],
      ['connection', 3, { state: 'reconnecting', reason: { code: 'timeout', detail: null } }],
      ['join'],
      ['notice', 'Kein Schlüsselbund erreichbar']
    ]);
  });

  it('installs the page error logging once', async () => {
    const shell = fakeShell(async () => 'null');
    const { installErrorLogging } = await loadInShell(shell);
    installErrorLogging();
    installErrorLogging();
    window.dispatchEvent(new ErrorEvent('error', { error: new TypeError('kaputt'), message: 'kaputt' }));
    const lines = logLines(shell.calls);
    expect(lines).toHaveLength(1);
    expect(lines[0].level).toBe('error');
    expect(lines[0].message).toMatch(/^Fehler in der Oberfläche: TypeError: kaputt/);
  });
});

describe('files inside the shell', () => {
  it('uploads raw bytes with headers and reads bytes back without the debug log', async () => {
    const bytes = new Uint8Array([0, 255, 10, 13]);
    const shell = fakeShell(async (c) => {
      if (c.command === 'files_upload') return '18446744073709551615';
      if (c.command === 'files_get') return bytes.buffer.slice(0);
      throw { error: '{"code":"not_found","detail":null}' };
    });
    window.__KORVANE__ = shell.host;
    vi.resetModules();
    const { filesApi } = await import('./files');
    const file = { name: 'Ä b.png', type: 'image/png', arrayBuffer: async () => bytes.buffer.slice(0) } as unknown as File;
    expect(await filesApi.upload(3, file)).toBe(18446744073709551615n);
    const upload = shell.calls[0];
    expect([...(upload.body as Uint8Array)]).toEqual([0, 255, 10, 13]);
    expect(upload.headers).toEqual({ instance: '3', name: '%C3%84%20b.png', 'strip-metadata': '1' });
    expect(new Uint8Array(await filesApi.content(3, 5))).toEqual(bytes);
    await expect(filesApi.remove(3, 5)).rejects.toEqual({ code: 'not_found', detail: null });
    expect(shell.calls.map((c) => c.command)).toEqual(['files_upload', 'files_get', 'files_delete']);
  });
});

describe('bridge outside the shell', () => {
  it('is the demo backend, writes no log and installs no listeners', async () => {
    vi.resetModules();
    const add = vi.spyOn(window, 'addEventListener');
    const { bridge, installErrorLogging, writeUiLog, invokeLogged } = await import('./bridge');
    expect(bridge.demo).toBe(true);
    installErrorLogging();
    writeUiLog('warn', 'x');
    expect(add.mock.calls.filter(([t]) => t === 'error' || t === 'unhandledrejection')).toEqual([]);
    await expect(invokeLogged('get_state', {})).rejects.toThrow();
    add.mockRestore();
  });
});

describe('error texts', () => {
  it('maps every code, kicked with and without detail, and unknown codes', async () => {
    vi.resetModules();
    const { errorText, errorCodes, errorMessage } = await import('./bridge');
    const { languageState, translate } = await import('../i18n/i18n.svelte');
    languageState.apply('de');
    // The codes the backend sends (its ErrorCode enumeration), no more and no fewer.
    const header = readFileSync(resolve(process.cwd(), '../desktop/frame/include/korvane/desktop/ui_error.hpp'), 'utf8');
    const backend = /enum class ErrorCode[^{]*\{([^}]*)\}/.exec(header)![1].match(/[a-z_]+/g)!;
    expect([...errorCodes].sort()).toEqual([...backend].sort());
    for (const code of errorCodes) {
      const text = errorText({ code, detail: null });
      expect(text, code).not.toMatch(/^errors\.|Unbekannter Fehler/);
    }
    expect(errorText({ code: 'not_connected', detail: null })).toBe('Instanz nicht verbunden');
    expect(errorText({ code: 'kicked', detail: '' })).toBe('Du wurdest vom Server gekickt.');
    expect(errorText({ code: 'kicked', detail: 'Spam' })).toBe('Du wurdest vom Server gekickt: Spam');
    // A refused invite link names its reason only for plain http to a server abroad.
    expect(errorText({ code: 'invite_link_invalid', detail: null })).toMatch(/^Das ist kein Einladungslink/);
    expect(errorText({ code: 'invite_link_invalid', detail: 'https://x.org/join/1' })).toMatch(/^Das ist kein Einladungslink/);
    expect(
      errorText({
        code: 'invite_link_invalid',
        detail: 'http://-Einladungslinks gelten nur für Server auf diesem Rechner oder im lokalen Netz: Anmeldedaten gingen sonst unverschlüsselt über fremde Netze'
      })
    ).toMatch(/^Einladungslinks mit http:\/\//);
    expect(errorText({ code: 'brand_new', detail: null })).toBe('Unbekannter Fehler: brand_new');
    expect(errorText({ code: '__proto__', detail: null })).toBe('Unbekannter Fehler: __proto__');
    expect(errorText({ code: 'brand_new', detail: '{{code}} $t(common.close) <script>' })).toBe(
      'Unbekannter Fehler: {{code}} $t(common.close) <script>'
    );
    expect(errorMessage(new Error('weg'))).toBe('weg');
    languageState.apply('en');
    expect(errorText({ code: 'not_connected', detail: null })).toBe('Instance not connected');
    expect(translate('errors.notConnected')).toBe('Instance not connected');
  });
});
