/*
 * Defines the value types for community changes and voice signalling and describes them to the
 * generic reading and debug code. Three things have to agree for each event: its struct, its place
 * in the KORVANE_UNION list, and the tag at the same place in UnionInfo. A RecordInfo table then
 * ties each key to a field of the struct, and the debug form writes the same keys in the same
 * order. The extern declarations near the end come after all these tables, because the templates
 * they name are built from them.
 */
#pragma once

// The gateway's event unions: DomainEvent (tag "type"), the changes of a community, and
// VoiceEvent (tag "kind"), the voice signalling. Both are internally tagged; their members
// are records read from the rest of the object, or from the array after the tag.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvane/wire/debug.hpp"
#include "korvane/wire/reaction_emoji.hpp"
#include "korvane/wire/records.hpp"

namespace korvane {

// A value holds one of the nested records at a time. Equality goes field by field, so two events
// that differ only in a timestamp, or in the order of a list, are unequal. The plain numbers,
// flags and enums in these records have initial values, so a field left out of the input still has
// a defined value.
struct DomainEvent {
  // Members, roles, categories and channels.
  struct MemberJoined {
    UserId user;
    Profile profile;
    friend bool operator==(const MemberJoined&, const MemberJoined&) = default;
  };
  // Carries no actor, reason or time; a removal by somebody else has its own events, MemberKicked
  // and BotRemoved.
  struct MemberLeft {
    UserId user;
    friend bool operator==(const MemberLeft&, const MemberLeft&) = default;
  };
  // Brings a whole Profile, the same type as in MemberJoined, and not a list of what changed.
  struct ProfileUpdated {
    UserId user;
    Profile profile;
    friend bool operator==(const ProfileUpdated&, const ProfileUpdated&) = default;
  };
  struct RoleCreated {
    korvane::Role role;
    friend bool operator==(const RoleCreated&, const RoleCreated&) = default;
  };
  struct RoleUpdated {
    korvane::Role role;
    friend bool operator==(const RoleUpdated&, const RoleUpdated&) = default;
  };
  // Only the id is left. The key "role" stands for a whole Role in RoleCreated and RoleUpdated but
  // for a RoleId here, so its shape depends on the tag.
  struct RoleDeleted {
    RoleId role;
    friend bool operator==(const RoleDeleted&, const RoleDeleted&) = default;
  };
  struct RolesReordered {
    // Each entry pairs a role with its position, whereas CategoriesReordered and ChannelsReordered
    // send bare ids and leave the sequence to the list itself.
    std::vector<RolePosition> positions;
    friend bool operator==(const RolesReordered&, const RolesReordered&) = default;
  };
  struct RoleAssigned {
    UserId user;
    RoleAssignment assignment;
    friend bool operator==(const RoleAssigned&, const RoleAssigned&) = default;
  };
  // Has the same fields as RoleAssigned. Only the active union member tells granting from taking
  // away, so a handler for both must not drop that distinction.
  struct RoleUnassigned {
    UserId user;
    RoleAssignment assignment;
    friend bool operator==(const RoleUnassigned&, const RoleUnassigned&) = default;
  };
  struct CategoryCreated {
    CategoryId category;
    std::string name;
    friend bool operator==(const CategoryCreated&, const CategoryCreated&) = default;
  };
  struct ChannelCreated {
    ChannelId channel;
    std::optional<CategoryId> category;
    std::string name;
    // The initial value is no fallback for input: the field table lists `kind` without a default,
    // so an event that lacks it is not read as a text channel.
    ChannelKind kind = ChannelKind::text;
    std::vector<Override> overrides;
    friend bool operator==(const ChannelCreated&, const ChannelCreated&) = default;
  };
  struct CategoryOverridesUpdated {
    CategoryId category;
    std::vector<Override> overrides;
    friend bool operator==(const CategoryOverridesUpdated&, const CategoryOverridesUpdated&) = default;
  };
  // An absent category means the channel is now outside every category.
  struct ChannelUpdated {
    // Neither the kind nor the overrides are part of this event. A handler has to keep the ones it
    // knows; changed overrides come in ChannelOverridesUpdated.
    ChannelId channel;
    std::optional<CategoryId> category;
    std::string name;
    friend bool operator==(const ChannelUpdated&, const ChannelUpdated&) = default;
  };
  struct ChannelOverridesUpdated {
    ChannelId channel;
    std::vector<Override> overrides;
    friend bool operator==(const ChannelOverridesUpdated&, const ChannelOverridesUpdated&) = default;
  };
  struct ChannelDeleted {
    ChannelId channel;
    friend bool operator==(const ChannelDeleted&, const ChannelDeleted&) = default;
  };

  // Messages, voice states, server, invites, moderation and files.
  struct MessageCreated {
    MessageId message;
    ChannelId channel;
    UserId author;
    MessageBody body;
    std::vector<Attachment> attachments;
    std::uint64_t timestamp_ms = 0;
    std::vector<UserId> mentions;
    // Separate from `mentions`: with this flag set the list may be empty, so an empty list alone
    // does not show that nobody is mentioned.
    bool mention_everyone = false;
    friend bool operator==(const MessageCreated&, const MessageCreated&) = default;
  };
  // No channel: the user is in no voice channel.
  struct VoiceStateChanged {
    UserId user;
    std::optional<ChannelId> channel;
    // The four flags prefixed `self_` are apart from `muted` and `deafened` in
    // MemberVoiceModerated. Neither event carries the other's flags, so a handler must store the
    // two sets separately.
    bool self_muted = false;
    bool self_deafened = false;
    bool self_stream = false;
    bool self_video = false;
    friend bool operator==(const VoiceStateChanged&, const VoiceStateChanged&) = default;
  };
  struct ServerUpdated {
    UserId actor;
    std::string name;
    ServerSettings settings;
    friend bool operator==(const ServerUpdated&, const ServerUpdated&) = default;
  };
  struct InviteCreated {
    UserId actor;
    korvane::Invite invite;
    friend bool operator==(const InviteCreated&, const InviteCreated&) = default;
  };
  // Names the invite by id only, unlike InviteCreated, which brings the whole record. The creator
  // is repeated here, so it is known even to a receiver that does not hold the invite.
  struct InviteUsed {
    UserId actor;
    InviteId invite;
    UserId creator;
    friend bool operator==(const InviteUsed&, const InviteUsed&) = default;
  };
  struct InviteRevoked {
    UserId actor;
    InviteId invite;
    UserId creator;
    friend bool operator==(const InviteRevoked&, const InviteRevoked&) = default;
  };
  struct MemberKicked {
    UserId actor;
    UserId user;
    // No reason and an empty reason are different values; the debug form shows them as None and
    // Some("").
    std::optional<std::string> reason;
    // Zero is also what remains when the input has no timestamp, so it cannot be taken for a real
    // time.
    std::uint64_t timestamp_ms = 0;
    friend bool operator==(const MemberKicked&, const MemberKicked&) = default;
  };
  // Names the channel concerned, which is required here, and has no reason field. MemberKicked is
  // the opposite: it has a reason and no channel.
  struct MemberDisconnected {
    UserId actor;
    UserId user;
    ChannelId channel;
    std::uint64_t timestamp_ms = 0;
    friend bool operator==(const MemberDisconnected&, const MemberDisconnected&) = default;
  };
  struct BotRemoved {
    UserId actor;
    UserId user;
    friend bool operator==(const BotRemoved&, const BotRemoved&) = default;
  };
  // The event has no `user` of its own, unlike MemberUnbanned; what is known about the ban is
  // inside `ban`.
  struct MemberBanned {
    UserId actor;
    korvane::Ban ban;
    friend bool operator==(const MemberBanned&, const MemberBanned&) = default;
  };
  struct MemberUnbanned {
    UserId actor;
    UserId user;
    std::uint64_t timestamp_ms = 0;
    friend bool operator==(const MemberUnbanned&, const MemberUnbanned&) = default;
  };
  struct MemberVoiceModerated {
    UserId actor;
    UserId user;
    bool muted = false;
    bool deafened = false;
    friend bool operator==(const MemberVoiceModerated&, const MemberVoiceModerated&) = default;
  };
  struct FileUploaded {
    UserId actor;
    FileMeta file;
    friend bool operator==(const FileUploaded&, const FileUploaded&) = default;
  };
  // Only the id remains of the file, where FileUploaded brings its FileMeta. The uploader is sent
  // along because the id alone does not name them, and may differ from the actor.
  struct FileDeleted {
    UserId actor;
    FileId file;
    UserId uploader;
    friend bool operator==(const FileDeleted&, const FileDeleted&) = default;
  };

  // Emoji, ordering, reactions and direct conversations.
  struct EmojiCreated {
    UserId actor;
    korvane::Emoji emoji;
    friend bool operator==(const EmojiCreated&, const EmojiCreated&) = default;
  };
  struct EmojiUpdated {
    UserId actor;
    korvane::Emoji emoji;
    friend bool operator==(const EmojiUpdated&, const EmojiUpdated&) = default;
  };
  // The key "emoji" has three shapes in this union: a whole Emoji when one is created or updated,
  // an EmojiId here, and a ReactionEmoji, either custom or Unicode, in the reaction events.
  struct EmojiDeleted {
    UserId actor;
    EmojiId emoji;
    friend bool operator==(const EmojiDeleted&, const EmojiDeleted&) = default;
  };
  struct CategoryUpdated {
    UserId actor;
    CategoryId category;
    std::string name;
    friend bool operator==(const CategoryUpdated&, const CategoryUpdated&) = default;
  };
  struct CategoryDeleted {
    UserId actor;
    CategoryId category;
    friend bool operator==(const CategoryDeleted&, const CategoryDeleted&) = default;
  };
  struct CategoriesReordered {
    UserId actor;
    // The sequence of the ids is the new order; there is no position number to sort by, so the
    // list must not be rearranged on the way.
    std::vector<CategoryId> categories;
    friend bool operator==(const CategoriesReordered&, const CategoriesReordered&) = default;
  };
  // No category: the channels outside every category.
  struct ChannelsReordered {
    UserId actor;
    // The event orders one group of channels only. A handler must leave the channels of other
    // categories as they are.
    std::optional<CategoryId> category;
    std::vector<ChannelId> channels;
    friend bool operator==(const ChannelsReordered&, const ChannelsReordered&) = default;
  };
  // The emoji's initial value is only a placeholder: the field is required.
  struct ReactionAdded {
    MessageId message;
    ChannelId channel;
    UserId user;
    ReactionEmoji emoji{ReactionEmoji::Custom{}};
    friend bool operator==(const ReactionAdded&, const ReactionAdded&) = default;
  };
  // A reaction has no id of its own. The message, the user and the emoji together say which one is
  // gone, and they are the same fields that ReactionAdded brought.
  struct ReactionRemoved {
    MessageId message;
    ChannelId channel;
    UserId user;
    ReactionEmoji emoji{ReactionEmoji::Custom{}};
    friend bool operator==(const ReactionRemoved&, const ReactionRemoved&) = default;
  };
  struct ConversationCreated {
    UserId actor;
    korvane::Conversation conversation;
    friend bool operator==(const ConversationCreated&, const ConversationCreated&) = default;
  };
  // The conversation is named by a ChannelId, the same id type as a channel's. ConversationCreated
  // uses the same key for a whole Conversation record.
  struct ConversationLeft {
    ChannelId conversation;
    UserId user;
    friend bool operator==(const ConversationLeft&, const ConversationLeft&) = default;
  };
  // After the commit the conversation is at `epoch` + 1. Any u64 is read; whoever adds the
  // one must not wrap at the top of the range.
  struct ConversationCommitted {
    ChannelId conversation;
    UserId sender;
    DeviceId device;
    // The state the commit starts from: with 4 here the conversation is at 5 afterwards. At
    // 18446744073709551615 an unchecked addition would give 0.
    std::uint64_t epoch = 0;
    // Plain Bytes, so the debug form lists every value, for example [1, 2, 3], whereas the byte
    // fields of VoiceEvent show only their length.
    wire::Bytes commit;
    std::optional<wire::Bytes> welcome;  // none differs from an empty welcome
    std::vector<DeviceId> added;
    friend bool operator==(const ConversationCommitted&, const ConversationCommitted&) = default;
  };

  // The order of this list fixes each member's index in the variant, and UnionInfo's `tags` is
  // looked up by that index. RoleDeleted is sixth here, index 5, and tags[5] is "role_deleted".
  // Inserting a member in the middle therefore means inserting its tag at the same place.
  KORVANE_UNION(DomainEvent, MemberJoined, MemberLeft, ProfileUpdated, RoleCreated, RoleUpdated, RoleDeleted,
                RolesReordered, RoleAssigned, RoleUnassigned, CategoryCreated, ChannelCreated,
                CategoryOverridesUpdated, ChannelUpdated, ChannelOverridesUpdated, ChannelDeleted, MessageCreated,
                VoiceStateChanged, ServerUpdated, InviteCreated, InviteUsed, InviteRevoked, MemberKicked,
                MemberDisconnected, BotRemoved, MemberBanned, MemberUnbanned, MemberVoiceModerated, FileUploaded,
                FileDeleted, EmojiCreated, EmojiUpdated, EmojiDeleted, CategoryUpdated, CategoryDeleted,
                CategoriesReordered, ChannelsReordered, ReactionAdded, ReactionRemoved, ConversationCreated,
                ConversationLeft, ConversationCommitted);
};

// Voice signalling for one voice room (`channel`). The byte fields are opaque: their debug
// forms show only the length, so the admission ticket never reaches a log.
struct VoiceEvent {
  // No member initialisers here: the union's default constructor needs its first member to
  // be default-constructible while the union is still incomplete (value-initialised instead).
  struct Ready {
    ChannelId channel;
    std::string sfu;           // "host:port", checked by the voice session
    wire::OpaqueBytes ticket;  // any length here; the voice session requires 16 bytes
    // Without an initialiser, this number and the flag below are indeterminate after a plain
    // `Ready r;`. Write `Ready{}` to get 0 and false.
    std::uint32_t participant;
    bool create_group;
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Rejected {
    ChannelId channel;
    std::string reason;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  // Whoever handles this needs both the user and the bytes: RemoveMember names the user alone,
  // while adding one brings a key package along.
  struct AddMember {
    ChannelId channel;
    UserId user;
    wire::OpaqueBytes key_package;
    friend bool operator==(const AddMember&, const AddMember&) = default;
  };
  struct RemoveMember {
    ChannelId channel;
    UserId user;
    friend bool operator==(const RemoveMember&, const RemoveMember&) = default;
  };
  // Names its sender but, unlike ConversationCommitted, no epoch, device or list of added devices.
  // A welcome is not a field here either; it comes as an event of its own.
  struct Commit {
    ChannelId channel;
    UserId sender;
    wire::OpaqueBytes commit;
    friend bool operator==(const Commit&, const Commit&) = default;
  };
  struct Welcome {
    ChannelId channel;
    wire::OpaqueBytes welcome;
    friend bool operator==(const Welcome&, const Welcome&) = default;
  };
  struct CreateGroup {
    ChannelId channel;
    friend bool operator==(const CreateGroup&, const CreateGroup&) = default;
  };
  struct Removed {
    ChannelId channel;
    friend bool operator==(const Removed&, const Removed&) = default;
  };
  // Both fields have the same type, so exchanging them compiles without complaint. `channel` is
  // the room the signal belongs to and `to` is the destination.
  struct Moved {
    ChannelId channel;
    ChannelId to;
    friend bool operator==(const Moved&, const Moved&) = default;
  };
  struct KeyframeRequest {
    ChannelId channel;
    // An initialiser is possible here because only the first member of the union has to be
    // default-constructible early. It is not a default for input, as the field table requires
    // `source`.
    VideoSource source = VideoSource::screen;
    friend bool operator==(const KeyframeRequest&, const KeyframeRequest&) = default;
  };

  // Ready has to stay a member without initialisers for as long as it is first, since a
  // default-constructed VoiceEvent holds the first member. As in DomainEvent, the order also has
  // to match `tags`: Moved is at index 8, and so is "moved".
  KORVANE_UNION(VoiceEvent, Ready, Rejected, AddMember, RemoveMember, Commit, Welcome, CreateGroup, Removed, Moved,
                KeyframeRequest);
};

}  // namespace korvane

namespace korvane::wire {

// What the generic code needs to know about the union: its name, the key that holds the tag, and
// the tag texts. The array has a fixed size of 41, one for each member. A tag too many does not
// compile, but a missing one leaves an empty text at the end, so the size, the tags and the member
// list have to be changed together.
template <>
struct UnionInfo<DomainEvent> {
  static constexpr std::string_view name = "DomainEvent";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 41> tags = {
      "member_joined",          "member_left",         "profile_updated",
      "role_created",           "role_updated",        "role_deleted",
      "roles_reordered",        "role_assigned",       "role_unassigned",
      "category_created",       "channel_created",     "category_overrides_updated",
      "channel_updated",        "channel_overrides_updated", "channel_deleted",
      "message_created",        "voice_state_changed", "server_updated",
      "invite_created",         "invite_used",         "invite_revoked",
      "member_kicked",          "member_disconnected", "bot_removed",
      "member_banned",          "member_unbanned",     "member_voice_moderated",
      "file_uploaded",          "file_deleted",        "emoji_created",
      "emoji_updated",          "emoji_deleted",       "category_updated",
      "category_deleted",       "categories_reordered", "channels_reordered",
      "reaction_added",         "reaction_removed",    "conversation_created",
      "conversation_left",      "conversation_committed"};
  using Variant = DomainEvent::Variant;
};

// Uses "kind" as its tag key, so an object written for DomainEvent, tagged by "type", does not fit
// here. The ten tags follow the order of the members in KORVANE_UNION.
template <>
struct UnionInfo<VoiceEvent> {
  static constexpr std::string_view name = "VoiceEvent";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 10> tags = {
      "ready", "rejected", "add_member", "remove_member", "commit",
      "welcome", "create_group", "removed", "moved", "keyframe_request"};
  using Variant = VoiceEvent::Variant;
};

// The field table of union member UNION::MEMBER, named "UNION::MEMBER" in reading errors.
#define KORVANE_MEMBER_FIELDS(UNION, MEMBER, ...)                     \
  template <>                                                         \
  struct RecordInfo<UNION::MEMBER> {                                  \
    using M = UNION::MEMBER;                                          \
    static constexpr std::string_view name = #UNION "::" #MEMBER;     \
    static constexpr bool variant = true;                             \
    static constexpr auto fields = std::tuple{__VA_ARGS__};           \
  }

// Each use becomes a specialisation of RecordInfo in which M is the member's struct, which is why
// the arguments can say &M::user. For RoleDeleted the name is "DomainEvent::RoleDeleted"; the
// debug form drops everything up to the last "::" and writes "RoleDeleted". Both short macros are
// undefined again after the last table, so they do not reach the files that include this header.
#define KORVANE_DOMAIN(MEMBER, ...) KORVANE_MEMBER_FIELDS(DomainEvent, MEMBER, __VA_ARGS__)
#define KORVANE_VOICE(MEMBER, ...) KORVANE_MEMBER_FIELDS(VoiceEvent, MEMBER, __VA_ARGS__)

// The order of the entries matters as much as the keys. In the array form the values follow the
// tag by position, here user and then profile, and the debug form writes them in that order.
// Reordering a table changes what senders of arrays have to send.
KORVANE_DOMAIN(MemberJoined, field("user", &M::user), field("profile", &M::profile));
KORVANE_DOMAIN(MemberLeft, field("user", &M::user));
KORVANE_DOMAIN(ProfileUpdated, field("user", &M::user), field("profile", &M::profile));
KORVANE_DOMAIN(RoleCreated, field("role", &M::role));
KORVANE_DOMAIN(RoleUpdated, field("role", &M::role));
KORVANE_DOMAIN(RoleDeleted, field("role", &M::role));
KORVANE_DOMAIN(RolesReordered, field("positions", &M::positions));
KORVANE_DOMAIN(RoleAssigned, field("user", &M::user), field("assignment", &M::assignment));
KORVANE_DOMAIN(RoleUnassigned, field("user", &M::user), field("assignment", &M::assignment));
KORVANE_DOMAIN(CategoryCreated, field("category", &M::category), field("name", &M::name));
// A channel without overrides may omit the list, which then stays empty. The name and the kind
// have no such mark and must be present.
KORVANE_DOMAIN(ChannelCreated, field("channel", &M::channel), field("category", &M::category, P::optional),
               field("name", &M::name), field("kind", &M::kind), field("overrides", &M::overrides, P::defaulted));
// Here `overrides` is required, unlike in ChannelCreated. Removing the last override takes an
// explicit empty list; an event that lacks the key is an error and does not clear anything.
KORVANE_DOMAIN(CategoryOverridesUpdated, field("category", &M::category), field("overrides", &M::overrides));
KORVANE_DOMAIN(ChannelUpdated, field("channel", &M::channel), field("category", &M::category, P::optional),
               field("name", &M::name));
KORVANE_DOMAIN(ChannelOverridesUpdated, field("channel", &M::channel), field("overrides", &M::overrides));
KORVANE_DOMAIN(ChannelDeleted, field("channel", &M::channel));

// `attachments` is defaulted although the required `timestamp_ms` follows it: an array that
// ends before it fails at `timestamp_ms`.
KORVANE_DOMAIN(MessageCreated, field("message", &M::message), field("channel", &M::channel),
               field("author", &M::author), field("body", &M::body),
               field("attachments", &M::attachments, P::defaulted), field("timestamp_ms", &M::timestamp_ms),
               field("mentions", &M::mentions, P::defaulted),
               field("mention_everyone", &M::mention_everyone, P::defaulted));
// Muted and deafened must be sent, while the stream and video flags may be missing and then read
// as false.
KORVANE_DOMAIN(VoiceStateChanged, field("user", &M::user), field("channel", &M::channel, P::optional),
               field("self_muted", &M::self_muted), field("self_deafened", &M::self_deafened),
               field("self_stream", &M::self_stream, P::defaulted), field("self_video", &M::self_video, P::defaulted));
KORVANE_DOMAIN(ServerUpdated, field("actor", &M::actor), field("name", &M::name), field("settings", &M::settings));
KORVANE_DOMAIN(InviteCreated, field("actor", &M::actor), field("invite", &M::invite));
KORVANE_DOMAIN(InviteUsed, field("actor", &M::actor), field("invite", &M::invite), field("creator", &M::creator));
KORVANE_DOMAIN(InviteRevoked, field("actor", &M::actor), field("invite", &M::invite), field("creator", &M::creator));
// The reason and the time may both be missing, so an event with only the actor and the user is
// complete.
KORVANE_DOMAIN(MemberKicked, field("actor", &M::actor), field("user", &M::user),
               field("reason", &M::reason, P::optional_defaulted),
               field("timestamp_ms", &M::timestamp_ms, P::defaulted));
// The time is required here, although it is defaulted in MemberKicked and MemberUnbanned.
KORVANE_DOMAIN(MemberDisconnected, field("actor", &M::actor), field("user", &M::user), field("channel", &M::channel),
               field("timestamp_ms", &M::timestamp_ms));
KORVANE_DOMAIN(BotRemoved, field("actor", &M::actor), field("user", &M::user));
KORVANE_DOMAIN(MemberBanned, field("actor", &M::actor), field("ban", &M::ban));
KORVANE_DOMAIN(MemberUnbanned, field("actor", &M::actor), field("user", &M::user),
               field("timestamp_ms", &M::timestamp_ms, P::defaulted));
KORVANE_DOMAIN(MemberVoiceModerated, field("actor", &M::actor), field("user", &M::user), field("muted", &M::muted),
               field("deafened", &M::deafened));
KORVANE_DOMAIN(FileUploaded, field("actor", &M::actor), field("file", &M::file));
KORVANE_DOMAIN(FileDeleted, field("actor", &M::actor), field("file", &M::file), field("uploader", &M::uploader));

KORVANE_DOMAIN(EmojiCreated, field("actor", &M::actor), field("emoji", &M::emoji));
KORVANE_DOMAIN(EmojiUpdated, field("actor", &M::actor), field("emoji", &M::emoji));
KORVANE_DOMAIN(EmojiDeleted, field("actor", &M::actor), field("emoji", &M::emoji));
KORVANE_DOMAIN(CategoryUpdated, field("actor", &M::actor), field("category", &M::category), field("name", &M::name));
KORVANE_DOMAIN(CategoryDeleted, field("actor", &M::actor), field("category", &M::category));
KORVANE_DOMAIN(CategoriesReordered, field("actor", &M::actor), field("categories", &M::categories));
KORVANE_DOMAIN(ChannelsReordered, field("actor", &M::actor), field("category", &M::category, P::optional),
               field("channels", &M::channels));
KORVANE_DOMAIN(ReactionAdded, field("message", &M::message), field("channel", &M::channel), field("user", &M::user),
               field("emoji", &M::emoji));
KORVANE_DOMAIN(ReactionRemoved, field("message", &M::message), field("channel", &M::channel), field("user", &M::user),
               field("emoji", &M::emoji));
KORVANE_DOMAIN(ConversationCreated, field("actor", &M::actor), field("conversation", &M::conversation));
KORVANE_DOMAIN(ConversationLeft, field("conversation", &M::conversation), field("user", &M::user));
// Of the two trailing fields, a missing `welcome` reads as none and a missing `added` as an empty
// list. The five before them are required.
KORVANE_DOMAIN(ConversationCommitted, field("conversation", &M::conversation), field("sender", &M::sender),
               field("device", &M::device), field("epoch", &M::epoch), field("commit", &M::commit),
               field("welcome", &M::welcome, P::optional_defaulted), field("added", &M::added, P::defaulted));

// With a ticket of 16 bytes the debug form contains "ticket: Bytes(16 Byte)"; the content stays
// hidden because of the field's type, not because of anything in this table.
KORVANE_VOICE(Ready, field("channel", &M::channel), field("sfu", &M::sfu), field("ticket", &M::ticket),
              field("participant", &M::participant), field("create_group", &M::create_group));
KORVANE_VOICE(Rejected, field("channel", &M::channel), field("reason", &M::reason));
KORVANE_VOICE(AddMember, field("channel", &M::channel), field("user", &M::user), field("key_package", &M::key_package));
KORVANE_VOICE(RemoveMember, field("channel", &M::channel), field("user", &M::user));
KORVANE_VOICE(Commit, field("channel", &M::channel), field("sender", &M::sender), field("commit", &M::commit));
KORVANE_VOICE(Welcome, field("channel", &M::channel), field("welcome", &M::welcome));
KORVANE_VOICE(CreateGroup, field("channel", &M::channel));
KORVANE_VOICE(Removed, field("channel", &M::channel));
// The array form gives the room first and the destination second. Since both are ChannelIds,
// swapped entries would still be read without an error.
KORVANE_VOICE(Moved, field("channel", &M::channel), field("to", &M::to));
KORVANE_VOICE(KeyframeRequest, field("channel", &M::channel), field("source", &M::source));

#undef KORVANE_VOICE
#undef KORVANE_DOMAIN
#undef KORVANE_MEMBER_FIELDS

// Both unions are read often; their readers and debug forms are compiled once, in events.cpp.
KORVANE_WIRE_EXTERN(DomainEvent)
KORVANE_WIRE_EXTERN(VoiceEvent)

Read<DomainEvent> read_domain_event(TextReader& r);
// For input that is already held as a Value; the overload above works on a TextReader, which it
// takes by non-const reference and may move on.
Read<DomainEvent> read_domain_event(const Value& v);
// The caller chooses the union by calling this function or read_domain_event. The two use
// different tag keys, so the choice has to be made before reading.
Read<VoiceEvent> read_voice_event(TextReader& r);
Read<VoiceEvent> read_voice_event(const Value& v);

}  // namespace korvane::wire
