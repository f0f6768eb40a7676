import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync, tick } from 'svelte';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { bridge } from '$lib/bridge/bridge';
import { filesApi } from '$lib/bridge/files';
import { languageState } from '$lib/i18n/i18n.svelte';
import { instanceStore } from '$lib/workbench/instances.svelte';
import type { Id } from '$lib/bridge/json';
import Stage from './Stage.svelte';

beforeAll(async () => {
  languageState.apply('de');
  await instanceStore.init();
  await instanceStore.connect({ serverUrl: 'stage.example.org', username: 'ich', password: 'x', register: false, remember: false });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

/** Uploads that answer when the test says so. */
function uploads() {
  const pending: { resolve: (id: Id) => void; reject: (e: unknown) => void }[] = [];
  vi.spyOn(filesApi, 'upload').mockImplementation(() => new Promise<Id>((resolve, reject) => pending.push({ resolve, reject })));
  const removed = vi.spyOn(filesApi, 'remove').mockResolvedValue();
  return { pending, removed };
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await tick();
  await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

function composer() {
  const area = screen.getByRole('textbox', { name: /^Nachricht an #/ }) as HTMLTextAreaElement;
  return {
    area,
    type: async (value: string) => {
      await fireEvent.input(area, { target: { value } });
    },
    paste: async (...files: File[]) => {
      await fireEvent.paste(area, { clipboardData: { files } });
    },
    enter: async () => {
      await fireEvent.keyDown(area, { key: 'Enter' });
      await settle();
    },
    send: () => screen.getByRole('button', { name: 'Senden' })
  };
}

const file = (name: string) => new File(['x'], name, { type: 'text/plain' });

describe('sending', () => {
  it('sends untrimmed text and finished uploads; a failed upload blocks, a failure during the wait aborts and files added meanwhile stay', async () => {
    await instanceStore.select(20);
    render(Stage);
    flushSync();
    const { pending } = uploads();
    const sent = vi.spyOn(bridge, 'sendMessage').mockResolvedValue();
    const c = composer();

    // Blanks alone cannot be sent; blanks with an uploaded file send an empty text with its id.
    await c.type('   ');
    expect(c.send().getAttribute('aria-disabled')).toBe('true');
    await c.paste(file('a.txt'));
    pending[0].resolve(70);
    await settle();
    await c.enter();
    expect(sent).toHaveBeenLastCalledWith(expect.anything(), 20, '', [70]);
    expect(c.area.value).toBe('');

    // An upload that fails while the send waits: nothing is sent, text and tray stay, its error shows.
    await c.type('  **fett** @mara  ');
    await c.paste(file('b.txt'));
    const sending = c.enter();
    await c.paste(file('c.txt'));
    pending[1].reject({ code: 'file_type_not_allowed', detail: null });
    await sending;
    expect(sent).toHaveBeenCalledTimes(1);
    expect(c.area.value).toBe('  **fett** @mara  ');
    expect(screen.getByRole('alert').textContent).toBe('Dieser Dateityp ist hier nicht erlaubt.');
    expect(c.send().getAttribute('aria-disabled')).toBe('true');
    await fireEvent.click(screen.getByRole('button', { name: '„b.txt“ entfernen' }));

    // Sent as typed, mentions in their stored form; c.txt, still uploading, goes with it once done.
    const done = c.enter();
    pending[2].resolve(72);
    await done;
    expect(sent).toHaveBeenLastCalledWith(expect.anything(), 20, '  **fett** <@2>  ', [72]);

    // A file added while the send itself runs stays for the next message.
    let answer: () => void = () => {};
    sent.mockImplementationOnce(() => new Promise<void>((r) => (answer = r)));
    await c.type('noch was');
    const running = c.enter();
    await c.paste(file('d.txt'));
    answer();
    await running;
    await settle();
    expect([...document.querySelectorAll('.tray .name')].map((n) => n.textContent)).toEqual(['d.txt']);

    // A failed send keeps the text and says why.
    sent.mockRejectedValueOnce({ code: 'forbidden', detail: null });
    pending[3].resolve(73);
    await c.type('verboten');
    await c.enter();
    expect(c.area.value).toBe('verboten');
    expect(screen.getByRole('alert').textContent).toBe('Dafür fehlt dir ein Recht');
  });

  it('counts above 3,200 characters and stops at 4,000; a channel switch deletes uploaded files and keeps the text', async () => {
    await instanceStore.select(20);
    render(Stage);
    flushSync();
    const { pending, removed } = uploads();
    const c = composer();
    await c.type('x'.repeat(3200));
    expect(document.querySelector('.counter')).toBeNull();
    await c.type('x'.repeat(3201));
    expect(document.querySelector('.counter')?.textContent).toBe('3201 / 4000');
    expect(c.area.maxLength).toBe(4000);

    await c.type('Entwurf');
    await c.paste(file('e.txt'), file('f.txt'));
    pending[0].resolve(80);
    pending[1].resolve(81);
    await settle();
    await instanceStore.select(21);
    await settle();
    expect(removed.mock.calls.map((call) => call[1])).toEqual([80, 81]);
    expect(composer().area.value).toBe('Entwurf');
    expect(document.querySelector('.tray')).toBeNull();
  });

  it('takes no files in a direct conversation', async () => {
    await instanceStore.select(26);
    render(Stage);
    flushSync();
    const upload = vi.spyOn(filesApi, 'upload');
    expect(screen.queryByRole('button', { name: 'Datei anhängen' })).toBeNull();
    await composer().paste(file('g.txt'));
    expect(upload).not.toHaveBeenCalled();
    expect(document.querySelector('.tray')).toBeNull();
  });

  it('mentions: Enter takes the suggestion, Shift+Enter and a composing input method pass, Escape dismisses only that "@"', async () => {
    await instanceStore.select(20);
    render(Stage);
    flushSync();
    const sent = vi.spyOn(bridge, 'sendMessage').mockResolvedValue();
    const c = composer();
    c.area.focus();
    await c.type('@ma');
    expect(screen.getByRole('listbox').textContent).toContain('Mara Lindqvist');
    await fireEvent.keyDown(c.area, { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    await c.type('@mar');
    expect(screen.queryByRole('listbox')).toBeNull();
    await c.type('@mar und @m');
    expect(screen.getByRole('listbox')).toBeTruthy();
    const shift = await fireEvent.keyDown(c.area, { key: 'Enter', shiftKey: true });
    expect(shift).toBe(true);
    await fireEvent.keyDown(c.area, { key: 'Enter' });
    expect(c.area.value).toBe('@mar und @mara ');
    await fireEvent.keyDown(c.area, { key: 'Enter', isComposing: true });
    expect(sent).not.toHaveBeenCalled();
    await c.enter();
    expect(sent).toHaveBeenCalledTimes(1);
  });

  it('a voice room shows only its people without the right to join, and the log with it', async () => {
    await instanceStore.select(22);
    const entry = instanceStore.current!;
    const original = entry.view;
    const view = JSON.parse(JSON.stringify(original));
    view.categories[1].channels[0].permissions = 0x1;
    entry.view = view;
    render(Stage);
    flushSync();
    expect([...document.querySelectorAll('.tile-name')].map((e) => e.textContent)).toEqual(['Mara Lindqvist', 'Musik']);
    expect(screen.queryByRole('log')).toBeNull();
    expect(screen.queryByRole('textbox')).toBeNull();
    entry.view = original;
    flushSync();
    expect(screen.getByRole('log')).toBeTruthy();
    expect(screen.getByRole('textbox')).toBeTruthy();
  });
});
