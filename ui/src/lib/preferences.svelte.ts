// Device preferences kept in the backend's settings file, one section per concern, and the
// appearance derived from them (root data attributes, font scale, start-up cache).
import { bridge, type Bridge } from './bridge';
import { languageState } from './i18n.svelte';

export const fontScales = [1, 1.1, 1.25, 1.5] as const;
export const soundNames = [
  'voice_join',
  'voice_leave',
  'connected',
  'disconnected',
  'mute',
  'unmute',
  'deafen',
  'undeafen',
  'member_join',
  'kick',
  'ban',
  'mention'
] as const;

export const APPEARANCE_CACHE = 'korvane.appearance';

type Section = Record<string, unknown>;

export function pickAllowed<T>(value: unknown, allowed: readonly T[], fallback: T): T {
  return allowed.includes(value as T) ? (value as T) : fallback;
}

const bool = (value: unknown, fallback: boolean) => (typeof value === 'boolean' ? value : fallback);

export interface RegionSettings {
  language: string | null;
  hourCycle: 'h12' | 'h23' | null;
  dateStyle: 'short' | 'medium' | 'long' | null;
  firstDay: number | null;
}

export function readRegion(s: Section | undefined): RegionSettings {
  const r = s ?? {};
  return {
    language: typeof r.language === 'string' ? r.language : null,
    hourCycle: pickAllowed(r.hourCycle, ['h12', 'h23'] as const, null),
    dateStyle: pickAllowed(r.dateStyle, ['short', 'medium', 'long'] as const, null),
    firstDay: pickAllowed(r.firstDay, [1, 2, 3, 4, 5, 6, 7], null)
  };
}

export interface AppearanceSettings {
  theme: 'system' | 'dark' | 'light';
  density: 'compact' | 'normal' | 'spacious';
  fontScale: (typeof fontScales)[number];
  memberColors: boolean;
}

export function readAppearance(s: Section | undefined): AppearanceSettings {
  const a = s ?? {};
  return {
    theme: pickAllowed(a.theme, ['system', 'dark', 'light'] as const, 'system'),
    density: pickAllowed(a.density, ['compact', 'normal', 'spacious'] as const, 'normal'),
    fontScale: pickAllowed(a.fontScale, fontScales, 1),
    memberColors: bool(a.memberColors, true)
  };
}

export interface AccessibilitySettings {
  reduceMotion: boolean;
  highContrast: boolean;
  focusAlways: boolean;
  speakingIcon: boolean;
  announcements: boolean;
}

export function readAccessibility(s: Section | undefined): AccessibilitySettings {
  const a = s ?? {};
  return {
    reduceMotion: bool(a.reduceMotion, false),
    highContrast: bool(a.highContrast, false),
    focusAlways: bool(a.focusAlways, false),
    speakingIcon: bool(a.speakingIcon, false),
    announcements: bool(a.announcements, true)
  };
}

/** Every section the UI owns, with its defaults (read by the settings pages). */
export const sectionDefaults = {
  region: { language: null, hourCycle: null, dateStyle: null, firstDay: null },
  appearance: { theme: 'system', density: 'normal', fontScale: 1, memberColors: true },
  accessibility: { reduceMotion: false, highContrast: false, focusAlways: false, speakingIcon: false, announcements: true },
  notifications: { desktop: true, mutedEveryone: [] },
  sounds: { enabled: true, volume: 60, source: 'server', perServer: {}, off: [], own: {} },
  keymap: { bindings: {} },
  people: {},
  system: { hardwareAcceleration: true, tray: false, startHidden: false, debugLog: false, autoUpdate: true, shortcuts: {} }
} as const;

function isPlainObject(v: unknown): v is Section {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function storageRemove(key: string): boolean {
  try {
    localStorage.removeItem(key);
    return true;
  } catch {
    return false;
  }
}

export class Preferences {
  data = $state<Record<string, Section>>({});
  readonly #writes = new Map<string, number>();
  loaded = $state(false);

  constructor(private readonly backend: Bridge) {
    backend.onSettingsChanged((section, value) => {
      if (isPlainObject(value)) this.data = { ...this.data, [section]: value };
    });
  }

  section<T extends Section>(name: string, defaults: T): T {
    return { ...defaults, ...(this.data[name] ?? {}) } as T;
  }

  get region() {
    return readRegion(this.data.region);
  }
  get appearanceSettings() {
    return readAppearance(this.data.appearance);
  }
  get accessibilitySettings() {
    return readAccessibility(this.data.accessibility);
  }

  async load(): Promise<void> {
    const all = await this.backend.settingsGet();
    const data: Record<string, Section> = {};
    for (const [name, value] of Object.entries(all ?? {})) if (isPlainObject(value)) data[name] = value;
    this.data = data;
    const legacy = (() => {
      try {
        return { ok: true, value: localStorage.getItem('korvane.language') };
      } catch {
        return { ok: false, value: null };
      }
    })();
    if (legacy.ok && legacy.value != null) {
      if (this.region.language == null) {
        await this.set('region', { language: legacy.value }).catch(() => {});
      }
      storageRemove('korvane.language');
    }
    this.loaded = true;
    this.migrateTheme();
  }

  private migrateTheme() {
    const stored = (() => {
      try {
        return localStorage.getItem('korvane.theme');
      } catch {
        return undefined;
      }
    })();
    if (stored === undefined || stored === null) return;
    if (!storageRemove('korvane.theme')) return;
    if (stored === 'light' && !('theme' in (this.data.appearance ?? {}))) {
      this.setAppearance({ theme: 'light' }).catch(() => {});
    }
  }

  async set(section: string, values: Record<string, unknown>): Promise<Section> {
    const next: Section = { ...(this.data[section] ?? {}) };
    for (const [k, v] of Object.entries(values)) {
      if (v === null) delete next[k];
      else next[k] = v;
    }
    const before = $state.snapshot(this.data[section]);
    const write = (this.#writes.get(section) ?? 0) + 1;
    this.#writes.set(section, write);
    this.data = { ...this.data, [section]: next };
    let merged: Section;
    try {
      merged = await this.backend.settingsSet(section, values);
    } catch (e) {
      // Not saved: what holds is shown again, unless a later change of the section came meanwhile.
      if (this.#writes.get(section) === write) {
        const { [section]: _, ...rest } = this.data;
        this.data = before === undefined ? rest : { ...rest, [section]: before };
      }
      throw e;
    }
    if (isPlainObject(merged)) this.data = { ...this.data, [section]: merged };
    return merged;
  }

  setLanguage(code: string | null) {
    return this.set('region', { language: code });
  }
  setAppearance(values: Partial<Record<keyof AppearanceSettings, unknown>>) {
    return this.set('appearance', values);
  }
  setAccessibility(values: Partial<Record<keyof AccessibilitySettings, unknown>>) {
    return this.set('accessibility', values);
  }
}

/** The three live system preferences the appearance follows. */
class SystemMedia {
  dark = $state(false);
  reducedMotion = $state(false);
  moreContrast = $state(false);

  constructor() {
    if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return;
    const follow = (query: string, set: (v: boolean) => void) => {
      const mq = window.matchMedia(query);
      set(mq.matches);
      mq.addEventListener?.('change', (e) => set(e.matches));
    };
    follow('(prefers-color-scheme: dark)', (v) => (this.dark = v));
    follow('(prefers-reduced-motion: reduce)', (v) => (this.reducedMotion = v));
    follow('(prefers-contrast: more)', (v) => (this.moreContrast = v));
  }
}

export type AppearanceAttributes = {
  theme: 'dark' | 'light';
  density: string;
  memberColors: 'on' | 'off';
  motion: 'reduced' | 'full';
  contrast: 'more' | 'normal';
  focus: 'always' | 'auto';
  speakingIcon: 'on' | 'off';
};

const ATTRIBUTE_NAMES: Record<keyof AppearanceAttributes, string> = {
  theme: 'data-theme',
  density: 'data-density',
  memberColors: 'data-member-colors',
  motion: 'data-motion',
  contrast: 'data-contrast',
  focus: 'data-focus',
  speakingIcon: 'data-speaking-icon'
};

/** A theme shown without being saved, and what it was chosen against. */
interface ShownTheme {
  theme: 'dark' | 'light';
  /** The appearance section's text when chosen; undefined when chosen before the settings loaded. */
  settings: string | undefined;
  dark: boolean;
}

export class AppearanceState {
  readonly system = new SystemMedia();
  #shown = $state<ShownTheme | null>(null);

  constructor(private readonly prefs: Preferences) {}

  get theme(): 'dark' | 'light' {
    if (this.#shown) return this.#shown.theme;
    const t = this.prefs.appearanceSettings.theme;
    if (t !== 'system') return t;
    return this.system.dark ? 'dark' : 'light';
  }
  get reducedMotion() {
    return this.prefs.accessibilitySettings.reduceMotion || this.system.reducedMotion;
  }
  get moreContrast() {
    return this.prefs.accessibilitySettings.highContrast || this.system.moreContrast;
  }

  attributes(): AppearanceAttributes {
    const a = this.prefs.appearanceSettings;
    const x = this.prefs.accessibilitySettings;
    return {
      theme: this.theme,
      density: a.density,
      memberColors: a.memberColors ? 'on' : 'off',
      motion: this.reducedMotion ? 'reduced' : 'full',
      contrast: this.moreContrast ? 'more' : 'normal',
      focus: x.focusAlways ? 'always' : 'auto',
      speakingIcon: x.speakingIcon ? 'on' : 'off'
    };
  }

  /** Writes the attributes and the cache; before the settings load it leaves the start script's values. */
  apply(root: HTMLElement = document.documentElement): void {
    this.#followShownTheme();
    if (!this.prefs.loaded && !this.prefs.data.appearance && !this.prefs.data.accessibility) return;
    const data = this.attributes();
    const fontScale = this.prefs.appearanceSettings.fontScale;
    for (const [k, name] of Object.entries(ATTRIBUTE_NAMES)) root.setAttribute(name, data[k as keyof AppearanceAttributes]);
    root.style.setProperty('--font-scale', String(fontScale));
    try {
      localStorage.setItem(APPEARANCE_CACHE, JSON.stringify({ data, fontScale }));
    } catch {
      /* cache only */
    }
  }

  #settingsText(): string {
    return JSON.stringify(this.prefs.data.appearance ?? null);
  }

  /** A shown theme gives way when the appearance settings or the system's colour scheme change; loading the settings is no change. */
  #followShownTheme() {
    const shown = this.#shown;
    if (!shown) return;
    const settings = this.prefs.loaded ? this.#settingsText() : undefined;
    if (shown.dark !== this.system.dark || (shown.settings !== undefined && shown.settings !== settings)) this.#shown = null;
    else if (shown.settings === undefined && settings !== undefined) shown.settings = settings;
  }

  toggleTheme() {
    return this.prefs.setAppearance({ theme: this.theme === 'dark' ? 'light' : 'dark' });
  }

  /**
   * Shows a theme at once, in the page and in the start-up cache, without writing the settings;
   * the next change of the appearance settings or of the system's colour scheme takes over.
   */
  showTheme(theme: 'dark' | 'light', root: HTMLElement = document.documentElement): void {
    this.#shown = { theme, settings: this.prefs.loaded ? this.#settingsText() : undefined, dark: this.system.dark };
    root.setAttribute(ATTRIBUTE_NAMES.theme, theme);
    try {
      const cache = JSON.parse(localStorage.getItem(APPEARANCE_CACHE) ?? 'null');
      const base = cache && typeof cache === 'object' ? cache : { data: this.attributes(), fontScale: this.prefs.appearanceSettings.fontScale };
      localStorage.setItem(APPEARANCE_CACHE, JSON.stringify({ ...base, data: { ...base.data, theme } }));
    } catch {
      /* cache only */
    }
  }
}

/** Reactive copy of the validated region section for the formatters. */
export const regionFormat = $state<{ hourCycle: RegionSettings['hourCycle']; dateStyle: RegionSettings['dateStyle']; firstDay: number | null }>({
  hourCycle: null,
  dateStyle: null,
  firstDay: null
});

export const preferences = new Preferences(bridge);
export const appearanceState = new AppearanceState(preferences);

/** Installs the reactions to the preferences; the root layout calls it once. */
export function installPreferenceEffects(): () => void {
  return $effect.root(() => {
    $effect(() => {
      const r = preferences.region;
      regionFormat.hourCycle = r.hourCycle;
      regionFormat.dateStyle = r.dateStyle;
      regionFormat.firstDay = r.firstDay;
    });
    $effect(() => {
      if (preferences.loaded) languageState.apply(preferences.region.language);
    });
    $effect(() => {
      appearanceState.apply();
    });
  });
}

