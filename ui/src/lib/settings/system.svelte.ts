// The desktop integration as the UI sees it: the device's `system` settings (read through the
// preferences store, so a settings event shows at once), the live system and debug-log status,
// global shortcuts and the tray menu's labels. Outside the desktop shell nothing is called.
import { translate, languageState } from '../i18n/i18n.svelte';
import { preferences, sectionDefaults } from './preferences.svelte';
import { inShell, invoke } from '../bridge/shell';

export const systemDefaults = sectionDefaults.system;

export interface SystemSettings {
  hardwareAcceleration: boolean;
  tray: boolean;
  startHidden: boolean;
  debugLog: boolean;
  autoUpdate: boolean;
  shortcuts: Record<string, string>;
}

export interface SystemStatus {
  autostart: boolean | null;
  hardwareAccelerationSupported: boolean;
  hardwareAccelerationActive: boolean;
  failedShortcuts: string[];
}

export interface DebugLogStatus {
  enabled: boolean;
  path: string | null;
  exists: boolean;
}

type Section = Record<string, unknown> | undefined;

const bool = (value: unknown, fallback: boolean) => (typeof value === 'boolean' ? value : fallback);

/** The stored section over the defaults; a stored key of the wrong type reads as its default. */
export function readSystem(section: Section): SystemSettings {
  const s = section ?? {};
  const shortcuts: Record<string, string> = {};
  if (s.shortcuts && typeof s.shortcuts === 'object' && !Array.isArray(s.shortcuts)) {
    for (const [id, keys] of Object.entries(s.shortcuts)) if (typeof keys === 'string') shortcuts[id] = keys;
  }
  return {
    hardwareAcceleration: bool(s.hardwareAcceleration, systemDefaults.hardwareAcceleration),
    tray: bool(s.tray, systemDefaults.tray),
    startHidden: bool(s.startHidden, systemDefaults.startHidden),
    debugLog: bool(s.debugLog, systemDefaults.debugLog),
    autoUpdate: bool(s.autoUpdate, systemDefaults.autoUpdate),
    shortcuts
  };
}

function readStatus(value: unknown): SystemStatus {
  const v = (value ?? {}) as Record<string, unknown>;
  return {
    autostart: typeof v.autostart === 'boolean' ? v.autostart : null,
    hardwareAccelerationSupported: v.hardwareAccelerationSupported === true,
    hardwareAccelerationActive: bool(v.hardwareAccelerationActive, true),
    failedShortcuts: Array.isArray(v.failedShortcuts) ? v.failedShortcuts.filter((id): id is string => typeof id === 'string') : []
  };
}

function readDebugLog(value: unknown): DebugLogStatus {
  const v = (value ?? {}) as Record<string, unknown>;
  return { enabled: v.enabled === true, path: typeof v.path === 'string' ? v.path : null, exists: v.exists === true };
}

export class SystemStore {
  readonly demo = !inShell;
  status = $state.raw<SystemStatus | null>(null);
  debugLog = $state.raw<DebugLogStatus | null>(null);
  #started = false;

  get settings(): SystemSettings {
    return readSystem(preferences.data.system);
  }

  async load(): Promise<void> {
    if (this.demo) return;
    this.status = readStatus(await invoke('system_status'));
    await this.loadDebugLog();
  }

  async loadDebugLog(): Promise<void> {
    if (this.demo) return;
    this.debugLog = readDebugLog(await invoke('debug_log_status'));
  }

  set(values: Partial<Record<keyof SystemSettings, unknown>>) {
    return preferences.set('system', values);
  }

  async setDebugLog(on: boolean): Promise<void> {
    await this.set({ debugLog: on });
    await this.loadDebugLog();
  }

  openDebugLog(reveal: boolean): Promise<unknown> {
    return invoke('debug_log_open', { reveal });
  }

  async setAutostart(on: boolean): Promise<void> {
    const now = await invoke<unknown>('system_set_autostart', { enabled: on });
    if (this.status && typeof now === 'boolean') this.status = { ...this.status, autostart: now };
  }

  /** Registers (or with null removes) a global shortcut; failures reach the caller. */
  async setShortcut(id: string, keys: string | null): Promise<void> {
    const section = await invoke<unknown>('system_set_shortcut', { id, keys });
    if (section && typeof section === 'object' && !Array.isArray(section)) {
      preferences.data = { ...preferences.data, system: section as Record<string, unknown> };
    }
    if (this.status) this.status = { ...this.status, failedShortcuts: this.status.failedShortcuts.filter((f) => f !== id) };
  }

  restart(): Promise<unknown> {
    return invoke('system_restart');
  }

  /** Once, at start: keeps the tray menu's labels in the UI language. */
  start(): void {
    if (this.demo || this.#started) return;
    this.#started = true;
    $effect.root(() => {
      $effect(() => {
        void languageState.current;
        const labels = { show: translate('settings.system.trayShow'), quit: translate('settings.system.trayQuit') };
        invoke('system_set_labels', labels).catch(() => {});
      });
    });
  }
}

export const systemStore = new SystemStore();
