import { beforeAll, describe, expect, it, vi } from 'vitest';
import { languageState } from '../i18n/i18n.svelte';
import { capabilityReason, deafenAllPayload, kickWithPrompt, memberMenuItems, muteAllPayload, type MenuContext, type MenuMember } from './memberMenu';
import { overlays, type MenuEntry, type MenuItem } from '../components/overlays.svelte';
import { ALL_PERMISSIONS, permissionBits as P } from './permissions';

beforeAll(() => languageState.apply('de'));

const OWNER = 'Den Owner kann niemand moderieren.';

function context(over: Partial<MenuContext> = {}): MenuContext {
  return {
    view: { me: 1, permissions: ALL_PERMISSIONS, voice_states: { '2': {} } },
    instance: 7,
    channels: [
      { id: 20, name: 'allgemein', kind: 'text' },
      { id: 22, name: 'Lobby', kind: 'voice', voice_members: [2] },
      { id: 23, name: 'Spieleabend', kind: 'voice', voice_members: [] }
    ],
    voice: null,
    toggleMute: vi.fn(),
    toggleDeafen: vi.fn(),
    leaveVoice: vi.fn(),
    person: () => ({ volume: 1, muted: false, alias: null }),
    setPerson: vi.fn(async () => {}),
    backend: {
      kickMember: vi.fn(async () => {}),
      banMember: vi.fn(async () => {}),
      disconnectMember: vi.fn(async () => {}),
      moderateVoice: vi.fn(async () => {}),
      moveMember: vi.fn(async () => {})
    },
    ...over
  };
}

const member = (over: Partial<MenuMember> = {}): MenuMember => ({ user: 2, username: 'mara', display_name: 'Mara', kick: 'yes', ban: 'yes', mute: 'yes', move: 'yes', ...over });
const entries = (items: MenuItem[]) => items.filter((i): i is MenuEntry => i !== 'separator');
const entry = (items: MenuItem[], label: string) => entries(items).find((e) => e.label === label);

describe('member menu', () => {
  it.each([
    ['yes', undefined],
    ['is_self', 'Das bist du.'],
    ['is_owner', OWNER],
    ['rank_too_low', 'Die höchste Rolle steht gleich hoch oder über deiner.'],
    ['no_permission', 'fallback'],
    [undefined, 'fallback'],
    ['something new', 'fallback']
  ])('verdict %s gives the reason %s', (verdict, reason) => {
    expect(capabilityReason(verdict, 'fallback')).toBe(reason);
  });

  it('disables every moderation entry on the owner with the owner reason, disconnect included', () => {
    const owner = member({ kick: 'is_owner', ban: 'is_owner', mute: 'is_owner', move: 'is_owner' });
    const moderation = entries(memberMenuItems(owner, [], context())).slice(4);
    expect(moderation.map((e) => e.label)).toEqual([
      'Für alle stumm schalten',
      'Für alle Ton aus',
      'Nach „Spieleabend“ verschieben',
      'Aus Sprachraum trennen',
      'Kicken …',
      'Bannen …'
    ]);
    for (const e of moderation) expect([e.disabled, e.reason]).toEqual([true, OWNER]);
  });

  it('offers only mute and deafen for everyone to a user with just MUTE_MEMBERS', () => {
    const items = memberMenuItems(member(), [], context({ view: { me: 1, permissions: P.MUTE_MEMBERS, voice_states: {} } }));
    expect(entries(items).map((e) => e.label)).toEqual(['Profil zeigen', 'Für mich stumm', 'Lautstärke', 'Spitzname …', 'Für alle stumm schalten', 'Für alle Ton aus']);
  });

  it.each([
    [false, false, { muted: true, deafened: false }, { muted: true, deafened: true }],
    [true, false, { muted: false, deafened: false }, { muted: true, deafened: true }],
    [true, true, { muted: false, deafened: false }, { muted: false, deafened: false }]
  ])('muted %s, deafened %s: mute for everyone sends %o, deafen %o', async (server_muted, server_deafened, mute, deafen) => {
    const m = member({ server_muted, server_deafened });
    expect(muteAllPayload(m)).toEqual(mute);
    expect(deafenAllPayload(m)).toEqual(deafen);
    const ctx = context();
    entry(memberMenuItems(m, [], ctx), 'Für alle stumm schalten')!.action!();
    await Promise.resolve();
    expect(ctx.backend.moderateVoice).toHaveBeenCalledWith(7, 2, mute.muted, mute.deafened);
  });

  it('gives a member outside voice no move entries and says why disconnect is unavailable', () => {
    const ctx = context({ channels: [{ id: 23, name: 'Spieleabend', kind: 'voice', voice_members: [] }], view: { me: 1, permissions: ALL_PERMISSIONS, voice_states: {} } });
    const items = memberMenuItems(member(), [], ctx);
    expect(entries(items).some((e) => e.label.startsWith('Nach'))).toBe(false);
    expect(entry(items, 'Aus Sprachraum trennen')).toMatchObject({ disabled: true, reason: 'Ist gerade in keinem Sprachraum.' });
  });

  it('moves a member and says where to', async () => {
    const ctx = context();
    entry(memberMenuItems(member(), [], ctx), 'Nach „Spieleabend“ verschieben')!.action!();
    await vi.waitFor(() => expect(overlays.notices.at(-1)?.text).toBe('Mara ist jetzt in „Spieleabend“.'));
    expect(ctx.backend.moveMember).toHaveBeenCalledWith(7, 2, 23);
  });

  it('kicks with null for a reason of blanks, and sends nothing when cancelled', async () => {
    const ctx = context();
    const kicked = kickWithPrompt(member(), ctx);
    expect(overlays.prompting).toMatchObject({ title: '„Mara“ kicken?', maxlength: 512, allowEmpty: true });
    overlays.submit('   ');
    expect(await kicked).toBe(true);
    expect(ctx.backend.kickMember).toHaveBeenCalledWith(7, 2, null);
    const cancelled = kickWithPrompt(member(), ctx);
    overlays.submit(null);
    expect(await cancelled).toBe(false);
    expect(ctx.backend.kickMember).toHaveBeenCalledTimes(1);
  });

  it('gives the own entry mute, deafen and disconnect, disabled outside a voice room of this instance', () => {
    const me = member({ user: 1, username: 'ich', display_name: null });
    const outside = entries(memberMenuItems(me, [], context())).slice(1);
    expect(outside.map((e) => [e.label, e.disabled, e.reason])).toEqual([
      ['Stumm schalten', true, 'Nur in einem Sprachraum dieser Instanz.'],
      ['Ton aus', true, 'Nur in einem Sprachraum dieser Instanz.'],
      ['Verbindung trennen', true, 'Nur in einem Sprachraum dieser Instanz.']
    ]);
    const inside = entries(memberMenuItems(me, [], context({ voice: { muted: true, deafened: false } }))).slice(1);
    expect(inside.map((e) => [e.disabled, e.checked])).toEqual([
      [false, true],
      [false, false],
      [false, undefined]
    ]);
  });

  it('writes the volume slider as a factor and offers removing a set alias', () => {
    const ctx = context({ person: () => ({ volume: 0.55, muted: false, alias: 'Mo' }) });
    const items = memberMenuItems(member(), [], ctx);
    const volume = entry(items, 'Lautstärke')!.slider!;
    expect([volume.value, volume.format(55)]).toEqual([55, '55 %']);
    volume.onchange(150);
    expect(ctx.setPerson).toHaveBeenCalledWith(2, { volume: 1.5 });
    entry(items, 'Spitzname entfernen')!.action!();
    expect(ctx.setPerson).toHaveBeenLastCalledWith(2, { alias: null });
  });
});
