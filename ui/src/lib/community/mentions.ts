// Mention suggestions in the composer: the "@" query before the caret, the members it offers
// (the first eight, best first) and how a choice is written into the text.
import { memberName, type MemberLike } from '../bridge/files';
import { sameId, type Id } from '../bridge/json';

export const MAX_SUGGESTIONS = 8;
export const MAX_QUERY = 32;

const QUERY_CHAR = /^[\p{L}\p{N}_.-]$/u;
const SPACE = /^\s$/u;

export interface MentionQuery {
  /** Position of the "@". */
  at: number;
  /** The text after it, lower-cased. */
  text: string;
}

/** The "@" query the caret stands in: "@" at the start or after white space, then 0 to 32 name characters. */
export function mentionQuery(value: string, caret: number | null): MentionQuery | null {
  if (caret === null || caret > value.length) return null;
  let i = caret;
  for (let count = 0; i > 0; count++) {
    const low = value.charCodeAt(i - 1);
    const wide = low >= 0xdc00 && low <= 0xdfff && i >= 2 && value.charCodeAt(i - 2) >= 0xd800 && value.charCodeAt(i - 2) <= 0xdbff;
    const ch = wide ? value.slice(i - 2, i) : value[i - 1];
    if (!QUERY_CHAR.test(ch)) break;
    if (count === MAX_QUERY) return null;
    i -= ch.length;
  }
  if (value[i - 1] !== '@') return null;
  const at = i - 1;
  if (at > 0 && !SPACE.test(value[at - 1])) return null;
  return { at, text: value.slice(i, caret).toLowerCase() };
}

export type MentionMember = MemberLike & { bot?: unknown; avatar?: Id | null; color?: string | null };
export type MentionOption = { kind: 'member'; member: MentionMember; name: string } | { kind: 'everyone' };

const lowered = new WeakMap<MentionMember, [string, string]>();

function lowerNames(m: MentionMember): [string, string] {
  let names = lowered.get(m);
  if (!names) {
    names = [m.username.toLowerCase(), (m.display_name ?? '').toLowerCase()];
    lowered.set(m, names);
  }
  return names;
}

/**
 * The suggestions for a query: other members whose user or display name starts with it (first)
 * or contains it, by shown name in the locale's order, at most eight; then "@everyone" when
 * allowed and it fits. One pass that keeps the best eight, so a keystroke stays cheap with
 * thousands of members.
 */
export function mentionOptions(
  members: readonly MentionMember[],
  me: Id | null | undefined,
  query: string,
  everyone: boolean,
  compare: (a: string, b: string) => number
): MentionOption[] {
  const best: { rank: number; name: string; member: MentionMember }[] = [];
  const worse = (a: { rank: number; name: string }, b: { rank: number; name: string }) => a.rank - b.rank || compare(a.name, b.name);
  for (const member of members) {
    if (me != null && sameId(member.user, me)) continue;
    const [user, display] = lowerNames(member);
    const rank = user.startsWith(query) || display.startsWith(query) ? 0 : user.includes(query) || display.includes(query) ? 1 : -1;
    if (rank < 0) continue;
    if (best.length === MAX_SUGGESTIONS && rank > best[MAX_SUGGESTIONS - 1].rank) continue;
    const entry = { rank, name: memberName(member), member };
    if (best.length === MAX_SUGGESTIONS && worse(entry, best[MAX_SUGGESTIONS - 1]) >= 0) continue;
    let at = best.length;
    while (at > 0 && worse(entry, best[at - 1]) < 0) at--;
    best.splice(at, 0, entry);
    if (best.length > MAX_SUGGESTIONS) best.pop();
  }
  const out: MentionOption[] = best.map((b) => ({ kind: 'member', member: b.member, name: b.name }));
  if (everyone && 'everyone'.startsWith(query)) out.push({ kind: 'everyone' });
  return out;
}

/** The text with the query at `at` replaced by the insertion and one space (unless one follows), and the caret after it. */
export function insertMention(value: string, at: number, selectionStart: number, insertion: string): { value: string; caret: number } {
  const rest = value.slice(selectionStart);
  const space = rest.startsWith(' ') ? '' : ' ';
  return { value: value.slice(0, at) + insertion + space + rest, caret: at + insertion.length + 1 };
}
