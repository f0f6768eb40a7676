#pragma once

// The records the REST operations send and receive, with their reading descriptions and the
// JSON forms in which some of them are handed on to the UI.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvane/core/message.hpp"
#include "korvane/sdk/sdk_error.hpp"
#include "korvane/wire/base64.hpp"
#include "korvane/wire/color.hpp"
#include "korvane/wire/enums.hpp"
#include "korvane/wire/ids.hpp"
#include "korvane/wire/json_writer.hpp"
#include "korvane/wire/permissions.hpp"
#include "korvane/wire/reaction_emoji.hpp"
#include "korvane/wire/reader.hpp"
#include "korvane/wire/records.hpp"

namespace korvane::sdk {

using core::Message;
using core::Reaction;

// Percent-encoding over UTF-8 bytes for a path segment or the x-filename header: A-Z a-z 0-9
// - . _ ~ stay, every other byte becomes %XX (upper-case).
std::string percent_encode(std::string_view text);

// ---------------------------------------------------------------------------------------
// Account

// One signed-in session of the account.
struct SessionInfo {
  std::uint64_t id = 0;
  std::uint64_t created_ms = 0;
  bool current = false;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// Body of PATCH /users/@me: each field is left alone (absent) or set; the avatar may also be
// removed (a present null).
struct UpdateProfile {
  std::optional<std::string> display_name{};
  std::optional<std::string> about{};
  std::optional<std::optional<FileId>> avatar{};

  std::string to_json() const;
};

// ---------------------------------------------------------------------------------------
// Conversation devices

struct DeviceInfo {
  DeviceId id;
  UserId user;
  wire::Bytes signature_key;
  std::optional<std::uint32_t> key_packages;  // none: the server gave no count
  std::uint64_t created_ms = 0;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct ClaimedKeyPackage {
  UserId user;
  DeviceId device;
  wire::Bytes key_package;
  friend bool operator==(const ClaimedKeyPackage&, const ClaimedKeyPackage&) = default;
};

// One entry of a conversation's commit log; applying it leads from `epoch` to epoch + 1.
struct CommitEntry {
  std::uint64_t epoch = 0;
  UserId sender;
  DeviceId device;
  wire::Bytes commit;
  std::optional<wire::Bytes> welcome;
  std::vector<DeviceId> added;
  friend bool operator==(const CommitEntry&, const CommitEntry&) = default;
};

// Body of POST /conversations.
struct NewConversation {
  std::vector<UserId> members{};
  std::optional<std::string> title{};
  DeviceId device{};
  std::optional<wire::Bytes> commit{};
  std::optional<wire::Bytes> welcome{};
  std::vector<DeviceId> added{};

  std::string to_json() const;
};

// Body of POST /conversations/{conversation}/commits.
struct NewCommit {
  DeviceId device{};
  std::uint64_t epoch = 0;
  wire::Bytes commit{};
  std::optional<wire::Bytes> welcome{};
  std::vector<DeviceId> added{};

  std::string to_json() const;
};

// ---------------------------------------------------------------------------------------
// Invites and bots

// The invite's UI form: all eight keys, none as null.
void serialize_invite(const Invite& invite, wire::JsonWriter& out);

// The answer of an invite creation; only it carries the full code.
struct CreatedInvite {
  Invite invite;
  std::string code;
  friend bool operator==(const CreatedInvite&, const CreatedInvite&) = default;
};

// Body of POST /invites: no expiry is written as null, the other two are left out when absent.
struct NewInvite {
  std::optional<std::uint64_t> expires_in_ms;
  std::optional<std::uint32_t> max_uses;
  std::optional<RoleId> role{};

  std::string to_json() const;
};

struct BotStats {
  std::uint32_t connections_open = 0;
  std::uint64_t connections_total = 0;
  std::optional<std::uint64_t> last_connected_ms;
  std::optional<std::uint64_t> last_disconnected_ms;
  std::uint64_t messages_sent = 0;
  std::optional<std::uint64_t> last_message_ms;
  friend bool operator==(const BotStats&, const BotStats&) = default;

  // The UI form: the six keys in this order, times as number or null.
  void serialize(wire::JsonWriter& out) const;
};

struct Bot {
  std::uint64_t id = 0;
  std::string username;
  UserId created_by;
  std::uint64_t created_ms = 0;
  std::optional<UserId> user;  // none until the bot has registered
  std::optional<std::uint64_t> registered_ms;
  BotStats stats;
  friend bool operator==(const Bot&, const Bot&) = default;

  // The UI form: every key, none as null, with the "stats" object.
  void serialize(wire::JsonWriter& out) const;
};

// The answer of a bot creation; only it carries the bot's token.
struct CreatedBot {
  Bot bot;
  std::string token;
  friend bool operator==(const CreatedBot&, const CreatedBot&) = default;

  void serialize(wire::JsonWriter& out) const;
};

// ---------------------------------------------------------------------------------------
// Moderation

enum class ModerationAction : std::uint8_t { kick, disconnect, ban, unban };

// One action of the server's moderation log.
struct ModerationEntry {
  ModerationAction action = ModerationAction::kick;
  UserId user;
  std::string username;
  UserId actor;
  std::optional<std::string> reason;
  std::uint64_t created_ms = 0;
  friend bool operator==(const ModerationEntry&, const ModerationEntry&) = default;

  // The UI form: action, user, username, actor, reason, created_ms; no "reason" key without one.
  void serialize(wire::JsonWriter& out) const;
};

// ---------------------------------------------------------------------------------------
// Messages

// Body of POST /channels/{channel}/messages: "content" always, "ciphertext" when present,
// "attachments" when not empty.
struct NewMessage {
  std::string content{};
  std::optional<wire::Bytes> ciphertext{};
  std::vector<FileId> attachments{};

  std::string to_json() const;
};

// The path of a message's reactions with one emoji, below /api/v1; the emoji's text is
// percent-encoded into the last segment.
std::string reaction_path(ChannelId channel, MessageId message, const ReactionEmoji& emoji);

// ---------------------------------------------------------------------------------------
// Files

// One use of a stored file, tagged by "type" inside the object.
struct FileUsage {
  struct Attachment {
    ChannelId channel;
    MessageId message;
    friend bool operator==(const Attachment&, const Attachment&) = default;
  };
  struct Avatar {
    UserId user;
    friend bool operator==(const Avatar&, const Avatar&) = default;
  };
  struct Emoji {
    EmojiId emoji;
    friend bool operator==(const Emoji&, const Emoji&) = default;
  };
  struct ServerIcon {
    friend bool operator==(const ServerIcon&, const ServerIcon&) = default;
  };
  struct ServerSound {
    friend bool operator==(const ServerSound&, const ServerSound&) = default;
  };
  KORVANE_UNION(FileUsage, Attachment, Avatar, Emoji, ServerIcon, ServerSound);

  // {"type": ..., then the further keys in their order}
  void serialize(wire::JsonWriter& out) const;
};

// One stored file: the keys of its FileMeta and "usages" at one level.
struct FileEntry {
  FileMeta meta;
  std::vector<FileUsage> usages;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;

  void serialize(wire::JsonWriter& out) const;
};

// The storage use of the signed-in account; no limit when max_storage is none.
struct StorageUsage {
  std::uint64_t used_bytes = 0;
  std::optional<std::uint64_t> max_storage;
  friend bool operator==(const StorageUsage&, const StorageUsage&) = default;

  void serialize(wire::JsonWriter& out) const;
};

// A file's bytes as downloaded, with the answer's content type.
struct DownloadedFile {
  std::string bytes;
  std::string content_type;
};

// A file downloaded to disk.
struct SavedFile {
  std::uint64_t size = 0;
  std::string content_type;
};

// A download to disk failed at the server (`request`) or at the local file (`file`: what
// failed and the system's error text).
struct DownloadError {
  std::optional<SdkError> request;
  std::string file;
};

// ---------------------------------------------------------------------------------------
// Channels, roles, server

// Body of POST /channels; the overrides are left out when empty.
struct NewChannel {
  std::string name{};
  ChannelKind kind = ChannelKind::text;
  std::optional<CategoryId> category{};
  std::vector<Override> overrides{};

  std::string to_json() const;
};

// Body of POST /roles; every key is written, a missing colour as null.
struct NewRole {
  std::string name{};
  std::optional<Color> color{};
  std::uint32_t position = 0;
  Permissions permissions{};

  std::string to_json() const;
};

// Body of PATCH /roles/{role}: only what changes; a present null colour removes it.
struct RoleUpdate {
  std::optional<std::string> name{};
  std::optional<std::optional<Color>> color{};
  std::optional<Permissions> permissions{};

  std::string to_json() const;
};

// Body of PATCH /server: only what changes; a present null clears the setting.
struct UpdateServer {
  std::optional<std::string> name{};
  std::optional<std::optional<std::string>> description{};
  std::optional<std::optional<FileId>> icon{};
  std::optional<JoinPolicy> join_policy{};
  std::optional<std::optional<ChannelId>> default_channel{};
  std::optional<UploadLimits> upload{};
  std::optional<std::uint32_t> max_emojis;
  std::optional<std::map<SoundEvent, FileId>> sounds{};

  std::string to_json() const;
};

// What an override list belongs to.
using OverrideSubject = std::variant<ChannelId, CategoryId>;

// {"overrides":[...]}
std::string overrides_body(const std::vector<Override>& overrides);
// {"role":r,"scope":{...}}
std::string role_assignment_body(const RoleAssignment& assignment);

}  // namespace korvane::sdk

namespace korvane::wire {

template <>
struct RecordInfo<sdk::SessionInfo> {
  using T = sdk::SessionInfo;
  static constexpr std::string_view name = "SessionInfo";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("created_ms", &T::created_ms), field("current", &T::current)};
};

template <>
struct RecordInfo<sdk::DeviceInfo> {
  using T = sdk::DeviceInfo;
  static constexpr std::string_view name = "DeviceInfo";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("user", &T::user), field("signature_key", &T::signature_key),
                 field("key_packages", &T::key_packages, Presence::optional), field("created_ms", &T::created_ms)};
};

template <>
struct RecordInfo<sdk::ClaimedKeyPackage> {
  using T = sdk::ClaimedKeyPackage;
  static constexpr std::string_view name = "ClaimedKeyPackage";
  static constexpr auto fields =
      std::tuple{field("user", &T::user), field("device", &T::device), field("key_package", &T::key_package)};
};

template <>
struct RecordInfo<sdk::CommitEntry> {
  using T = sdk::CommitEntry;
  static constexpr std::string_view name = "CommitEntry";
  static constexpr auto fields =
      std::tuple{field("epoch", &T::epoch),   field("sender", &T::sender),
                 field("device", &T::device), field("commit", &T::commit),
                 field("welcome", &T::welcome, Presence::optional), field("added", &T::added, Presence::defaulted)};
};

template <>
struct RecordInfo<sdk::CreatedInvite> {
  using T = sdk::CreatedInvite;
  static constexpr std::string_view name = "CreatedInvite";
  static constexpr auto fields = std::tuple{field("invite", &T::invite), field("code", &T::code)};
};

template <>
struct RecordInfo<sdk::BotStats> {
  using T = sdk::BotStats;
  static constexpr std::string_view name = "BotStats";
  static constexpr auto fields = std::tuple{
      field("connections_open", &T::connections_open),
      field("connections_total", &T::connections_total),
      field("last_connected_ms", &T::last_connected_ms, Presence::optional),
      field("last_disconnected_ms", &T::last_disconnected_ms, Presence::optional),
      field("messages_sent", &T::messages_sent),
      field("last_message_ms", &T::last_message_ms, Presence::optional)};
};

template <>
struct RecordInfo<sdk::Bot> {
  using T = sdk::Bot;
  static constexpr std::string_view name = "Bot";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),           field("username", &T::username), field("created_by", &T::created_by),
      field("created_ms", &T::created_ms), field("user", &T::user, Presence::optional),
      field("registered_ms", &T::registered_ms, Presence::optional), field("stats", &T::stats)};
};

template <>
struct RecordInfo<sdk::CreatedBot> {
  using T = sdk::CreatedBot;
  static constexpr std::string_view name = "CreatedBot";
  static constexpr auto fields = std::tuple{field("bot", &T::bot), field("token", &T::token)};
};

// The action is its name, or an object whose only key is the name, with null.
template <>
struct EnumInfo<sdk::ModerationAction> {
  static constexpr std::array<std::string_view, 4> names = {"kick", "disconnect", "ban", "unban"};
};

// As an array all six positions are there, the reason as null when there is none.
template <>
struct RecordInfo<sdk::ModerationEntry> {
  using T = sdk::ModerationEntry;
  static constexpr std::string_view name = "ModerationEntry";
  static constexpr auto fields = std::tuple{
      field("action", &T::action),   field("user", &T::user),
      field("username", &T::username), field("actor", &T::actor),
      field("reason", &T::reason, Presence::optional), field("created_ms", &T::created_ms)};
};

template <>
struct RecordInfo<core::Reaction> {
  using T = core::Reaction;
  static constexpr std::string_view name = "Reaction";
  static constexpr auto fields = std::tuple{field("emoji", &T::emoji), field("users", &T::users)};
};

// The defaults apply only when a key is absent; a null in their place is an error.
template <>
struct RecordInfo<core::Message> {
  using T = core::Message;
  static constexpr std::string_view name = "Message";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("channel", &T::channel),
      field("author", &T::author),
      field("body", &T::body),
      field("attachments", &T::attachments, Presence::defaulted),
      field("timestamp_ms", &T::timestamp_ms),
      field("mentions", &T::mentions, Presence::defaulted),
      field("mention_everyone", &T::mention_everyone, Presence::defaulted),
      field("reactions", &T::reactions, Presence::defaulted)};
};

template <>
struct RecordInfo<sdk::FileUsage::Attachment> {
  using T = sdk::FileUsage::Attachment;
  static constexpr std::string_view name = "FileUsage::Attachment";
  static constexpr bool variant = true;
  static constexpr auto fields = std::tuple{field("channel", &T::channel), field("message", &T::message)};
};

template <>
struct RecordInfo<sdk::FileUsage::Avatar> {
  using T = sdk::FileUsage::Avatar;
  static constexpr std::string_view name = "FileUsage::Avatar";
  static constexpr bool variant = true;
  static constexpr auto fields = std::tuple{field("user", &T::user)};
};

template <>
struct RecordInfo<sdk::FileUsage::Emoji> {
  using T = sdk::FileUsage::Emoji;
  static constexpr std::string_view name = "FileUsage::Emoji";
  static constexpr bool variant = true;
  static constexpr auto fields = std::tuple{field("emoji", &T::emoji)};
};

// The tag "type" may stand anywhere in the object (or first in the array form); the two
// members without further keys ignore every other key.
template <>
struct Wire<sdk::FileUsage> {
  static constexpr std::array<std::string_view, 5> tags = {"attachment", "avatar", "emoji", "server_icon",
                                                           "server_sound"};
  static Read<sdk::FileUsage> value(const Value& v);
  static Read<sdk::FileUsage> text(TextReader& r);
};

template <>
struct RecordInfo<sdk::FileEntry> {
  using T = sdk::FileEntry;
  static constexpr std::string_view name = "FileEntry";
  static constexpr auto inner = &T::meta;
  static constexpr auto fields = std::tuple{field("usages", &T::usages)};
};

// As an array both positions are required; as an object a missing limit reads as none.
template <>
struct RecordInfo<sdk::StorageUsage> {
  using T = sdk::StorageUsage;
  static constexpr std::string_view name = "StorageUsage";
  static constexpr auto fields =
      std::tuple{field("used_bytes", &T::used_bytes), field("max_storage", &T::max_storage, Presence::optional)};
};

// Readers and debug forms compiled once, in api_records.cpp (see KORVANE_WIRE_EXTERN);
// FileEntry, flattened without a debug form, is not among them.
#define KORVANE_SDK_RECORD_TYPES(X)                                                                            \
  X(core::Message) X(core::Reaction) X(sdk::Bot) X(sdk::BotStats) X(sdk::ClaimedKeyPackage) X(sdk::CommitEntry) \
  X(sdk::CreatedBot) X(sdk::CreatedInvite) X(sdk::DeviceInfo) X(sdk::SessionInfo) X(sdk::StorageUsage)
KORVANE_SDK_RECORD_TYPES(KORVANE_WIRE_EXTERN)

}  // namespace korvane::wire
