// The page's one emoji picker: who opened it where, and the rules of its search, its recent list
// and its placement beside the anchor.
import { customEmojiKey, parseCustomEmojiKey, quickReactions, type PickerGroup } from './emoji';
import { sameId, type Id } from '../bridge/json';

export const PICKER_WIDTH = 344;
export const PICKER_HEIGHT = 380;
export const PICKER_MARGIN = 8;
export const MAX_RESULTS = 200;

export interface CustomEmojiRecord {
  id: Id;
  name: string;
  file?: Id | null;
}

export interface Pick {
  key: string;
  text: string;
}

export interface Anchor {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

export interface PickerRequest {
  anchor: Anchor;
  opener: HTMLElement | null;
  onpick: (pick: Pick) => void;
}

/** The search text trimmed, lower-cased, with one leading and one trailing ":" removed. */
export function pickerQuery(search: string): string {
  let q = search.trim().toLowerCase();
  if (q.startsWith(':')) q = q.slice(1);
  if (q.endsWith(':')) q = q.slice(0, -1);
  return q;
}

/** Custom emoji whose name holds the query, then the set's emoji by how well label and tags match; at most 200 keys. */
export function searchEmoji(query: string, customs: readonly CustomEmojiRecord[], groups: readonly PickerGroup[]): string[] {
  const out = customs.filter((e) => e.name.includes(query)).map((e) => customEmojiKey(e.id as number));
  const ranked: string[][] = [[], [], [], []];
  for (const g of groups) {
    for (const e of g.emojis) {
      const label = e.label.toLowerCase();
      const rank = label === query ? 0 : label.startsWith(query) ? 1 : label.includes(query) ? 2 : e.search.includes(query) ? 3 : -1;
      if (rank >= 0) ranked[rank].push(e.unicode);
    }
  }
  for (const list of ranked) {
    if (out.length >= MAX_RESULTS) break;
    out.push(...list.slice(0, MAX_RESULTS - out.length));
  }
  return out.slice(0, MAX_RESULTS);
}

export function findCustom(customs: readonly CustomEmojiRecord[], key: string): CustomEmojiRecord | undefined {
  const id = parseCustomEmojiKey(key);
  return id === null ? undefined : customs.find((e) => sameId(e.id, id));
}

/** The recent keys still usable, or the quick reactions when none is. */
export function recentKeys(recent: readonly string[], customs: readonly CustomEmojiRecord[]): string[] {
  const usable = recent.filter((k) => !k.startsWith('custom:') || findCustom(customs, k) !== undefined);
  return usable.length > 0 ? usable : [...quickReactions];
}

/** The accessible name of an emoji key: the set's label, or ":name:" for a custom emoji. */
export function emojiLabel(key: string, customs: readonly CustomEmojiRecord[], labels: ReadonlyMap<string, string>): string {
  if (key.startsWith('custom:')) return `:${findCustom(customs, key)?.name ?? '?'}:`;
  return labels.get(key) ?? key;
}

/** What a pick inserts: the emoji itself, or ":name:" of a custom emoji (empty name when it is gone). */
export function emojiText(key: string, customs: readonly CustomEmojiRecord[]): string {
  if (key.startsWith('custom:')) return `:${findCustom(customs, key)?.name ?? ''}:`;
  return key;
}

/**
 * Fixed position of the picker: above the anchor when there is room above or none below, else
 * below; its end lined up with the anchor's end on the inline axis, kept 8 px inside.
 */
export function placePicker(anchor: Anchor, viewportWidth: number, viewportHeight: number, rtl = false): { top: number; start: number; width: number } {
  const above = anchor.top - (PICKER_HEIGHT + PICKER_MARGIN) >= 0 || anchor.bottom + PICKER_HEIGHT + PICKER_MARGIN > viewportHeight;
  const top = above ? Math.max(PICKER_MARGIN, anchor.top - PICKER_HEIGHT - 4) : anchor.bottom + 4;
  const reference = rtl ? viewportWidth - anchor.left : anchor.right;
  const start = Math.max(PICKER_MARGIN, Math.min(reference - PICKER_WIDTH, viewportWidth - PICKER_WIDTH - PICKER_MARGIN));
  return { top, start, width: Math.min(PICKER_WIDTH, viewportWidth - 2 * PICKER_MARGIN) };
}

function rectOf(element: HTMLElement): Anchor {
  const r = element.getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
}

export class EmojiPickerController {
  current = $state.raw<PickerRequest | null>(null);

  /** Opens at an element (which becomes the opener) or at a rectangle. */
  show(anchor: HTMLElement | Anchor, onpick: (pick: Pick) => void) {
    const element = typeof HTMLElement !== 'undefined' && anchor instanceof HTMLElement ? anchor : null;
    this.current = { anchor: element ? rectOf(element) : (anchor as Anchor), opener: element, onpick };
  }

  toggle(element: HTMLElement, onpick: (pick: Pick) => void) {
    if (this.current?.opener === element) this.close();
    else this.show(element, onpick);
  }

  close(refocus = true) {
    const opener = this.current?.opener;
    this.current = null;
    if (refocus && opener?.isConnected) opener.focus();
  }
}

export const emojiPicker = new EmojiPickerController();
