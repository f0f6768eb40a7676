// Who joined or left the voice room the user is in, as one sentence for screen readers.
import { translate } from '../i18n/i18n.svelte';
import { formatList } from '../i18n/format';

export interface VoiceRooms {
  /** The active instance's id as text, or null. */
  instance: string | null;
  /** The own user id as text, or null while unknown. */
  me: string | null;
  /** Voice room id → ids of the users in it, all as text. */
  rooms: Map<string, Set<string>>;
}

/**
 * The announcement for the change from `before` to `now`: only rooms the user was in both times,
 * only while the same instance stays active; null when there is nothing to say.
 */
export function voiceAnnouncement(before: VoiceRooms | null, now: VoiceRooms, nameOf: (user: string) => string): string | null {
  if (!before || now.me === null || now.instance === null || before.instance !== now.instance) return null;
  const texts: string[] = [];
  for (const [room, users] of now.rooms) {
    const earlier = before.rooms.get(room);
    if (!earlier || !earlier.has(now.me) || !users.has(now.me)) continue;
    const joined = [...users].filter((u) => !earlier.has(u));
    const left = [...earlier].filter((u) => !users.has(u));
    if (joined.length > 0) texts.push(translate('a11y.voice.joined', { count: joined.length, names: formatList(joined.map(nameOf)) }));
    if (left.length > 0) texts.push(translate('a11y.voice.left', { count: left.length, names: formatList(left.map(nameOf)) }));
  }
  return texts.length > 0 ? texts.join(' ') : null;
}
