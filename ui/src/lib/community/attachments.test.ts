import { beforeAll, describe, expect, it, vi } from 'vitest';
import { AttachmentTray, MAX_ATTACHMENTS } from './attachments.svelte';
import type { FilesApi } from '../bridge/files';
import { languageState } from '../i18n/i18n.svelte';
import type { Id } from '../bridge/json';

beforeAll(() => languageState.apply('de'));

/** A files API whose uploads answer when the test says so. */
function fakeFiles() {
  const pending: { name: string; resolve: (id: Id) => void; reject: (e: unknown) => void }[] = [];
  const api = {
    upload: vi.fn((_i: Id, _f: Blob, options?: { name?: string }) => new Promise<Id>((resolve, reject) => pending.push({ name: options?.name ?? '', resolve, reject }))),
    remove: vi.fn(async () => {})
  };
  const urls = { create: vi.fn(() => 'blob:x'), revoke: vi.fn() };
  return { api: api as unknown as FilesApi & typeof api, pending, urls };
}

const file = (name: string, size = 10, type = 'text/plain') => new File([new Uint8Array(size)], name, { type });
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('attachment tray', () => {
  it('takes ten files, refuses oversized ones by name, names pasted pictures and previews raster images only', () => {
    const { api, urls } = fakeFiles();
    const tray = new AttachmentTray(api, urls);
    tray.add(1, [file('big.bin', 30_000_001)], 26_214_400);
    expect(tray.entries).toHaveLength(0);
    expect(tray.notice).toBe('„big.bin“ ist größer als 26,2 MB.');
    tray.add(1, [file('', 5, 'image/png'), file('x.svg', 5, 'image/SVG+xml')], null);
    expect(tray.notice).toBeNull();
    expect(tray.entries.map((e) => [e.name, e.preview])).toEqual([
      ['Eingefügtes Bild', 'blob:x'],
      ['x.svg', null]
    ]);
    expect(api.upload.mock.calls[0][2]).toEqual({ name: 'Eingefügtes Bild' });
    tray.add(1, Array.from({ length: 12 }, (_, i) => file(`f${i}`)), null);
    expect(tray.entries).toHaveLength(MAX_ATTACHMENTS);
    expect(tray.notice).toBe('Höchstens 10 Anhänge je Nachricht.');
    expect(api.upload).toHaveBeenCalledTimes(MAX_ATTACHMENTS);
  });

  it('marks failures, deletes files of entries removed during their upload, and keeps later entries after a send', async () => {
    const { api, pending, urls } = fakeFiles();
    const tray = new AttachmentTray(api, urls);
    tray.add(1, [file('a'), file('b'), file('c')], null);
    const [a, b, c] = tray.entries.map((e) => e.key);
    tray.remove(1, b);
    pending[1].resolve(51);
    pending[2].reject({ code: 'file_type_not_allowed', detail: null });
    await settle();
    expect(api.remove).toHaveBeenCalledWith(1, 51);
    expect(tray.failed).toBe(true);
    expect(tray.entries.find((e) => e.key === c)?.error).toBe('Dieser Dateityp ist hier nicht erlaubt.');
    tray.remove(1, c);

    // The send waits for a's upload; d, added meanwhile, is not part of it and stays.
    const ids = tray.ids();
    tray.add(1, [file('d')], null);
    expect(tray.uploading).toBe(true);
    pending[0].resolve(50);
    expect(await ids).toEqual([50]);
    tray.sent([50]);
    expect(tray.entries.map((e) => e.name)).toEqual(['d']);
    expect(tray.entries[0].key).toBeGreaterThan(a);

    pending[3].resolve(53);
    await settle();
    expect(tray.ready).toBe(true);
    tray.discard(1);
    expect(api.remove).toHaveBeenLastCalledWith(1, 53);
    expect(tray.entries).toHaveLength(0);
  });
});
