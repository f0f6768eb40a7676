import { cleanup, render, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { bridge } from '$lib/bridge/bridge';
import { languageState } from '$lib/i18n/i18n.svelte';
import { InstanceEntry, instanceStore } from '$lib/workbench/instances.svelte';
import { overlays } from '$lib/components/overlays.svelte';
import { uiStore } from '$lib/workbench/ui.svelte';
import Page from '../../routes/+page.svelte';
import { handleInviteLink } from './links';

beforeAll(() => languageState.apply('de'));
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const until = async (check: () => boolean) => {
  for (let i = 0; i < 50 && !check(); i++) await new Promise((r) => setTimeout(r, 10));
  expect(check()).toBe(true);
};

describe('workbench start-up', () => {
  it('a failed restore still reaches the start screen, with a retry that loads the saved sign-ins', async () => {
    const info = { id: 7, server_url: 'https://a.example', username: 'ich', name: 'A', remembered: true };
    vi.spyOn(bridge, 'restore').mockRejectedValueOnce({ code: 'internal', detail: 'kaputt' }).mockResolvedValueOnce([info]);
    vi.spyOn(bridge, 'getState').mockResolvedValue({ name: 'A', me: 1, members: [], categories: [], uncategorized: [], conversations: [] });
    render(Page);
    await until(() => document.querySelector('[data-screen="start"]') !== null);
    const notice = overlays.notices.at(-1)!;
    expect(notice.text).toBe('Gespeicherte Anmeldungen konnten nicht geladen werden: Fehler auf dem Server');
    expect(notice.action?.label).toBe('Erneut versuchen');
    notice.action!.run();
    await until(() => document.querySelector('[data-screen="overview"]') !== null);
    expect(document.title).toBe('Instanzen · Korvane');
    expect(screen.getByText('Deine Instanzen')).toBeTruthy();
    await tick();
  });
});

describe('invite links from outside', () => {
  it('opens an instance the user has, names it in a notice, and otherwise opens the join sheet', async () => {
    const known = { id: 7, server_url: 'https://a.example', username: 'ich', name: 'A', remembered: true };
    instanceStore.instances = [new InstanceEntry(known, null, 'connected')];
    instanceStore.open(null);
    await handleInviteLink('korvane://join/A.EXAMPLE/k7qd-m2xa-99/');
    expect(instanceStore.active).toBe(7);
    expect(overlays.notices.at(-1)?.text).toBe('Du bist auf „A“ schon als @ich angemeldet. Einladungen gelten nur für neue Konten.');
    expect(uiStore.addInstance).toBeNull();
    await handleInviteLink('korvane://join/b.example/k7qd-m2xa-99');
    expect(uiStore.addInstance).toEqual({ serverUrl: 'https://b.example', invite: 'K7QDM2XA99', register: true });
    await handleInviteLink('https://b.example/join/x');
    expect(overlays.notices.at(-1)?.text).toMatch(/^Einladung konnte nicht geöffnet werden: Das ist kein Einladungslink/);
  });
});
