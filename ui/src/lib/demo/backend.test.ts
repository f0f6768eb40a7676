import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Bridge, Message, View } from '../bridge/bridge';
import { createDemo, findMentions, instanceNameFromUrl } from './backend';

type Rec = Record<string, any>;

let demo: Bridge;
let files: ReturnType<typeof createDemo>['files'];
const states: [unknown, Rec][] = [];
const messages: [unknown, Message][] = [];
const reactions: unknown[] = [];

beforeEach(() => {
  localStorage.clear();
  ({ backend: demo, files } = createDemo());
  states.length = messages.length = reactions.length = 0;
  demo.onState((i, v) => states.push([i, v as Rec]));
  demo.onMessage((i, m) => messages.push([i, m]));
  demo.onReaction((_i, r) => reactions.push(r));
});

afterEach(() => vi.useRealTimers());

const login = (serverUrl = 'https://chat.example.org', username = 'ich') =>
  demo.connect({ serverUrl, username, password: 'x', register: false, remember: true });
const register = (serverUrl: string, extra: Rec = {}) =>
  demo.connect({ serverUrl, username: 'neu', password: 'geheim123', register: true, setupToken: null, invite: null, serverPassword: null, remember: true, ...extra });
const lastView = () => states[states.length - 1][1];
/** A picked file as the demo reads it (jsdom's File has no arrayBuffer). */
const picked = (text: string, name: string, type = '') =>
  ({ name, type, arrayBuffer: async () => new TextEncoder().encode(text).buffer }) as unknown as File;

describe('signing in and joining', () => {
  it.each([
    ['login ignores the password and the policy', () => login('chat.example.org'), null],
    ['single word', () => login('werkstatt'), { code: 'invalid_url', detail: 'werkstatt' }],
    ['invite policy without invite', () => register('https://chat.example.org'), { code: 'registration_closed', detail: null }],
    ['valid invite in any spelling', () => register('https://chat.example.org', { invite: 'h0bi-f4os-l4' }), null],
    ['invalid invite', () => register('https://chat.example.org', { invite: 'ABCDEFGHU0' }), { code: 'invite_invalid', detail: 'ABCDEFGHU0' }],
    ['expired invite', () => register('https://chat.example.org', { invite: 'z0000-00000' }), { code: 'invite_expired', detail: 'z0000-00000' }],
    ['password policy, right password', () => register('https://pass.example.org', { serverPassword: 'plovrik' }), null],
    ['password policy, wrong password', () => register('https://pass.example.org', { serverPassword: 'x' }), { code: 'server_password_wrong', detail: null }],
    ['password policy, nothing given', () => register('https://pass.example.org'), { code: 'registration_closed', detail: null }],
    ['open policy', () => register('https://open.example.org'), null],
    ['new instance without token', () => register('https://neu.example.org'), { code: 'setup_token_required', detail: null }],
    ['new instance, wrong token', () => register('https://NEW.example.org', { setupToken: 'x' }), { code: 'setup_token_invalid', detail: null }],
    ['new instance, token with blanks', () => register('https://new.example.org', { setupToken: ' plovrik-begin ' }), null]
  ])('%s', async (_name, call, error) => {
    if (error) await expect(call()).rejects.toEqual(error);
    else await expect(call()).resolves.toMatchObject({ info: { id: 1 } });
  });

  it('answers the account and a fresh seed, keeps the id for the same address and user, and restores nothing after a reload', async () => {
    const first = await login('  https://chat.example.org/ ', '  ');
    expect(first.info).toEqual({ id: 1, server_url: 'https://chat.example.org', username: 'du', name: 'Example', remembered: true });
    const view = first.view as Rec;
    expect(view.me).toBe(1);
    expect(view.members.map((m: Rec) => [m.user, m.username, m.roles, m.hoist, m.kick])).toEqual([
      [2, 'mara', [32, 30], 32, 'yes'],
      [1, 'du', [30], 30, 'is_self'],
      [3, 'musikbot', [30], 30, 'yes']
    ]);
    expect(view.categories.map((c: Rec) => c.channels.map((ch: Rec) => ch.id))).toEqual([[20, 21], [22, 23]]);
    expect((await login('https://other.example.org')).info.id).toBe(2);
    await demo.renameChannel(1, 20, 'x');
    expect((await login('https://chat.example.org', 'du')).info.id).toBe(1);
    expect(((await demo.getState(1)) as Rec).categories[0].channels[0].name).toBe('allgemein');
    expect((await demo.restore()).map((i) => i.id)).toEqual([1, 2]);
    await demo.settingsSet('appearance', { theme: 'light' });
    const reloaded = createDemo().backend;
    expect(await reloaded.restore()).toEqual([]);
    expect(await reloaded.settingsGet()).toEqual({ version: 1, appearance: { theme: 'light' } });
  });

  it.each([
    ['https://chat.example.org', 'Example'],
    ['https://werkstatt.de:8443', 'Werkstatt'],
    ['http://127.0.0.1:8640', 'Korvane Demo'],
    ['https://localhost', 'Korvane Demo'],
    ['https://[::1]:8640', 'Korvane Demo'],
    ['https://a.b.mosaik.example', 'Mosaik']
  ])('names %s %j', (url, name) => {
    expect(instanceNameFromUrl(url)).toBe(name);
  });

  it('previews, resolves links and checks setup tokens', async () => {
    expect(await demo.joinPreview('pass.example.org', '  ')).toEqual({ name: 'Example', join_policy: 'password', protocol_version: 1, setup_required: false });
    expect((await demo.joinPreview('https://neu.open.example.org', 'zzzz-zzzz-zz')).invite).toBe('expired');
    expect((await demo.joinPreview('https://x.org', 'nope')).invite).toBe('invalid');
    expect(await demo.joinResolve('korvane://join/127.0.0.1:8640/k7qd-m2xa-99')).toEqual({
      server_url: 'http://127.0.0.1:8640',
      code: 'K7QDM2XA99',
      preview: { name: 'Korvane Demo', join_policy: 'invite', protocol_version: 1, setup_required: false, invite: 'valid' }
    });
    expect((await demo.joinResolve('korvane://join/chat.example.org/K7QDM2XA99')).server_url).toBe('https://chat.example.org');
    expect((await demo.joinResolve('HTTP://chat.example.org/invite/K7QDM2XA99')).server_url).toBe('http://chat.example.org');
    await expect(demo.joinResolve('https://x.org/join/1')).rejects.toEqual({ code: 'invite_link_invalid', detail: 'https://x.org/join/1' });
    await expect(demo.joinCheckSetup('https://new.example.org', ' plovrik-begin ')).resolves.toBeUndefined();
    await expect(demo.joinCheckSetup('https://old.example.org', 'plovrik-begin')).rejects.toMatchObject({ code: 'setup_token_invalid' });
  });

  it('takes a join link from the address once and leaves the rest of the address', async () => {
    history.replaceState(null, '', '/?join=korvane%3A%2F%2Fjoin%2Fh%2FK7QDM2XA99');
    expect(await demo.joinTake()).toEqual(['korvane://join/h/K7QDM2XA99']);
    expect(location.search).toBe('');
    expect(await demo.joinTake()).toEqual([]);
  });

  it('greets with @everyone six seconds after connecting, unless the instance is gone', async () => {
    vi.useFakeTimers();
    await login();
    await login('https://b.example.org');
    await demo.disconnect(2);
    vi.advanceTimersByTime(5999);
    expect(messages).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(messages).toHaveLength(1);
    expect(messages[0][0]).toBe(1);
    expect(messages[0][1]).toMatchObject({ channel: 21, author: 2, mention_everyone: true, id: 1000 });
    expect((await demo.fetchMessages(1, 21)).map((m) => m.id)).toEqual([1000]);
  });
});

describe('messages and reactions', () => {
  beforeEach(async () => void (await login()));

  it('pages history oldest first, 50 at a time, below `before`', async () => {
    expect((await demo.fetchMessages(1, 20, 901)).map((m) => m.id)).toEqual([900]);
    for (let n = 0; n < 60; n++) await demo.sendMessage(1, 21, `m${n}`);
    const last = await demo.fetchMessages(1, 21);
    expect(last).toHaveLength(50);
    expect(last[0].id).toBe(1010);
    expect((await demo.fetchMessages(1, 21, last[0].id)).map((m) => m.id)).toEqual([...Array(10).keys()].map((n) => 1000 + n));
    await expect(demo.fetchMessages(9, 20)).rejects.toEqual({ code: 'not_connected', detail: null });
  });

  it('finds mentions of members outside code and @everyone as a word', () => {
    const member = (u: unknown) => u === 1 || u === 2;
    expect(findMentions('<@2> <@2> <@7> `<@1>` @everyone!', member)).toEqual({ mentions: [2], everyone: true });
    expect(findMentions('me@everyone @everyones `@everyone`', member)).toEqual({ mentions: [], everyone: false });
  });

  it('sends with mentions and only uploaded attachments, and tells the listeners', async () => {
    const id = await files.upload(1, picked('abc', 'a.txt', 'text/plain'));
    await demo.sendMessage(1, 20, 'Hallo <@2>, @everyone', [id, 50, 777]);
    const [instance, sent] = messages[0];
    expect(instance).toBe(1);
    expect(sent).toMatchObject({
      id: 1000,
      channel: 20,
      author: 1,
      body: { kind: 'plaintext', data: 'Hallo <@2>, @everyone' },
      attachments: [{ id: 5000, name: 'a.txt', content_type: 'text/plain', size: 3 }],
      mentions: [2],
      mention_everyone: true
    });
    await demo.sendMessage(1, 20, 'plain');
    expect(messages[1][1].attachments).toBeUndefined();
  });

  it('reacts once per user, removes empty reactions and refuses a 21st emoji', async () => {
    await demo.react(1, 20, 900, '\u{1F44B}', true);
    await demo.react(1, 20, 900, '\u{1F44B}', true);
    expect(reactions).toEqual([{ channel: 20, message: 900, user: 1, emoji: '\u{1F44B}', added: true }]);
    await demo.react(1, 20, 900, 'custom:60', false);
    await demo.react(1, 20, 901, '\u{1F389}', false);
    expect(reactions).toHaveLength(2);
    const [m900] = await demo.fetchMessages(1, 20, 901);
    expect(m900.reactions).toEqual([{ emoji: '\u{1F44B}', users: [3, 1] }, { emoji: 'custom:60', users: [3] }]);
    for (let n = 0; n < 20; n++) await demo.react(1, 20, 901, `e${n}`, true);
    await expect(demo.react(1, 20, 901, 'one-too-many', true)).rejects.toEqual({ code: 'conflict', detail: null });
    await expect(demo.react(1, 20, 12345, 'x', true)).rejects.toEqual({ code: 'not_found', detail: null });
  });
});

describe('community changes', () => {
  beforeEach(async () => void (await login()));

  it('emits a deep copy with category ids after every change', async () => {
    const id = await demo.createChannel(1, 'neu', 'text', 10, [{ target: { type: 'everyone' }, allow: 0, deny: 1 }]);
    const view = lastView();
    const ch = view.categories[0].channels[2];
    expect(ch).toMatchObject({ id, name: 'neu', kind: 'text', category: 10, voice_members: [] });
    ch.name = 'changed outside';
    expect(((await demo.getState(1)) as Rec).categories[0].channels[2].name).toBe('neu');
    await demo.moveChannel(1, id, null, null);
    expect(lastView().uncategorized.map((c: Rec) => [c.id, c.category])).toEqual([[id, null]]);
    await demo.deleteCategory(1, 11);
    expect(lastView().uncategorized.map((c: Rec) => [c.id, c.category])).toEqual([[id, null], [22, null], [23, null]]);
    await demo.moveChannel(1, 22, 10, 21);
    expect(lastView().categories[0].channels.map((c: Rec) => c.id)).toEqual([20, 22, 21]);
    await demo.moveChannel(1, 22, 999, null);
    expect(lastView().categories[0].channels.map((c: Rec) => c.id)).toEqual([20, 22, 21]);
  });

  it('moves the lowest role to the top and renumbers, recomputing hoist and colour', async () => {
    await demo.moveRole(1, 30, 31);
    expect(lastView().roles.map((r: Rec) => [r.id, r.position])).toEqual([[30, 2], [31, 1], [32, 0]]);
    expect(lastView().members[0]).toMatchObject({ user: 2, roles: [30, 32], hoist: 30, color: '#6f9cf0' });
    await demo.deleteRole(1, 32);
    expect(lastView().members[0]).toMatchObject({ roles: [30], hoist: 30, color: null });
    await demo.setMemberRole(1, 1, 31, true, { type: 'channel', id: 20 });
    expect(lastView().members[1]).toMatchObject({ roles: [30], scoped_roles: [{ role: 31, scope: { type: 'channel', id: 20 } }] });
    await demo.setMemberRole(1, 1, 31, false, { type: 'channel', id: 20 });
    await demo.setMemberRole(1, 1, 31, true, null);
    expect(lastView().members[1]).toMatchObject({ roles: [30, 31], hoist: 30, color: '#ec5f67', scoped_roles: [] });
  });

  it.each([
    ['createEmoji', ['x', 51], { code: 'invalid_input', detail: 'x' }],
    ['createEmoji', ['Gross', 51], { code: 'invalid_input', detail: 'Gross' }],
    ['createEmoji', ['korvane', 51], { code: 'conflict', detail: 'korvane' }],
    ['renameEmoji', [61, 'abc'], { code: 'not_found', detail: null }],
    ['createBot', [' a '], { code: 'invalid_input', detail: 'a' }],
    ['createBot', ['mara'], { code: 'conflict', detail: 'mara' }],
    ['createBot', ['musikbot'], { code: 'conflict', detail: 'musikbot' }],
    ['deleteBot', [1], { code: 'not_found', detail: null }],
    ['kickMember', [9, null], { code: 'not_found', detail: null }],
    ['disconnectMember', [1], { code: 'conflict', detail: null }],
    ['moveMember', [2, 20], { code: 'not_found', detail: null }],
    ['createConversation', [[1]], { code: 'invalid_input', detail: null }],
    ['createConversation', [[2, 3]], { code: 'invalid_input', detail: null }],
    ['changePassword', ['falsch', 'neu12345'], { code: 'password_wrong', detail: null }],
    ['deleteAccount', ['gast-kennwurf'], { code: 'owner_cannot_delete', detail: null }],
    ['endSession', [99], { code: 'not_found', detail: null }]
  ])('%s%j refuses with %j', async (method, args, error) => {
    const call = (demo as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[method];
    await expect(call(1, ...args)).rejects.toEqual(error);
  });

  it('keeps emoji sorted by name and stops at the instance limit', async () => {
    await demo.createEmoji(1, 'aaa', 51);
    await demo.renameEmoji(1, 60, 'zz_top');
    expect(lastView().emojis.map((e: Rec) => e.name)).toEqual(['aaa', 'zz_top']);
    await expect(demo.renameEmoji(1, 60, 'aaa')).rejects.toEqual({ code: 'conflict', detail: 'aaa' });
    await demo.updateServer(1, { max_emojis: 2, name: '  Werkstatt ' });
    expect(lastView()).toMatchObject({ name: 'Werkstatt', settings: { max_emojis: 2 } });
    expect((await demo.restore())[0].name).toBe('Werkstatt');
    await expect(demo.createEmoji(1, 'bbb', 51)).rejects.toEqual({ code: 'emoji_limit_reached', detail: null });
  });

  it('draws invite codes and bot tokens from the cryptographic generator', async () => {
    const spy = vi.spyOn(crypto, 'getRandomValues');
    const created = await demo.createInvite(1, 60_000, 5, 32);
    expect(created.code).toMatch(/^[0-9A-HJKMNP-TV-Z]{10}$/);
    expect(created.client_link).toBe(`korvane://join/chat.example.org/${created.code}`);
    expect(created.browser_link).toBe(`https://chat.example.org/invite/${created.code}`);
    expect(created.invite).toMatchObject({ prefix: created.code.slice(0, 4), creator: 1, max_uses: 5, uses: 0, role: 32 });
    expect(lastView().invites.map((i: Rec) => i.id)).toEqual([created.invite.id, 41, 40]);
    const bot = await demo.createBot(1, ' radio.bot ');
    expect(bot.token).toMatch(/^[0-9a-f]{64}$/);
    expect(bot.bot).toMatchObject({ username: 'radio.bot', user: null, stats: { connections_total: 0, last_message_ms: null } });
    expect(spy).toHaveBeenCalledTimes(2);
    expect((await demo.listBots(1)).map((b) => b.username)).toEqual(['musikbot', 'radio.bot']);
    await demo.deleteBot(1, 80);
    expect(lastView().members.map((m: Rec) => m.user)).toEqual([2, 1]);
  });

  it('moderates: kick leaves voice and logs, ban removes and lists, unban logs once', async () => {
    await demo.kickMember(1, 2, '  ');
    expect(lastView().categories[1].channels[0].voice_members).toEqual([3]);
    expect(lastView().voice_states['2']).toBeUndefined();
    await demo.moderateVoice(1, 3, false, true);
    expect(lastView().members[2]).toMatchObject({ server_muted: true, server_deafened: true });
    await demo.moveMember(1, 3, 23);
    expect(lastView().categories[1].channels.map((c: Rec) => c.voice_members)).toEqual([[], [3]]);
    await demo.banMember(1, 3, ' laut ');
    expect(lastView().bans[0]).toMatchObject({ user: 3, username: 'musikbot', actor: 1, reason: 'laut' });
    await demo.unbanMember(1, 3);
    await demo.unbanMember(1, 3);
    const log = await demo.moderationLog(1);
    expect(log.map((e) => [e.action, e.user, e.username, e.reason])).toEqual([
      ['unban', 3, 'musikbot', null],
      ['ban', 3, 'musikbot', 'laut'],
      ['kick', 2, 'mara', null]
    ]);
  });

  it('names a conversation after the others, or its title', async () => {
    const id = await demo.createConversation(1, [2, 1, 42]);
    await demo.createConversation(1, [2], '  Planung ');
    expect(lastView().conversations.map((c: Rec) => [c.name, c.members])).toEqual([
      ['Mara Lindqvist', [1, 2]],
      ['Mara Lindqvist', [1, 2]],
      ['Planung', [1, 2]]
    ]);
    await demo.leaveConversation(1, id);
    expect(lastView().conversations).toHaveLength(2);
  });

  it('changes the password, ending the other sessions', async () => {
    await demo.changePassword(1, 'gast-kennwurf', 'neu12345');
    expect(await demo.sessions(1)).toEqual([expect.objectContaining({ id: 71, current: true })]);
  });
});

describe('demo files', () => {
  beforeEach(async () => void (await login()));

  it('uploads, lists with usages, keeps contents and sets the avatar', async () => {
    const id = await files.upload(1, picked('hello', 'gruß.txt'), { name: 'anders.txt' });
    expect(lastView().files.map((f: Rec) => f.id)).toEqual([50, 51, id]);
    const list = await files.list(1);
    expect(list.map((f) => [f.id, f.name, f.content_type, f.usages])).toEqual([
      [50, 'lageplan.png', 'image/png', [{ type: 'attachment', channel: 20, message: 900 }]],
      [51, 'korvane.webp', 'image/webp', [{ type: 'emoji', emoji: 60 }]],
      [id, 'anders.txt', 'application/octet-stream', []]
    ]);
    expect(await files.usage(1)).toEqual({ used_bytes: 482113 + 12480 + 5, max_storage: 5_000_000_000 });
    expect(new TextDecoder().decode(await files.content(1, id))).toBe('hello');
    await expect(files.content(1, 50)).rejects.toEqual({ code: 'not_found', detail: null });
    await files.setAvatar(1, id);
    expect(lastView().members[1].avatar).toBe(id);
    await files.setAvatar(1, null);
    expect('avatar' in lastView().members[1]).toBe(false);
    await expect(files.setAvatar(1, 4242)).rejects.toEqual({ code: 'not_found', detail: null });
    await files.remove(1, id);
    await expect(files.remove(1, id)).rejects.toEqual({ code: 'not_found', detail: null });
  });
});
