// How the per-server rows of the notification and sound pages name an instance.
import type { InstanceEntry } from '$lib/workbench/instances.svelte';
import { translate } from '$lib/i18n/i18n.svelte';

export function serverLabel(entry: InstanceEntry): string {
  return entry.view?.name || entry.info.name || entry.info.server_url;
}

export function serverDescription(entry: InstanceEntry): string {
  return translate('settings.notifications.as', { username: entry.info.username, url: entry.info.server_url });
}
