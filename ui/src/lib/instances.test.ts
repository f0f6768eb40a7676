import { beforeAll, describe, expect, it, vi } from 'vitest';
import { languageState } from './i18n.svelte';
import type { Bridge, Message, View } from './bridge';
import { InstanceStore } from './instances.svelte';
import { overlays } from './overlays.svelte';
import { Preferences } from './preferences.svelte';

const ME = 1;
const view = (extra: Partial<View> = {}): View => ({
  name: 'Werkstatt',
  me: ME,
  members: [
    { user: 1, username: 'ich' },
    { user: 2, username: 'mara', display_name: 'Mara <b>' }
  ],
  conversations: [{ id: 26, name: 'Mara', kind: 'text', members: [1, 2] }],
  categories: [{ id: 10, channels: [{ id: 20, name: 'allgemein', kind: 'text' }, { id: 21, name: 'offtopic', kind: 'text' }] }],
  uncategorized: [{ id: 22, name: 'Lobby', kind: 'voice' }],
  ...extra
});
const info = { id: 7, server_url: 'https://a.example', username: 'ich', name: 'A', remembered: true };
const msg = (id: number, channel = 20, author = 2, extra: Partial<Message> = {}): Message => ({ id, channel, author, ...extra });

/** An in-memory backend with the bridge's surface: events can be pushed, calls are scripted. */
function fakeBridge(pages: Record<string, Message[]> = {}) {
  const listeners: Record<string, ((...a: unknown[]) => void)[]> = {};
  const on = (name: string) => (cb: (...a: unknown[]) => void) => void (listeners[name] ??= []).push(cb);
  const fetches: unknown[][] = [];
  const b = {
    demo: true,
    restore: vi.fn(async () => [info]),
    getState: vi.fn(async () => view()),
    connect: vi.fn(),
    disconnect: vi.fn(async () => {}),
    reconnectInstance: vi.fn(async () => {}),
    notify: vi.fn(async () => false),
    settingsGet: vi.fn(async () => ({ version: 1 })),
    settingsSet: vi.fn(async (_s: string, v: Record<string, unknown>) => v),
    fetchMessages: vi.fn(async (instance: unknown, channel: unknown, before?: unknown) => {
      fetches.push([instance, channel, before]);
      const all = pages[String(channel)] ?? [];
      const older = before == null ? all : all.filter((m) => Number(m.id) < Number(before));
      return older.slice(-50);
    }),
    onState: on('state'),
    onMessage: on('message'),
    onReaction: on('reaction'),
    onConnection: on('connection'),
    onSettingsChanged: on('settings'),
    onSound: on('sound'),
    onJoinLink: on('join')
  };
  const emit = (name: string, ...args: unknown[]) => listeners[name]?.forEach((cb) => cb(...args));
  return {
    bridge: b as unknown as Bridge,
    raw: b,
    emit,
    fetches
  };
}

async function openStore(pages: Record<string, Message[]> = {}) {
  const fake = fakeBridge(pages);
  const prefs = new Preferences(fake.bridge);
  const store = new InstanceStore(fake.bridge, prefs);
  await store.init();
  await vi.waitFor(() => expect(store.instance(7)?.view).not.toBeNull());
  store.open(7);
  await vi.waitFor(() => expect(fake.raw.fetchMessages).toHaveResolved());
  return { store, fake, prefs };
}

beforeAll(() => languageState.apply('de'));

describe('instance store', () => {
  it('opens the default text channel, skipping conversations, and loads its first page', async () => {
    const { store, fake } = await openStore({ '20': [msg(900), msg(901)] });
    expect(store.selected).toBe(20);
    expect(store.messages['20'].map((m) => m.id)).toEqual([900, 901]);
    expect(fake.fetches).toEqual([[7, 20, undefined]]);
    expect(localStorage.getItem('korvane.active')).toBe('https://a.example|ich');
  });

  it('counts unread and mentions only outside the shown channel and never for own messages', async () => {
    const { store, fake } = await openStore();
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    fake.emit('message', 7, msg(1, 21));
    fake.emit('message', 7, msg(2, 21, 2, { mentions: [ME] }));
    fake.emit('message', 7, msg(3, 21, ME, { mentions: [ME] }));
    fake.emit('message', 7, msg(4, 20, 2, { mentions: [ME] }));
    fake.emit('message', 99, msg(5, 21));
    expect(store.unread(21)).toBe(2);
    expect(store.mentioned(21)).toBe(1);
    expect(store.unread(20)).toBe(0);
    expect(store.messages['21']).toBeUndefined();
    expect(store.messages['20'].map((m) => m.id)).toEqual([4]);
    await vi.waitFor(() => expect(overlays.notices.at(-1)?.text).toBe('Mara <b> hat dich in #offtopic erwähnt (Werkstatt)'));
    expect(fake.raw.notify).toHaveBeenCalledWith('Werkstatt', 'Mara <b> hat dich in #offtopic erwähnt (Werkstatt)');
    await store.select(21);
    expect(store.unread(21)).toBe(0);
  });

  it('treats @everyone as a mention unless muted for the instance', async () => {
    const { store, fake } = await openStore();
    fake.emit('message', 7, msg(1, 21, 2, { mention_everyone: true }));
    expect(store.mentioned(21)).toBe(1);
    await store.setEveryoneMuted(store.instance(7)!.info, true);
    fake.emit('message', 7, msg(2, 21, 2, { mention_everyone: true }));
    expect(store.unread(21)).toBe(2);
    expect(store.mentioned(21)).toBe(1);
  });

  it('merges a live message arriving during loadOlder without losing or doubling it', async () => {
    const page = Array.from({ length: 50 }, (_, i) => msg(1000 + i));
    const { store, fake } = await openStore({ '20': [...page] });
    expect(store.complete['20']).toBeUndefined();
    fake.raw.fetchMessages.mockImplementationOnce(async () => {
      await new Promise((r) => setTimeout(r, 5));
      return [msg(900), msg(1000)];
    });
    const loading = store.loadOlder(20);
    fake.emit('message', 7, msg(2000));
    fake.emit('message', 7, msg(2000));
    await loading;
    const ids = store.messages['20'].map((m) => m.id);
    expect(ids[0]).toBe(900);
    expect(ids.filter((id) => id === 1000)).toHaveLength(1);
    expect(ids.at(-1)).toBe(2000);
    expect(ids.filter((id) => id === 2000)).toHaveLength(1);
    expect(store.complete['20']).toBe(true);
  });

  it('applies reactions to loaded messages', async () => {
    const { store, fake } = await openStore({ '20': [msg(900)] });
    fake.emit('reaction', 7, { channel: 20, message: 900, user: 3, emoji: '👋', added: true });
    fake.emit('reaction', 7, { channel: 20, message: 900, user: 3, emoji: '👋', added: true });
    fake.emit('reaction', 7, { channel: 20, message: 900, user: 1, emoji: '👋', added: true });
    expect(store.messages['20'][0].reactions).toEqual([{ emoji: '👋', users: [3, 1] }]);
    fake.emit('reaction', 7, { channel: 20, message: 900, user: 3, emoji: '👋', added: false });
    fake.emit('reaction', 7, { channel: 20, message: 900, user: 1, emoji: '👋', added: false });
    expect(store.messages['20'][0].reactions).toEqual([]);
    // A reaction to a message that is not loaded changes nothing and loads nothing.
    const fetches = fake.fetches.length;
    fake.emit('reaction', 7, { channel: 20, message: 12345, user: 1, emoji: '👋', added: true });
    expect(store.messages['20'].map((m) => [m.id, m.reactions])).toEqual([[900, []]]);
    expect(fake.fetches.length).toBe(fetches);
  });

  // Every repeated id a server may send: the later copy wins and the list keeps one entry per id.
  const twice = (emoji: string, users: number[]) => ({ emoji, users });
  it.each([
    {
      name: 'one id twice in a page',
      page: [msg(900, 20, 2, { v: 'a' }), msg(901), msg(900, 20, 2, { v: 'b' })],
      event: null,
      ids: [901, 900],
      copy: 'b',
      reactions: undefined
    },
    {
      name: 'an id in the page and again as an event',
      page: [msg(900, 20, 2, { v: 'a' }), msg(901)],
      event: msg(900, 20, 2, { v: 'b' }),
      ids: [900, 901],
      copy: 'b',
      reactions: undefined
    },
    {
      name: 'one emoji twice in a paged message',
      page: [msg(900, 20, 2, { v: 'a', reactions: [twice('👋', [2]), twice('🎉', [1]), twice('👋', [3])] })],
      event: null,
      ids: [900],
      copy: 'a',
      reactions: [twice('🎉', [1]), twice('👋', [3])]
    },
    {
      name: 'one emoji twice in a message event',
      page: [],
      event: msg(900, 20, 2, { v: 'b', reactions: [twice('👋', [2]), twice('👋', [3])] }),
      ids: [900],
      copy: 'b',
      reactions: [twice('👋', [3])]
    }
  ])('keeps one entry per id for $name', async ({ page, event, ids, copy, reactions }) => {
    const { store, fake } = await openStore({ '20': page });
    if (event) fake.emit('message', 7, event);
    const list = store.messages['20'];
    expect(list.map((m) => m.id)).toEqual(ids);
    const m = list.find((x) => x.id === 900)!;
    expect(m.v).toBe(copy);
    expect(m.reactions).toEqual(reactions);
  });

  it('follows state and connection events', async () => {
    const { store, fake } = await openStore();
    fake.emit('connection', 7, { state: 'reconnecting', reason: { code: 'timeout', detail: null } });
    expect(store.connection.state).toBe('reconnecting');
    const fetchesBefore = fake.fetches.length;
    fake.emit('state', 7, view({ name: 'Umbenannt', categories: [{ id: 10, channels: [{ id: 21, name: 'offtopic', kind: 'text' }] }] }));
    expect(store.instance(7)!.info.name).toBe('Umbenannt');
    expect(store.selected).toBe(21);
    expect(fake.fetches.length).toBe(fetchesBefore);
    store.selectWhenReady(30);
    expect(store.selected).toBe(21);
    fake.emit('state', 7, view({ uncategorized: [{ id: 30, name: 'neu', kind: 'text' }] }));
    expect(store.selected).toBe(30);
  });

  it('moves through channels cyclically', async () => {
    const { store } = await openStore();
    const order = store.channels.map((c) => c.id);
    expect(order).toEqual([26, 20, 21, 22]);
    await store.select(22);
    store.selectRelative(1);
    expect(store.selected).toBe(26);
    await store.select(null);
    store.selectRelative(-1);
    expect(store.selected).toBe(21);
  });

  it("loads the open channel once a restored instance's first view arrives as an event", async () => {
    localStorage.setItem('korvane.active', 'https://a.example|ich');
    const fake = fakeBridge({ '20': [msg(900)] });
    fake.raw.getState.mockResolvedValue(null as unknown as View);
    const store = new InstanceStore(fake.bridge, new Preferences(fake.bridge));
    await store.init();
    await vi.waitFor(() => expect(fake.raw.getState).toHaveResolved());
    expect(store.active).toBe(7);
    expect(fake.fetches).toEqual([]);
    fake.emit('state', 7, view());
    fake.emit('state', 7, view());
    await vi.waitFor(() => expect(store.messages['20']?.map((m) => m.id)).toEqual([900]));
    expect(store.selected).toBe(20);
    expect(fake.fetches).toEqual([[7, 20, undefined]]);
  });

  it('asks again for a channel whose first page failed to load', async () => {
    const { store, fake } = await openStore({ '21': [msg(950, 21)] });
    fake.raw.fetchMessages.mockRejectedValueOnce({ code: 'not_connected', detail: null });
    await expect(store.select(21)).rejects.toEqual({ code: 'not_connected', detail: null });
    expect(store.messages['21']).toBeUndefined();
    await store.select(21);
    expect(store.messages['21'].map((m) => m.id)).toEqual([950]);
  });

  it('opens nothing when the remembered instance is gone', async () => {
    localStorage.setItem('korvane.active', 'https://gone.example|ich');
    const fake = fakeBridge();
    const store = new InstanceStore(fake.bridge, new Preferences(fake.bridge));
    await store.init();
    expect(store.ready).toBe(true);
    expect(store.active).toBeNull();
    expect(store.instances).toHaveLength(1);
    expect(localStorage.getItem('korvane.active')).toBe('https://gone.example|ich');
  });

  it('a mention shown as a system notification raises no in-app notice; desktop off falls back to it', async () => {
    const { store, fake, prefs } = await openStore();
    fake.raw.notify.mockResolvedValue(true);
    const before = overlays.notices.length;
    fake.emit('message', 7, msg(1, 21, 2, { mentions: [ME] }));
    await vi.waitFor(() => expect(fake.raw.notify).toHaveBeenCalled());
    // A task after every promise the notification chain had pending: it has run to its end.
    await new Promise((r) => setTimeout(r, 0));
    expect(overlays.notices.length).toBe(before);
    await prefs.set('notifications', { desktop: false });
    fake.raw.notify.mockClear();
    fake.emit('message', 7, msg(2, 21, 2, { mentions: [ME] }));
    await vi.waitFor(() => expect(overlays.notices.length).toBe(before + 1));
    expect(fake.raw.notify).not.toHaveBeenCalled();
    expect(store.mentioned(21)).toBe(2);
  });

  it('logout of the open instance forgets it; a failed reconnect becomes disconnected', async () => {
    const { store, fake } = await openStore();
    fake.raw.reconnectInstance.mockRejectedValueOnce({ code: 'unreachable', detail: null });
    await store.reconnect(7);
    expect(store.connection).toEqual({ state: 'disconnected', reason: { code: 'unreachable', detail: null } });
    await store.logout(7);
    expect(store.active).toBeNull();
    expect(store.instances).toEqual([]);
    expect(localStorage.getItem('korvane.active')).toBeNull();
    expect(() => store.requireActiveInstance()).toThrow();
  });
});
