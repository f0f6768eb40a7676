import { describe, expect, it, vi } from 'vitest';
import type { Bridge } from './bridge';
import { AppearanceState, Preferences, readAppearance, readRegion } from './preferences.svelte';

function backend(settings: Record<string, unknown>) {
  const changed: ((s: string, v: unknown) => void)[] = [];
  const b = {
    settingsGet: vi.fn(async () => settings),
    settingsSet: vi.fn(async (section: string, values: Record<string, unknown>) => {
      const merged = { ...((settings[section] as object) ?? {}), ...values };
      for (const [k, v] of Object.entries(values)) if (v === null) delete (merged as Record<string, unknown>)[k];
      settings[section] = merged;
      return merged;
    }),
    onSettingsChanged: (cb: (s: string, v: unknown) => void) => void changed.push(cb)
  };
  return { bridge: b as unknown as Bridge, raw: b, emit: (s: string, v: unknown) => changed.forEach((cb) => cb(s, v)) };
}

describe('preferences', () => {
  it('validates sections on reading', () => {
    expect(readAppearance({ theme: 'neon', density: 'tight', fontScale: 1.2, memberColors: 'yes' })).toEqual({
      theme: 'system',
      density: 'normal',
      fontScale: 1,
      memberColors: true
    });
    expect(readRegion({ language: 'en', hourCycle: 'h24', firstDay: 8, dateStyle: 'long' })).toEqual({
      language: 'en',
      hourCycle: null,
      dateStyle: 'long',
      firstDay: null
    });
  });

  it('loads only object sections, migrates legacy keys once, and sets optimistically', async () => {
    localStorage.setItem('korvane.language', 'en');
    localStorage.setItem('korvane.theme', 'dark');
    const fake = backend({ version: 1, appearance: { density: 'compact' } });
    const prefs = new Preferences(fake.bridge);
    await prefs.load();
    expect(Object.keys(prefs.data).sort()).toEqual(['appearance', 'region']);
    expect(prefs.region.language).toBe('en');
    expect(localStorage.getItem('korvane.language')).toBeNull();
    expect(localStorage.getItem('korvane.theme')).toBeNull();
    expect(fake.raw.settingsSet.mock.calls).toEqual([['region', { language: 'en' }]]);
    const pending = prefs.setAppearance({ density: null, theme: 'light' });
    expect(prefs.appearanceSettings).toMatchObject({ density: 'normal', theme: 'light' });
    await pending;
    expect(fake.raw.settingsSet).toHaveBeenLastCalledWith('appearance', { density: null, theme: 'light' });
    fake.emit('appearance', { theme: 'dark' });
    expect(prefs.appearanceSettings.theme).toBe('dark');
  });

  it('a write the backend refuses shows what is saved again, unless a later write came meanwhile', async () => {
    const fake = backend({ version: 1, appearance: { theme: 'dark' } });
    const prefs = new Preferences(fake.bridge);
    await prefs.load();
    const refused = { code: 'unreachable', detail: null };
    fake.raw.settingsSet.mockRejectedValueOnce(refused);
    await expect(prefs.setAppearance({ theme: 'light' })).rejects.toBe(refused);
    expect(prefs.appearanceSettings.theme).toBe('dark');
    // A section that did not exist goes away again.
    fake.raw.settingsSet.mockRejectedValueOnce(refused);
    await expect(prefs.set('keymap', { bindings: {} })).rejects.toBe(refused);
    expect('keymap' in prefs.data).toBe(false);
    // The later of two writes stands when the earlier one fails.
    let fail: (e: unknown) => void = () => {};
    fake.raw.settingsSet.mockImplementationOnce(() => new Promise((_, reject) => (fail = reject)));
    const first = prefs.setAppearance({ density: 'compact' });
    await prefs.setAppearance({ density: 'spacious' });
    fail(refused);
    await expect(first).rejects.toBe(refused);
    expect(prefs.appearanceSettings.density).toBe('spacious');
  });

  it('writes root attributes and the cache only once settings exist', async () => {
    localStorage.removeItem('korvane.appearance');
    const root = document.createElement('div');
    const fake = backend({ appearance: { fontScale: 1.2, theme: 'system' }, accessibility: { reduceMotion: false, focusAlways: true } });
    const prefs = new Preferences(fake.bridge);
    const appearance = new AppearanceState(prefs);
    appearance.apply(root);
    expect(root.getAttributeNames()).toEqual([]);
    expect(localStorage.getItem('korvane.appearance')).toBeNull();
    await prefs.load();
    appearance.system.reducedMotion = true;
    appearance.system.dark = true;
    appearance.apply(root);
    expect(root.getAttribute('data-theme')).toBe('dark');
    expect(root.getAttribute('data-motion')).toBe('reduced');
    expect(root.getAttribute('data-focus')).toBe('always');
    expect(root.style.getPropertyValue('--font-scale')).toBe('1');
    expect(JSON.parse(localStorage.getItem('korvane.appearance')!)).toEqual({
      data: { theme: 'dark', density: 'normal', memberColors: 'on', motion: 'reduced', contrast: 'normal', focus: 'always', speakingIcon: 'off' },
      fontScale: 1
    });
  });
});
