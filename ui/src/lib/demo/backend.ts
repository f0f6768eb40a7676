// The in-memory backend behind `bridge` in a plain browser: every command with the backend's
// validation, records, error codes and events, on demo instances that live as long as the page.
// Only the settings survive a reload, in local storage.
import type { AccountInfo, Bridge, ConnectionStatus, Holder, Message, ReactionEvent, UiError, View } from '../bridge';
import { INVITE_ALPHABET, normalizeInviteCode, normalizeServerUrl, parseInviteLink, type InviteLink } from '../addresses';
import { splitCodeSpans } from '../emoji';
import type { FileRecord, FilesApi } from '../files';
import { cloneJson, sameId, stringifyJson, type Id } from '../json';
import { stateReader, statePayload } from '../stateEvents';
import { DEMO_ACCOUNT_PASSWORD, DEMO_SERVER_PASSWORD, DEMO_SETUP_TOKEN } from './fixtures';
import { demoBot, demoMessages, demoSessions, demoView, DEMO_ME, DEMO_MODERATOR, OFFTOPIC_CHANNEL, seededUsages } from './seed';

const SETTINGS_KEY = 'korvane.demo.settings';
const PAGE = 50;
const MAX_REACTIONS = 20;
const MAX_CONVERSATION_OTHERS = 9;
const WELCOME_DELAY_MS = 6000;

type Rec = Record<string, unknown>;
type Channel = Rec & { id: Id; name: string; kind: string; voice_members: Id[]; category: Id | null; overrides: unknown[] };
type Category = Rec & { id: Id; name: string; channels: Channel[]; overrides: unknown[] };
type Role = Rec & { id: Id; name: string; color: string | null; position: number; permissions: number };
type Member = Rec & { user: Id; username: string; display_name: string | null; roles: Id[]; scoped_roles: Rec[]; bot: boolean };
type Listener<A extends unknown[]> = (...args: A) => void;

/** The view's typed parts the demo changes. */
interface DemoState extends View {
  name: string;
  me: Id;
  categories: Category[];
  uncategorized: Channel[];
  conversations: Channel[];
  roles: Role[];
  members: Member[];
  manageable_roles: Id[];
  files: Rec[];
  invites: Rec[];
  emojis: (Rec & { id: Id; name: string })[];
  bans: Rec[];
  settings: Rec;
  voice_states: Record<string, Rec>;
}

interface DemoInstance {
  info: AccountInfo;
  state: DemoState;
  sessions: { id: Id; created_ms: number; current: boolean }[];
  messages: Map<string, Message[]>;
  bots?: Rec[];
  log: Rec[];
}

const failure = (code: string, detail: string | null = null): UiError => ({ code, detail });

function readSettings(): Rec {
  try {
    const text = localStorage.getItem(SETTINGS_KEY);
    const value: unknown = text == null ? null : JSON.parse(text);
    if (value && typeof value === 'object' && !Array.isArray(value)) return value as Rec;
  } catch {
    /* unreadable storage: start fresh */
  }
  return { version: 1 };
}

function writeSettings(settings: Rec) {
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
  } catch {
    /* storage full or blocked: the settings live on in memory */
  }
}

/** Random bytes from the platform's cryptographic generator. */
function randomBytes(n: number): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(n));
}

/** A fresh invite code; 256 is a multiple of 32, so every character is equally likely. */
export function randomInviteCode(): string {
  return [...randomBytes(10)].map((b) => INVITE_ALPHABET[b % 32]).join('');
}

export function randomToken(): string {
  return [...randomBytes(32)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

/** A readable name for a demo address: the second-to-last label of its host, capitalised. */
export function instanceNameFromUrl(url: string): string {
  let host = '';
  try {
    host = new URL(url).hostname;
  } catch {
    host = '';
  }
  if (host === '' || host.startsWith('[') || /^[0-9.:]+$/.test(host) || host === 'localhost') return 'Korvane Demo';
  const labels = host.split('.');
  const label = labels.length > 1 ? labels[labels.length - 2] : labels[0];
  return label.charAt(0).toUpperCase() + label.slice(1);
}

const isNewInstance = (url: string) => /new|neu/i.test(url);
const joinPolicy = (url: string) => (/open/i.test(url) ? 'open' : /pass/i.test(url) ? 'password' : 'invite');

function inviteState(code: string): 'valid' | 'expired' | 'invalid' {
  const normal = normalizeInviteCode(code);
  if (normal === null) return 'invalid';
  return normal.startsWith('Z') ? 'expired' : 'valid';
}

/** The server a resolved invite link points to: its own scheme, or for app links http on local networks. */
export function inviteServerUrl(link: InviteLink): string {
  const local = /^(localhost|127\.|10\.|192\.168\.|\[::1\])/i.test(link.authority);
  return `${link.scheme ?? (local ? 'http' : 'https')}://${link.authority}`;
}

const isWordChar = (c: string | undefined) => c !== undefined && /[\p{L}\p{N}_]/u.test(c);

/** Members written as <@id> and a stand-alone @everyone, outside code spans. */
export function findMentions(text: string, isMember: (user: Id) => boolean): { mentions: Id[]; everyone: boolean } {
  const mentions: Id[] = [];
  let everyone = false;
  for (const seg of splitCodeSpans(text)) {
    if (seg.code) continue;
    for (const m of seg.text.matchAll(/<@([0-9]+)>/g)) {
      const n = Number(m[1]);
      const id: Id = Number.isSafeInteger(n) ? n : BigInt(m[1]);
      if (isMember(id) && !mentions.some((x) => sameId(x, id))) mentions.push(id);
    }
    for (const m of seg.text.matchAll(/@everyone/g)) {
      const at = m.index ?? 0;
      if (!isWordChar(seg.text[at - 1]) && !isWordChar(seg.text[at + m[0].length])) everyone = true;
    }
  }
  return { mentions, everyone };
}

const trimmedOrNull = (text: unknown) => (typeof text === 'string' && text.trim() !== '' ? text.trim() : null);

export interface DemoHooks {
  uploaded(instance: Id, file: Rec): void;
  setAvatar(instance: Id, file: Id | null): void;
}

/** What other people on a demo instance do: the browser tests and benchmarks play them. */
export interface DemoPeers {
  /** A message from another member, arriving as any message does. */
  post(instance: Id, channel: Id, author: Id, text: string, extra?: Rec): Message;
  /** Replaces a channel's stored history, oldest first. */
  setHistory(instance: Id, channel: Id, messages: Message[]): void;
  /** More members in the instance's view. */
  addMembers(instance: Id, members: Rec[]): void;
  /** More categories with their channels, after the existing ones. */
  addCategories(instance: Id, categories: Rec[]): void;
  /** Replaces top-level fields of the instance's view (rights, members, settings), as an administrator elsewhere would. */
  setView(instance: Id, fields: Rec): void;
  /** A member joins a voice room (null: leaves every room), with its voice state. */
  setVoice(instance: Id, user: Id, channel: Id | null, state?: Rec): void;
  /** The instance's view as the backend writes it into a state event. */
  viewText(instance: Id): string;
  /** A state event from its text, read as the page reads the shell's events. */
  deliverState(instance: Id, text: string): void;
}

export interface Demo {
  backend: Bridge;
  files: FilesApi;
  peers: DemoPeers;
}

export function createDemo(): Demo {
  const instances = new Map<string, DemoInstance>();
  let nextInstance = 1;
  let nextObject = 1000;
  let settings = readSettings();
  const attachments = new Map<string, { id: Id; name: string; content_type: string; size: number }>();
  const listeners = {
    state: [] as Listener<[Id, View]>[],
    message: [] as Listener<[Id, Message]>[],
    reaction: [] as Listener<[Id, ReactionEvent]>[],
    connection: [] as Listener<[Id, ConnectionStatus]>[],
    settings: [] as Listener<[string, unknown]>[]
  };

  function lookup(instance: Id): DemoInstance {
    const i = instances.get(String(instance));
    if (!i) throw failure('not_connected');
    return i;
  }

  function allChannels(s: DemoState): Channel[] {
    return [...s.categories.flatMap((c) => c.channels), ...s.uncategorized];
  }

  function emitState(instance: Id) {
    const i = lookup(instance);
    for (const c of i.state.categories) for (const ch of c.channels) ch.category = c.id;
    for (const ch of i.state.uncategorized) ch.category = null;
    deliver(instance, stringifyJson(i.state));
  }

  /** A view's text to the state listeners, read as the shell's events are read. */
  const readState = stateReader();
  function deliver(instance: Id, text: string) {
    const { view } = readState(statePayload(instance, text));
    for (const cb of listeners.state) cb(instance, view);
  }

  /** Applies a change to one instance's view, then tells the state listeners. */
  function change<T>(instance: Id, fn: (i: DemoInstance) => T): T {
    const i = lookup(instance);
    const result = fn(i);
    emitState(instance);
    return result;
  }

  function member(s: DemoState, user: Id): Member | undefined {
    return s.members.find((m) => sameId(m.user, user));
  }

  function sortRoles(s: DemoState) {
    s.roles.sort((a, b) => b.position - a.position || Number(BigInt(a.id) - BigInt(b.id)));
    s.manageable_roles = s.roles.map((r) => r.id);
  }

  /** Derived member fields: roles in role-list order, the first as hoist, the first colour. */
  function deriveMembers(s: DemoState) {
    sortRoles(s);
    for (const m of s.members) {
      const held = s.roles.filter((r) => m.roles.some((id) => sameId(id, r.id)));
      m.roles = held.map((r) => r.id);
      m.hoist = held[0]?.id ?? null;
      m.color = held.find((r) => r.color)?.color ?? null;
    }
  }

  function leaveVoice(s: DemoState, user: Id) {
    for (const ch of allChannels(s)) ch.voice_members = ch.voice_members.filter((u) => !sameId(u, user));
  }

  function logEntry(i: DemoInstance, action: string, user: Id, reason: string | null) {
    const m = member(i.state, user);
    const username = m?.username ?? (i.state.bans.find((b) => sameId(b.user, user))?.username as string | undefined) ?? String(user);
    i.log.unshift({ action, user, username, actor: i.state.me, reason, created_ms: Date.now() });
  }

  function preview(serverUrl: string, invite: string | null) {
    const url = normalizeServerUrl(serverUrl);
    const answer: Rec = { name: instanceNameFromUrl(url), join_policy: joinPolicy(url), protocol_version: 1, setup_required: isNewInstance(url) };
    if (invite != null && invite.trim() !== '') answer.invite = inviteState(invite);
    return answer;
  }

  function checkName(name: string, pattern: RegExp) {
    if (!pattern.test(name)) throw failure('invalid_input', name);
  }

  const EMOJI_NAME = /^[a-z0-9_]{2,32}$/;
  const BOT_NAME = /^[a-z0-9_.-]{2,32}$/;

  function findEmoji(s: DemoState, emoji: Id) {
    const e = s.emojis.find((x) => sameId(x.id, emoji));
    if (!e) throw failure('not_found');
    return e;
  }

  const b = {
    demo: true,

    // ---- sign-in and joining ----

    async connect(args: Rec) {
      const serverUrl = normalizeServerUrl(String(args.serverUrl ?? ''));
      if (args.register) {
        if (isNewInstance(serverUrl)) {
          const token = trimmedOrNull(args.setupToken);
          if (token === null) throw failure('setup_token_required');
          if (token !== DEMO_SETUP_TOKEN) throw failure('setup_token_invalid');
        } else if (typeof args.invite === 'string' && args.invite !== '') {
          const state = inviteState(args.invite);
          if (state === 'invalid') throw failure('invite_invalid', args.invite);
          if (state === 'expired') throw failure('invite_expired', args.invite);
        } else {
          const policy = joinPolicy(serverUrl);
          const password = typeof args.serverPassword === 'string' && args.serverPassword !== '' ? args.serverPassword : null;
          if (policy === 'password' && password !== null) {
            if (password !== DEMO_SERVER_PASSWORD) throw failure('server_password_wrong');
          } else if (policy !== 'open') {
            throw failure('registration_closed');
          }
        }
      }
      const username = trimmedOrNull(args.username) ?? 'du';
      const existing = [...instances.values()].find((i) => i.info.server_url === serverUrl && i.info.username === username);
      const id = existing ? existing.info.id : nextInstance++;
      const name = instanceNameFromUrl(serverUrl);
      const now = Date.now();
      const instance: DemoInstance = {
        info: { id, server_url: serverUrl, username, name, remembered: !!args.remember },
        state: demoView(username, name, now) as DemoState,
        sessions: demoSessions(now),
        messages: new Map([[String(20), demoMessages(name, now)]]),
        log: []
      };
      instances.set(String(id), instance);
      setTimeout(() => {
        if (instances.get(String(id)) !== instance) return;
        const message: Message = {
          id: nextObject++,
          channel: OFFTOPIC_CHANNEL,
          author: DEMO_MODERATOR,
          body: { kind: 'plaintext', data: '@everyone Schön, dass du da bist. Schau dich ruhig um.' },
          timestamp_ms: Date.now(),
          mention_everyone: true
        };
        appendMessage(instance, id, message);
      }, WELCOME_DELAY_MS);
      return cloneJson({ info: instance.info, view: instance.state });
    },

    async restore() {
      return [...instances.values()].map((i) => cloneJson(i.info));
    },

    async disconnect(instance: Id) {
      instances.delete(String(instance));
    },

    async getState(instance: Id) {
      return cloneJson(lookup(instance).state);
    },

    async joinPreview(serverUrl: string, invite: string | null) {
      return preview(serverUrl, invite);
    },

    async joinResolve(link: string) {
      const parsed = parseInviteLink(link);
      if (!parsed) throw failure('invite_link_invalid', link);
      const server_url = inviteServerUrl(parsed);
      return { server_url, code: parsed.code, preview: preview(server_url, parsed.code) };
    },

    async joinCheckSetup(serverUrl: string, setupToken: string) {
      const url = normalizeServerUrl(serverUrl);
      if (!isNewInstance(url) || trimmedOrNull(setupToken) !== DEMO_SETUP_TOKEN) throw failure('setup_token_invalid');
    },

    async joinTake() {
      const address = new URL(location.href);
      const link = address.searchParams.get('join');
      if (link === null) return [];
      address.search = '';
      history.replaceState(history.state, '', address.href);
      return [link];
    },

    // ---- messages ----

    async fetchMessages(instance: Id, channel: Id, before?: Id | null) {
      const list = lookup(instance).messages.get(String(channel)) ?? [];
      const older = before == null ? list : list.filter((m) => BigInt(m.id) < BigInt(before));
      return cloneJson(older.slice(-PAGE));
    },

    async sendMessage(instance: Id, channel: Id, content: string, attachmentIds?: Id[] | null) {
      const i = lookup(instance);
      const { mentions, everyone } = findMentions(content, (u) => !!member(i.state, u));
      const files = (attachmentIds ?? []).map((id) => attachments.get(String(id))).filter((a) => a !== undefined);
      const message: Message = {
        id: nextObject++,
        channel,
        author: i.state.me,
        body: { kind: 'plaintext', data: content },
        timestamp_ms: Date.now(),
        ...(files.length > 0 ? { attachments: cloneJson(files) } : {}),
        mentions,
        mention_everyone: everyone
      };
      appendMessage(i, instance, message);
    },

    async react(instance: Id, channel: Id, messageId: Id, emoji: string, add: boolean) {
      const i = lookup(instance);
      const message = (i.messages.get(String(channel)) ?? []).find((m) => sameId(m.id, messageId));
      if (!message) throw failure('not_found');
      const me = i.state.me;
      const reactions = (message.reactions ??= []);
      const existing = reactions.find((r) => r.emoji === emoji);
      const has = !!existing?.users.some((u) => sameId(u, me));
      if (has === add) return;
      if (add) {
        if (existing) existing.users.push(me);
        else if (reactions.length >= MAX_REACTIONS) throw failure('conflict');
        else reactions.push({ emoji, users: [me] });
      } else if (existing) {
        existing.users = existing.users.filter((u) => !sameId(u, me));
        if (existing.users.length === 0) message.reactions = reactions.filter((r) => r !== existing);
      }
      const event: ReactionEvent = { channel, message: messageId, user: me, emoji, added: add };
      for (const cb of listeners.reaction) cb(instance, cloneJson(event));
    },

    async notify(title: string, body: string) {
      if (typeof Notification === 'undefined' || document.hasFocus()) return false;
      if (Notification.permission === 'default') await Notification.requestPermission();
      if (Notification.permission !== 'granted') return false;
      new Notification(title, { body });
      return true;
    },

    // ---- channels and categories ----

    async createChannel(instance: Id, name: string, kind: string, category: Id | null, overrides?: unknown[] | null) {
      return change(instance, ({ state }) => {
        const id = nextObject++;
        const target = category == null ? undefined : state.categories.find((c) => sameId(c.id, category));
        const ch: Channel = {
          id,
          name,
          kind,
          permissions: 0x3fffff,
          voice_members: [],
          category: target?.id ?? null,
          overrides: cloneJson(overrides ?? [])
        };
        (target ? target.channels : state.uncategorized).push(ch);
        return id;
      });
    },

    async renameChannel(instance: Id, channel: Id, name: string) {
      change(instance, ({ state }) => {
        const ch = allChannels(state).find((c) => sameId(c.id, channel));
        if (ch) ch.name = name.trim();
      });
    },

    async deleteChannel(instance: Id, channel: Id) {
      change(instance, ({ state }) => {
        for (const c of state.categories) c.channels = c.channels.filter((ch) => !sameId(ch.id, channel));
        state.uncategorized = state.uncategorized.filter((ch) => !sameId(ch.id, channel));
      });
    },

    async createCategory(instance: Id, name: string) {
      return change(instance, ({ state }) => {
        const id = nextObject++;
        state.categories.push({ id, name, channels: [], overrides: [] });
        return id;
      });
    },

    async renameCategory(instance: Id, category: Id, name: string) {
      change(instance, ({ state }) => {
        const c = state.categories.find((x) => sameId(x.id, category));
        if (c) c.name = name.trim();
      });
    },

    async deleteCategory(instance: Id, category: Id) {
      change(instance, ({ state }) => {
        const c = state.categories.find((x) => sameId(x.id, category));
        if (!c) return;
        state.categories = state.categories.filter((x) => x !== c);
        state.uncategorized.push(...c.channels);
      });
    },

    async moveCategory(instance: Id, category: Id, before: Id | null) {
      change(instance, ({ state }) => {
        const c = state.categories.find((x) => sameId(x.id, category));
        if (!c) return;
        const rest = state.categories.filter((x) => x !== c);
        const at = before == null ? -1 : rest.findIndex((x) => sameId(x.id, before));
        rest.splice(at < 0 ? rest.length : at, 0, c);
        state.categories = rest;
      });
    },

    async moveChannel(instance: Id, channel: Id, category: Id | null, before: Id | null) {
      change(instance, ({ state }) => {
        const ch = allChannels(state).find((c) => sameId(c.id, channel));
        const target = category == null ? state.uncategorized : state.categories.find((c) => sameId(c.id, category))?.channels;
        if (!ch || !target) return;
        for (const c of state.categories) c.channels = c.channels.filter((x) => x !== ch);
        state.uncategorized = state.uncategorized.filter((x) => x !== ch);
        const list = category == null ? state.uncategorized : state.categories.find((c) => sameId(c.id, category))!.channels;
        const at = before == null ? -1 : list.findIndex((x) => sameId(x.id, before));
        list.splice(at < 0 ? list.length : at, 0, ch);
      });
    },

    async setOverrides(instance: Id, holder: Holder, overrides: unknown[]) {
      change(instance, ({ state }) => {
        const place =
          holder.kind === 'category'
            ? state.categories.find((c) => sameId(c.id, holder.id))
            : allChannels(state).find((c) => sameId(c.id, holder.id));
        if (place) place.overrides = cloneJson(overrides);
      });
    },

    // ---- roles, members, profile ----

    async createRole(instance: Id, name: string, color: string | null, position: number, permissions: number) {
      return change(instance, ({ state }) => {
        const id = nextObject++;
        state.roles.push({ id, name, color, position, permissions: Number(permissions), group: null });
        deriveMembers(state);
        return id;
      });
    },

    async updateRole(instance: Id, role: Id, name: string, color: string | null, permissions: number) {
      change(instance, ({ state }) => {
        const r = state.roles.find((x) => sameId(x.id, role));
        if (r) Object.assign(r, { name, color, permissions: Number(permissions) });
        deriveMembers(state);
      });
    },

    async deleteRole(instance: Id, role: Id) {
      change(instance, ({ state }) => {
        state.roles = state.roles.filter((x) => !sameId(x.id, role));
        deriveMembers(state);
      });
    },

    async moveRole(instance: Id, role: Id, before: Id | null) {
      change(instance, ({ state }) => {
        const r = state.roles.find((x) => sameId(x.id, role));
        if (r) {
          const rest = state.roles.filter((x) => x !== r);
          const at = before == null ? -1 : rest.findIndex((x) => sameId(x.id, before));
          rest.splice(at < 0 ? rest.length : at, 0, r);
          rest.forEach((x, n) => (x.position = rest.length - 1 - n));
          state.roles = rest;
        }
        deriveMembers(state);
      });
    },

    async setMemberRole(instance: Id, user: Id, role: Id, assigned: boolean, scope?: Rec | null) {
      change(instance, ({ state }) => {
        const m = member(state, user);
        if (!m) return;
        if (scope && scope.type !== 'server') {
          const key = JSON.stringify(cloneJson(scope));
          const rest = m.scoped_roles.filter((e) => !(sameId(e.role, role) && JSON.stringify(e.scope) === key));
          m.scoped_roles = assigned ? [...rest, { role, scope: cloneJson(scope) }] : rest;
        } else {
          const rest = m.roles.filter((r) => !sameId(r, role));
          m.roles = assigned ? [...rest, role] : rest;
          deriveMembers(state);
        }
      });
    },

    async updateProfile(instance: Id, displayName: string | null, about: string | null) {
      change(instance, ({ state }) => {
        const m = member(state, state.me);
        if (!m) return;
        m.display_name = trimmedOrNull(displayName);
        m.about = trimmedOrNull(about);
      });
    },

    async createConversation(instance: Id, members: Id[], title?: string | null) {
      return change(instance, ({ state }) => {
        const others = state.members.filter((m) => !sameId(m.user, state.me) && members.some((u) => sameId(u, m.user)));
        if (others.length === 0 || others.length > MAX_CONVERSATION_OTHERS || others.some((m) => m.bot)) throw failure('invalid_input');
        const id = nextObject++;
        state.conversations.push({
          id,
          name: trimmedOrNull(title) ?? others.map((m) => m.display_name || m.username).join(', '),
          kind: 'text',
          permissions: 0x7,
          voice_members: [],
          category: null,
          overrides: [],
          members: [state.me, ...others.map((m) => m.user)]
        });
        return id;
      });
    },

    async leaveConversation(instance: Id, conversation: Id) {
      change(instance, ({ state }) => {
        state.conversations = state.conversations.filter((c) => !sameId(c.id, conversation));
      });
    },

    // ---- account ----

    async changePassword(instance: Id, current: string) {
      const i = lookup(instance);
      if (current !== DEMO_ACCOUNT_PASSWORD) throw failure('password_wrong');
      i.sessions = i.sessions.filter((s) => s.current);
    },

    async sessions(instance: Id) {
      return cloneJson(lookup(instance).sessions);
    },

    async endSession(instance: Id, id: Id) {
      const i = lookup(instance);
      if (!i.sessions.some((s) => sameId(s.id, id))) throw failure('not_found');
      i.sessions = i.sessions.filter((s) => !sameId(s.id, id));
    },

    async deleteAccount(instance: Id, password: string) {
      const i = lookup(instance);
      if (password !== DEMO_ACCOUNT_PASSWORD) throw failure('password_wrong');
      if (member(i.state, i.state.me)?.owner) throw failure('owner_cannot_delete');
    },

    // ---- administration ----

    async listInvites(instance: Id) {
      return cloneJson(lookup(instance).state.invites);
    },

    async createInvite(instance: Id, expiresInMs: number | null, maxUses: number | null, role: Id | null) {
      return change(instance, (i) => {
        const code = randomInviteCode();
        const now = Date.now();
        const invite = {
          id: nextObject++,
          prefix: code.slice(0, 4),
          creator: i.state.me,
          created_ms: now,
          expires_ms: expiresInMs == null ? null : now + expiresInMs,
          max_uses: maxUses ?? null,
          uses: 0,
          role: role ?? null
        };
        i.state.invites.unshift(invite);
        const url = new URL(i.info.server_url);
        return cloneJson({ invite, code, client_link: `korvane://join/${url.host}/${code}`, browser_link: `${i.info.server_url}/invite/${code}` });
      });
    },

    async revokeInvite(instance: Id, invite: Id) {
      change(instance, ({ state }) => {
        state.invites = state.invites.filter((x) => !sameId(x.id, invite));
      });
    },

    async updateServer(instance: Id, patch: Rec) {
      change(instance, (i) => {
        for (const [key, value] of Object.entries(patch ?? {})) {
          if (key === 'name') {
            const name = typeof value === 'string' ? value.trim() : '';
            i.state.name = name;
            i.info.name = name;
          } else {
            i.state.settings[key] = cloneJson(value);
          }
        }
      });
    },

    async setServerPassword(instance: Id, password: string | null) {
      change(instance, ({ state }) => {
        state.settings.has_password = password != null;
      });
    },

    async kickMember(instance: Id, user: Id, reason: string | null) {
      change(instance, (i) => {
        if (!member(i.state, user)) throw failure('not_found');
        logEntry(i, 'kick', user, trimmedOrNull(reason));
        leaveVoice(i.state, user);
        delete i.state.voice_states[String(user)];
      });
    },

    async disconnectMember(instance: Id, user: Id) {
      change(instance, (i) => {
        const inVoice = allChannels(i.state).some((c) => c.voice_members.some((u) => sameId(u, user)));
        if (!member(i.state, user) || !inVoice) throw failure('conflict');
        logEntry(i, 'disconnect', user, null);
        leaveVoice(i.state, user);
        delete i.state.voice_states[String(user)];
      });
    },

    async moderateVoice(instance: Id, user: Id, muted: boolean | null, deafened: boolean | null) {
      change(instance, ({ state }) => {
        const m = member(state, user);
        if (!m) throw failure('not_found');
        m.server_muted = !!muted || !!deafened;
        m.server_deafened = !!deafened;
      });
    },

    async moveMember(instance: Id, user: Id, channel: Id) {
      change(instance, ({ state }) => {
        const target = allChannels(state).find((c) => sameId(c.id, channel) && c.kind === 'voice');
        if (!target) throw failure('not_found');
        leaveVoice(state, user);
        target.voice_members.push(user);
      });
    },

    async banMember(instance: Id, user: Id, reason: string | null) {
      change(instance, (i) => {
        const m = member(i.state, user);
        if (!m) throw failure('not_found');
        const why = trimmedOrNull(reason);
        logEntry(i, 'ban', user, why);
        i.state.members = i.state.members.filter((x) => x !== m);
        leaveVoice(i.state, user);
        delete i.state.voice_states[String(user)];
        i.state.bans.unshift({ user, username: m.username, actor: i.state.me, reason: why, created_ms: Date.now() });
      });
    },

    async unbanMember(instance: Id, user: Id) {
      change(instance, (i) => {
        if (!i.state.bans.some((x) => sameId(x.user, user))) return;
        logEntry(i, 'unban', user, null);
        i.state.bans = i.state.bans.filter((x) => !sameId(x.user, user));
      });
    },

    async moderationLog(instance: Id) {
      return cloneJson(lookup(instance).log);
    },

    async reconnectInstance(instance: Id) {
      lookup(instance);
      for (const cb of listeners.connection) cb(instance, { state: 'connected' });
    },

    async createEmoji(instance: Id, name: string, file: Id) {
      return change(instance, ({ state }) => {
        checkName(name, EMOJI_NAME);
        if (state.emojis.some((e) => e.name === name)) throw failure('conflict', name);
        const limit = typeof state.settings.max_emojis === 'number' ? state.settings.max_emojis : 200;
        if (state.emojis.length >= limit) throw failure('emoji_limit_reached');
        const id = nextObject++;
        state.emojis.push({ id, name, file, animated: false, creator: state.me });
        state.emojis.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
        return id;
      });
    },

    async renameEmoji(instance: Id, emoji: Id, name: string) {
      change(instance, ({ state }) => {
        const e = findEmoji(state, emoji);
        checkName(name, EMOJI_NAME);
        if (state.emojis.some((x) => x !== e && x.name === name)) throw failure('conflict', name);
        e.name = name;
        state.emojis.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
      });
    },

    async deleteEmoji(instance: Id, emoji: Id) {
      change(instance, ({ state }) => {
        const e = findEmoji(state, emoji);
        state.emojis = state.emojis.filter((x) => x !== e);
      });
    },

    async listBots(instance: Id) {
      const i = lookup(instance);
      i.bots ??= [demoBot(Date.now())];
      return cloneJson(i.bots);
    },

    async createBot(instance: Id, username: string) {
      const i = lookup(instance);
      const name = username.trim();
      checkName(name, BOT_NAME);
      i.bots ??= [demoBot(Date.now())];
      if (i.state.members.some((m) => m.username === name) || i.bots.some((x) => x.username === name)) throw failure('conflict', name);
      const bot = {
        id: nextObject++,
        username: name,
        created_by: i.state.me,
        created_ms: Date.now(),
        user: null,
        registered_ms: null,
        stats: { connections_open: 0, connections_total: 0, last_connected_ms: null, last_disconnected_ms: null, messages_sent: 0, last_message_ms: null }
      };
      i.bots.push(bot);
      return { bot: cloneJson(bot), token: randomToken() };
    },

    async deleteBot(instance: Id, botId: Id) {
      const i = lookup(instance);
      i.bots ??= [demoBot(Date.now())];
      const bot = i.bots.find((x) => sameId(x.id, botId));
      if (!bot) throw failure('not_found');
      i.bots = i.bots.filter((x) => x !== bot);
      if (bot.user != null) {
        change(instance, ({ state }) => {
          state.members = state.members.filter((m) => !sameId(m.user, bot.user));
          leaveVoice(state, bot.user as Id);
          delete state.voice_states[String(bot.user)];
        });
      }
    },

    // ---- settings ----

    async settingsGet() {
      return cloneJson(settings);
    },

    async settingsSet(section: string, values: Rec) {
      if (typeof section !== 'string' || section === '' || section === 'version') throw failure('invalid_input', String(section));
      const current = settings[section];
      const merged: Rec = current && typeof current === 'object' && !Array.isArray(current) ? { ...(current as Rec) } : {};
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
    onJoinLink: () => {},
    onNotice: () => {}
  };

  function appendMessage(i: DemoInstance, instance: Id, message: Message) {
    const key = String(message.channel);
    const list = i.messages.get(key) ?? [];
    list.push(message);
    i.messages.set(key, list);
    for (const cb of listeners.message) cb(instance, cloneJson(message));
  }

  const hooks: DemoHooks = {
    uploaded(instance, file) {
      if (!instances.has(String(instance))) return;
      change(instance, ({ state }) => void state.files.push(cloneJson(file)));
    },
    setAvatar(instance, file) {
      if (!instances.has(String(instance))) return;
      change(instance, ({ state }) => {
        const m = member(state, state.me);
        if (!m) return;
        if (file === null) delete m.avatar;
        else m.avatar = file;
      });
    }
  };

  const files = demoFiles(
    (instance) => instances.get(String(instance))?.state,
    (record) => attachments.set(String(record.id), record),
    hooks
  );

  const peers: DemoPeers = {
    post(instance, channel, author, text, extra = {}) {
      const i = lookup(instance);
      const { mentions, everyone } = findMentions(text, (u) => !!member(i.state, u));
      const message: Message = {
        id: nextObject++,
        channel,
        author,
        body: { kind: 'plaintext', data: text },
        timestamp_ms: Date.now(),
        mentions,
        mention_everyone: everyone,
        ...cloneJson(extra)
      };
      appendMessage(i, instance, message);
      return cloneJson(message);
    },
    setHistory(instance, channel, messages) {
      lookup(instance).messages.set(String(channel), cloneJson(messages));
    },
    addMembers(instance, members) {
      change(instance, ({ state }) => void state.members.push(...(cloneJson(members) as Member[])));
    },
    addCategories(instance, categories) {
      change(instance, ({ state }) => void state.categories.push(...(cloneJson(categories) as Category[])));
    },
    setView(instance, fields) {
      change(instance, ({ state }) => void Object.assign(state, cloneJson(fields)));
    },
    setVoice(instance, user, channel, state = {}) {
      change(instance, ({ state: s }) => {
        const room = channel === null ? undefined : allChannels(s).find((c) => sameId(c.id, channel));
        const inRoom = room?.voice_members.some((u) => sameId(u, user));
        if (!inRoom) leaveVoice(s, user);
        if (room && !inRoom) room.voice_members.push(user);
        if (room) s.voice_states[String(user)] = cloneJson(state);
        else delete s.voice_states[String(user)];
      });
    },
    viewText(instance) {
      return stringifyJson(lookup(instance).state);
    },
    deliverState(instance, text) {
      deliver(instance, text);
    }
  };

  return { backend: b as unknown as Bridge, files, peers };
}

/** The instance's upload limits, as the server applies them: size per file and allowed types. */
function refuseUpload(limits: unknown, type: string, size: number) {
  const { max_file_size, allowed_types } = (limits ?? {}) as { max_file_size?: unknown; allowed_types?: unknown };
  if (typeof max_file_size === 'number' && size > max_file_size) throw failure('file_too_large');
  if (!Array.isArray(allowed_types) || allowed_types.length === 0) return;
  const media = (type || 'application/octet-stream').split(';')[0].trim().toLowerCase();
  const family = `${media.split('/')[0]}/*`;
  const allowed = allowed_types.some((t) => typeof t === 'string' && [media, family].includes(t.toLowerCase()));
  if (!allowed) throw failure('file_type_not_allowed', media);
}

interface StoredFile {
  record: FileRecord;
  bytes?: ArrayBuffer;
}

/** The files of the demo instances: seeded records without content, uploads kept in memory. */
function demoFiles(
  viewOf: (instance: Id) => DemoState | undefined,
  register: (attachment: { id: Id; name: string; content_type: string; size: number }) => void,
  hooks: DemoHooks
): FilesApi {
  let next = 5000;
  const tables = new Map<string, Map<string, StoredFile>>();

  function table(instance: Id): Map<string, StoredFile> {
    let t = tables.get(String(instance));
    if (!t) {
      t = new Map();
      for (const f of viewOf(instance)?.files ?? []) {
        const record = { ...cloneJson(f), usages: cloneJson(seededUsages[Number(f.id)] ?? []) } as unknown as FileRecord;
        t.set(String(f.id), { record });
      }
      tables.set(String(instance), t);
    }
    return t;
  }

  function stored(instance: Id, file: Id): StoredFile {
    const hit = table(instance).get(String(file));
    if (!hit) throw failure('not_found');
    return hit;
  }

  function content(instance: Id, file: Id): ArrayBuffer {
    const bytes = stored(instance, file).bytes;
    if (!bytes) throw failure('not_found');
    return bytes;
  }

  return {
    async upload(instance, file, options = {}) {
      const bytes = await file.arrayBuffer();
      refuseUpload(viewOf(instance)?.settings.upload, file.type, bytes.byteLength);
      const id = next++;
      const record: FileRecord = {
        id,
        uploader: viewOf(instance)?.me ?? 0,
        name: options.name || file.name || 'file',
        content_type: file.type || 'application/octet-stream',
        size: bytes.byteLength,
        sha256: '',
        created_ms: Date.now(),
        usages: []
      };
      table(instance).set(String(id), { record, bytes });
      register({ id, name: record.name, content_type: record.content_type, size: record.size });
      const { usages: _, ...meta } = record;
      hooks.uploaded(instance, meta);
      return id;
    },
    async list(instance) {
      return [...table(instance).values()].map((f) => cloneJson(f.record));
    },
    async usage(instance) {
      const used_bytes = [...table(instance).values()].reduce((n, f) => n + f.record.size, 0);
      return { used_bytes, max_storage: 5_000_000_000 };
    },
    async content(instance, file) {
      return content(instance, file).slice(0);
    },
    async save(instance, file, name) {
      const url = URL.createObjectURL(new Blob([content(instance, file)], { type: 'application/octet-stream' }));
      const a = document.createElement('a');
      a.href = url;
      a.download = name;
      a.click();
      setTimeout(() => URL.revokeObjectURL(url), 10_000);
      return null;
    },
    async reveal() {},
    async remove(instance, file) {
      stored(instance, file);
      table(instance).delete(String(file));
    },
    async setAvatar(instance, file) {
      if (file !== null) stored(instance, file);
      const me = viewOf(instance)?.me ?? 0;
      for (const f of table(instance).values()) f.record.usages = f.record.usages.filter((u) => u.type !== 'avatar');
      if (file !== null) stored(instance, file).record.usages.push({ type: 'avatar', user: me });
      hooks.setAvatar(instance, file);
    }
  };
}

let pageDemo: Demo | null = null;

/** The page's one demo, created on first use. */
export function demo(): Demo {
  return (pageDemo ??= createDemo());
}
