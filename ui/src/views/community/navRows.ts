// What a navigator row asks of the navigator: one object for all rows, whose functions read the
// reactive state when a row draws, so a new view re-draws only the rows whose channel changed.
import type { Id } from '$lib/bridge/json';
import type { Override } from '$lib/community/permissions';
import type { Presence } from '$lib/voice/voice.svelte';

export type NavChannelRecord = { id: Id; name?: string; kind?: string; voice_members?: unknown; permissions?: unknown; overrides?: Override[]; members?: unknown };

export interface NavRows {
  selected(channel: Id): boolean;
  unread(channel: Id): number;
  mentions(channel: Id): number;
  movable(channel: NavChannelRecord): boolean;
  hasMenu(channel: NavChannelRecord): boolean;
  lifted(channel: Id): boolean;
  liftedMember(user: Id): boolean;
  dropBefore(channel: Id): boolean;
  dropRoom(channel: Id): boolean;
  presence(user: Id, room: Id): Presence;
  rowPress(event: PointerEvent, channel: NavChannelRecord): void;
  memberPress(event: PointerEvent, user: Id, room: Id): void;
  select(channel: NavChannelRecord): void;
  join(channel: NavChannelRecord): void;
  menu(event: MouseEvent, channel: NavChannelRecord, conversation: boolean, anchor?: HTMLElement): void;
  member(user: Id): void;
  memberMenu(event: MouseEvent, user: Id): void;
}
