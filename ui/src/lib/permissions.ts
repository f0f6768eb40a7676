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
