import { describe, expect, it } from 'vitest';
import { accessMembers, ALL_PERMISSIONS, buildAccessOverrides, hasPermissions, isPrivate, MEMBER_ACCESS, permissionBits as P, permissionGroups, type Override } from './permissions';
import { translate } from '../i18n/i18n.svelte';

const everyone = (allow: number, deny: number): Override => ({ target: { type: 'everyone' }, allow, deny });
const member = (id: number, allow: number, deny = 0): Override => ({ target: { type: 'member', id }, allow, deny });
const role = (id: number, allow: number, deny = 0): Override => ({ target: { type: 'role', id }, allow, deny });

describe('permission bits', () => {
  it('test every bit of the mask and group all 22 bits once', () => {
    expect(hasPermissions(P.SEND_MESSAGES | P.VIEW_CHANNEL, P.SEND_MESSAGES | P.ADD_REACTIONS)).toBe(false);
    expect(hasPermissions(ALL_PERMISSIONS, P.SEND_MESSAGES | P.ADD_REACTIONS)).toBe(true);
    expect(hasPermissions(undefined, P.VIEW_CHANNEL)).toBe(false);
    expect(MEMBER_ACCESS).toBe(0x30003f);
    const groups = permissionGroups(translate);
    const all = groups.flatMap((g) => g.items.map((i) => i.bit));
    expect(all.reduce((a, b) => a | b, 0)).toBe(ALL_PERMISSIONS);
    expect(new Set(all).size).toBe(22);
    expect(groups[0].items[0].label).toBe(translate('permissions.viewChannel.label'));
    expect(groups[0].items.map((i) => i.bit)).toEqual([P.VIEW_CHANNEL, P.READ_HISTORY, P.SEND_MESSAGES, P.MENTION_EVERYONE, P.ADD_REACTIONS]);
  });
});

describe('private access', () => {
  it.each<[string, Override[], boolean, number[], number | undefined, Override[]]>([
    ['an empty list made private', [], true, [], undefined, [everyone(0, P.VIEW_CHANNEL)]],
    [
      'a private room made public keeps its members and drops an empty everyone entry',
      [everyone(0, P.VIEW_CHANNEL), member(5, MEMBER_ACCESS)],
      false,
      [5],
      undefined,
      [member(5, MEMBER_ACCESS)]
    ],
    [
      'a removed member keeps its deny but loses its grants',
      [everyone(0, P.VIEW_CHANNEL), member(5, MEMBER_ACCESS | P.KICK_MEMBERS, P.SEND_MESSAGES)],
      true,
      [],
      undefined,
      [everyone(0, P.VIEW_CHANNEL), member(5, P.KICK_MEMBERS, P.SEND_MESSAGES)]
    ],
    [
      'role entries pass untouched in place; new members are appended with the masked grant',
      [role(31, P.SPEAK), everyone(P.SPEAK, P.SEND_MESSAGES)],
      true,
      [7, 8],
      MEMBER_ACCESS & ~P.STREAM,
      [role(31, P.SPEAK), everyone(P.SPEAK, P.SEND_MESSAGES | P.VIEW_CHANNEL), member(7, 0x20003f), member(8, 0x20003f)]
    ],
    [
      'a listed member is granted and its denial of the grant lifted',
      [member(7, P.KICK_MEMBERS, P.SEND_MESSAGES | P.BAN_MEMBERS)],
      true,
      [7],
      undefined,
      [member(7, P.KICK_MEMBERS | MEMBER_ACCESS, P.BAN_MEMBERS), everyone(0, P.VIEW_CHANNEL)]
    ]
  ])('%s', (_name, list, priv, members, grant, want) => {
    const out = buildAccessOverrides(list, priv, members, grant);
    expect(out).toEqual(want);
    expect(isPrivate(out)).toBe(priv);
    expect(accessMembers(out)).toEqual(members);
  });
});
