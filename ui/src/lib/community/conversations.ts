// Choosing members (for a new direct conversation or for access to a private place) and finding
// the conversation the user already has with one other person.
import { memberName, type MemberLike } from '../bridge/files';
import { sameId, type Id } from '../bridge/json';

/** At most nine others: a conversation holds up to ten people with the user. */
export const MAX_CONVERSATION_OTHERS = 9;
export const CONVERSATION_TITLE_MAX = 64;
export const MATCH_LIMIT = 6;

export type PickableMember = MemberLike & { user: Id; bot?: boolean; owner?: boolean };

/**
 * Members whose user name or shown name contains the trimmed, lower-cased text, in view order,
 * leaving out those `skip` names; nothing for an empty text.
 */
export function matchMembers<M extends PickableMember>(members: readonly M[], text: string, skip: (m: M) => boolean, limit = MATCH_LIMIT): M[] {
  const query = text.trim().toLowerCase();
  if (query === '') return [];
  const out: M[] = [];
  for (const m of members) {
    if (skip(m)) continue;
    if (m.username.toLowerCase().includes(query) || memberName(m).toLowerCase().includes(query)) {
      out.push(m);
      if (out.length === limit) break;
    }
  }
  return out;
}

type ConversationLike = { id: Id; members?: unknown };

/** The conversation of exactly two people, the user and `other`, if the view lists one. */
export function conversationWith(conversations: readonly ConversationLike[], me: Id, other: Id): Id | null {
  for (const c of conversations) {
    const people = Array.isArray(c.members) ? (c.members as Id[]) : [];
    if (people.length === 2 && people.some((u) => sameId(u, other)) && people.some((u) => sameId(u, me))) return c.id;
  }
  return null;
}
