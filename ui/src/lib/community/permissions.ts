// Permission bits by name, as the views carry them; the UI only tests bits the server computed.

export const permissionBits = {
  VIEW_CHANNEL: 0x1,
  READ_HISTORY: 0x2,
  SEND_MESSAGES: 0x4,
  ADD_REACTIONS: 0x8,
  JOIN_VOICE: 0x10,
  SPEAK: 0x20,
  MUTE_MEMBERS: 0x40,
  MOVE_MEMBERS: 0x80,
  KICK_MEMBERS: 0x100,
  BAN_MEMBERS: 0x200,
  MANAGE_CHANNEL: 0x400,
  MANAGE_ROLES: 0x800,
  ADMINISTRATOR: 0x1000,
  MANAGE_SERVER: 0x2000,
  CREATE_INVITES: 0x4000,
  MANAGE_INVITES: 0x8000,
  MANAGE_FILES: 0x10000,
  MANAGE_EMOJIS: 0x20000,
  MENTION_EVERYONE: 0x40000,
  MANAGE_BOTS: 0x80000,
  STREAM: 0x100000,
  VIDEO: 0x200000
} as const;

export const ALL_PERMISSIONS = 0x3fffff;

/** True when every bit of the mask is set; absent or malformed bits hold nothing. */
export function hasPermissions(bits: unknown, mask: number | bigint): boolean {
  if (typeof bits !== 'number' && typeof bits !== 'bigint') return false;
  if (typeof bits === 'number' && !Number.isSafeInteger(bits)) return false;
  const m = BigInt(mask);
  return (BigInt(bits) & m) === m;
}

export type PermissionName = keyof typeof permissionBits;
const P = permissionBits;

/** What a member of a private place is granted. */
export const MEMBER_ACCESS = P.VIEW_CHANNEL | P.READ_HISTORY | P.SEND_MESSAGES | P.ADD_REACTIONS | P.JOIN_VOICE | P.SPEAK | P.STREAM | P.VIDEO;

const GROUPS: [key: string, bits: PermissionName[]][] = [
  ['text', ['VIEW_CHANNEL', 'READ_HISTORY', 'SEND_MESSAGES', 'MENTION_EVERYONE', 'ADD_REACTIONS']],
  ['voice', ['JOIN_VOICE', 'SPEAK', 'STREAM', 'VIDEO']],
  ['moderation', ['MUTE_MEMBERS', 'MOVE_MEMBERS', 'KICK_MEMBERS', 'BAN_MEMBERS']],
  ['admin', ['MANAGE_CHANNEL', 'MANAGE_ROLES', 'MANAGE_SERVER', 'CREATE_INVITES', 'MANAGE_INVITES', 'MANAGE_FILES', 'MANAGE_EMOJIS', 'MANAGE_BOTS', 'ADMINISTRATOR']]
];

/** "VIEW_CHANNEL" → "permissions.viewChannel". */
export function permissionKey(name: PermissionName): string {
  return 'permissions.' + name.toLowerCase().replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());
}

export interface PermissionItem {
  bit: number;
  label: string;
  description: string;
}

/** The editors' groups of bits, labelled in the current UI language. */
export function permissionGroups(translate: (key: string) => string): { title: string; items: PermissionItem[] }[] {
  return GROUPS.map(([group, names]) => ({
    title: translate(`permissions.groups.${group}`),
    items: names.map((name) => ({ bit: P[name], label: translate(`${permissionKey(name)}.label`), description: translate(`${permissionKey(name)}.description`) }))
  }));
}

export type OverrideTarget = { type: 'everyone' } | { type: 'role' | 'member'; id: number | bigint };

export interface Override {
  target: OverrideTarget;
  allow: number | bigint;
  deny: number | bigint;
}

const VIEW = BigInt(P.VIEW_CHANNEL);
const ACCESS = BigInt(MEMBER_ACCESS);
const bits = (v: unknown): bigint => (typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 ? BigInt(v) : typeof v === 'bigint' && v >= 0n ? v : 0n);
const toBits = (v: bigint): number | bigint => (v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v);
const sameTargetId = (a: number | bigint, b: number | bigint) => BigInt(a) === BigInt(b);

/** A place is private when its "everyone" entry denies seeing it. */
export function isPrivate(overrides: readonly Override[]): boolean {
  return overrides.some((o) => o.target.type === 'everyone' && (bits(o.deny) & VIEW) === VIEW);
}

/** The members an entry of their own lets see the place, in list order. */
export function accessMembers(overrides: readonly Override[]): (number | bigint)[] {
  return overrides.filter((o) => o.target.type === 'member' && (bits(o.allow) & VIEW) === VIEW).map((o) => (o.target as { id: number | bigint }).id);
}

/** The overrides with the place made private or public and exactly these members granted `grant`. */
export function buildAccessOverrides(
  overrides: readonly Override[],
  priv: boolean,
  members: readonly (number | bigint)[],
  grant: number | bigint = MEMBER_ACCESS
): Override[] {
  const pending = [...members];
  const g = bits(grant);
  let everyone = false;
  const out: Override[] = [];
  for (const o of overrides) {
    let allow = bits(o.allow);
    let deny = bits(o.deny);
    const t = o.target;
    if (t.type === 'everyone') {
      everyone = true;
      deny = priv ? deny | VIEW : deny & ~VIEW;
    } else if (t.type === 'member') {
      const at = pending.findIndex((id) => sameTargetId(id, t.id));
      if (at >= 0) {
        pending.splice(at, 1);
        allow = (allow & ~ACCESS) | g;
        deny &= ~g;
      } else {
        allow &= ~ACCESS;
      }
    }
    if (allow !== 0n || deny !== 0n) out.push({ target: { ...t }, allow: toBits(allow), deny: toBits(deny) });
  }
  if (priv && !everyone) out.push({ target: { type: 'everyone' }, allow: 0, deny: toBits(VIEW) });
  for (const id of pending) out.push({ target: { type: 'member', id }, allow: toBits(g), deny: 0 });
  return out;
}
