// The payloads of korvane://state: the instance and its whole view, sent again on every change.
// Each instance's views are read by a reader of its own that reads only what changed since the
// view before and keeps the objects of everything else (see SharedReader).
import type { View } from './types';
import { SharedReader, type Id } from './json';

export type StateReader = (text: string) => { instance: Id; view: View };

export function stateReader(): StateReader {
  const readers = new Map<string, SharedReader>();
  return (text) => {
    // The shell writes the instance first; any other text shares one reader, which still reads it right.
    const key = /^\{"instance":(\d+),/.exec(text.slice(0, 48))?.[1] ?? '';
    let reader = readers.get(key);
    if (!reader) readers.set(key, (reader = new SharedReader()));
    const payload = (reader.read(text) ?? {}) as { instance?: Id; view?: View };
    return { instance: payload.instance as Id, view: payload.view as View };
  };
}

/** The payload text of a view, as the shell writes it. */
export function statePayload(instance: Id, viewText: string): string {
  return `{"instance":${String(instance)},"view":${viewText}}`;
}
