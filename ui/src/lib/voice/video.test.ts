import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ShellHost } from '../bridge/shell';

async function videoInShell() {
  vi.resetModules();
  const calls: { command: string; args: unknown }[] = [];
  const host: ShellHost = {
    async invoke(command, body) {
      calls.push({ command, args: typeof body === 'string' ? JSON.parse(body) : body.length });
      return 'null';
    },
    listen: async () => () => {},
    channel: () => ({ id: 1, toJSON: () => ({ id: 1 }) })
  };
  window.__KORVANE__ = host;
  const { videoStore } = await import('./video.svelte');
  (await import('../i18n/i18n.svelte')).languageState.apply('de');
  return { videoStore, calls };
}

afterEach(() => {
  delete window.__KORVANE__;
  vi.unstubAllGlobals();
});

describe('video store', () => {
  it('names cameras without a label by their position and skips devices without an id', async () => {
    const { videoStore } = await videoInShell();
    vi.stubGlobal('navigator', {
      mediaDevices: {
        enumerateDevices: async () => [
          { kind: 'audioinput', deviceId: 'm', label: 'Mikro' },
          { kind: 'videoinput', deviceId: 'a', label: '' },
          { kind: 'videoinput', deviceId: '', label: 'ohne Id' },
          { kind: 'videoinput', deviceId: 'b', label: 'Frontkamera' }
        ]
      }
    });
    await videoStore.loadCameras();
    expect(videoStore.cameras).toEqual([
      { id: 'a', name: 'Kamera 1' },
      { id: 'b', name: 'Frontkamera' }
    ]);
  });

  it('watches the cameras of the room, unwatches sources that went off, and keeps screens the user chose', async () => {
    const { videoStore, calls } = await videoInShell();
    videoStore.watch(5, 'screen', true);
    videoStore.watch(6, 'screen', true);
    videoStore.sync([7], [5]);
    expect([...videoStore.watching].sort()).toEqual(['5:screen', '7:camera']);
    videoStore.sync([], [5]);
    expect(calls.filter((c) => c.command === 'video_watch').map((c) => c.args)).toEqual([
      { user: 5, source: 'screen', watching: true },
      { user: 6, source: 'screen', watching: true },
      { user: 6, source: 'screen', watching: false },
      { user: 7, source: 'camera', watching: true },
      { user: 7, source: 'camera', watching: false }
    ]);
  });
});
