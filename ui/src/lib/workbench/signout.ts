// The one confirmation that ends a sign-in, used by every sign-out and removal action.
import { errorMessage } from '../bridge/bridge';
import { translate } from '../i18n/i18n.svelte';
import { instanceStore } from './instances.svelte';
import type { Id } from '../bridge/json';
import { overlays } from '../components/overlays.svelte';
import { instanceName } from './presentation';

export async function confirmSignOut(id: Id): Promise<void> {
  const entry = instanceStore.instance(id);
  if (!entry) return;
  const name = instanceName(entry);
  const yes = await overlays.ask({
    title: translate('logout.title', { name }),
    body: translate('logout.body', { username: entry.info.username }),
    confirm: translate('logout.confirm'),
    danger: true
  });
  if (!yes) return;
  try {
    await instanceStore.logout(id);
    overlays.notify(translate('logout.done', { name }), 'info');
  } catch (e) {
    overlays.notify(errorMessage(e));
  }
}
