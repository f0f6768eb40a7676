import { cleanup, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { View } from '$lib/bridge/bridge';
import { languageState } from '$lib/i18n/i18n.svelte';
import { InstanceEntry, instanceStore } from '$lib/workbench/instances.svelte';
import { uiStore } from '$lib/workbench/ui.svelte';
import Page from '../../routes/+page.svelte';
import InstanceBrowser from './InstanceBrowser.svelte';
import PendingInstance from './PendingInstance.svelte';

beforeAll(() => languageState.apply('de'));
afterEach(cleanup);

const view = (name: string): View => ({
  name,
  me: 1,
  members: [{ user: 1, username: 'ich' }, { user: 2, username: 'mara' }],
  categories: [{ id: 10, name: 'T', channels: [{ id: 20, name: 'allgemein', kind: 'text', voice_members: [] }, { id: 22, name: 'Lobby', kind: 'voice', voice_members: [2] }] }],
  uncategorized: [],
  conversations: [{ id: 26, name: 'Mara', kind: 'text', members: [1, 2], voice_members: [] }]
});

function entry(id: number, fields: Partial<InstanceEntry> = {}): InstanceEntry {
  const e = new InstanceEntry({ id, server_url: `https://i${id}.example`, username: 'ich', name: '', remembered: true }, view(`Instanz ${id}`), 'connected');
  e.selected = 20;
  return Object.assign(e, fields);
}

const kicked = { state: 'disconnected', reason: { code: 'kicked', detail: 'Spam' } };
const expired = { state: 'disconnected', reason: { code: 'session_rejected', detail: null } };

describe('instance overview', () => {
  it('shows counts, sessions that ended and the way back per card; keys only for the first nine', () => {
    instanceStore.instances = [
      entry(1, { unread: { '20': 2 } }),
      entry(2, { view: null, connection: { state: 'connecting' } }),
      entry(3, { connection: kicked }),
      entry(4, { connection: expired }),
      ...Array.from({ length: 7 }, (_, i) => entry(5 + i))
    ];
    instanceStore.ready = true;
    instanceStore.open(null);
    render(InstanceBrowser);
    expect(document.querySelector('.summary')?.textContent?.trim()).toBe('11 angemeldet · 8 verbunden · 2 ungelesen');
    const card = (n: number) => screen.getByRole('group', { name: `Instanz ${n}` });
    expect(card(1).textContent).toContain('2 Mitglieder · 2 Kanäle · 1 im Sprachraum');
    expect(card(1).textContent).toContain('2 neu');
    expect(screen.getByRole('group', { name: 'i2.example' }).textContent).toContain('Noch keine Daten');
    expect(card(3).textContent).toContain('Du wurdest vom Server gekickt: Spam');
    expect(card(3).querySelector('button.btn')?.textContent?.trim()).toBe('Neu verbinden');
    expect(card(4).textContent).toContain('Sitzung beendet: Sitzung ungültig oder abgelaufen');
    expect(card(4).querySelector('button.btn')?.textContent?.trim()).toBe('Erneut anmelden');
    expect(card(9).querySelectorAll('kbd')).toHaveLength(2);
    expect(card(10).querySelectorAll('kbd')).toHaveLength(0);
  });

  it('the pending view offers reconnecting after a kick and signing in again after an expiry', () => {
    const e = entry(3, { connection: kicked });
    const { unmount } = render(PendingInstance, { entry: e });
    expect(screen.getByText('Du wurdest vom Server gekickt: Spam')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Neu verbinden' })).toBeTruthy();
    unmount();
    render(PendingInstance, { entry: entry(4, { connection: expired }) });
    expect(screen.getByText('Abgemeldet: Sitzung ungültig oder abgelaufen')).toBeTruthy();
    screen.getByRole('button', { name: 'Erneut anmelden' }).click();
    expect(uiStore.addInstance).toEqual({ serverUrl: 'https://i4.example', username: 'ich' });
    uiStore.addInstance = null;
  });

  it('a disconnected open instance switches to the single-column pending view and back', async () => {
    const e = entry(1);
    instanceStore.instances = [e];
    instanceStore.ready = true;
    instanceStore.open(1);
    render(Page);
    flushSync();
    const screenName = () => document.querySelector('[data-screen]')?.getAttribute('data-screen');
    expect(screenName()).toBe('work');
    expect(document.title).toBe('allgemein · Instanz 1 · Korvane');
    instanceStore.instances[0].connection = expired;
    flushSync();
    expect(screenName()).toBe('pending');
    expect(document.querySelector('.workbench')?.classList.contains('single')).toBe(true);
    instanceStore.instances[0].connection = { state: 'connected' };
    flushSync();
    expect(screenName()).toBe('work');
  });
});
