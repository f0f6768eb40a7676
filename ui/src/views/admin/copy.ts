// Copying a one-time secret: only the clipboard gets it; a failure is a danger notice.
import { errorMessage } from '$lib/bridge/bridge';
import { translate } from '$lib/i18n/i18n.svelte';
import { overlays } from '$lib/components/overlays.svelte';

export async function copyText(text: string, failureKey: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    overlays.notify(translate(failureKey, { error: errorMessage(e) }));
    return false;
  }
}
