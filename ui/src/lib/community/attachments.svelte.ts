// The composer's tray of files for the next message: each file is uploaded as soon as it is
// added, the send takes the ids of the finished uploads, and no upload is left behind on the
// instance when its entry goes away.
import { errorMessage } from '../bridge/bridge';
import { filesApi, isPreviewableImage, type FilesApi } from '../bridge/files';
import { formatBytes } from '../i18n/format';
import { translate } from '../i18n/i18n.svelte';
import type { Id } from '../bridge/json';

export const MAX_ATTACHMENTS = 10;

export interface TrayEntry {
  key: number;
  name: string;
  size: number;
  type: string;
  preview: string | null;
  id: Id | null;
  error: string | null;
}

export interface ObjectUrls {
  create(blob: Blob): string;
  revoke(url: string): void;
}

const browserUrls: ObjectUrls = {
  create: (blob) => URL.createObjectURL(blob),
  revoke: (url) => URL.revokeObjectURL(url)
};

let nextKey = 1;

export class AttachmentTray {
  entries = $state<TrayEntry[]>([]);
  notice = $state<string | null>(null);
  readonly #uploads = new Map<number, Promise<void>>();

  constructor(
    private readonly api: FilesApi = filesApi,
    private readonly urls: ObjectUrls = browserUrls
  ) {}

  get uploading(): boolean {
    return this.entries.some((e) => e.id === null && e.error === null);
  }
  get ready(): boolean {
    return this.entries.length > 0 && this.entries.every((e) => e.id !== null);
  }
  get failed(): boolean {
    return this.entries.some((e) => e.error !== null);
  }

  #entry(key: number): TrayEntry | undefined {
    return this.entries.find((e) => e.key === key);
  }

  /** Adds the files in order and starts their uploads; the 11th file and files over the limit are refused with a notice. */
  add(instance: Id, files: Iterable<File>, limit: number | null | undefined): void {
    this.notice = null;
    for (const file of files) {
      if (this.entries.length >= MAX_ATTACHMENTS) {
        this.notice = translate('stage.attach.tooMany', { max: MAX_ATTACHMENTS });
        return;
      }
      const name = file.name || translate('stage.attach.pasted');
      if (typeof limit === 'number' && file.size > limit) {
        this.notice = translate('stage.attach.tooLarge', { name, max: formatBytes(limit) });
        continue;
      }
      const key = nextKey++;
      this.entries.push({
        key,
        name,
        size: file.size,
        type: file.type,
        preview: isPreviewableImage(file.type) ? this.urls.create(file) : null,
        id: null,
        error: null
      });
      this.#uploads.set(key, this.#upload(instance, key, file, name));
    }
  }

  async #upload(instance: Id, key: number, file: File, name: string): Promise<void> {
    try {
      const id = await this.api.upload(instance, file, { name });
      const entry = this.#entry(key);
      // Removed while uploading (or sent meanwhile without it): the file must not stay behind.
      if (entry) entry.id = id;
      else this.api.remove(instance, id).catch(() => {});
    } catch (failure) {
      const entry = this.#entry(key);
      if (entry) entry.error = errorMessage(failure);
    } finally {
      this.#uploads.delete(key);
    }
  }

  /** Takes one entry out; a file already uploaded for it is deleted on the instance. */
  remove(instance: Id, key: number): void {
    const entry = this.#entry(key);
    if (!entry) return;
    this.entries = this.entries.filter((e) => e.key !== key);
    if (entry.preview) this.urls.revoke(entry.preview);
    if (entry.id !== null) this.api.remove(instance, entry.id).catch(() => {});
  }

  /** Waits for every upload started so far, then gives the uploaded ids in tray order. */
  async ids(): Promise<Id[]> {
    await Promise.allSettled([...this.#uploads.values()]);
    return this.entries.filter((e) => e.id !== null).map((e) => e.id as Id);
  }

  /**
   * After a successful send: the entries whose files went with the message leave the tray (their
   * files now belong to the message); files added during the send stay for the next one.
   */
  sent(ids: readonly Id[]): void {
    const gone = new Set(ids.map(String));
    for (const e of this.entries) if (e.id !== null && gone.has(String(e.id)) && e.preview) this.urls.revoke(e.preview);
    this.entries = this.entries.filter((e) => e.id === null || !gone.has(String(e.id)));
    this.notice = null;
  }

  /** Removes every entry as `remove` does. */
  discard(instance: Id): void {
    for (const e of [...this.entries]) this.remove(instance, e.key);
    this.notice = null;
  }
}
