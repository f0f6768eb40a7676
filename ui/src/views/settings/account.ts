// The account page's rules that need no page: password validation, the profile save over
// several instances, and the picture change whose orphaned upload is removed.
import type { FilesApi } from '$lib/bridge/files';
import { errorMessage } from '$lib/bridge/bridge';
import { translate } from '$lib/i18n/i18n.svelte';
import type { Id } from '$lib/bridge/json';

export const PASSWORD_MIN = 8;
export const DISPLAY_NAME_MAX = 32;
export const ABOUT_MAX = 190;

/** The first problem of the new password and its repetition, or null. */
export function passwordProblem(next: string, repeat: string): string | null {
  if (next !== '' && [...next].length < PASSWORD_MIN) return translate('settings.account.passwordTooShort', { min: PASSWORD_MIN });
  if (repeat !== '' && repeat !== next) return translate('settings.account.passwordMismatch');
  return null;
}

/**
 * Saves one profile on every target at once and waits for all; the failure text names what
 * failed: the error itself for a single target, else the failed instances' names.
 */
export async function saveProfiles(
  targets: { id: Id; name: string }[],
  save: (id: Id) => Promise<unknown>
): Promise<string | null> {
  const results = await Promise.allSettled(targets.map((t) => save(t.id)));
  const failed = targets.filter((_, i) => results[i].status === 'rejected');
  if (failed.length === 0) return null;
  if (targets.length === 1) return errorMessage((results[0] as PromiseRejectedResult).reason);
  return translate('settings.account.savedExcept', { names: failed.map((t) => t.name).join(', ') });
}

/** Uploads a picture and makes it the avatar; when that second step fails the upload is deleted. */
export async function changeAvatar(files: Pick<FilesApi, 'upload' | 'setAvatar' | 'remove'>, instance: Id, file: File): Promise<void> {
  const id = await files.upload(instance, file, { stripMetadata: true });
  try {
    await files.setAvatar(instance, id);
  } catch (e) {
    await files.remove(instance, id).catch(() => {});
    throw e;
  }
}
