// Where a channel or a category goes when it moves one step, or is dropped, in the navigator.
// Every move is {category, before}: the channel (or category) it is to stand in front of, or null
// for the end. The channels without a category form the last section.
import { sameId, type Id } from '../bridge/json';

export interface Section {
  /** The category's id, or null for the channels without one. */
  id: Id | null;
  channels: readonly Id[];
}

export interface ChannelMove {
  category: Id | null;
  before: Id | null;
}

function locate(sections: readonly Section[], channel: Id): [s: number, i: number] | null {
  for (let s = 0; s < sections.length; s++) {
    const i = sections[s].channels.findIndex((c) => sameId(c, channel));
    if (i >= 0) return [s, i];
  }
  return null;
}

/** True when the move would leave the channel where it is. */
export function channelMoveIsNoop(sections: readonly Section[], channel: Id, move: ChannelMove): boolean {
  const at = locate(sections, channel);
  if (!at) return true;
  const [s, i] = at;
  const section = sections[s];
  if (!sameId(section.id, move.category)) return false;
  const next = section.channels[i + 1] ?? null;
  return (move.before !== null && sameId(move.before, channel)) || (move.before === null ? next === null : next !== null && sameId(move.before, next));
}

/** One step up (-1) or down (+1), or null when there is no step that way. */
export function channelStep(sections: readonly Section[], channel: Id, direction: -1 | 1): ChannelMove | null {
  const at = locate(sections, channel);
  if (!at) return null;
  const [s, i] = at;
  const list = sections[s].channels;
  let move: ChannelMove | null = null;
  if (direction < 0) {
    if (i > 0) move = { category: sections[s].id, before: list[i - 1] };
    else if (s > 0) move = { category: sections[s - 1].id, before: null };
  } else if (i < list.length - 1) {
    move = { category: sections[s].id, before: list[i + 2] ?? null };
  } else if (s < sections.length - 1) {
    move = { category: sections[s + 1].id, before: sections[s + 1].channels[0] ?? null };
  }
  return move && !channelMoveIsNoop(sections, channel, move) ? move : null;
}

/** A channel dropped on a section: over its row `row` (upper half or not), or elsewhere in it (row -1). */
export function channelDropTarget(section: Section, row: number, upperHalf: boolean): ChannelMove {
  if (row < 0 || row >= section.channels.length) return { category: section.id, before: null };
  const before = upperHalf ? section.channels[row] : (section.channels[row + 1] ?? null);
  return { category: section.id, before };
}

export function categoryMoveIsNoop(categories: readonly Id[], category: Id, before: Id | null): boolean {
  const i = categories.findIndex((c) => sameId(c, category));
  if (i < 0) return true;
  const next = categories[i + 1] ?? null;
  return (before !== null && sameId(before, category)) || (before === null ? next === null : next !== null && sameId(before, next));
}

/** One step of a category: the `before` of the move, or undefined when there is none. */
export function categoryStep(categories: readonly Id[], category: Id, direction: -1 | 1): { before: Id | null } | undefined {
  const i = categories.findIndex((c) => sameId(c, category));
  if (i < 0) return undefined;
  let before: Id | null;
  if (direction < 0) {
    if (i === 0) return undefined;
    before = categories[i - 1];
  } else {
    if (i === categories.length - 1) return undefined;
    before = categories[i + 2] ?? null;
  }
  return categoryMoveIsNoop(categories, category, before) ? undefined : { before };
}

/** The most a category drop counts as "in front of" a section, from its top, in pixels. */
export const CATEGORY_DROP_BAND = 24;

/**
 * A category dropped on a section: the uncategorized section (`over` null) means the end; a
 * category section means in front of it within the first half of its height but at most 24 px
 * below its top, else in front of the category after it.
 */
export function categoryDropTarget(categories: readonly Id[], over: Id | null, offsetY: number, height: number): { before: Id | null } {
  if (over === null) return { before: null };
  const i = categories.findIndex((c) => sameId(c, over));
  if (i < 0) return { before: null };
  if (offsetY < Math.min(height / 2, CATEGORY_DROP_BAND)) return { before: over };
  return { before: categories[i + 1] ?? null };
}

/** The pointer distance that turns a press into a drag. */
export const DRAG_THRESHOLD = 5;

export function beyondThreshold(dx: number, dy: number): boolean {
  return Math.hypot(dx, dy) >= DRAG_THRESHOLD;
}
