// The context menu of a member wherever one is shown (message authors, voice tiles, the
// navigator's voice lists, the inspector's list): the profile, the own voice controls, what the
// user sets for this person on this device, and the moderation the user's rights and the view's
// verdicts allow. The moderation helpers serve the administration's members page too.
import { bridge, errorMessage, type Bridge, type View } from '../bridge/bridge';
import { memberName } from '../bridge/files';
import { translate } from '../i18n/i18n.svelte';
import { instanceStore } from '../workbench/instances.svelte';
import { sameId, type Id } from '../bridge/json';
import { overlays, type MenuItem } from '../components/overlays.svelte';
import { hasPermissions, permissionBits as P } from './permissions';
import { uiStore } from '../workbench/ui.svelte';
import { ALIAS_MAX, peopleStore, voiceStore, type Person } from '../voice/voice.svelte';

export const REASON_MAX = 512;

export type Verdict = 'yes' | 'is_self' | 'is_owner' | 'rank_too_low' | 'no_permission';

export interface MenuMember {
  user: Id;
  username: string;
  display_name?: string | null;
  server_muted?: boolean;
  server_deafened?: boolean;
  kick?: unknown;
  ban?: unknown;
  mute?: unknown;
  move?: unknown;
}

type Channel = { id: Id; name?: string; kind?: string; voice_members?: unknown };

/** What the menu reads and calls; the page's stores by default, plain values in tests. */
export interface MenuContext {
  view: View | null;
  instance: Id | null;
  channels: readonly Channel[];
  /** The own voice session when it belongs to this instance. */
  voice: { muted: boolean; deafened: boolean } | null;
  toggleMute(): void;
  toggleDeafen(): void;
  leaveVoice(): void;
  person(user: Id): Person;
  setPerson(user: Id, patch: Partial<Person>): Promise<unknown>;
  backend: Pick<Bridge, 'kickMember' | 'banMember' | 'disconnectMember' | 'moderateVoice' | 'moveMember'>;
}

export function pageContext(): MenuContext {
  const instance = instanceStore.active;
  const status = voiceStore.status;
  const here = status !== null && sameId(status.instance, instance);
  return {
    view: instanceStore.view,
    instance,
    channels: instanceStore.channels,
    voice: here ? { muted: status.muted, deafened: status.deafened } : null,
    toggleMute: () => voiceStore.toggleMute(),
    toggleDeafen: () => voiceStore.toggleDeafen(),
    leaveVoice: () => voiceStore.leave(),
    person: (user) => peopleStore.get(instance, user),
    setPerson: (user, patch) => (instance === null ? Promise.resolve() : peopleStore.set(instance, user, patch)),
    backend: bridge
  };
}

/** The reason an action on a member is unavailable, or undefined when the verdict allows it. */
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

function voiceStates(view: View | null): Record<string, unknown> {
  const states = view?.voice_states;
  return states && typeof states === 'object' ? (states as Record<string, unknown>) : {};
}

export function disconnectReason(member: MenuMember, view: View | null): string | undefined {
  const reason = capabilityReason(member.move, translate('admin.members.reasons.noDisconnect'));
  if (reason) return reason;
  return Object.hasOwn(voiceStates(view), String(member.user)) ? undefined : translate('admin.members.reasons.notInVoice');
}

/** Runs a backend call; a failure becomes a danger notice, success the given notice. */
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

const reasonOrNull = (text: string) => (text.trim() === '' ? null : text.trim());

/** Asks for an optional reason, then kicks; answers whether the prompt was confirmed. */
export async function kickWithPrompt(member: MenuMember, ctx: MenuContext = pageContext()): Promise<boolean> {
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
  if (reason === null || ctx.instance === null) return false;
  const instance = ctx.instance;
  await runWithNotice(() => ctx.backend.kickMember(instance, member.user, reasonOrNull(reason)), translate('admin.members.kicked', { name }));
  return true;
}

export async function banWithPrompt(member: MenuMember, ctx: MenuContext = pageContext()): Promise<boolean> {
  const name = memberName(member);
  const reason = await overlays.prompt({
    title: translate('memberMenu.banTitle', { name }),
    label: translate('admin.members.banReason', { name }),
    hint: translate('admin.members.banReasonHint'),
    confirm: translate('admin.members.ban'),
    maxlength: REASON_MAX,
    allowEmpty: true,
    danger: true
  });
  if (reason === null || ctx.instance === null) return false;
  const instance = ctx.instance;
  await runWithNotice(() => ctx.backend.banMember(instance, member.user, reasonOrNull(reason)), translate('admin.members.banned', { name }));
  return true;
}

export function disconnectFromVoice(member: MenuMember, ctx: MenuContext = pageContext()): Promise<boolean> {
  const instance = ctx.instance;
  if (instance === null) return Promise.resolve(false);
  return runWithNotice(() => ctx.backend.disconnectMember(instance, member.user), translate('admin.members.disconnected', { name: memberName(member) }));
}

/** Mute for everyone: unmuting also lifts deafening, muting keeps it. */
export function muteAllPayload(m: MenuMember): { muted: boolean; deafened: boolean } {
  const muted = !m.server_muted;
  return { muted, deafened: muted && !!m.server_deafened };
}

/** Deafen for everyone: deafening also mutes, undeafening also unmutes. */
export function deafenAllPayload(m: MenuMember): { muted: boolean; deafened: boolean } {
  const on = !m.server_deafened;
  return { muted: on, deafened: on };
}

function ownVoiceEntries(ctx: MenuContext): MenuItem[] {
  const reason = ctx.voice ? undefined : translate('memberMenu.reasons.notInVoice');
  return [
    { label: translate('voice.mute'), icon: 'mic', checked: ctx.voice?.muted, disabled: !!reason, reason, action: () => ctx.toggleMute() },
    { label: translate('voice.deafen'), icon: 'headphones', checked: ctx.voice?.deafened, disabled: !!reason, reason, action: () => ctx.toggleDeafen() },
    { label: translate('voice.disconnect'), icon: 'hangup', danger: true, disabled: !!reason, reason, action: () => ctx.leaveVoice() }
  ];
}

function forMeEntries(member: MenuMember, ctx: MenuContext): MenuItem[] {
  const person = ctx.person(member.user);
  const write = (patch: Partial<Person>) => void ctx.setPerson(member.user, patch).catch((e) => overlays.notify(errorMessage(e)));
  const items: MenuItem[] = [
    { label: translate('memberMenu.muteForMe'), icon: 'mic', checked: person.muted, action: () => write({ muted: !person.muted }) },
    {
      label: translate('memberMenu.volume'),
      icon: 'voice',
      slider: {
        min: 0,
        max: 200,
        step: 5,
        value: Math.round(person.volume * 100),
        format: (value) => translate('memberMenu.percent', { value }),
        onchange: (value) => write({ volume: value / 100 })
      }
    },
    {
      label: translate('memberMenu.aliasEllipsis'),
      icon: 'edit',
      action: () =>
        void overlays
          .prompt({
            title: translate('memberMenu.aliasTitle', { name: member.display_name || member.username }),
            label: translate('memberMenu.alias'),
            hint: translate('memberMenu.aliasHint'),
            value: person.alias ?? '',
            confirm: translate('memberMenu.aliasSave'),
            maxlength: ALIAS_MAX,
            allowEmpty: true
          })
          .then((text) => {
            if (text !== null) write({ alias: text === '' ? null : text });
          })
    }
  ];
  if (person.alias) items.push({ label: translate('memberMenu.aliasRemove'), icon: 'close', action: () => write({ alias: null }) });
  return items;
}

function moderationEntries(member: MenuMember, ctx: MenuContext): MenuItem[] {
  const bits = ctx.view?.permissions;
  const instance = ctx.instance;
  if (instance === null) return [];
  const items: MenuItem[] = [];
  const entry = (label: string, icon: string, reason: string | undefined, action: () => void, extra: Partial<MenuItem & object> = {}): MenuItem => ({
    label,
    icon,
    disabled: !!reason,
    reason,
    action,
    ...extra
  });
  if (hasPermissions(bits, P.MUTE_MEMBERS)) {
    const reason = capabilityReason(member.mute, translate('memberMenu.reasons.noMute'));
    const moderate = (p: { muted: boolean; deafened: boolean }) => void runWithNotice(() => ctx.backend.moderateVoice(instance, member.user, p.muted, p.deafened));
    items.push(entry(translate('memberMenu.muteAll'), 'mic', reason, () => moderate(muteAllPayload(member)), { checked: !!member.server_muted }));
    items.push(entry(translate('memberMenu.deafenAll'), 'headphones', reason, () => moderate(deafenAllPayload(member)), { checked: !!member.server_deafened }));
  }
  if (hasPermissions(bits, P.MOVE_MEMBERS)) {
    const room = ctx.channels.find((c) => c.kind === 'voice' && Array.isArray(c.voice_members) && (c.voice_members as Id[]).some((u) => sameId(u, member.user)));
    if (room) {
      const reason = capabilityReason(member.move, translate('memberMenu.reasons.noMove'));
      for (const c of ctx.channels) {
        if (c.kind !== 'voice' || c === room) continue;
        const channel = c.name ?? '';
        items.push(
          entry(translate('memberMenu.moveTo', { channel }), 'voice', reason, () =>
            void runWithNotice(() => ctx.backend.moveMember(instance, member.user, c.id), translate('memberMenu.moved', { name: memberName(member), channel }))
          )
        );
      }
    }
    items.push(entry(translate('admin.members.disconnect'), 'close', disconnectReason(member, ctx.view), () => void disconnectFromVoice(member, ctx)));
  }
  if (hasPermissions(bits, P.KICK_MEMBERS)) {
    const reason = capabilityReason(member.kick, translate('admin.members.reasons.noKick'));
    items.push(entry(translate('admin.members.kickEllipsis'), 'logout', reason, () => void kickWithPrompt(member, ctx), { danger: true }));
  }
  if (hasPermissions(bits, P.BAN_MEMBERS)) {
    const reason = capabilityReason(member.ban, translate('admin.members.reasons.noBan'));
    items.push(entry(translate('admin.members.banEllipsis'), 'lock', reason, () => void banWithPrompt(member, ctx), { danger: true }));
  }
  return items;
}

/** The menu of a member: profile, the extra entries, then own voice or for-me and moderation entries. */
export function memberMenuItems(member: MenuMember, extra: MenuItem[] = [], ctx: MenuContext = pageContext()): MenuItem[] {
  if (!ctx.view) return [];
  const items: MenuItem[] = [{ label: translate('inspector.showProfile'), icon: 'user', action: () => uiStore.showMember(member.user) }, ...extra, 'separator'];
  if (sameId(member.user, ctx.view.me)) return [...items, ...ownVoiceEntries(ctx)];
  items.push(...forMeEntries(member, ctx));
  const moderation = moderationEntries(member, ctx);
  if (moderation.length > 0) items.push('separator', ...moderation);
  return items;
}

export function openMemberMenu(event: MouseEvent, user: Id, extra: MenuItem[] = []): void {
  event.stopPropagation();
  const member = instanceStore.member(user) as MenuMember | undefined;
  const items = member
    ? memberMenuItems(member, extra)
    : [{ label: translate('inspector.showProfile'), icon: 'user', action: () => uiStore.showMember(user) }, ...extra];
  overlays.openMenu(event, items);
}
