// The settings sheet's pages in their order; "account" only while some instance can be used.
import type { SectionPage } from '$lib/components/SectionSheet.svelte';
import { translate } from '$lib/i18n/i18n.svelte';
import { instanceStore } from '$lib/workbench/instances.svelte';
import AccessibilityPage from './AccessibilityPage.svelte';
import AccountPage from './AccountPage.svelte';
import AppearancePage from './AppearancePage.svelte';
import KeymapPage from './KeymapPage.svelte';
import NotificationsPage from './NotificationsPage.svelte';
import RegionPage from './RegionPage.svelte';
import SoundsPage from './SoundsPage.svelte';
import SystemPage from './SystemPage.svelte';
import VoiceVideoSettingsPage from '$views/voice/VoiceVideoSettingsPage.svelte';

const page = (id: string, icon: string, component: SectionPage['component'], hidden?: () => boolean): SectionPage => ({
  id,
  label: () => translate(`settings.pages.${id}`),
  icon,
  component,
  hidden
});

/** True while some instance has a view and is not disconnected: its account can be edited. */
export function accountUsable(): boolean {
  return instanceStore.instances.some((e) => e.view !== null && e.connection.state !== 'disconnected');
}

export const settingsPages: SectionPage[] = [
  page('account', 'user', AccountPage, () => !accountUsable()),
  page('appearance', 'palette', AppearancePage),
  page('notifications', 'info', NotificationsPage),
  page('region', 'settings', RegionPage),
  page('voice', 'mic', VoiceVideoSettingsPage),
  page('keymap', 'command', KeymapPage),
  page('sounds', 'sound', SoundsPage),
  page('accessibility', 'access', AccessibilityPage),
  page('system', 'command', SystemPage)
];
