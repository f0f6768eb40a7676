// Server addresses and invite links as users type and paste them: the sign-in form and the
// demo backend read them the same way.
import type { UiError } from '../bridge/types';

const SCHEME = /^https?:\/\//i;
const HOST = String.raw`(?:\[[0-9a-f:.]+\]|[a-z0-9-]+(?:\.[a-z0-9-]+)+|localhost)`;
const BARE_ADDRESS = new RegExp(String.raw`^${HOST}(?::[0-9]+)?(?:/\S*)?$`, 'i');

/** A web address with a host, or a bare host (IPv6 literal, dotted name, localhost) with optional port and path. */
export function isServerAddress(text: string): boolean {
  if (SCHEME.test(text)) return /^https?:\/\/[^/\s]/i.test(text);
  return BARE_ADDRESS.test(text);
}

/** The address trimmed, without trailing slashes, with "https://" put in front of a bare host. */
export function normalizeServerUrl(text: string): string {
  const trimmed = text.trim().replace(/\/+$/, '');
  if (!isServerAddress(trimmed)) throw { code: 'invalid_url', detail: text } satisfies UiError;
  return SCHEME.test(trimmed) ? trimmed : `https://${trimmed}`;
}

export const INVITE_ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
const INVITE_CODE = /^[0-9A-HJKMNP-TV-Z]{10}$/;

/** The canonical 10-character code: blanks and hyphens dropped, upper case, O → 0, I and L → 1. */
export function normalizeInviteCode(text: string): string | null {
  const code = text.replace(/[-\s]/g, '').toUpperCase().replace(/O/g, '0').replace(/[IL]/g, '1');
  return INVITE_CODE.test(code) ? code : null;
}

export function looksLikeInviteLink(text: string): boolean {
  return /^\s*(?:korvane:\/\/join\/|https?:\/\/[^/\s]+\/invite\/)/i.test(text);
}

export interface InviteLink {
  scheme: 'http' | 'https' | null;
  authority: string;
  code: string;
}

export function parseInviteLink(text: string): InviteLink | null {
  const t = text.trim();
  const m = /^korvane:\/\/join\/([^/\s]+)\/([^/\s]+)\/?$/i.exec(t) ?? /^(https?):\/\/([^/\s]+)\/invite\/([^/\s]+)\/?$/i.exec(t);
  if (!m) return null;
  const [scheme, authority, raw] = m.length === 4 ? [m[1].toLowerCase() as 'http' | 'https', m[2], m[3]] : [null, m[1], m[2]];
  const code = normalizeInviteCode(raw);
  return code === null ? null : { scheme, authority, code };
}
