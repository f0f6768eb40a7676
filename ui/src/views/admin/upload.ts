// Uploads that are only half the change: the file goes up first, then a command uses it.
import { filesApi, type FilesApi, type UploadOptions } from '$lib/bridge/files';
import type { Id } from '$lib/bridge/json';

/**
 * Uploads `file` and hands its id to `use`. When `use` fails, the uploaded file is deleted
 * again (a failed deletion is ignored) so that no orphan counts against the storage limits,
 * and the failure of `use` is passed on.
 */
export async function uploadAndUse<T>(instance: Id, file: File, use: (id: Id) => Promise<T>, options: UploadOptions = {}, api: FilesApi = filesApi): Promise<T> {
  const id = await api.upload(instance, file, options);
  try {
    return await use(id);
  } catch (failure) {
    await api.remove(instance, id).catch(() => {});
    throw failure;
  }
}
