// Rules of the chat stage: the composer's limits, which messages share a day or an author line,
// the day labels and the names behind a reaction.
import type { Message } from '../bridge/bridge';
import { formatDayHeading, formatList } from '../i18n/format';
import { translate } from '../i18n/i18n.svelte';
import { sameId, type Id } from '../bridge/json';

export const MESSAGE_MAX = 4000;
/** The length counter shows above this many characters. */
export const COUNTER_FROM = 3200;
/** Messages of one author less than this far apart share an author line. */
export const GROUP_WINDOW_MS = 300_000;
/** The log follows new messages while less than this many pixels remain below. */
export const BOTTOM_SLACK_PX = 40;

export function timestampOf(message: Message): number {
  const t = Number(message.timestamp_ms);
  return Number.isFinite(t) ? t : 0;
}

function sameLocalDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/**
 * "Heute", "Gestern" or the weekday with day and month. Yesterday is the calendar date before
 * today's, so the day after a 23- or 25-hour day is labelled right.
 */
export function dayLabel(ms: number, now: number = Date.now()): string {
  const day = new Date(ms);
  const today = new Date(now);
  if (sameLocalDay(day, today)) return translate('stage.today');
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameLocalDay(day, yesterday)) return translate('stage.yesterday');
  return formatDayHeading(ms);
}

export interface LogRow {
  key: string;
  message: Message;
  /** A day separator stands before the message. */
  day: boolean;
  /** Drawn as a continuation, without the author line. */
  grouped: boolean;
}

interface Memo extends LogRow {
  prev: Message | undefined;
  prevAuthor: unknown;
  prevTime: number;
  author: unknown;
  time: number;
}

/**
 * The log's rows. A row is kept (the same object) while its message, the message before it and
 * both their authors and times are, so a new message adds one row and leaves the others alone.
 */
export class LogLayout {
  #memo = new WeakMap<Message, Memo>();

  rows(messages: readonly Message[]): LogRow[] {
    const out: LogRow[] = new Array(messages.length);
    let prev: Message | undefined;
    let prevAuthor: unknown;
    let prevTime = 0;
    for (let i = 0; i < messages.length; i++) {
      const message = messages[i];
      const author = message.author;
      const time = timestampOf(message);
      let row = this.#memo.get(message);
      if (!row || row.prev !== prev || row.prevAuthor !== prevAuthor || row.prevTime !== prevTime || row.author !== author || row.time !== time) {
        const day = !prev || !sameLocalDay(new Date(prevTime), new Date(time));
        const grouped = !!prev && !day && sameId(prevAuthor as Id, author) && time - prevTime < GROUP_WINDOW_MS;
        row = { key: String(message.id), message, day, grouped, prev, prevAuthor, prevTime, author, time };
        this.#memo.set(message, row);
      }
      out[i] = row;
      prev = message;
      prevAuthor = author;
      prevTime = time;
    }
    return out;
  }
}

/**
 * The names behind a reaction: the first three (the own user as "du"), then how many more,
 * joined as a list of the UI language.
 */
export function reactionNames(users: readonly Id[], me: Id | null | undefined, nameOf: (user: Id) => string | null): string {
  const names = users.slice(0, 3).map((u) => (me != null && sameId(u, me) ? translate('reactions.you') : (nameOf(u) ?? translate('common.unknown'))));
  if (users.length > 3) names.push(translate('reactions.more', { count: users.length - 3 }));
  return formatList(names);
}
