import { describe, expect, it } from 'vitest';
import { readSystem } from './system.svelte';

describe('system settings', () => {
  it('reads the stored section by its rules', () => {
    expect(readSystem({ tray: 'yes', debugLog: true, autoUpdate: 0, shortcuts: { palette: 'Ctrl+KeyK', bad: 5 } })).toEqual({
      hardwareAcceleration: true,
      tray: false,
      startHidden: false,
      debugLog: true,
      autoUpdate: true,
      shortcuts: { palette: 'Ctrl+KeyK' }
    });
    expect(readSystem({ shortcuts: ['Ctrl+KeyK'] }).shortcuts).toEqual({});
  });
});
