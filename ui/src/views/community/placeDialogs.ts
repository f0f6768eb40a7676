// Saving the overrides of a place from its dialogs: the notice on success, the failure's text
// (for the dialog's footer) otherwise.
import { bridge, errorMessage } from '$lib/bridge/bridge';
import { instanceStore } from '$lib/workbench/instances.svelte';
import { overlays } from '$lib/components/overlays.svelte';
import type { Override } from '$lib/community/permissions';
import type { Place } from '$lib/workbench/ui.svelte';

export async function saveOverrides(place: Place, overrides: Override[], saved: string): Promise<string | null> {
  try {
    await bridge.setOverrides(instanceStore.requireActiveInstance(), { kind: place.kind, id: place.id }, overrides);
    overlays.notify(saved, 'success');
    return null;
  } catch (e) {
    return errorMessage(e);
  }
}
