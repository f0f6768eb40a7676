// The two administration pages that load lists of their own: what happens when a load fails
// later, or answers after the user has moved to another instance.
import { cleanup, render, screen } from '@testing-library/svelte';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { bridge } from '$lib/bridge/bridge';
import { filesApi, type FileRecord } from '$lib/bridge/files';
import { languageState } from '$lib/i18n/i18n.svelte';
import { instanceStore } from '$lib/workbench/instances.svelte';
import BotsPage from './BotsPage.svelte';
import FilesPage from './FilesPage.svelte';

beforeAll(async () => {
  languageState.apply('de');
  await instanceStore.init();
  for (const host of ['https://eins.example.org', 'https://zwei.example.org']) {
    await instanceStore.connect({ serverUrl: host, username: 'ich', password: 'x', register: false, remember: false });
  }
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('bots page', () => {
  it('refreshes every 15 seconds and keeps the last list when a refresh fails', async () => {
    vi.useFakeTimers();
    const list = vi.spyOn(bridge, 'listBots');
    render(BotsPage);
    await screen.findByText('@musikbot', { exact: false });
    expect(list).toHaveBeenCalledTimes(1);
    list.mockRejectedValueOnce({ code: 'forbidden', detail: null });
    await vi.advanceTimersByTimeAsync(15_000);
    expect(list).toHaveBeenCalledTimes(2);
    expect((await screen.findByRole('alert')).textContent).toMatch(/^Bots konnten nicht geladen werden: /);
    expect(screen.getByText('@musikbot', { exact: false })).toBeTruthy();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('files page', () => {
  it('drops a list that answers after another instance was opened', async () => {
    const [first, second] = instanceStore.instances.map((e) => e.info.id);
    instanceStore.open(first);
    let answer!: (files: FileRecord[]) => void;
    const late = new Promise<FileRecord[]>((resolve) => (answer = resolve));
    const real = filesApi.list.bind(filesApi);
    vi.spyOn(filesApi, 'list').mockImplementation((instance) => (instance === first ? late : real(instance)));
    render(FilesPage);
    instanceStore.open(second);
    await screen.findByText('lageplan.png');
    answer([{ id: 1, uploader: 1, name: 'verspaetet.txt', content_type: 'text/plain', size: 1, sha256: '', created_ms: 1, usages: [] }]);
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.queryByText('verspaetet.txt')).toBeNull();
    expect(screen.getByText('lageplan.png')).toBeTruthy();
  });
});
