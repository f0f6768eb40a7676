// Saving the overrides of a place from its dialogs: the notice on success, the failure's text
// (for the dialog's footer) otherwise.
import { bridge, errorMessage } from '$lib/bridge';
import { instanceStore } from '$lib/instances.svelte';
import { overlays } from '$lib/overlays.svelte';
import type { Override } from '$lib/permissions';
import type { Place } from '$lib/ui.svelte';

export async function saveOverrides(place: Place, overrides: Override[], saved: string): Promise<string | null> {
  try {
    await bridge.setOverrides(instanceStore.requireActiveInstance(), { kind: place.kind, id: place.id }, overrides);
    overlays.notify(saved, 'success');
    return null;
  } catch (e) {
    return errorMessage(e);
  }
}
