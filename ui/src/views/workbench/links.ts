// Invite links handed to the program (at start or from a second start), handled one at a time.
import { bridge, errorMessage } from '$lib/bridge/bridge';
import { translate } from '$lib/i18n/i18n.svelte';
import { instanceStore } from '$lib/workbench/instances.svelte';
import { overlays } from '$lib/components/overlays.svelte';
import { uiStore } from '$lib/workbench/ui.svelte';

const sameServer = (a: string, b: string) => a.replace(/\/+$/, '').toLowerCase() === b.replace(/\/+$/, '').toLowerCase();

/** Opens the instance a link names when the user already has it, else the join sheet for its code. */
export async function handleInviteLink(link: string): Promise<void> {
  try {
    const answer = await bridge.joinResolve(link);
    const known = instanceStore.instances.find((e) => sameServer(e.info.server_url, answer.server_url));
    if (known) {
      instanceStore.open(known.info.id);
      overlays.notify(translate('join.alreadyMember', { name: answer.preview.name, username: known.info.username }), 'info');
    } else {
      uiStore.addInstance = { serverUrl: answer.server_url, invite: answer.code, register: true };
    }
  } catch (e) {
    overlays.notify(translate('join.failed', { error: errorMessage(e) }));
  }
}

/** Takes the queued links now and on every join event; each waits for the one before. */
export function watchInviteLinks(): void {
  let queue: Promise<unknown> = Promise.resolve();
  const take = () => {
    queue = queue
      .then(() => bridge.joinTake())
      .then(async (links) => {
        for (const link of links) await handleInviteLink(link);
      })
      .catch((e) => overlays.notify(translate('join.failed', { error: errorMessage(e) })));
  };
  bridge.onJoinLink(take);
  take();
}
