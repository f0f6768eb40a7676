// Starting the inline creation of a channel in the navigator.
import { instanceStore } from '../workbench/instances.svelte';
import { uiStore } from '../workbench/ui.svelte';

type Category = { id: unknown; channels?: { kind?: string }[] };

/** Opens the creation field in the first category that already holds a channel of that kind. */
export function startCreateChannel(kind: 'text' | 'voice'): void {
  const view = instanceStore.view;
  if (!view || instanceStore.active === null) return;
  const category = ((view.categories as Category[] | undefined) ?? []).find((c) => (c.channels ?? []).some((ch) => ch.kind === kind));
  const id = (category?.id ?? null) as number | bigint | null;
  if (id !== null) uiStore.collapsed[`${instanceStore.active}:${id}`] = false;
  uiStore.creating = { category: id, kind };
}
