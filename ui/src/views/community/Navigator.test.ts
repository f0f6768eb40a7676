import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { flushSync, tick } from 'svelte';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { bridge } from '$lib/bridge/bridge';
import { languageState } from '$lib/i18n/i18n.svelte';
import { instanceStore } from '$lib/workbench/instances.svelte';
import Navigator from './Navigator.svelte';

beforeAll(async () => {
  languageState.apply('de');
  await instanceStore.init();
  await instanceStore.connect({ serverUrl: 'navigator.example.org', username: 'ich', password: 'x', register: false, remember: false });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await tick();
  await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

describe('moving a channel with the keyboard', () => {
  it('keeps the focus on the channel once the new order arrives, also when it comes after the answer', async () => {
    // As from a server: the command answers at once, the new order comes later as a view.
    const move = bridge.moveChannel.bind(bridge);
    let deliver = () => {};
    vi.spyOn(bridge, 'moveChannel').mockImplementation((...args) => {
      deliver = () => void move(...args);
      return Promise.resolve();
    });
    const { container } = render(Navigator);
    flushSync();
    const order = () => [...container.querySelectorAll<HTMLElement>('button[data-channel]')].map((b) => b.dataset.channel);
    const before = order();
    const row = container.querySelector<HTMLElement>(`button[data-channel="${before[0]}"]`)!;
    row.focus();
    await fireEvent.keyDown(row, { key: 'ArrowDown', altKey: true });
    await settle();
    expect(order()).toEqual(before);
    deliver();
    await settle();
    expect(order()).toEqual([before[1], before[0], ...before.slice(2)]);
    expect((document.activeElement as HTMLElement | null)?.dataset.channel).toBe(before[0]);
  });
});
