// The UI's only road to the backend: command methods, event subscriptions and error texts.
// Inside the desktop shell the methods call the backend; in a plain browser `bridge` is the
// in-memory demo backend, so every view also runs without a server.
import { translate } from './i18n.svelte';
import type { Id } from './json';
import { inShell, invoke, listen, listenText } from './shell';
import { stateReader } from './stateEvents';
import { demo } from './demo/backend';

export { inShell } from './shell';

export interface UiError {
  code: string;
  detail: string | null;
}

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

// ---- records the UI uses (shapes of the backend's JSON) ----

export interface AccountInfo {
  id: Id;
  server_url: string;
  username: string;
  name: string;
  remembered: boolean;
}

export type View = Record<string, unknown> & { name?: string; me?: Id };

export interface Reaction {
  emoji: string;
  users: Id[];
}

export interface Message {
  id: Id;
  channel: Id;
  author: Id;
  mentions?: Id[];
  mention_everyone?: boolean;
  reactions?: Reaction[];
  [key: string]: unknown;
}

export interface BotStats {
  connections_open: number;
  connections_total: number;
  last_connected_ms: number | null;
  last_disconnected_ms: number | null;
  messages_sent: number;
  last_message_ms: number | null;
}

/** A bot account as the administration lists it and as its creation answers it. */
export interface Bot {
  id: Id;
  username: string;
  created_by: Id;
  created_ms: number;
  user: Id | null;
  registered_ms: number | null;
  stats: BotStats;
}

export interface ReactionEvent {
  channel: Id;
  message: Id;
  user: Id;
  emoji: string;
  added: boolean;
}

export type ConnectionStatus =
  | { state: 'connected' }
  | { state: 'connecting' }
  | { state: 'reconnecting' | 'disconnected'; reason: unknown };

export interface Holder {
  kind: 'channel' | 'category';
  id: Id;
}

type Args = Record<string, unknown>;

/** Methods with their command and argument keys; keys marked "?" are sent as null when absent. */
const COMMANDS: [method: string, command: string, keys: string[]][] = [
  ['restore', 'restore', []],
  ['disconnect', 'disconnect', ['instance']],
  ['getState', 'get_state', ['instance']],
  ['fetchMessages', 'fetch_messages', ['instance', 'channel', 'before?']],
  ['sendMessage', 'send_message', ['instance', 'channel', 'content', 'attachments?']],
  ['react', 'react', ['instance', 'channel', 'message', 'emoji', 'add']],
  ['notify', 'system_notify', ['title', 'body']],
  ['createChannel', 'create_channel', ['instance', 'name', 'kind', 'category', 'overrides?']],
  ['deleteChannel', 'delete_channel', ['instance', 'channel']],
  ['renameChannel', 'rename_channel', ['instance', 'channel', 'name']],
  ['createCategory', 'create_category', ['instance', 'name']],
  ['renameCategory', 'rename_category', ['instance', 'category', 'name']],
  ['deleteCategory', 'delete_category', ['instance', 'category']],
  ['moveCategory', 'move_category', ['instance', 'category', 'before']],
  ['moveChannel', 'move_channel', ['instance', 'channel', 'category', 'before']],
  ['updateProfile', 'update_profile', ['instance', 'displayName', 'about']],
  ['createRole', 'create_role', ['instance', 'name', 'color', 'position', 'permissions']],
  ['updateRole', 'update_role', ['instance', 'role', 'name', 'color', 'permissions']],
  ['deleteRole', 'delete_role', ['instance', 'role']],
  ['moveRole', 'move_role', ['instance', 'role', 'before']],
  ['setMemberRole', 'set_member_role', ['instance', 'user', 'role', 'assigned', 'scope?']],
  ['createConversation', 'conversation_create', ['instance', 'members', 'title?']],
  ['leaveConversation', 'conversation_leave', ['instance', 'conversation']],
  ['changePassword', 'account_change_password', ['instance', 'current', 'new']],
  ['sessions', 'account_sessions', ['instance']],
  ['endSession', 'account_end_session', ['instance', 'id']],
  ['deleteAccount', 'account_delete', ['instance', 'password']],
  ['joinPreview', 'join_preview', ['serverUrl', 'invite']],
  ['joinResolve', 'join_resolve', ['link']],
  ['joinCheckSetup', 'join_check_setup', ['serverUrl', 'setupToken']],
  ['joinTake', 'join_take', []],
  ['listInvites', 'invites_list', ['instance']],
  ['createInvite', 'invites_create', ['instance', 'expiresInMs', 'maxUses', 'role']],
  ['revokeInvite', 'invites_revoke', ['instance', 'invite']],
  ['updateServer', 'server_update', ['instance', 'patch']],
  ['setServerPassword', 'server_set_password', ['instance', 'password']],
  ['kickMember', 'member_kick', ['instance', 'user', 'reason']],
  ['disconnectMember', 'member_disconnect', ['instance', 'user']],
  ['moderationLog', 'moderation_log', ['instance']],
  ['reconnectInstance', 'reconnect_instance', ['instance']],
  ['moderateVoice', 'member_voice_moderate', ['instance', 'user', 'muted', 'deafened']],
  ['moveMember', 'member_voice_move', ['instance', 'user', 'channel']],
  ['banMember', 'member_ban', ['instance', 'user', 'reason']],
  ['unbanMember', 'member_unban', ['instance', 'user']],
  ['listBots', 'bots_list', ['instance']],
  ['createEmoji', 'emoji_create', ['instance', 'name', 'file']],
  ['renameEmoji', 'emoji_rename', ['instance', 'emoji', 'name']],
  ['deleteEmoji', 'emoji_delete', ['instance', 'emoji']],
  ['createBot', 'bots_create', ['instance', 'username']],
  ['deleteBot', 'bots_delete', ['instance', 'bot']],
  ['settingsGet', 'settings_get', []],
  ['settingsSet', 'settings_set', ['section', 'values']]
];

export const commandTable = COMMANDS;

export interface Session {
  id: Id;
  created_ms: number;
  current: boolean;
}

export interface JoinPreview {
  name: string;
  join_policy: string;
  protocol_version: number;
  setup_required: boolean;
  invite?: string;
}

export interface CreatedInvite {
  invite: Record<string, unknown>;
  code: string;
  client_link: string;
  /** null for a plain-http server outside this machine and the local network */
  browser_link: string | null;
}

type Rec = Record<string, unknown>;

/** The backend as the UI sees it: 54 command methods, 7 subscriptions and the demo flag. */
export interface Bridge {
  readonly demo: boolean;
  restore(): Promise<AccountInfo[]>;
  connect(args: Args): Promise<{ info: AccountInfo; view: View }>;
  disconnect(instance: Id): Promise<void>;
  getState(instance: Id): Promise<View | null>;
  fetchMessages(instance: Id, channel: Id, before?: Id | null): Promise<Message[]>;
  sendMessage(instance: Id, channel: Id, content: string, attachments?: Id[] | null): Promise<void>;
  react(instance: Id, channel: Id, message: Id, emoji: string, add: boolean): Promise<void>;
  notify(title: string, body: string): Promise<boolean>;
  createChannel(instance: Id, name: string, kind: string, category: Id | null, overrides?: unknown[] | null): Promise<Id>;
  deleteChannel(instance: Id, channel: Id): Promise<void>;
  renameChannel(instance: Id, channel: Id, name: string): Promise<void>;
  createCategory(instance: Id, name: string): Promise<Id>;
  renameCategory(instance: Id, category: Id, name: string): Promise<void>;
  deleteCategory(instance: Id, category: Id): Promise<void>;
  moveCategory(instance: Id, category: Id, before: Id | null): Promise<void>;
  moveChannel(instance: Id, channel: Id, category: Id | null, before: Id | null): Promise<void>;
  updateProfile(instance: Id, displayName: string | null, about: string | null): Promise<void>;
  createRole(instance: Id, name: string, color: string | null, position: number, permissions: number | bigint): Promise<Id>;
  updateRole(instance: Id, role: Id, name: string, color: string | null, permissions: number | bigint): Promise<void>;
  deleteRole(instance: Id, role: Id): Promise<void>;
  moveRole(instance: Id, role: Id, before: Id | null): Promise<void>;
  setMemberRole(instance: Id, user: Id, role: Id, assigned: boolean, scope?: unknown): Promise<void>;
  createConversation(instance: Id, members: Id[], title?: string | null): Promise<Id>;
  leaveConversation(instance: Id, conversation: Id): Promise<void>;
  setOverrides(instance: Id, holder: Holder, overrides: unknown[]): Promise<void>;
  changePassword(instance: Id, current: string, next: string): Promise<void>;
  sessions(instance: Id): Promise<Session[]>;
  endSession(instance: Id, id: Id): Promise<void>;
  deleteAccount(instance: Id, password: string): Promise<void>;
  joinPreview(serverUrl: string, invite: string | null): Promise<JoinPreview>;
  joinResolve(link: string): Promise<{ server_url: string; code: string; preview: JoinPreview }>;
  joinCheckSetup(serverUrl: string, setupToken: string): Promise<void>;
  joinTake(): Promise<string[]>;
  listInvites(instance: Id): Promise<Rec[]>;
  createInvite(instance: Id, expiresInMs: number | null, maxUses: number | null, role: Id | null): Promise<CreatedInvite>;
  revokeInvite(instance: Id, invite: Id): Promise<void>;
  updateServer(instance: Id, patch: Rec): Promise<void>;
  setServerPassword(instance: Id, password: string | null): Promise<void>;
  kickMember(instance: Id, user: Id, reason: string | null): Promise<void>;
  disconnectMember(instance: Id, user: Id): Promise<void>;
  moderationLog(instance: Id): Promise<Rec[]>;
  reconnectInstance(instance: Id): Promise<void>;
  moderateVoice(instance: Id, user: Id, muted: boolean | null, deafened: boolean | null): Promise<void>;
  moveMember(instance: Id, user: Id, channel: Id): Promise<void>;
  banMember(instance: Id, user: Id, reason: string | null): Promise<void>;
  unbanMember(instance: Id, user: Id): Promise<void>;
  listBots(instance: Id): Promise<Rec[]>;
  createEmoji(instance: Id, name: string, file: Id): Promise<Id>;
  renameEmoji(instance: Id, emoji: Id, name: string): Promise<void>;
  deleteEmoji(instance: Id, emoji: Id): Promise<void>;
  createBot(instance: Id, username: string): Promise<{ bot: Bot; token: string }>;
  deleteBot(instance: Id, bot: Id): Promise<void>;
  settingsGet(): Promise<Record<string, unknown>>;
  settingsSet(section: string, values: Record<string, unknown>): Promise<Record<string, unknown>>;
  onState(cb: (instance: Id, view: View) => void): void;
  onMessage(cb: (instance: Id, message: Message) => void): void;
  onReaction(cb: (instance: Id, reaction: ReactionEvent) => void): void;
  onConnection(cb: (instance: Id, status: ConnectionStatus) => void): void;
  onSound(cb: (instance: Id, event: string) => void): void;
  onSettingsChanged(cb: (section: string, value: unknown) => void): void;
  onJoinLink(cb: () => void): void;
  /** What the backend must tell the user outside any command (a display text). */
  onNotice(cb: (text: string) => void): void;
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
  for (const [method, command, keys] of COMMANDS) {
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
export const bridge: Bridge = inShell || !__KORVANE_DEMO__ ? shellBridge() : demo().backend;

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
