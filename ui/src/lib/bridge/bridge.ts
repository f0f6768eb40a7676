// The UI's only road to the backend: command methods, event subscriptions and error texts.
// Inside the desktop shell the methods call the backend; in a plain browser `bridge` is the
// in-memory demo backend, so every view also runs without a server.
import { translate } from '../i18n/i18n.svelte';
import type { Id } from './json';
import { inShell, invoke, listen, listenText, pageDemo } from './shell';
import { stateReader } from './stateEvents';
import { commandTable, type Bridge, type ConnectionStatus, type Holder, type Message, type ReactionEvent, type UiError, type View } from './types';

export { inShell } from './shell';
export { commandTable } from './types';
export type * from './types';

type Args = Record<string, unknown>;

export function isUiError(value: unknown): value is UiError {
  return typeof value === 'object' && value !== null && typeof (value as { code?: unknown }).code === 'string';
}

/** Text form of any failure for the debug log. */
export function describeFailure(value: unknown): string {
  if (isUiError(value)) {
    const detail = value.detail;
    return detail != null && detail !== '' ? `${value.code} (${detail})` : value.code;
  }
  if (value instanceof Error) return value.stack || `${value.name}: ${value.message}`;
  return String(value);
}

/** Writes a line into the backend's debug log; does nothing outside the shell, never fails. */
export function writeUiLog(level: 'error' | 'warn' | 'info' | 'debug', message: string): void {
  if (!inShell) return;
  invoke('debug_log_write', { level, message }).catch(() => {});
}

/** A command call whose failure is logged once at warn and rethrown unchanged. */
export async function invokeLogged<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return await invoke<T>(command, args);
  } catch (failure) {
    writeUiLog('warn', `${command} fehlgeschlagen: ${describeFailure(failure)}`);
    throw failure;
  }
}

let errorLoggingInstalled = false;

export function installErrorLogging(): void {
  if (errorLoggingInstalled || !inShell) return;
  errorLoggingInstalled = true;
  window.addEventListener('error', (event) => {
    writeUiLog('error', 'Fehler in der Oberfläche: ' + describeFailure(event.error ?? event.message));
  });
  window.addEventListener('unhandledrejection', (event) => {
    writeUiLog('error', 'Unbehandelter Fehler: ' + describeFailure(event.reason));
  });
}

function argsFor(keys: string[], params: unknown[]): Args {
  const args: Args = {};
  keys.forEach((name, i) => {
    const optional = name.endsWith('?');
    const key = optional ? name.slice(0, -1) : name;
    const value = params[i];
    args[key] = value === undefined && optional ? null : value;
  });
  return args;
}

type Payload = Record<string, unknown>;

function subscribe(event: string, deliver: (payload: Payload) => void) {
  void listen(event, (payload) => deliver((payload ?? {}) as Payload));
}

export function shellBridge(): Bridge {
  const b: Record<string, unknown> = { demo: false };
  for (const [method, command, keys] of commandTable) {
    b[method] = (...params: unknown[]) => invokeLogged(command, argsFor(keys, params));
  }
  b.connect = (args: Args) => invokeLogged('connect', { ...args });
  b.setOverrides = (instance: Id, holder: Holder, overrides: unknown[]) =>
    invokeLogged('set_overrides', {
      instance,
      channel: holder.kind === 'channel' ? holder.id : null,
      category: holder.kind === 'category' ? holder.id : null,
      overrides
    });
  b.onState = (cb: (i: Id, v: View) => void) => {
    const read = stateReader();
    void listenText('korvane://state', (text) => {
      const { instance, view } = read(text ?? '{}');
      cb(instance, view);
    });
  };
  b.onMessage = (cb: (i: Id, m: Message) => void) =>
    subscribe('korvane://message', (p) => cb(p.instance as Id, p.message as Message));
  b.onReaction = (cb: (i: Id, r: ReactionEvent) => void) =>
    subscribe('korvane://reaction', (p) => {
      const { instance, ...rest } = p;
      cb(instance as Id, rest as unknown as ReactionEvent);
    });
  b.onConnection = (cb: (i: Id, s: ConnectionStatus) => void) =>
    subscribe('korvane://connection', (p) => cb(p.instance as Id, p.status as ConnectionStatus));
  b.onSound = (cb: (i: Id, e: string) => void) => subscribe('korvane://sound', (p) => cb(p.instance as Id, p.event as string));
  b.onSettingsChanged = (cb: (s: string, v: unknown) => void) =>
    subscribe('korvane://settings_changed', (p) => cb(p.section as string, p.value));
  b.onJoinLink = (cb: () => void) => void listen('korvane://join', () => cb());
  b.onNotice = (cb: (text: string) => void) => subscribe('korvane://notice', (p) => cb(p.text as string));
  return b as unknown as Bridge;
}

/** Inside the shell the backend; in a plain browser the demo, which only the demo build contains. */
export const bridge: Bridge = pageDemo ? pageDemo.backend : shellBridge();

// ---- error texts ----

const ERROR_KEYS: Record<string, string> = {
  not_connected: 'errors.notConnected',
  invalid_url: 'errors.invalidUrl',
  not_logged_in: 'errors.unauthorized',
  unauthorized: 'errors.unauthorized',
  unreachable: 'errors.unreachable',
  connection_lost: 'errors.connectionLost',
  session_rejected: 'errors.sessionRejected',
  unsupported_version: 'errors.unsupportedVersion',
  timeout: 'errors.timeout',
  resync_required: 'errors.resyncRequired',
  protocol: 'errors.protocol',
  no_voice_session: 'errors.noVoiceSession',
  audio_device: 'errors.audioDevice',
  voice_rejected: 'errors.voiceRejected',
  voice_removed: 'errors.voiceRemoved',
  voice_failed: 'errors.voiceFailed',
  screen_capture: 'errors.screenCapture',
  invite_link_invalid: 'errors.inviteLinkInvalid',
  forbidden: 'errors.forbidden',
  not_found: 'errors.notFound',
  conflict: 'errors.conflict',
  invalid_input: 'errors.invalidInput',
  rate_limited: 'errors.rateLimited',
  registration_closed: 'errors.registrationClosed',
  setup_token_required: 'errors.setupTokenRequired',
  setup_token_invalid: 'errors.setupTokenInvalid',
  internal: 'errors.internal',
  invite_invalid: 'errors.inviteInvalid',
  invite_expired: 'errors.inviteExpired',
  server_password_wrong: 'errors.serverPasswordWrong',
  banned: 'errors.banned',
  password_wrong: 'errors.passwordWrong',
  file_too_large: 'errors.fileTooLarge',
  storage_full: 'errors.storageFull',
  user_storage_full: 'errors.userStorageFull',
  file_type_not_allowed: 'errors.fileTypeNotAllowed',
  emoji_limit_reached: 'errors.emojiLimitReached',
  owner_cannot_delete: 'errors.ownerCannotDelete',
  save_failed: 'errors.saveFailed',
  encryption: 'errors.encryption',
  conversation_not_ready: 'errors.conversationNotReady',
  bot_token_invalid: 'errors.botTokenInvalid'
};

export const errorCodes = [...Object.keys(ERROR_KEYS), 'kicked'];

// How the backend's reason for refusing a plain-http invite link begins.
const PLAIN_HTTP_REFUSAL = 'http://-Einladungslinks ';

export function errorText(error: UiError): string {
  const hasDetail = error.detail != null && error.detail !== '';
  if (error.code === 'kicked') {
    return hasDetail ? translate('errors.kickedReason', { reason: error.detail }) : translate('errors.kicked');
  }
  // The one invite link the backend refuses with a reason: plain http to a server abroad.
  if (error.code === 'invite_link_invalid' && error.detail?.startsWith(PLAIN_HTTP_REFUSAL)) {
    return translate('errors.inviteLinkPlainHttp');
  }
  const key = Object.hasOwn(ERROR_KEYS, error.code) ? ERROR_KEYS[error.code] : undefined;
  if (key) return translate(key);
  return translate('errors.unknown', { detail: error.detail ?? error.code });
}

export function errorMessage(value: unknown): string {
  if (isUiError(value)) {
    if (value.detail != null && value.detail !== '') console.debug(`Korvane: ${value.code}: ${value.detail}`);
    return errorText(value);
  }
  if (value instanceof Error) return value.message;
  return String(value);
}

export function focusSoon(element: HTMLElement | null | undefined): void {
  requestAnimationFrame(() => element?.focus());
}
