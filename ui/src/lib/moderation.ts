// Moderation flows of the administration's members page, with the member menu's names and
// signatures (kick with a reason, disconnect, the verdict reasons), so that both can share them.
import { bridge, errorMessage, type View } from './bridge';
import { memberName, type MemberLike } from './files';
import { translate } from './i18n.svelte';
import { instanceStore } from './instances.svelte';
import { overlays } from './overlays.svelte';

export const REASON_MAX = 512;

export type Verdict = 'yes' | 'is_self' | 'is_owner' | 'rank_too_low' | 'no_permission';
export type Moderated = MemberLike & { kick?: string; ban?: string; mute?: string; move?: string };

/** Why a capability verdict forbids the action, or undefined when it allows it. */
export function capabilityReason(verdict: unknown, fallback: string): string | undefined {
  switch (verdict) {
    case 'yes':
      return undefined;
    case 'is_self':
      return translate('admin.members.reasons.self');
    case 'is_owner':
      return translate('memberMenu.reasons.owner');
    case 'rank_too_low':
      return translate('admin.members.reasons.rank');
    default:
      return fallback;
  }
}

export function disconnectReason(member: Moderated, view: View | null): string | undefined {
  const reason = capabilityReason(member.move, translate('admin.members.reasons.noDisconnect'));
  if (reason) return reason;
  const states = (view?.voice_states ?? {}) as Record<string, unknown>;
  return Object.hasOwn(states, String(member.user)) ? undefined : translate('admin.members.reasons.notInVoice');
}

/** Runs an action; a success text becomes a success notice, a failure a danger notice. Answers whether it succeeded. */
export async function runWithNotice(action: () => Promise<unknown>, success?: string): Promise<boolean> {
  try {
    await action();
    if (success) overlays.notify(success, 'success');
    return true;
  } catch (e) {
    overlays.notify(errorMessage(e));
    return false;
  }
}

/** Asks for an optional reason and kicks; answers whether the prompt was confirmed. */
export async function kickWithPrompt(member: Moderated): Promise<boolean> {
  const name = memberName(member);
  const reason = await overlays.prompt({
    title: translate('admin.members.kickTitle', { name }),
    label: translate('admin.members.kickReason'),
    hint: translate('admin.members.kickBody', { name }),
    confirm: translate('admin.members.kick'),
    maxlength: REASON_MAX,
    allowEmpty: true,
    danger: true
  });
  if (reason === null) return false;
  const instance = instanceStore.requireActiveInstance();
  await runWithNotice(() => bridge.kickMember(instance, member.user, reason.trim() === '' ? null : reason.trim()), translate('admin.members.kicked', { name }));
  return true;
}

export function disconnectFromVoice(member: Moderated): Promise<boolean> {
  const instance = instanceStore.requireActiveInstance();
  return runWithNotice(() => bridge.disconnectMember(instance, member.user), translate('admin.members.disconnected', { name: memberName(member) }));
}
