import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { bridge, type Message, type View } from '$lib/bridge';
import RoleSwitch from '$lib/components/RoleSwitch.svelte';
import { filesApi } from '$lib/files';
import { languageState } from '$lib/i18n.svelte';
import { instanceStore } from '$lib/instances.svelte';
import { overlays } from '$lib/overlays.svelte';
import { permissionBits as P } from '$lib/permissions';
import { uiStore } from '$lib/ui.svelte';
import AttachmentList from './AttachmentList.svelte';
import Inspector from './Inspector.svelte';
import MessageLine from './MessageLine.svelte';
import MessageLog from './MessageLog.svelte';

let seed: View;
beforeAll(async () => {
  languageState.apply('de');
  await instanceStore.init();
  await instanceStore.connect({ serverUrl: 'lines.example.org', username: 'ich', password: 'x', register: false, remember: false });
  seed = JSON.parse(JSON.stringify(instanceStore.view));
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  instanceStore.current!.view = JSON.parse(JSON.stringify(seed));
  uiStore.member = null;
});

/** The open view with changes, as a state event would bring it. */
function view(change: (v: Record<string, any>) => void) {
  const v = JSON.parse(JSON.stringify(seed));
  change(v);
  instanceStore.current!.view = v;
  flushSync();
}

const line = (extra: Partial<Message>): Message => ({ id: 5, channel: 20, author: 2, timestamp_ms: Date.now(), body: { kind: 'plaintext', data: 'hi' }, ...extra });

describe('message lines', () => {
  it('keeps an own reaction removable without the right to react, names who reacted, and hides what cannot be read', async () => {
    await instanceStore.select(20);
    view((v) => {
      v.categories[0].channels[0].permissions = P.VIEW_CHANNEL | P.READ_HISTORY | P.SEND_MESSAGES;
      v.members.push(...[7, 8, 9].map((user) => ({ user, username: `u${user}`, display_name: null, roles: [] })));
    });
    const react = vi.spyOn(bridge, 'react').mockResolvedValue();
    render(MessageLine, {
      message: line({ reactions: [{ emoji: '👍️', users: [2, 1, 7, 8, 9] }, { emoji: '🎉', users: [2] }] }),
      grouped: false
    });
    const [mine, theirs] = screen.getAllByRole('button', { pressed: undefined }).filter((b) => b.classList.contains('reaction'));
    expect(mine.getAttribute('aria-label')).toBe('Mara Lindqvist, du, u7 und 2 weitere Personen mit 👍️');
    expect([mine.hasAttribute('disabled'), theirs.hasAttribute('disabled')]).toEqual([false, true]);
    expect(screen.queryByRole('button', { name: 'Reaktion hinzufügen' })).toBeNull();
    await fireEvent.click(mine);
    expect(react).toHaveBeenCalledWith(expect.anything(), 20, 5, '👍️', false);

    cleanup();
    render(MessageLine, { message: line({ body: { kind: 'mls_ciphertext', data: 'AAEC' } }), grouped: true });
    expect(screen.getByText('Verschlüsselte Nachricht, auf diesem Gerät nicht lesbar')).toBeTruthy();
    expect(document.querySelector('header')).toBeNull();
  });
});

describe('message log', () => {
  it('draws a page with a repeated message id and a repeated reaction emoji once each', async () => {
    const at = Date.now();
    const page = [
      line({ id: 31, channel: 21, timestamp_ms: at, body: { kind: 'plaintext', data: 'erste Fassung' } }),
      line({ id: 32, channel: 21, timestamp_ms: at, reactions: [{ emoji: '🎉', users: [2] }, { emoji: '🎉', users: [1] }] }),
      line({ id: 31, channel: 21, timestamp_ms: at, body: { kind: 'plaintext', data: 'zweite Fassung' } })
    ];
    vi.spyOn(bridge, 'fetchMessages').mockResolvedValueOnce(page);
    await instanceStore.select(21);
    render(MessageLog, { channel: 21, name: 'offtopic', canSend: true, stick: true });
    flushSync();
    const lines = screen.getAllByRole('article');
    expect(lines.map((l) => l.textContent?.includes('zweite Fassung'))).toEqual([false, true]);
    expect(screen.queryByText('erste Fassung')).toBeNull();
    const reactions = lines[0].querySelectorAll('button.reaction');
    expect([...reactions].map((b) => b.getAttribute('aria-pressed'))).toEqual(['true']);
  });
});

describe('attachments', () => {
  it('shows SVG and other types as cards, saves once however often clicked, and says where it went', async () => {
    let finish: (path: string | null) => void = () => {};
    const save = vi.spyOn(filesApi, 'save').mockImplementation(() => new Promise((r) => (finish = r)));
    render(AttachmentList, {
      attachments: [
        { id: 90, name: 'bild.svg', content_type: 'Image/SVG+xml; charset=utf-8', size: 2048 },
        { id: 91, name: 'notiz.txt', content_type: 'text/plain', size: 12 }
      ]
    });
    expect(document.querySelectorAll('.card')).toHaveLength(2);
    expect(document.querySelector('img')).toBeNull();
    const button = screen.getByRole('button', { name: '„notiz.txt“ herunterladen' });
    await fireEvent.click(button);
    await fireEvent.click(button);
    expect(save).toHaveBeenCalledTimes(1);
    finish('/home/ich/Downloads/notiz.txt');
    await new Promise((r) => setTimeout(r, 0));
    expect(overlays.notices.at(-1)?.text).toBe('Gespeichert unter /home/ich/Downloads/notiz.txt');
    expect(overlays.notices.at(-1)?.action?.label).toBe('Im Ordner zeigen');
  });
});

describe('inspector', () => {
  it('groups neighbours by listed role, shows a card and falls back when that member leaves', async () => {
    await instanceStore.select(20);
    view((v) => {
      v.members = [
        { user: 2, username: 'a', roles: [31], hoist: 31 },
        { user: 1, username: 'ich', roles: [32], hoist: 32, owner: true },
        { user: 3, username: 'c', roles: [31], hoist: 31, bot: true }
      ];
    });
    render(Inspector);
    flushSync();
    expect([...document.querySelectorAll('.group-name')].map((e) => e.textContent)).toEqual(['Admin', 'Moderator', 'Admin']);
    uiStore.showMember(3);
    flushSync();
    expect(screen.getByRole('heading', { name: 'Mitglied' })).toBeTruthy();
    expect(document.querySelector('.badges')?.textContent).toContain('Bot');
    view((v) => (v.members = v.members.filter((m: { user: number }) => m.user !== 3)));
    expect(screen.getByRole('heading', { name: 'allgemein' })).toBeTruthy();
  });

  it('role switches: the default role is fixed only at server scope; without the right, chips', () => {
    const member = { user: 2, roles: [30], scoped_roles: [{ role: 32, scope: { type: 'channel' as const, id: 20 } }] };
    render(RoleSwitch, { member });
    const server = (name: string) => screen.getByRole('switch', { name: new RegExp(name) });
    expect(server('Mitglied').getAttribute('aria-disabled')).toBe('true');
    expect(server('Mitglied').getAttribute('aria-checked')).toBe('true');
    cleanup();
    render(RoleSwitch, { member, scope: { type: 'channel', id: 20 } });
    expect(server('Mitglied').getAttribute('aria-disabled')).toBeNull();
    expect(server('Moderator').getAttribute('aria-checked')).toBe('true');
    expect(server('Mitglied').getAttribute('aria-checked')).toBe('false');
    cleanup();
    view((v) => (v.permissions = P.VIEW_CHANNEL));
    render(RoleSwitch, { member });
    expect(screen.queryByRole('switch')).toBeNull();
    expect(document.querySelector('.chips')?.textContent).toBe('Mitglied');
  });
});
