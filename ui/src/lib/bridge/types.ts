// The backend as the UI sees it, apart from any code that reaches it: the records of its JSON,
// the `Bridge` interface with the table of its command methods, the files interface and the
// desktop shell's host object. The bridge and the demo backend both build on these.
import type { Id } from './json';

export interface UiError {
  code: string;
  detail: string | null;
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

// ---- the instance's files ----

export interface FileRecord {
  id: Id;
  uploader: Id;
  name: string;
  content_type: string;
  size: number;
  sha256: string;
  created_ms: number;
  usages: Record<string, unknown>[];
}

export interface StorageUsage {
  used_bytes: number;
  max_storage: number | null;
}

export interface UploadOptions {
  name?: string;
  stripMetadata?: boolean;
}

export interface FilesApi {
  upload(instance: Id, file: Blob & { name?: string }, options?: UploadOptions): Promise<Id>;
  list(instance: Id): Promise<FileRecord[]>;
  usage(instance: Id): Promise<StorageUsage>;
  content(instance: Id, file: Id): Promise<ArrayBuffer>;
  save(instance: Id, file: Id, name: string): Promise<string | null>;
  reveal(path: string): Promise<void>;
  remove(instance: Id, file: Id): Promise<void>;
  setAvatar(instance: Id, file: Id | null): Promise<void>;
}

// ---- the desktop shell's host object ----

export interface ShellHost {
  /** JSON text or raw bytes in; JSON text or bytes out. Rejects with {error: UiError JSON text} or {refusal: text}. */
  invoke(command: string, body: string | Uint8Array, headers?: Record<string, string>): Promise<string | ArrayBuffer>;
  /** The handler receives the payload as JSON text, or null for events without one. */
  listen(event: string, handler: (payload: string | null) => void): Promise<() => void>;
  /**
   * A byte channel from the backend (video frames). Passed as a command argument it is written
   * {"id": n}; each message reaches `onmessage` as an ArrayBuffer, in order.
   */
  channel(onmessage: (message: ArrayBuffer) => void): { id: number; toJSON(): { id: number } };
}
