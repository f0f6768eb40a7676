// Editing a place's permission overrides per target ("everyone" and roles): the value of one bit,
// setting it, whether an edit changes anything, and the list a save sends. The save starts from
// the place's latest overrides and replaces only the targets this editor changed, so a change
// another administrator made meanwhile (to another target, or to member entries) survives.
import { sameId } from '../bridge/json';
import type { Override, OverrideTarget } from './permissions';

export type BitValue = 'deny' | 'inherit' | 'allow';

const bits = (v: unknown): bigint => (typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 ? BigInt(v) : typeof v === 'bigint' && v >= 0n ? v : 0n);
const toBits = (v: bigint): number | bigint => (v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v);

/** "everyone", "role:5" or "member:7". */
export function targetKey(target: OverrideTarget): string {
  return target.type === 'everyone' ? 'everyone' : `${target.type}:${String(target.id)}`;
}

export const hasBits = (o: Override) => bits(o.allow) !== 0n || bits(o.deny) !== 0n;

export function entryFor(list: readonly Override[], key: string): Override | undefined {
  return list.find((o) => targetKey(o.target) === key);
}

export function bitValue(list: readonly Override[], key: string, bit: number): BitValue {
  const entry = entryFor(list, key);
  if (!entry) return 'inherit';
  const b = BigInt(bit);
  if ((bits(entry.allow) & b) === b) return 'allow';
  if ((bits(entry.deny) & b) === b) return 'deny';
  return 'inherit';
}

/** The list with the bit of that target set to the value; the target's entry is appended when missing. */
export function withBit(list: readonly Override[], target: OverrideTarget, bit: number, value: BitValue): Override[] {
  const key = targetKey(target);
  const out = list.map((o) => ({ ...o, target: { ...o.target } }) as Override);
  let entry = out.find((o) => targetKey(o.target) === key);
  if (!entry) {
    entry = { target: { ...target }, allow: 0, deny: 0 };
    out.push(entry);
  }
  const b = BigInt(bit);
  entry.allow = toBits(value === 'allow' ? bits(entry.allow) | b : bits(entry.allow) & ~b);
  entry.deny = toBits(value === 'deny' ? bits(entry.deny) | b : bits(entry.deny) & ~b);
  return out;
}

/** Entries with any bit, each as one comparable line, sorted. */
function reduced(list: readonly Override[]): string[] {
  return list
    .filter(hasBits)
    .map((o) => `${o.target.type}|${o.target.type === 'everyone' ? '' : String(o.target.id)}|${bits(o.allow)}|${bits(o.deny)}`)
    .sort();
}

export function sameOverrides(a: readonly Override[], b: readonly Override[]): boolean {
  const x = reduced(a);
  const y = reduced(b);
  return x.length === y.length && x.every((line, i) => line === y[i]);
}

/** The targets whose bits differ between the editor's starting copy and its working copy. */
export function editedTargets(start: readonly Override[], working: readonly Override[]): Set<string> {
  const keys = new Set([...start, ...working].map((o) => targetKey(o.target)));
  const edited = new Set<string>();
  for (const key of keys) {
    const a = entryFor(start, key);
    const b = entryFor(working, key);
    if (bits(a?.allow) !== bits(b?.allow) || bits(a?.deny) !== bits(b?.deny)) edited.add(key);
  }
  return edited;
}

/**
 * What a save sends: the latest list with each edited target replaced by its working entry (or
 * removed when that has no bits left), other entries as they are now, and no entry without bits.
 */
export function overridesToSave(latest: readonly Override[], start: readonly Override[], working: readonly Override[]): Override[] {
  const edited = editedTargets(start, working);
  const out: Override[] = [];
  const placed = new Set<string>();
  for (const o of latest) {
    const key = targetKey(o.target);
    const next = edited.has(key) ? entryFor(working, key) : o;
    placed.add(key);
    if (next && hasBits(next)) out.push(next);
  }
  for (const o of working) {
    const key = targetKey(o.target);
    if (edited.has(key) && !placed.has(key) && hasBits(o)) out.push(o);
  }
  return out.map((o) => ({ target: { ...o.target }, allow: o.allow, deny: o.deny }) as Override);
}

type PlaceRecord = { id: unknown; name?: string; overrides?: Override[] };

/** The edited category (from the view) or channel (from all channels), if it still exists. */
export function findPlace(
  categories: readonly PlaceRecord[],
  channels: readonly PlaceRecord[],
  place: { kind: 'channel' | 'category'; id: unknown }
): { name: string; overrides: Override[] } | undefined {
  const list = place.kind === 'category' ? categories : channels;
  const hit = list.find((p) => sameId(p.id, place.id));
  return hit ? { name: hit.name ?? '', overrides: Array.isArray(hit.overrides) ? hit.overrides : [] } : undefined;
}
