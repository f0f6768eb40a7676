// UI state that is not instance data: inspector, open sheets and editors, inline creation.
import { errorMessage } from './bridge';
import type { Id } from './json';
import { overlays } from './overlays.svelte';
import { appearanceState, preferences } from './preferences.svelte';

const INSPECTOR_KEY = 'korvane.inspector';
const MIN_INSPECTOR_WIDTH = 900;

export interface Place {
  kind: 'channel' | 'category';
  id: Id;
}

export interface Creating {
  category: Id | null;
  kind: 'text' | 'voice';
  private?: boolean;
}

export interface AddInstancePrefill {
  serverUrl?: string;
  username?: string;
  invite?: string;
  register?: boolean;
}

/** Shown unless stored "false", and only on a window at least 900 px wide (unknown width counts as wide). */
export function initialInspector(storage: Pick<Storage, 'getItem'> | undefined, width: number | undefined): boolean {
  let stored: string | null = null;
  try {
    stored = storage?.getItem(INSPECTOR_KEY) ?? null;
  } catch {
    stored = null;
  }
  if (stored === 'false') return false;
  return !(typeof width === 'number' && Number.isFinite(width) && width < MIN_INSPECTOR_WIDTH);
}

function safeStorage(): Storage | undefined {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : undefined;
  } catch {
    return undefined;
  }
}

export class UiStore {
  #inspector = $state(false);
  member = $state<Id | null>(null);
  palette = $state(false);
  settings = $state<string | null>(null);
  admin = $state<string | null>(null);
  overrides = $state<Place | null>(null);
  access = $state<Place | null>(null);
  conversation = $state(false);
  creating = $state<Creating | null>(null);
  collapsed = $state<Record<string, boolean>>({});
  addInstance = $state<AddInstancePrefill | null>(null);

  readonly #storage: Pick<Storage, 'getItem' | 'setItem'> | undefined;

  constructor(storage: Pick<Storage, 'getItem' | 'setItem'> | undefined = safeStorage(), width: number | undefined = globalThis.innerWidth) {
    this.#storage = storage;
    this.inspector = initialInspector(storage, width);
  }

  get inspector() {
    return this.#inspector;
  }
  set inspector(value: boolean) {
    this.#inspector = value;
    try {
      this.#storage?.setItem(INSPECTOR_KEY, value ? 'true' : 'false');
    } catch {
      /* a failed write only loses the memory of the choice */
    }
  }

  get theme() {
    return preferences.appearanceSettings.theme;
  }
  set theme(value) {
    preferences.setAppearance({ theme: value }).catch((e) => overlays.notify(errorMessage(e)));
  }

  showMember(user: Id) {
    this.member = user;
    this.inspector = true;
  }
  toggleInspector() {
    this.inspector = !this.inspector;
  }
  toggleTheme() {
    return appearanceState.toggleTheme();
  }
}

export const uiStore = new UiStore();
