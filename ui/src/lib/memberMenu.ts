// The context menu of a member wherever one is shown (message authors, voice tiles, the
// inspector's list). It shows the member's card; the moderation entries join it here.
import { translate } from './i18n.svelte';
import type { Id } from './json';
import { overlays, type MenuItem } from './overlays.svelte';
import { uiStore } from './ui.svelte';

export function openMemberMenu(event: MouseEvent, user: Id, extra: MenuItem[] = []): void {
  event.stopPropagation();
  overlays.openMenu(event, [{ label: translate('inspector.showProfile'), icon: 'user', action: () => uiStore.showMember(user) }, ...extra]);
}
