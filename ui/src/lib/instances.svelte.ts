// What the UI knows of every signed-in instance: account, latest view, connection, selection,
// loaded message pages and unread/mention counts. Fed by the bridge's events and its own calls.
import { bridge, errorMessage, writeUiLog, type AccountInfo, type Bridge, type ConnectionStatus, type Message, type ReactionEvent, type View } from './bridge';
import { translate } from './i18n.svelte';
import { sameId, shareUnchanged, type Id } from './json';
import { memberName, type MemberLike } from './files';
import { overlays } from './overlays.svelte';
import { preferences, type Preferences } from './preferences.svelte';
import { uiStore } from './ui.svelte';

const ACTIVE_KEY = 'korvane.active';
export const PAGE_SIZE = 50;

type Channel = Record<string, unknown> & { id: Id; name?: string; kind?: string; members?: unknown };
type Member = MemberLike & Record<string, unknown>;
const NO_MEMBERS: Member[] = [];

/**
 * The parts of a view that long lists draw from, each a signal of its own. A new view sets each
 * to its new value, which (unchanged parts keeping their objects) tells only the readers of the
 * parts that changed: a navigator row does not re-check itself when a member elsewhere changes.
 */
export class ViewParts {
  categories: unknown = $state.raw(undefined);
  uncategorized: unknown = $state.raw(undefined);
  conversations: unknown = $state.raw(undefined);
  members: unknown = $state.raw(undefined);
  voice_states: unknown = $state.raw(undefined);
  permissions: unknown = $state.raw(undefined);
  emojis: unknown = $state.raw(undefined);
  me: Id | undefined = $state.raw(undefined);

  set(view: View | null): void {
    this.categories = view?.categories;
    this.uncategorized = view?.uncategorized;
    this.conversations = view?.conversations;
    this.members = view?.members;
    this.voice_states = view?.voice_states;
    this.permissions = view?.permissions;
    this.emojis = view?.emojis;
    this.me = view?.me;
  }
}

/**
 * One signed-in instance. The view is replaced whole by every state event and kept raw: a view
 * with thousands of members must not pay for deep reactivity. Messages stay deeply reactive, so
 * a reaction changes its line.
 */
export class InstanceEntry {
  info: AccountInfo = $state()!;
  #view: View | null = $state.raw(null);
  readonly parts = new ViewParts();
  connection: { state: string; reason?: unknown } = $state()!;
  selected: Id | null = $state(null);
  messages: Record<string, Message[]> = $state({});
  complete: Record<string, true> = $state({});
  /** Per channel id, why its first page failed to load (display text). */
  failed: Record<string, string> = $state({});
  unread: Record<string, number> = $state({});
  mentions: Record<string, number> = $state({});

  get view(): View | null {
    return this.#view;
  }
  set view(view: View | null) {
    this.#view = view;
    this.parts.set(view);
  }

  constructor(info: AccountInfo, view: View | null, state: string) {
    this.info = info;
    this.view = view;
    this.connection = { state };
    this.selected = view ? defaultChannel(view) : null;
  }
}

export function instanceKey(info: Pick<AccountInfo, 'server_url' | 'username'>): string {
  return `${info.server_url}|${info.username}`;
}

export function allChannels(source: object | null | undefined): Channel[] {
  const view = source as { conversations?: unknown; categories?: unknown; uncategorized?: unknown } | null | undefined;
  if (!view) return [];
  const out: Channel[] = [];
  const conversations = view.conversations as Channel[] | undefined;
  if (Array.isArray(conversations)) out.push(...conversations);
  for (const category of (view.categories as { channels?: Channel[] }[] | undefined) ?? []) out.push(...(category.channels ?? []));
  out.push(...(((view.uncategorized as Channel[] | undefined) ?? []) as Channel[]));
  return out;
}

export function defaultChannel(view: View | null | undefined): Id | null {
  const places = allChannels(view).filter((c) => !('members' in c) || c.members === undefined || c.members === null);
  return (places.find((c) => c.kind === 'text') ?? places[0])?.id ?? null;
}

function hasChannel(view: View | null | undefined, channel: Id | null): boolean {
  return channel !== null && allChannels(view).some((c) => sameId(c.id, channel));
}

function newEntry(info: AccountInfo, view: View | null, state: string): InstanceEntry {
  return new InstanceEntry(info, view, state);
}

function storage(): Storage | undefined {
  try {
    return localStorage;
  } catch {
    return undefined;
  }
}

const NO_PARTS = new ViewParts();

export class InstanceStore {
  ready = $state(false);
  instances = $state<InstanceEntry[]>([]);
  active = $state<Id | null>(null);
  pending: { instance: Id; channel: Id } | null = null;
  /** Ids of the loaded messages per instance and channel, so a repeated event is found at once. */
  readonly #loaded = new Map<string, Set<string>>();

  readonly current = $derived(this.instances.find((e) => sameId(e.info.id, this.active)) ?? null);
  readonly view = $derived(this.current?.view ?? null);
  readonly selected = $derived(this.current?.selected ?? null);
  readonly connection = $derived(this.current?.connection ?? { state: 'connected' });
  readonly messages = $derived(this.current?.messages ?? {});
  readonly complete = $derived(this.current?.complete ?? {});
  readonly failed = $derived(this.current?.failed ?? {});
  readonly usable = $derived(this.view !== null && this.connection.state !== 'disconnected');
  /** The open view's parts, for readers that draw one row per channel or member. */
  readonly parts = $derived(this.current?.parts ?? NO_PARTS);
  readonly channels = $derived(allChannels(this.parts));
  readonly channel = $derived(this.channels.find((c) => sameId(c.id, this.selected)) ?? null);
  /** The open view's member list; the same list while no member changed. */
  readonly memberList = $derived((this.parts.members as Member[] | undefined) ?? NO_MEMBERS);
  /** The open view's members by user id: looked up for every message line. */
  readonly members = $derived(new Map(this.memberList.map((m) => [String(m.user), m])));
  readonly me = $derived(this.member(this.parts.me ?? null) ?? null);

  constructor(
    private readonly backend: Bridge = bridge,
    private readonly prefs: Preferences = preferences
  ) {
    backend.onState((i, v) => this.onState(i, v));
    backend.onMessage((i, m) => this.onMessage(i, m));
    backend.onReaction((i, r) => this.onReaction(i, r));
    backend.onConnection((i, s) => this.onConnection(i, s));
  }

  instance(id: Id | null): InstanceEntry | undefined {
    return id === null ? undefined : this.instances.find((e) => sameId(e.info.id, id));
  }

  member(user: Id | null): Member | undefined {
    return user === null ? undefined : this.members.get(String(user));
  }

  unread(channel: Id): number {
    return this.current?.unread[String(channel)] ?? 0;
  }
  mentioned(channel: Id): number {
    return this.current?.mentions[String(channel)] ?? 0;
  }
  totalUnread(entry: InstanceEntry): number {
    return Object.values(entry.unread).reduce((a, b) => a + b, 0);
  }

  requireActiveInstance(): Id {
    if (this.active === null) throw new Error(translate('errors.noInstanceOpen'));
    return this.active;
  }

  // ---- notification settings ----

  get notificationSettings(): { desktop: boolean; mutedEveryone: string[] } {
    const n = this.prefs.data.notifications ?? {};
    return {
      desktop: typeof n.desktop === 'boolean' ? n.desktop : true,
      mutedEveryone: Array.isArray(n.mutedEveryone) ? n.mutedEveryone.filter((k): k is string => typeof k === 'string') : []
    };
  }
  setDesktopNotifications(on: boolean) {
    return this.prefs.set('notifications', { desktop: on });
  }
  isEveryoneMuted(info: AccountInfo): boolean {
    return this.notificationSettings.mutedEveryone.includes(instanceKey(info));
  }
  setEveryoneMuted(info: AccountInfo, muted: boolean) {
    const key = instanceKey(info);
    const list = this.notificationSettings.mutedEveryone.filter((k) => k !== key);
    if (muted) list.push(key);
    return this.prefs.set('notifications', { mutedEveryone: list });
  }

  // ---- operations ----

  async init(): Promise<void> {
    const restored = await this.backend.restore();
    // A retry after a failed start keeps what was signed in meanwhile.
    const accounts = restored.filter((info) => !this.instance(info.id));
    this.instances = [...this.instances, ...accounts.map((info) => newEntry(info, null, 'connecting'))];
    for (const info of accounts) {
      void this.backend.getState(info.id).then((view) => {
        const entry = this.instance(info.id);
        if (!view || !entry || entry.view) return;
        entry.view = view;
        entry.connection = { state: 'connected' };
        if (entry.selected === null) entry.selected = defaultChannel(view);
        if (sameId(this.active, info.id) && entry.selected !== null) void this.select(entry.selected);
      });
    }
    let remembered: string | null = null;
    try {
      remembered = storage()?.getItem(ACTIVE_KEY) ?? null;
    } catch {
      remembered = null;
    }
    const match = accounts.find((a) => instanceKey(a) === remembered);
    this.ready = true;
    if (match) this.open(match.id);
  }

  async connect(args: Record<string, unknown>): Promise<void> {
    const { info, view } = await this.backend.connect(args);
    const entry = newEntry(info, view, 'connected');
    const i = this.instances.findIndex((e) => sameId(e.info.id, info.id));
    if (i >= 0) this.instances[i] = entry;
    else this.instances.push(entry);
    this.open(info.id);
  }

  async reconnect(id: Id): Promise<void> {
    const entry = this.instance(id);
    if (!entry) return;
    entry.connection = { state: 'connecting' };
    try {
      await this.backend.reconnectInstance(id);
    } catch (reason) {
      entry.connection = { state: 'disconnected', reason };
    }
  }

  open(id: Id | null): void {
    if (!sameId(id, this.active)) {
      uiStore.member = null;
      uiStore.creating = null;
    }
    this.active = id;
    const entry = this.instance(id);
    try {
      if (entry) storage()?.setItem(ACTIVE_KEY, instanceKey(entry.info));
      else storage()?.removeItem(ACTIVE_KEY);
    } catch {
      /* remembering is a convenience */
    }
    if (entry?.view) void this.select(entry.selected ?? defaultChannel(entry.view)).catch(() => {});
  }

  async logout(id: Id): Promise<void> {
    await this.backend.disconnect(id);
    this.forget(id);
  }

  /** Drops an instance from the UI; back to the overview when it was open. */
  forget(id: Id): void {
    this.instances = this.instances.filter((e) => !sameId(e.info.id, id));
    if (sameId(this.active, id)) this.open(null);
  }

  async select(channel: Id | null): Promise<void> {
    const entry = this.current;
    if (!entry) return;
    entry.selected = channel;
    if (channel === null) return;
    const key = String(channel);
    delete entry.unread[key];
    delete entry.mentions[key];
    if (hasChannel(entry.view, channel) && !(key in entry.messages)) {
      entry.messages[key] = [];
      delete entry.failed[key];
      try {
        await this.loadOlder(channel);
      } catch (e) {
        // Not loaded is not empty: the log says why, and opening the channel again asks again.
        if (entry.messages[key]?.length === 0) delete entry.messages[key];
        entry.failed[key] = errorMessage(e);
        throw e;
      }
    }
  }

  selectWhenReady(channel: Id): void {
    if (hasChannel(this.view, channel)) void this.select(channel);
    else if (this.active !== null) this.pending = { instance: this.active, channel };
  }

  selectRelative(delta: number): void {
    const list = this.channels;
    const n = list.length;
    if (n === 0) return;
    const i = list.findIndex((c) => sameId(c.id, this.selected));
    void this.select(list[(((i + delta + n) % n) + n) % n].id);
  }

  async loadOlder(channel: Id): Promise<void> {
    const entry = this.current;
    if (!entry) return;
    const key = String(channel);
    const first = entry.messages[key]?.[0];
    const page = await this.backend.fetchMessages(entry.info.id, channel, first ? first.id : undefined);
    if (page.length < PAGE_SIZE) entry.complete[key] = true;
    const list = entry.messages[key] ?? [];
    const known = this.#known(entry, key, list);
    const fresh = uniqueMessages(page, `page of channel ${key}`).filter((m) => !known.has(String(m.id)));
    for (const m of fresh) known.add(String(m.id));
    entry.messages[key] = [...fresh, ...list];
  }

  #known(entry: InstanceEntry, channel: string, list: readonly Message[]): Set<string> {
    const k = `${entry.info.id}:${channel}`;
    let known = this.#loaded.get(k);
    if (!known || known.size !== list.length) {
      known = new Set(list.map((m) => String(m.id)));
      this.#loaded.set(k, known);
    }
    return known;
  }

  // ---- events ----

  private onState(instance: Id, view: View) {
    const entry = this.instance(instance);
    if (!entry) return;
    // A restored instance may get its first view here rather than from getState.
    const first = entry.view === null;
    // Unchanged parts keep their objects, so a change of one member re-draws only that member.
    entry.view = shareUnchanged(entry.view, view);
    if (typeof view.name === 'string') entry.info.name = view.name;
    const pending = this.pending;
    if (pending && sameId(pending.instance, instance) && hasChannel(view, pending.channel)) {
      this.pending = null;
      if (sameId(this.active, instance)) void this.select(pending.channel).catch(() => {});
      return;
    }
    if (!hasChannel(view, entry.selected)) entry.selected = defaultChannel(view);
    if (first && sameId(this.active, instance) && entry.selected !== null) void this.select(entry.selected).catch(() => {});
  }

  isMention(entry: InstanceEntry, message: Message): boolean {
    const view = entry.view;
    if (!view || sameId(message.author, view.me)) return false;
    if (message.mentions?.some((u) => sameId(u, view.me))) return true;
    return !!message.mention_everyone && !this.isEveryoneMuted(entry.info);
  }

  private onMessage(instance: Id, message: Message) {
    const entry = this.instance(instance);
    if (!entry) return;
    const key = String(message.channel);
    const list = entry.messages[key];
    message = uniqueReactions(message);
    if (list) {
      const known = this.#known(entry, key, list);
      if (known.has(String(message.id))) {
        // A message already loaded: the later copy replaces it, and it counts as nothing new.
        const at = list.findIndex((m) => sameId(m.id, message.id));
        writeUiLog('debug', `message ${message.id} of channel ${key} arrived again; the later copy replaces the loaded one`);
        if (at >= 0) list[at] = message;
        return;
      }
      known.add(String(message.id));
      list.push(message);
    }
    const shown = sameId(this.active, instance) && sameId(entry.selected, message.channel);
    const mention = this.isMention(entry, message);
    if (shown) {
      if (mention && !document.hasFocus()) void this.notifyMention(entry, message, true);
      return;
    }
    if (sameId(message.author, entry.view?.me)) return;
    entry.unread[key] = (entry.unread[key] ?? 0) + 1;
    if (mention) {
      entry.mentions[key] = (entry.mentions[key] ?? 0) + 1;
      void this.notifyMention(entry, message, false);
    }
  }

  async notifyMention(entry: InstanceEntry, message: Message, suppressInApp: boolean): Promise<void> {
    const view = entry.view;
    const author = ((view?.members as Member[] | undefined) ?? []).find((m) => sameId(m.user, message.author));
    const channel = allChannels(view).find((c) => sameId(c.id, message.channel));
    if (!view || !author || !channel) return;
    const text = translate('chat.mentionedBy', { name: memberName(author), channel: channel.name ?? '', server: view.name ?? '' });
    if (this.notificationSettings.desktop) {
      try {
        if (await this.backend.notify(view.name || 'Korvane', text)) return;
      } catch {
        /* fall back to the in-app notice */
      }
    }
    if (!suppressInApp) overlays.notify(text, 'info');
  }

  private onReaction(instance: Id, r: ReactionEvent) {
    const entry = this.instance(instance);
    const message = entry?.messages[String(r.channel)]?.find((m) => sameId(m.id, r.message));
    if (message) applyReaction(message, r);
  }

  private onConnection(instance: Id, status: ConnectionStatus) {
    const entry = this.instance(instance);
    if (entry) entry.connection = status;
  }
}

/**
 * One message per id (the later copy, in its place) and one reaction per emoji in each: lists of
 * the view are keyed by these, and a key seen twice would stop the view from drawing.
 */
export function uniqueMessages(page: readonly Message[], where: string): Message[] {
  const last = new Map<string, number>();
  page.forEach((m, i) => last.set(String(m.id), i));
  if (last.size !== page.length) writeUiLog('debug', `${where}: ${page.length - last.size} repeated message ids, the later copies kept`);
  return page.filter((m, i) => last.get(String(m.id)) === i).map(uniqueReactions);
}

/** The message with one reaction per emoji, the later one kept in its place. */
export function uniqueReactions(message: Message): Message {
  const reactions = message.reactions;
  if (!Array.isArray(reactions)) return message;
  const last = new Map<string, number>();
  reactions.forEach((r, i) => last.set(r.emoji, i));
  if (last.size === reactions.length) return message;
  writeUiLog('debug', `message ${message.id}: ${reactions.length - last.size} repeated reaction emoji, the later ones kept`);
  return { ...message, reactions: reactions.filter((r, i) => last.get(r.emoji) === i) };
}

export function applyReaction(message: Message, r: Pick<ReactionEvent, 'user' | 'emoji' | 'added'>): void {
  const reactions = message.reactions ?? [];
  const existing = reactions.find((x) => x.emoji === r.emoji);
  if (r.added) {
    if (existing) {
      if (!existing.users.some((u) => sameId(u, r.user))) existing.users.push(r.user);
    } else {
      reactions.push({ emoji: r.emoji, users: [r.user] });
    }
    message.reactions = reactions;
  } else if (existing) {
    existing.users = existing.users.filter((u) => !sameId(u, r.user));
    if (existing.users.length === 0) message.reactions = reactions.filter((x) => x !== existing);
  }
}

export const instanceStore = new InstanceStore();
