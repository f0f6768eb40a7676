// What the user sets for one person on this device only: playback volume, mute for me and a
// local alias, kept in the `people` settings section under "<server_url>#<user>". Only values
// that differ from the defaults are stored; an entry with nothing left is removed.
import { setAliasLookup, type MemberLike } from './files';
import { instanceStore } from './instances.svelte';
import type { Id } from './json';
import { preferences } from './preferences.svelte';

export const ALIAS_MAX = 32;

export interface PersonSettings {
  volume: number;
  muted: boolean;
  alias: string | null;
}

export const DEFAULT_PERSON: PersonSettings = { volume: 1, muted: false, alias: null };

/** A stored entry read leniently: anything malformed counts as the default. */
export function readPerson(value: unknown): PersonSettings {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return { ...DEFAULT_PERSON };
  const v = value as Record<string, unknown>;
  const volume = typeof v.volume === 'number' && Number.isFinite(v.volume) ? Math.min(2, Math.max(0, v.volume)) : 1;
  const alias = typeof v.alias === 'string' && v.alias.trim() !== '' ? v.alias.trim() : null;
  return { volume, muted: v.muted === true, alias };
}

/** The stored form: only what differs from the defaults, or null when nothing does. */
export function storedPerson(p: PersonSettings): Record<string, unknown> | null {
  const out: Record<string, unknown> = {};
  if (p.volume !== 1) out.volume = p.volume;
  if (p.muted) out.muted = true;
  const alias = p.alias?.trim().slice(0, ALIAS_MAX) ?? '';
  if (alias !== '') out.alias = alias;
  return Object.keys(out).length > 0 ? out : null;
}

function personKey(instance: Id, user: Id): string {
  const entry = instanceStore.instance(instance);
  return `${entry ? entry.info.server_url : String(instance)}#${String(user)}`;
}

export const personSettings = {
  get(instance: Id | null, user: Id): PersonSettings {
    if (instance === null) return { ...DEFAULT_PERSON };
    return readPerson(preferences.data.people?.[personKey(instance, user)]);
  },
  set(instance: Id, user: Id, patch: Partial<PersonSettings>): Promise<unknown> {
    const next = { ...this.get(instance, user), ...patch };
    return preferences.set('people', { [personKey(instance, user)]: storedPerson(next) });
  }
};

/** Aliases of the open instance replace display and user names wherever the UI names members. */
export function installAliases(): void {
  setAliasLookup((m: MemberLike) => personSettings.get(instanceStore.active, m.user).alias);
}
