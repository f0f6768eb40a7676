// The content of a fresh demo instance: one small community with the signed-in user as owner,
// a moderator, a music bot, two text channels, two voice rooms, a conversation and a few
// messages, invites, a ban, files and an emoji.
import type { Message, View } from '../bridge/types';
import { ALL_PERMISSIONS, permissionBits as P } from '../community/permissions';

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
const FILLER_SHA256 = 'ab'.repeat(32);

export const DEMO_ME = 1;
export const DEMO_MODERATOR = 2;
export const DEMO_BOT_USER = 3;
export const GENERAL_CHANNEL = 20;
export const OFFTOPIC_CHANNEL = 21;

type Rec = Record<string, unknown>;

function channel(id: number, name: string, kind: 'text' | 'voice', category: number | null, voice: number[] = []): Rec {
  return { id, name, kind, permissions: ALL_PERMISSIONS, voice_members: voice, category, overrides: [] };
}

const quiet = { muted: false, deafened: false, streaming: false, video: false };

/** A new view for the user `username` on an instance called `name`, with times relative to `now`. */
export function demoView(username: string, name: string, now: number): View {
  const member = (user: number, fields: Rec): Rec => ({
    user,
    display_name: null,
    about: null,
    bot: false,
    owner: false,
    color: null,
    roles: [],
    scoped_roles: [],
    hoist: null,
    server_muted: false,
    server_deafened: false,
    kick: 'yes',
    ban: 'yes',
    mute: 'yes',
    move: 'yes',
    ...fields
  });
  const self = { kick: 'is_self', ban: 'is_self', mute: 'is_self', move: 'is_self' };
  return {
    me: DEMO_ME,
    name,
    owner: DEMO_ME,
    permissions: ALL_PERMISSIONS,
    categories: [
      {
        id: 10,
        name: 'Textkanäle',
        channels: [channel(GENERAL_CHANNEL, 'allgemein', 'text', 10), channel(OFFTOPIC_CHANNEL, 'offtopic', 'text', 10)],
        overrides: []
      },
      {
        id: 11,
        name: 'Sprachkanäle',
        channels: [channel(22, 'Lobby', 'voice', 11, [DEMO_MODERATOR, DEMO_BOT_USER]), channel(23, 'Spieleabend', 'voice', 11)],
        overrides: []
      }
    ],
    uncategorized: [],
    roles: [
      { id: 31, name: 'Admin', color: '#ec5f67', position: 100, permissions: P.ADMINISTRATOR, group: null },
      { id: 32, name: 'Moderator', color: '#6f9cf0', position: 50, permissions: P.KICK_MEMBERS | P.MUTE_MEMBERS, group: null },
      {
        id: 30,
        name: 'Mitglied',
        color: null,
        position: 0,
        permissions: P.VIEW_CHANNEL | P.READ_HISTORY | P.SEND_MESSAGES | P.JOIN_VOICE | P.SPEAK | P.STREAM | P.VIDEO,
        group: null
      }
    ],
    default_role: 30,
    manageable_roles: [31, 32, 30],
    members: [
      member(DEMO_MODERATOR, {
        username: 'mara',
        display_name: 'Mara Lindqvist',
        about: 'Moderiert den Laden.',
        roles: [32, 30],
        hoist: 32,
        color: '#6f9cf0'
      }),
      member(DEMO_ME, { username, owner: true, roles: [30], hoist: 30, ...self }),
      member(DEMO_BOT_USER, { username: 'musikbot', display_name: 'Musik', bot: true, roles: [30], hoist: 30 })
    ],
    files: [
      { id: 50, uploader: DEMO_MODERATOR, name: 'lageplan.png', content_type: 'image/png', size: 482113, sha256: FILLER_SHA256, created_ms: now - HOUR },
      { id: 51, uploader: DEMO_ME, name: 'korvane.webp', content_type: 'image/webp', size: 12480, sha256: FILLER_SHA256, created_ms: now - 2 * DAY }
    ],
    invites: [
      { id: 41, prefix: 'M2XA', creator: DEMO_MODERATOR, created_ms: now - DAY, expires_ms: null, max_uses: 1, uses: 0, role: 32 },
      { id: 40, prefix: 'K7QD', creator: DEMO_ME, created_ms: now - 2 * DAY, expires_ms: now + 5 * DAY, max_uses: null, uses: 3, role: null }
    ],
    emojis: [{ id: 60, name: 'korvane', file: 51, animated: false, creator: DEMO_ME }],
    settings: {
      description: 'Eine Demo-Instanz ohne Server.',
      icon: null,
      join_policy: 'invite',
      has_password: false,
      default_channel: GENERAL_CHANNEL,
      upload: { max_file_size: 25_000_000, max_storage: 5_000_000_000, max_user_storage: null, allowed_types: [] },
      max_emojis: 200,
      sounds: {}
    },
    bans: [{ user: 4, username: 'spam4you', actor: DEMO_MODERATOR, reason: 'Werbung in allen Kanälen', created_ms: now - 3 * DAY }],
    voice_states: {
      [DEMO_MODERATOR]: { ...quiet, muted: true, streaming: true },
      [DEMO_BOT_USER]: { ...quiet }
    },
    conversations: [
      {
        id: 26,
        name: 'Mara Lindqvist',
        kind: 'text',
        permissions: P.VIEW_CHANNEL | P.READ_HISTORY | P.SEND_MESSAGES,
        voice_members: [],
        category: null,
        overrides: [],
        members: [DEMO_ME, DEMO_MODERATOR]
      }
    ]
  };
}

const plain = (data: string) => ({ kind: 'plaintext', data });

/** The history of the general channel. */
export function demoMessages(name: string, now: number): Message[] {
  return [
    {
      id: 900,
      channel: GENERAL_CHANNEL,
      author: DEMO_MODERATOR,
      body: plain(`Willkommen auf ${name}! <:korvane:60>`),
      attachments: [{ id: 50, name: 'lageplan.png', content_type: 'image/png', size: 482113 }],
      timestamp_ms: now - HOUR,
      reactions: [
        { emoji: '\u{1F44B}', users: [DEMO_BOT_USER] },
        { emoji: 'custom:60', users: [DEMO_ME, DEMO_BOT_USER] }
      ]
    },
    {
      id: 901,
      channel: GENERAL_CHANNEL,
      author: DEMO_BOT_USER,
      body: plain('Ich spiele Musik im Sprachraum.'),
      timestamp_ms: now - 10 * MINUTE
    },
    {
      id: 902,
      channel: GENERAL_CHANNEL,
      author: DEMO_MODERATOR,
      body: plain(
        `Hallo <@${DEMO_ME}>, schön, dass du da bist! **Fett**, *kursiv* und \`Code\` gehen auch.\n` +
          '> Zitate beginnen mit einem Winkel.\nMehr unter https://example.org/hilfe'
      ),
      timestamp_ms: now - 5 * MINUTE,
      mentions: [DEMO_ME]
    }
  ];
}

export const demoSessions = (now: number) => [
  { id: 70, created_ms: now - 9 * DAY, current: false },
  { id: 71, created_ms: now, current: true }
];

export function demoBot(now: number): Rec {
  return {
    id: 80,
    username: 'musikbot',
    created_by: DEMO_MODERATOR,
    created_ms: now - 3 * DAY,
    user: DEMO_BOT_USER,
    registered_ms: now - 3 * DAY,
    stats: {
      connections_open: 1,
      connections_total: 14,
      last_connected_ms: now - 2 * HOUR,
      last_disconnected_ms: now - 3 * HOUR,
      messages_sent: 128,
      last_message_ms: now - 20 * MINUTE
    }
  };
}

/** Where the seeded files are in use. */
export const seededUsages: Record<number, Rec[]> = {
  50: [{ type: 'attachment', channel: GENERAL_CHANNEL, message: 900 }],
  51: [{ type: 'emoji', emoji: 60 }]
};
