import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { commandList, resetBindings, saveBindings } from '$lib/workbench/commands.svelte';
import { languageState } from '$lib/i18n/i18n.svelte';
import { instanceStore } from '$lib/workbench/instances.svelte';
import { overlays, type MenuEntry } from '$lib/components/overlays.svelte';
import { preferences } from '$lib/settings/preferences.svelte';
import StatusBar from './StatusBar.svelte';
import TopBar from './TopBar.svelte';

beforeAll(async () => {
  languageState.apply('de');
  await preferences.load();
  await instanceStore.init();
  for (const host of ['a.example.org', 'b.example.org']) {
    await instanceStore.connect({ serverUrl: host, username: 'ich', password: 'x', register: false, remember: true });
  }
});
afterEach(async () => {
  cleanup();
  overlays.dropMenu();
  await resetBindings();
  for (const e of instanceStore.instances) {
    e.unread = {};
    e.connection = { state: 'connected' };
  }
});

const caps = (el: Element) => [...el.querySelectorAll('kbd')].map((k) => k.textContent).join('+');
const menuDetails = () => (overlays.menu?.items.filter((i) => i !== 'separator') as MenuEntry[]).map((i) => [i.label, i.detail ?? null]);

describe('top and status bars', () => {
  it('without an open instance: overview button pressed, logo switcher, instance count, no inspector, user or sign-out', () => {
    instanceStore.open(null);
    render(TopBar);
    render(StatusBar);
    expect(screen.getByRole('button', { name: 'Alle Instanzen' }).getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('button', { name: /Springe zu Instanz oder Befehl …/ })).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Inspektor/ })).toBeNull();
    expect(screen.getByText('2 Instanzen · 2 verbunden')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /abmelden/ })).toBeNull();
    // jsdom reports no dark preference, so the system theme is light and the button offers the dark one.
    expect(screen.getByRole('button', { name: 'Dunkles Thema' })).toBeTruthy();
  });

  it('marks unread messages in other instances only', () => {
    const [a, b] = instanceStore.instances;
    instanceStore.open(a.info.id);
    a.unread = { '20': 4 };
    b.unread = { '21': 1 };
    render(TopBar);
    render(StatusBar);
    expect(screen.getByRole('img', { name: '1 ungelesen in einer anderen Instanz' })).toBeTruthy();
    expect(screen.getByRole('button', { name: '1 neu in anderen Instanzen' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Von „Example“ abmelden …' })).toBeTruthy();
  });

  it('the switcher names the open one, unread counts and unhealthy connections, and hides admin without a right', async () => {
    const [a, b] = instanceStore.instances;
    instanceStore.open(a.info.id);
    render(TopBar);
    await fireEvent.click(screen.getByRole('button', { name: /Example/ }));
    expect(menuDetails().slice(0, 2)).toEqual([
      ['Example', 'geöffnet'],
      ['Example', null]
    ]);
    expect(menuDetails().map(([label]) => label)).toContain('Servereinstellungen …');
    overlays.dropMenu();
    b.connection = { state: 'reconnecting', reason: null };
    a.view = { ...a.view, permissions: 0x7 };
    await fireEvent.click(screen.getByRole('button', { name: /Example/ }));
    expect(menuDetails()[1]).toEqual(['Example', 'Verbinde neu …']);
    expect(menuDetails().map(([label]) => label)).not.toContain('Servereinstellungen …');
    b.unread = { '20': 2 };
    overlays.dropMenu();
    await fireEvent.click(screen.getByRole('button', { name: /Example/ }));
    expect(menuDetails()[1]).toEqual(['Example', '2 neu']);
  });

  it('shows a rebound key at once', async () => {
    render(TopBar);
    const find = screen.getByRole('button', { name: /Springe zu/ });
    expect(caps(find)).toBe('Strg+K');
    await saveBindings(commandList(), [{ id: 'palette', slot: 0, keys: 'Mod+Shift+P' }]);
    flushSync();
    expect(caps(find)).toBe('Strg+Umschalt+P');
  });
});
