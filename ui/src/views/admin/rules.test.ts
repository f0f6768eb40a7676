import { describe, expect, it } from 'vitest';
import {
  DAY,
  GB,
  MB,
  botConnection,
  bytesOf,
  currentLimits,
  displayBytes,
  emojiNameOf,
  filterMembers,
  inviteStatus,
  moveDownTarget,
  searchIndex,
  selectableInviteRoles,
  serverForm,
  serverPatch,
  suggestEmojiName,
  uploadsForm,
  uploadsPatch,
  uploadsProblem,
  validityLabel,
  type Invite,
  type UploadsForm
} from './rules';

const view = (settings: Record<string, unknown>, name = 'Werkstatt') => ({ name, settings });

describe('server settings patch', () => {
  const base = view({ description: 'Alt', join_policy: 'invite', default_channel: 20 });
  it.each([
    ['surrounding blanks on the name', { name: '  Werkstatt ' }, {}],
    ['a new name, trimmed', { name: ' Halle ' }, { name: 'Halle' }],
    ['an emptied description', { description: '  ' }, { description: null }],
    ['a policy and no default channel', { policy: 'open', defaultChannel: null }, { join_policy: 'open', default_channel: null }]
  ])('%s', (_, change, patch) => {
    expect(serverPatch({ ...serverForm(base), ...change }, base)).toEqual(patch);
  });
  it('a server without description or policy and an empty field sends nothing', () => {
    const bare = { name: 'X', settings: {} };
    expect(serverForm(bare)).toEqual({ name: 'X', description: '', policy: 'invite', defaultChannel: null });
    expect(serverPatch(serverForm(bare), bare)).toEqual({});
  });
});

describe('upload limits', () => {
  it('shows sizes in MB or GB with two decimals and keeps the stored value while its display is unchanged', () => {
    expect(displayBytes(26_214_400)).toEqual({ amount: 26.21, unit: MB });
    expect(displayBytes(1_000_000_000)).toEqual({ amount: 1, unit: GB });
    expect(bytesOf(26.21, MB, 26_214_400)).toBe(26_214_400);
    expect(bytesOf(1000, MB, 26_214_400)).toBe(1_000_000_000);
    expect(bytesOf(0.5, GB, null)).toBe(500_000_000);
  });

  const none = currentLimits({});
  const form = (change: Partial<UploadsForm> = {}): UploadsForm => ({ ...uploadsForm(none, 200), ...change });

  it('a server without settings: defaults, clean form; the emoji limit alone patches only max_emojis', () => {
    expect(none).toEqual({ max_file_size: 26_214_400, max_storage: null, max_user_storage: null, allowed_types: [] });
    expect(uploadsPatch(form(), none, 200)).toEqual({});
    expect(uploadsPatch(form({ emojis: 10 }), none, 200)).toEqual({ max_emojis: 10 });
  });

  it('switching the storage limit on sends 10 GB; 1000 MB per file sends 10^9 bytes', () => {
    expect(uploadsPatch(form({ storageOn: true, size: { amount: 1000, unit: MB } }), none, 200)).toEqual({
      upload: { max_file_size: 1_000_000_000, max_storage: 10_000_000_000, max_user_storage: null, allowed_types: [] }
    });
  });

  it('restores presets in stored order and extras as text; another preset order is a change', () => {
    const limits = currentLimits({ upload: { allowed_types: ['video/*', 'image/*', 'application/zip'] } });
    const f = uploadsForm(limits, 200);
    expect([f.restrict, f.presets, f.extra]).toEqual([true, ['video/*', 'image/*'], 'application/zip']);
    expect(uploadsPatch(f, limits, 200)).toEqual({});
    expect((uploadsPatch({ ...f, presets: ['image/*', 'video/*'] }, limits, 200).upload as { allowed_types: string[] }).allowed_types).toEqual([
      'image/*',
      'video/*',
      'application/zip'
    ]);
  });

  it.each([
    [{ size: { amount: 0, unit: MB } }, 'admin.uploads.invalidSize'],
    [{ size: { amount: Number.NaN, unit: MB } }, 'admin.uploads.invalidSize'],
    [{ userStorageOn: true, userStorage: { amount: -1, unit: GB } }, 'admin.uploads.invalidStorage'],
    [{ restrict: true, extra: 'application/zip; font/*' }, null],
    [{ restrict: true, extra: 'zip' }, 'admin.uploads.invalidTypes'],
    [{ restrict: true }, 'admin.uploads.noTypes'],
    [{ emojis: 2.5 }, 'admin.uploads.invalidEmojis'],
    [{ emojis: -1 }, 'admin.uploads.invalidEmojis'],
    [{ emojis: null }, 'admin.uploads.invalidEmojis'],
    [{ emojis: 0 }, null]
  ])('validation of %o', (change, key) => {
    expect(uploadsProblem(form(change as Partial<UploadsForm>))?.key ?? null).toBe(key);
  });
  it('names the invalid extras', () => {
    expect(uploadsProblem(form({ restrict: true, extra: 'zip, image/png,font' }))?.values).toEqual({ types: 'zip, font' });
  });
});

describe('names', () => {
  it.each([
    ['Party Parrot.GIF', 'party_parrot'],
    ['ü.png', ''],
    ['__a--b__.tar.gz', 'a_b___tar'],
    ['x'.repeat(40) + '.png', 'x'.repeat(32)]
  ])('suggests %s → %s', (file, name) => expect(suggestEmojiName(file)).toBe(name));
  it('takes one colon off each side', () => expect([emojiNameOf(' :wave: '), emojiNameOf('::a::')]).toEqual(['wave', ':a:']));
});

describe('invites', () => {
  const invite = (fields: Partial<Invite>): Invite => ({ id: 1, prefix: 'ABCD', creator: 1, created_ms: 0, expires_ms: null, max_uses: null, uses: 0, role: null, ...fields });
  it.each([
    [{ max_uses: 5, uses: 5, expires_ms: 2000 }, 'admin.invites.usedUp', true],
    [{}, 'admin.invites.neverExpires', false],
    [{ expires_ms: 1000 }, 'admin.invites.expired', true],
    [{ expires_ms: 1001 }, 'admin.invites.expires', false]
  ])('status of %o at 1000', (fields, key, danger) => {
    expect(inviteStatus(invite(fields), 1000)).toMatchObject({ key, danger });
  });
  it('labels validities by their unit', () => {
    expect([validityLabel(1_800_000), validityLabel(3_600_000), validityLabel(7 * DAY), validityLabel(null)]).toEqual([
      { key: 'admin.invites.minutes', count: 30 },
      { key: 'admin.invites.hours', count: 1 },
      { key: 'admin.invites.days', count: 7 },
      { key: 'admin.invites.never' }
    ]);
  });
  it('offers roles below the own highest, all for owners and administrators, never the default role', () => {
    const roles = [
      { id: 31, name: 'Admin', position: 100 },
      { id: 32, name: 'Mod', position: 50 },
      { id: 33, name: 'Helfer', position: 10 },
      { id: 30, name: 'Mitglied', position: 0 }
    ];
    const ids = (r: { id: number | bigint }[]) => r.map((x) => x.id);
    expect(ids(selectableInviteRoles(roles, 30, [32, 30], false))).toEqual([33]);
    expect(ids(selectableInviteRoles(roles, 30, [], false))).toEqual([]);
    expect(ids(selectableInviteRoles(roles, 30, [], true))).toEqual([31, 32, 33]);
  });
});

describe('roles and bots', () => {
  // Roles 1..n in list order with the given positions.
  it.each([
    [[100, 50, 0], 0, 3],
    [[100, 50, 0], 1, null],
    [[100, 50, 50, 0], 0, 4],
    [[100, 50], 0, null]
  ])('moving down in positions %o from index %i lands before role %o', (positions, index, before) => {
    const roles = positions.map((position, i) => ({ id: i + 1, name: '', position }));
    expect(moveDownTarget(roles, index)).toBe(before);
  });

  it.each([
    [{ connections_open: 1, last_connected_ms: 5, last_disconnected_ms: 3 }, 'admin.bots.connectedSince', 5],
    [{ connections_open: 0, last_connected_ms: 5, last_disconnected_ms: null }, 'admin.bots.neverConnected', null],
    [{ connections_open: 0, last_connected_ms: 5, last_disconnected_ms: 7 }, 'admin.bots.lastSeen', 7]
  ])('connection text of %o', (stats, key, at) => {
    expect(botConnection({ connections_total: 0, messages_sent: 0, last_message_ms: null, ...stats })).toEqual({ key, at });
  });
});

describe('member filter', () => {
  const members = [
    { user: 1, username: 'zed', display_name: 'Ann Kowalski', roles: [30] },
    { user: 2, username: 'mara', display_name: null, roles: [32, 30], scoped_roles: [{ role: 33 }] },
    { user: 3, username: 'hannah', display_name: 'H', roles: [30] }
  ];
  const index = searchIndex(members, (m) => m.display_name || m.username);
  const users = (search: string, role: number | null) => filterMembers(members, index, search, role).map((m) => m.user);
  it.each([
    ['', null, [1, 2, 3]],
    [' ann ', null, [1, 3]],
    ['ANN', 30, [1, 3]],
    ['', 32, [2]],
    ['', 33, []],
    ['xyz', null, []]
  ])('search %j, role %o', (search, role, expected) => expect(users(search, role)).toEqual(expected));
});
