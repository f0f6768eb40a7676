// The instance's files as the UI reaches them, displayable object URLs, the file chooser and
// the shown name of a member.
import { invoke, pageDemo } from './shell';
import type { Id } from './json';
import type { FilesApi, UploadOptions } from './types';

export type { FileRecord, FilesApi, StorageUsage, UploadOptions } from './types';

/** Request headers of an upload: the name URI-component-encoded, metadata stripped unless refused. */
export function uploadHeaders(instance: Id, file: { name?: string }, options: UploadOptions = {}): Record<string, string> {
  return {
    instance: String(instance),
    name: encodeURIComponent(options.name || file.name || 'file'),
    'strip-metadata': options.stripMetadata === false ? '0' : '1'
  };
}

export const shellFiles: FilesApi = {
  async upload(instance, file, options) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    return invoke<Id>('files_upload', bytes, { headers: uploadHeaders(instance, file, options) });
  },
  list: (instance) => invoke('files_list', { instance }),
  usage: (instance) => invoke('files_usage', { instance }),
  content: (instance, file) => invoke('files_get', { instance, file }),
  save: (instance, file, name) => invoke('files_save', { instance, file, name }),
  reveal: (path) => invoke('files_reveal', { path }),
  remove: (instance, file) => invoke('files_delete', { instance, file }),
  setAvatar: (instance, file) => invoke('files_set_avatar', { instance, file })
};

export const filesApi: FilesApi = pageDemo ? pageDemo.files : shellFiles;

const RASTER_IMAGES = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/avif', 'image/bmp']);

/** A media type as sent by others: lower-cased, parameters and blanks removed. */
export function mediaType(contentType: string): string {
  return contentType.split(';')[0].trim().toLowerCase();
}

/**
 * Only raster images are shown inline. Types come from uploaders: SVG (which can carry script)
 * and anything unknown are never previewed, whatever their spelling or parameters.
 */
export function isPreviewableImage(contentType: string): boolean {
  return RASTER_IMAGES.has(mediaType(contentType));
}

const urls = new Map<string, Promise<string>>();

/**
 * An object URL for a file's content, fetched once per file. Only raster images and media keep
 * their (normalised) type: a blob typed as HTML or SVG would run script in the page's origin if
 * it were ever opened.
 */
export function fileUrl(instance: Id, file: Id, contentType = '', api: FilesApi = filesApi): Promise<string> {
  const k = `${instance}:${file}`;
  const hit = urls.get(k);
  if (hit) return hit;
  const media = mediaType(contentType);
  const type = isPreviewableImage(media) || /^(audio|video)\/[a-z0-9.+-]+$/.test(media) ? media : 'application/octet-stream';
  const p = api.content(instance, file).then((bytes) => URL.createObjectURL(new Blob([bytes], { type })));
  urls.set(k, p);
  p.catch(() => urls.delete(k));
  return p;
}

/** Inputs whose chooser is open: held so that the engine cannot collect one before it answers. */
const choosing = new Set<HTMLInputElement>();

/** Opens the system's file chooser for one file; null when cancelled. */
export function pickFile(accept = ''): Promise<File | null> {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    if (accept) input.accept = accept;
    const done = (file: File | null) => {
      choosing.delete(input);
      resolve(file);
    };
    input.addEventListener('change', () => done(input.files?.[0] ?? null), { once: true });
    input.addEventListener('cancel', () => done(null), { once: true });
    choosing.add(input);
    input.click();
  });
}

export interface MemberLike {
  user: Id;
  username: string;
  display_name?: string | null;
}

let aliasLookup: ((member: MemberLike) => string | null | undefined) | null = null;

/** The people store installs the alias lookup for the open instance when the page loads. */
export function setAliasLookup(lookup: ((member: MemberLike) => string | null | undefined) | null): void {
  aliasLookup = lookup;
}

export function memberName(member: MemberLike): string {
  const alias = aliasLookup?.(member);
  if (alias) return alias;
  if (member.display_name) return member.display_name;
  return member.username;
}
