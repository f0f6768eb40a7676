// The administration pages' rules that need no page: the changed-keys patches, the upload limits
// in MB and GB, name checks and suggestions, invite and bot statuses, member filtering, role moves.
import type { BotStats } from '$lib/bridge';
import { sameId, type Id } from '$lib/json';

type Rec = Record<string, unknown>;

// ---- server settings ----

export interface ServerForm {
  name: string;
  description: string;
  policy: string;
  defaultChannel: Id | null;
}

export const JOIN_POLICIES = ['invite', 'password', 'open'] as const;

/** The form as the view gives it. */
export function serverForm(view: Rec | null | undefined): ServerForm {
  const s = (view?.settings ?? {}) as Rec;
  return {
    name: typeof view?.name === 'string' ? view.name : '',
    description: typeof s.description === 'string' ? s.description : '',
    policy: typeof s.join_policy === 'string' ? s.join_policy : 'invite',
    defaultChannel: (s.default_channel ?? null) as Id | null
  };
}

/** The keys of the form that differ from the view, in the server's form. */
export function serverPatch(form: ServerForm, view: Rec | null | undefined): Rec {
  const s = (view?.settings ?? {}) as Rec;
  const patch: Rec = {};
  const name = form.name.trim();
  if (name !== view?.name) patch.name = name;
  const description = form.description.trim() === '' ? null : form.description.trim();
  if (description !== (s.description ?? null)) patch.description = description;
  if (form.policy !== (s.join_policy ?? 'invite')) patch.join_policy = form.policy;
  if (!sameId(form.defaultChannel, s.default_channel ?? null)) patch.default_channel = form.defaultChannel;
  return patch;
}

export const SERVER_PASSWORD_MIN = 8;

// ---- upload limits ----

export const MB = 1_000_000;
export const GB = 1_000_000_000;
export const UPLOAD_DEFAULTS = { max_file_size: 26_214_400, max_storage: null, max_user_storage: null, allowed_types: [] as string[] };
export const EMOJI_LIMIT_DEFAULT = 200;

export interface UploadLimits {
  max_file_size: number;
  max_storage: number | null;
  max_user_storage: number | null;
  allowed_types: string[];
}

export interface Amount {
  amount: number;
  unit: number;
}

/** The view's limits over the defaults, key by key. */
export function currentLimits(settings: Rec | null | undefined): UploadLimits {
  const u = (settings?.upload ?? {}) as Partial<UploadLimits>;
  return {
    max_file_size: typeof u.max_file_size === 'number' ? u.max_file_size : UPLOAD_DEFAULTS.max_file_size,
    max_storage: typeof u.max_storage === 'number' ? u.max_storage : null,
    max_user_storage: typeof u.max_user_storage === 'number' ? u.max_user_storage : null,
    allowed_types: Array.isArray(u.allowed_types) ? u.allowed_types.filter((t): t is string => typeof t === 'string') : []
  };
}

export function currentEmojiLimit(settings: Rec | null | undefined): number {
  return typeof settings?.max_emojis === 'number' ? settings.max_emojis : EMOJI_LIMIT_DEFAULT;
}

export function displayBytes(bytes: number): Amount {
  const unit = bytes >= GB ? GB : MB;
  return { amount: Math.round((bytes / unit) * 100) / 100, unit };
}

/** Bytes of an entered amount; an unchanged display form keeps the stored value exactly. */
export function bytesOf(amount: number, unit: number, current: number | null): number {
  if (current !== null) {
    const shown = displayBytes(current);
    if (shown.amount === amount && shown.unit === unit) return current;
  }
  return Math.round(amount * unit);
}

export const TYPE_PRESETS: [type: string, key: string][] = [
  ['image/*', 'admin.uploads.types.images'],
  ['video/*', 'admin.uploads.types.video'],
  ['audio/*', 'admin.uploads.types.audio'],
  ['text/*', 'admin.uploads.types.text'],
  ['application/pdf', 'admin.uploads.types.pdf']
];

const TYPE = /^[a-z0-9.+-]+\/(\*|[a-z0-9.+-]+)$/i;
export const isValidType = (t: string) => TYPE.test(t);

export function extraTypes(text: string): string[] {
  return text
    .split(/[\s,;]+/)
    .map((t) => t.trim().toLowerCase())
    .filter((t) => t !== '');
}

export interface UploadsForm {
  size: Amount;
  storageOn: boolean;
  storage: Amount;
  userStorageOn: boolean;
  userStorage: Amount;
  restrict: boolean;
  presets: string[];
  extra: string;
  emojis: number | null;
}

/** The form as the current limits give it; storage amounts that are off keep `keep`'s. */
export function uploadsForm(limits: UploadLimits, emojiLimit: number, keep?: Pick<UploadsForm, 'storage' | 'userStorage'>): UploadsForm {
  const presetTypes = TYPE_PRESETS.map(([t]) => t);
  return {
    size: displayBytes(limits.max_file_size),
    storageOn: limits.max_storage !== null,
    storage: limits.max_storage !== null ? displayBytes(limits.max_storage) : (keep?.storage ?? { amount: 10, unit: GB }),
    userStorageOn: limits.max_user_storage !== null,
    userStorage: limits.max_user_storage !== null ? displayBytes(limits.max_user_storage) : (keep?.userStorage ?? { amount: 1, unit: GB }),
    restrict: limits.allowed_types.length > 0,
    presets: limits.allowed_types.filter((t) => presetTypes.includes(t)),
    extra: limits.allowed_types.filter((t) => !presetTypes.includes(t)).join(', '),
    emojis: emojiLimit
  };
}

export function allowedTypes(form: UploadsForm): string[] {
  if (!form.restrict) return [];
  return [...new Set([...form.presets, ...extraTypes(form.extra)])];
}

const positive = (n: unknown) => typeof n === 'number' && Number.isFinite(n) && n > 0;

/** The first failing rule as a translation key and its values, or null. */
export function uploadsProblem(form: UploadsForm): { key: string; values?: Rec } | null {
  if (!positive(form.size.amount)) return { key: 'admin.uploads.invalidSize' };
  if ((form.storageOn && !positive(form.storage.amount)) || (form.userStorageOn && !positive(form.userStorage.amount)))
    return { key: 'admin.uploads.invalidStorage' };
  const invalid = form.restrict ? extraTypes(form.extra).filter((t) => !isValidType(t)) : [];
  if (invalid.length > 0) return { key: 'admin.uploads.invalidTypes', values: { types: invalid.join(', ') } };
  if (form.restrict && allowedTypes(form).length === 0) return { key: 'admin.uploads.noTypes' };
  if (typeof form.emojis !== 'number' || !Number.isInteger(form.emojis) || form.emojis < 0) return { key: 'admin.uploads.invalidEmojis' };
  return null;
}

export function uploadsPatch(form: UploadsForm, limits: UploadLimits, emojiLimit: number): Rec {
  const next: UploadLimits = {
    max_file_size: bytesOf(form.size.amount, form.size.unit, limits.max_file_size),
    max_storage: form.storageOn ? bytesOf(form.storage.amount, form.storage.unit, limits.max_storage) : null,
    max_user_storage: form.userStorageOn ? bytesOf(form.userStorage.amount, form.userStorage.unit, limits.max_user_storage) : null,
    allowed_types: allowedTypes(form)
  };
  const patch: Rec = {};
  const changed =
    next.max_file_size !== limits.max_file_size ||
    next.max_storage !== limits.max_storage ||
    next.max_user_storage !== limits.max_user_storage ||
    next.allowed_types.join('\n') !== limits.allowed_types.join('\n');
  if (changed) patch.upload = next;
  if (form.emojis !== emojiLimit) patch.max_emojis = form.emojis;
  return patch;
}

// ---- custom emoji and bots ----

export const EMOJI_MAX_BYTES = 262_144;
export const SOUND_MAX_BYTES = 1_048_576;
export const EMOJI_NAME = /^[a-z0-9_]{2,32}$/;
export const BOT_NAME = /^[a-z0-9_.-]{2,32}$/;

export function suggestEmojiName(fileName: string): string {
  const dot = fileName.lastIndexOf('.');
  const base = (dot >= 0 ? fileName.slice(0, dot) : fileName).toLowerCase();
  const name = base.replace(/[^a-z0-9_]+/g, '_').replace(/^_+|_+$/g, '').slice(0, 32);
  return name.length < 2 ? '' : name;
}

/** A typed emoji name without blanks and one colon on each side. */
export function emojiNameOf(text: string): string {
  return text.trim().replace(/^:/, '').replace(/:$/, '');
}

/** The connection line of a registered bot: a key and the time it is relative to, if any. */
export function botConnection(stats: BotStats): { key: string; at: number | null } {
  if (stats.connections_open > 0 && stats.last_connected_ms != null) return { key: 'admin.bots.connectedSince', at: stats.last_connected_ms };
  if (stats.last_disconnected_ms == null) return { key: 'admin.bots.neverConnected', at: null };
  return { key: 'admin.bots.lastSeen', at: stats.last_disconnected_ms };
}

// ---- invites ----

export const MINUTE = 60_000;
export const HOUR = 3_600_000;
export const DAY = 86_400_000;
export const INVITE_VALIDITY: (number | null)[] = [30 * MINUTE, HOUR, DAY, 7 * DAY, 30 * DAY, null];
export const INVITE_DEFAULT_VALIDITY = 7 * DAY;
export const INVITE_USES: (number | null)[] = [null, 1, 5, 10, 25, 100];

/** The label key and count of a validity in ms. */
export function validityLabel(ms: number | null): { key: string; count?: number } {
  if (ms === null) return { key: 'admin.invites.never' };
  if (ms < HOUR) return { key: 'admin.invites.minutes', count: ms / MINUTE };
  if (ms < DAY) return { key: 'admin.invites.hours', count: ms / HOUR };
  return { key: 'admin.invites.days', count: ms / DAY };
}

export interface Invite {
  id: Id;
  prefix: string;
  creator: Id;
  created_ms: number;
  expires_ms: number | null;
  max_uses: number | null;
  uses: number;
  role: Id | null;
}

export function inviteStatus(invite: Invite, now: number): { key: string; danger: boolean; at?: number } {
  if (invite.max_uses != null && invite.uses >= invite.max_uses) return { key: 'admin.invites.usedUp', danger: true };
  if (invite.expires_ms == null) return { key: 'admin.invites.neverExpires', danger: false };
  if (invite.expires_ms <= now) return { key: 'admin.invites.expired', danger: true };
  return { key: 'admin.invites.expires', danger: false, at: invite.expires_ms };
}

type Role = { id: Id; name: string; color?: string | null; position: number; permissions?: number };

/** Roles a new member may receive through an invite the user creates. */
export function selectableInviteRoles(roles: Role[], defaultRole: Id | null, myRoles: Id[], privileged: boolean): Role[] {
  const others = roles.filter((r) => !sameId(r.id, defaultRole));
  if (privileged) return others;
  const highest = Math.max(-1, ...roles.filter((r) => myRoles.some((m) => sameId(m, r.id))).map((r) => r.position));
  return others.filter((r) => r.position < highest);
}

// ---- roles ----

/** The role in front of which the role at `index` lands when moved down, or null for last. */
export function moveDownTarget(roles: Role[], index: number): Id | null {
  const below = roles[index + 1];
  if (!below) return null;
  return roles.slice(index + 2).find((r) => r.position < below.position)?.id ?? null;
}

// ---- members ----

export interface MemberRow {
  user: Id;
  username: string;
  display_name?: string | null;
  roles?: Id[];
  [key: string]: unknown;
}

/** Lower-cased names of each member, computed once per view so that filtering per keystroke stays cheap. */
export function searchIndex(members: MemberRow[], nameOf: (m: MemberRow) => string): string[][] {
  return members.map((m) => [m.username.toLowerCase(), nameOf(m).toLowerCase()]);
}

export function filterMembers(members: MemberRow[], index: string[][], search: string, role: Id | null): MemberRow[] {
  const s = search.trim().toLowerCase();
  const roleKey = role === null ? null : String(role);
  const out: MemberRow[] = [];
  for (let i = 0; i < members.length; i++) {
    const m = members[i];
    if (s !== '' && !index[i][0].includes(s) && !index[i][1].includes(s)) continue;
    if (roleKey !== null && !(m.roles ?? []).some((r) => String(r) === roleKey)) continue;
    out.push(m);
  }
  return out;
}

// ---- files ----

export interface FileUsage {
  type: string;
  [key: string]: unknown;
}

export function shownFiles<F extends { name: string; usages: unknown[] }>(files: F[], search: string, unusedOnly: boolean): F[] {
  const s = search.trim().toLowerCase();
  return files.filter((f) => (!unusedOnly || f.usages.length === 0) && (s === '' || f.name.toLowerCase().includes(s)));
}

export function fillRatio(usage: { used_bytes: number; max_storage: number | null } | null): number | null {
  if (!usage || usage.max_storage == null || usage.max_storage === 0) return null;
  return Math.min(1, usage.used_bytes / usage.max_storage);
}
