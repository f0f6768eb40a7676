import { describe, expect, it } from 'vitest';
import { demoBackend } from './demo';

describe('demo backend', () => {
  it('keeps settings in local storage, merges sections, removes null keys and tells subscribers', async () => {
    localStorage.setItem('korvane.demo.settings', '[1,2]');
    const demo = demoBackend();
    expect(await demo.settingsGet()).toEqual({ version: 1 });
    const seen: unknown[] = [];
    demo.onSettingsChanged((section, value) => seen.push([section, value]));
    expect(await demo.settingsSet('appearance', { theme: 'light', density: 'compact' })).toEqual({ theme: 'light', density: 'compact' });
    expect(await demo.settingsSet('appearance', { density: null })).toEqual({ theme: 'light' });
    await expect(demo.settingsSet('version', { x: 1 })).rejects.toMatchObject({ code: 'invalid_input' });
    expect(seen).toEqual([
      ['appearance', { theme: 'light', density: 'compact' }],
      ['appearance', { theme: 'light' }]
    ]);
    expect(await demoBackend().settingsGet()).toEqual({ version: 1, appearance: { theme: 'light' } });
  });

  it('starts with no instances and answers unknown ones with not_connected', async () => {
    const demo = demoBackend();
    expect(await demo.restore()).toEqual([]);
    await expect(demo.getState(1)).rejects.toEqual({ code: 'not_connected', detail: null });
    await expect(demo.fetchMessages(1, 20)).rejects.toEqual({ code: 'not_connected', detail: null });
    await expect(demo.disconnect(1)).resolves.toBeUndefined();
  });

  it('rejects commands it does not model instead of pretending success', async () => {
    const demo = demoBackend();
    await expect(demo.createChannel(1, 'x', 'text', null)).rejects.toMatchObject({ code: 'internal' });
    expect(demo.demo).toBe(true);
  });
});
