import { beforeAll, describe, expect, it, vi } from 'vitest';
import { languageState } from '../i18n/i18n.svelte';
import { overlays } from '../components/overlays.svelte';
import { UpdateStore, type UpdateEvent, type UpdateHandle, type Updater } from './updates.svelte';

beforeAll(() => languageState.apply('de'));

/** A scripted updater: each check answers the next entry (an update's version, null, or an Error). */
function updater(answers: (string | null | Error)[], events: UpdateEvent[] = []) {
  const closed: string[] = [];
  const u: Updater = {
    configured: async () => true,
    version: async () => '0.4.0',
    check: vi.fn(async (): Promise<UpdateHandle | null> => {
      const a = answers.shift() ?? null;
      if (a instanceof Error) throw a;
      if (a === null) return null;
      return {
        version: a,
        async downloadAndInstall(onEvent) {
          for (const e of events) onEvent(e);
        },
        close: async () => void closed.push(a)
      };
    })
  };
  return { u, closed };
}

/** Answers the next confirmation once it is asked, and records its title. */
function answerNext(yes: boolean): Promise<string> {
  return vi.waitUntil(() => overlays.confirmation).then((c) => {
    overlays.answer(yes);
    return c.title;
  });
}

describe('update store', () => {
  it('asks once on automatic checks after a refusal, but always on a manual check', async () => {
    const { u, closed } = updater(['0.5.0', '0.5.0', '0.5.0']);
    const store = new UpdateStore(u, false, () => {});
    const asked = answerNext(false);
    await store.startup(true);
    expect(await asked).toBe('Korvane 0.5.0 ist verfügbar');
    expect(store.phase).toBe('available');
    await store.startup(true);
    expect(overlays.confirmation).toBeNull();
    const again = answerNext(false);
    await store.check(true);
    expect(await again).toBe('Korvane 0.5.0 ist verfügbar');
    // Each newer check's handle replaces and closes the one before.
    expect(closed).toEqual(['0.5.0', '0.5.0']);
    await new UpdateStore(u, false).startup(false);
    expect(u.check).toHaveBeenCalledTimes(3);
  });

  it('counts the download, caps the percentage and installs; a failure ends in failed', async () => {
    const events: UpdateEvent[] = [
      { event: 'Started', data: { contentLength: 100 } },
      { event: 'Progress', data: { chunkLength: 60 } },
      { event: 'Progress', data: { chunkLength: 60 } },
      { event: 'Finished' }
    ];
    const restart = vi.fn();
    const store = new UpdateStore(updater(['0.5.0'], events).u, false, restart);
    let seen: (number | null)[] = [];
    const { u } = updater(['0.5.0'], events);
    const handle = (await u.check())!;
    const watched: UpdateHandle = {
      ...handle,
      downloadAndInstall: (onEvent) => handle.downloadAndInstall((e) => (onEvent(e), seen.push(store.percent)))
    };
    const ready = answerNext(true);
    await store.install(watched);
    expect(await ready).toBe('Korvane 0.5.0 ist installiert');
    expect(seen).toEqual([0, 60, 100, 100]);
    expect(store.phase).toBe('ready');
    expect(restart).toHaveBeenCalledOnce();

    seen = [];
    const s2 = new UpdateStore(u, false, restart);
    const unknown: UpdateHandle = {
      ...handle,
      async downloadAndInstall(onEvent) {
        onEvent({ event: 'Started', data: { contentLength: null } });
        onEvent({ event: 'Progress', data: { chunkLength: 5 } });
        seen.push(s2.percent);
      }
    };
    const r2 = answerNext(false);
    await s2.install(unknown);
    await r2;
    expect(seen).toEqual([null]);

    const s3 = new UpdateStore(u, false, restart);
    await s3.install({ ...handle, downloadAndInstall: async () => Promise.reject({ code: 'internal', detail: 'Signatur passt nicht zu den Daten' }) });
    expect([s3.phase, s3.progress]).toEqual(['failed', null]);
    expect(overlays.notices.at(-1)?.text).toMatch(/^Update fehlgeschlagen: /);
  });

  it('ignores a check while one runs, and tells a manual check that the version is current', async () => {
    const { u } = updater([null]);
    const store = new UpdateStore(u, false);
    const first = store.check(true);
    const second = store.check(true);
    await Promise.all([first, second]);
    expect(u.check).toHaveBeenCalledOnce();
    expect(store.phase).toBe('current');
    expect(overlays.notices.at(-1)?.text).toBe('Korvane 0.4.0 ist aktuell.');
    const demo = new UpdateStore(u, true);
    await demo.check(true);
    expect([demo.configured, demo.phase]).toEqual([false, 'idle']);
  });
});
