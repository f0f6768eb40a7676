// Counts the bars and the overview share.
import { instanceStore } from '$lib/workbench/instances.svelte';

/** Unread messages in every instance except the open one. */
export function unreadElsewhere(): number {
  let n = 0;
  for (const entry of instanceStore.instances) if (entry !== instanceStore.current) n += instanceStore.totalUnread(entry);
  return n;
}

export function connectedCount(): number {
  return instanceStore.instances.filter((e) => e.connection.state === 'connected').length;
}
