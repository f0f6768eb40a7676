/*
 * Declares the records of a community as plain value types and, beside them, the tables from which
 * the wire readers build them out of JSON. A struct in korvane holds the data; its UnionInfo or
 * RecordInfo specialisation in korvane::wire pairs JSON keys with members and marks the keys that
 * have special presence rules. Snapshot is the root through which the other records are reached,
 * except RolePosition, MessageBody and Attachment, which no record here contains. Struct,
 * description and the type list at the end must be changed together when a record is added or
 * altered.
 */
#pragma once

// The community records as the server sends them, with their reading descriptions.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvane/wire/base64.hpp"
#include "korvane/wire/color.hpp"
#include "korvane/wire/debug.hpp"
#include "korvane/wire/enums.hpp"
#include "korvane/wire/ids.hpp"
#include "korvane/wire/permissions.hpp"
#include "korvane/wire/reader.hpp"

namespace korvane {

// Union members and the unions themselves compare by value.
#define KORVANE_UNION(NAME, ...)                                                          \
  using Variant = std::variant<__VA_ARGS__>;                                              \
  Variant v;                                                                              \
  NAME() = default;                                                                       \
  template <class M>                                                                      \
    requires std::is_constructible_v<Variant, M> && (!std::is_same_v<std::decay_t<M>, NAME>) \
  NAME(M m) : v(std::move(m)) {}                                                          \
  friend bool operator==(const NAME&, const NAME&) = default

// Whom an override applies to.
struct OverrideTarget {
  struct Everyone {
    // Marks an alternative that carries no value: it declares no Content type and has no value
    // member, unlike the two below. Being static, the marker adds nothing to the object and takes
    // no part in comparison.
    static constexpr bool unit = true;
    // With no members to compare this yields true, yet it is needed: the == of std::variant
    // requires == on its alternatives, and without it the union could not be compared.
    friend bool operator==(const Everyone&, const Everyone&) = default;
  };
  // Inside OverrideTarget this name hides korvane::Role. Only the id is stored, so the role itself
  // has to be looked up by it.
  struct Role {
    using Content = RoleId;
    RoleId value;
    friend bool operator==(const Role&, const Role&) = default;
  };
  struct Member {
    using Content = UserId;
    UserId value;
    friend bool operator==(const Member&, const Member&) = default;
  };
  // The order of the alternatives matters twice: the first is what a default-built target holds,
  // here Everyone, and UnionInfo lists its tags in the same order. The macro's constructor is not
  // explicit, so an OverrideTarget::Role can be passed where an OverrideTarget is expected. Two
  // targets are equal only if alternative and value both match; a Role target never equals a
  // Member target, whatever their ids.
  KORVANE_UNION(OverrideTarget, Everyone, Role, Member);
};

// Where a role assignment applies.
struct Scope {
  struct Server {
    static constexpr bool unit = true;
    friend bool operator==(const Server&, const Server&) = default;
  };
  // Hides korvane::Channel within Scope, as Category below hides korvane::Category; both hold an
  // id and not the record.
  struct Channel {
    using Content = ChannelId;
    ChannelId value;
    friend bool operator==(const Channel&, const Channel&) = default;
  };
  struct Category {
    using Content = CategoryId;
    CategoryId value;
    friend bool operator==(const Category&, const Category&) = default;
  };
  // Server comes first, so a RoleAssignment built without a scope covers the server and no single
  // channel or category. Moving it would change that default without any compile error.
  KORVANE_UNION(Scope, Server, Channel, Category);
};

struct Role {
  RoleId id;
  std::string name;
  std::optional<Color> color;
  // The zero only gives a default-built Role a definite value. The description of Role puts no
  // P::defaulted mark on this key, while Category::position and ChannelInfo::position do have one.
  std::uint32_t position = 0;
  Permissions permissions;
  std::optional<RoleGroupId> group;
  friend bool operator==(const Role&, const Role&) = default;
};

// Applied to a bit set x as (x AND NOT deny) OR allow.
struct Override {
  OverrideTarget target;
  // Because allow is applied last, it wins where a bit stands in both sets. With x = 0110, deny =
  // 0011 and allow = 0001, clearing the denied bits leaves 0100 and adding the allowed ones gives
  // 0101: bit 0 is set although it was also denied.
  Permissions allow;
  Permissions deny;
  friend bool operator==(const Override&, const Override&) = default;
};

// One entry is one pair of role and place, so a role held in two channels takes two entries with
// the same role id.
struct RoleAssignment {
  RoleId role;
  Scope scope;
  friend bool operator==(const RoleAssignment&, const RoleAssignment&) = default;
};

struct RolePosition {
  RoleId role;
  std::uint32_t position = 0;
  friend bool operator==(const RolePosition&, const RolePosition&) = default;
};

struct Category {
  CategoryId id;
  std::string name;
  std::uint32_t position = 0;
  friend bool operator==(const Category&, const Category&) = default;
};

// Category itself has no overrides; they travel in this separate record and are joined to it
// through the category id. A Channel, in contrast, carries its overrides directly.
struct CategoryOverrides {
  CategoryId category;
  std::vector<Override> overrides;
  friend bool operator==(const CategoryOverrides&, const CategoryOverrides&) = default;
};

// The core of a channel; its keys stand flattened in a ChannelInfo object.
struct Channel {
  ChannelId id;
  std::optional<CategoryId> category;
  std::vector<Override> overrides;
  friend bool operator==(const Channel&, const Channel&) = default;
};

// The core is a member of its own, so code that needs only the id, category and overrides can work
// on a Channel. In C++ the id is reached as channel.id, although in JSON it stands on the same
// level as name.
struct ChannelInfo {
  Channel channel;
  std::string name;
  ChannelKind kind = ChannelKind::text;
  std::uint32_t position = 0;
  friend bool operator==(const ChannelInfo&, const ChannelInfo&) = default;
};

struct Profile {
  std::string username;
  std::optional<std::string> display_name;
  std::optional<std::string> about;
  bool bot = false;
  std::optional<FileId> avatar;
  friend bool operator==(const Profile&, const Profile&) = default;
};

// A member's role assignments; its keys stand flattened in a MemberInfo object.
struct Member {
  UserId user;
  std::vector<RoleAssignment> assignments;
  friend bool operator==(const Member&, const Member&) = default;
};

struct MemberInfo {
  Member member;
  // Not flattened, unlike member: the profile is an ordinary field and its keys stand in an object
  // of their own under "profile".
  Profile profile;
  bool server_muted = false;
  bool server_deafened = false;
  friend bool operator==(const MemberInfo&, const MemberInfo&) = default;
};

// One user's voice flags; its keys stand flattened in a VoiceStateEntry object.
struct VoiceState {
  ChannelId channel;
  bool self_muted = false;
  bool self_deafened = false;
  bool self_stream = false;
  bool self_video = false;
  friend bool operator==(const VoiceState&, const VoiceState&) = default;
};

struct VoiceStateEntry {
  UserId user;
  VoiceState state;
  friend bool operator==(const VoiceStateEntry&, const VoiceStateEntry&) = default;
};

struct UploadLimits {
  // 26214400 is 25 * 1024 * 1024. The same figure stands in default-built ServerSettings, which
  // contain an UploadLimits.
  std::uint64_t max_file_size = 26214400;
  // No value and a value of 0 are different states and compare unequal, so test the optional
  // before using the number. The same holds for max_user_storage.
  std::optional<std::uint64_t> max_storage;
  std::optional<std::uint64_t> max_user_storage;
  std::vector<std::string> allowed_types;
  friend bool operator==(const UploadLimits&, const UploadLimits&) = default;
};

// Every key has a default, so {} is a complete value (also the settings of an empty state).
struct ServerSettings {
  std::optional<std::string> description;
  std::optional<FileId> icon;
  JoinPolicy join_policy = JoinPolicy::invite;
  bool has_password = false;
  std::optional<ChannelId> default_channel;
  UploadLimits upload;
  std::uint32_t max_emojis = 200;
  std::map<SoundEvent, FileId> sounds;  // in SoundEvent order; a repeated key overwrites
  friend bool operator==(const ServerSettings&, const ServerSettings&) = default;
};

struct Invite {
  InviteId id;
  std::string prefix;
  UserId creator;
  // Milliseconds need the 64 bits: a 32-bit count would wrap after 4294967296 ms, about 49.7 days.
  // Keep the other _ms fields equally wide, or comparing them with this one goes wrong.
  std::uint64_t created_ms = 0;
  std::optional<std::uint64_t> expires_ms;
  // The record carries the limit and the count side by side but does not compare them. An empty
  // limit is not the same as 0, so a check has to look for the value first.
  std::optional<std::uint32_t> max_uses;
  std::uint32_t uses = 0;
  std::optional<RoleId> role;
  friend bool operator==(const Invite&, const Invite&) = default;
};

struct Emoji {
  EmojiId id;
  std::string name;
  FileId file;
  bool animated = false;
  UserId creator;
  friend bool operator==(const Emoji&, const Emoji&) = default;
};

struct FileMeta {
  FileId id;
  UserId uploader;
  std::string name;
  std::string content_type;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t created_ms = 0;
  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

struct Ban {
  UserId user;
  std::string username;
  UserId actor;
  std::optional<std::string> reason;
  std::uint64_t created_ms = 0;
  friend bool operator==(const Ban&, const Ban&) = default;
};

struct Conversation {
  // A conversation is identified by a ChannelId, the same type a Channel uses, so the compiler
  // will not notice if one is looked up in the list of the other.
  ChannelId id;
  std::vector<UserId> members;
  std::optional<std::string> title;
  std::uint64_t epoch = 0;
  friend bool operator==(const Conversation&, const Conversation&) = default;
};

struct MessageBody {
  struct Plaintext {
    using Content = std::string;
    std::string value;
    friend bool operator==(const Plaintext&, const Plaintext&) = default;
  };
  struct MlsCiphertext {
    using Content = wire::Bytes;
    // Raw bytes and not text; wire::Bytes is also the type that base64_decode returns.
    wire::Bytes value;
    friend bool operator==(const MlsCiphertext&, const MlsCiphertext&) = default;
  };
  // A default-built body is a Plaintext with an empty string, so an empty message and a body that
  // was never filled in look the same.
  KORVANE_UNION(MessageBody, Plaintext, MlsCiphertext);
};

// Repeats four members of FileMeta under the same keys and leaves out uploader, sha256 and
// created_ms. The values are held separately, so changing one record does not change the other.
struct Attachment {
  FileId id;
  std::string name;
  std::string content_type;
  std::uint64_t size = 0;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// The whole state of one community as the server sends it.
struct Snapshot {
  std::string name;
  UserId owner;
  std::optional<RoleId> default_role;
  std::vector<Role> roles;
  std::vector<Category> categories;
  // Joined to categories by id and not by position: the entry at index 2 need not belong to the
  // category at index 2.
  std::vector<CategoryOverrides> category_overrides;
  std::vector<ChannelInfo> channels;
  std::vector<MemberInfo> members;
  std::vector<VoiceStateEntry> voice_states;
  ServerSettings settings;
  std::vector<Emoji> emojis;
  std::vector<Invite> invites;
  std::vector<Ban> bans;
  std::vector<FileMeta> files;
  std::vector<Conversation> conversations;
  // Compares member by member, and the vectors element by element in order. Two snapshots with the
  // same roles in a different order are therefore unequal, while settings.sounds, a map, does not
  // depend on the order in which its entries were inserted.
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

}  // namespace korvane

namespace korvane::wire {

// The conversion handed to CheckedTextWire for colours. Color::parse yields either the colour or
// an error text; a failure is turned into a read error that quotes this text and adds the expected
// form, so a bad colour is reported and not replaced by a default.
struct ColorCheck {
  static Read<Color> convert(const std::string& s) {
    auto c = Color::parse(s);
    if (!c) return fail("ungültige Farbe " + c.error() + ", erwartet #rrggbb");
    return *c;
  }
};

// A role colour: a "#rrggbb" text through Color::parse.
template <>
struct Wire<Color> : CheckedTextWire<Color, ColorCheck> {};

using P = Presence;

// Describes a union by two keys: the tag key selects the alternative and the content key carries
// its value. A role target thus has "type" set to "role" and the role's id under "id", whereas
// Everyone has no Content to put there.
template <>
struct UnionInfo<OverrideTarget> {
  static constexpr std::string_view name = "OverrideTarget";
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view content = "id";
  // In the order of the alternatives in Variant: index 0 is Everyone, 1 is Role, 2 is Member.
  // Swapping two entries would still compile but would pair a tag with the wrong alternative. The
  // array size has to grow with the union.
  static constexpr std::array<std::string_view, 3> tags = {"everyone", "role", "member"};
  using Variant = OverrideTarget::Variant;
};

template <>
struct UnionInfo<Scope> {
  static constexpr std::string_view name = "Scope";
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view content = "id";
  static constexpr std::array<std::string_view, 3> tags = {"server", "channel", "category"};
  using Variant = Scope::Variant;
};

// Uses other keys than the two unions above, "kind" and "data" instead of "type" and "id". Their
// content is an id, while here it is the message itself.
template <>
struct UnionInfo<MessageBody> {
  static constexpr std::string_view name = "MessageBody";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view content = "data";
  static constexpr std::array<std::string_view, 2> tags = {"plaintext", "mls_ciphertext"};
  using Variant = MessageBody::Variant;
};

template <>
struct RecordInfo<Role> {
  static constexpr std::string_view name = "Role";
  // Pairs each JSON key with the member it fills. Throughout these tables, std::optional members
  // bear P::optional or P::optional_defaulted, and P::defaulted is put only on members that are
  // not optional. A new field should follow this pattern, since the mark is chosen by hand and not
  // derived from the member's type.
  static constexpr auto fields = std::tuple{
      field("id", &Role::id),           field("name", &Role::name),
      field("color", &Role::color, P::optional), field("position", &Role::position),
      field("permissions", &Role::permissions), field("group", &Role::group, P::optional)};
};

template <>
struct RecordInfo<Override> {
  static constexpr std::string_view name = "Override";
  static constexpr auto fields =
      std::tuple{field("target", &Override::target), field("allow", &Override::allow), field("deny", &Override::deny)};
};

template <>
struct RecordInfo<RoleAssignment> {
  static constexpr std::string_view name = "RoleAssignment";
  static constexpr auto fields = std::tuple{field("role", &RoleAssignment::role), field("scope", &RoleAssignment::scope)};
};

template <>
struct RecordInfo<RolePosition> {
  static constexpr std::string_view name = "RolePosition";
  static constexpr auto fields =
      std::tuple{field("role", &RolePosition::role), field("position", &RolePosition::position)};
};

template <>
struct RecordInfo<Category> {
  static constexpr std::string_view name = "Category";
  static constexpr auto fields = std::tuple{field("id", &Category::id), field("name", &Category::name),
                                            field("position", &Category::position, P::defaulted)};
};

template <>
struct RecordInfo<CategoryOverrides> {
  static constexpr std::string_view name = "CategoryOverrides";
  static constexpr auto fields =
      std::tuple{field("category", &CategoryOverrides::category), field("overrides", &CategoryOverrides::overrides)};
};

template <>
struct RecordInfo<Channel> {
  static constexpr std::string_view name = "Channel";
  static constexpr auto fields = std::tuple{field("id", &Channel::id), field("category", &Channel::category, P::optional),
                                            field("overrides", &Channel::overrides)};
};

template <>
struct RecordInfo<ChannelInfo> {
  static constexpr std::string_view name = "ChannelInfo";
  // Lists only the keys that ChannelInfo adds. Those of the core come from RecordInfo<Channel>,
  // and as both sets share one JSON object, their names must not overlap: name, kind and position
  // here, id, category and overrides there.
  static constexpr auto fields = std::tuple{field("name", &ChannelInfo::name), field("kind", &ChannelInfo::kind),
                                            field("position", &ChannelInfo::position, P::defaulted)};
  static constexpr auto inner = &ChannelInfo::channel;
  // The name of the C++ member. It is not a key in the JSON object, because the inner record is
  // flattened into it.
  static constexpr std::string_view inner_name = "channel";
  // Matches the place of channel among the members of the struct, counted from 0. Moving the
  // member in ChannelInfo means changing this number too.
  static constexpr std::size_t inner_index = 0;
};

template <>
struct RecordInfo<Profile> {
  static constexpr std::string_view name = "Profile";
  static constexpr auto fields = std::tuple{
      field("username", &Profile::username), field("display_name", &Profile::display_name, P::optional),
      field("about", &Profile::about, P::optional), field("bot", &Profile::bot),
      field("avatar", &Profile::avatar, P::optional_defaulted)};
};

template <>
struct RecordInfo<Member> {
  static constexpr std::string_view name = "Member";
  static constexpr auto fields = std::tuple{field("user", &Member::user), field("assignments", &Member::assignments)};
};

template <>
struct RecordInfo<MemberInfo> {
  static constexpr std::string_view name = "MemberInfo";
  // The two server flags are marked as defaulted, and false is their value in a default-built
  // MemberInfo. The profile has no such mark.
  static constexpr auto fields =
      std::tuple{field("profile", &MemberInfo::profile), field("server_muted", &MemberInfo::server_muted, P::defaulted),
                 field("server_deafened", &MemberInfo::server_deafened, P::defaulted)};
  static constexpr auto inner = &MemberInfo::member;
  static constexpr std::string_view inner_name = "member";
  static constexpr std::size_t inner_index = 0;
};

template <>
struct RecordInfo<VoiceState> {
  static constexpr std::string_view name = "VoiceState";
  // self_stream and self_video are marked as defaulted, the two older-style flags self_muted and
  // self_deafened are not, although all four start as false in the struct.
  static constexpr auto fields = std::tuple{
      field("channel", &VoiceState::channel), field("self_muted", &VoiceState::self_muted),
      field("self_deafened", &VoiceState::self_deafened), field("self_stream", &VoiceState::self_stream, P::defaulted),
      field("self_video", &VoiceState::self_video, P::defaulted)};
};

template <>
struct RecordInfo<VoiceStateEntry> {
  static constexpr std::string_view name = "VoiceStateEntry";
  static constexpr auto fields = std::tuple{field("user", &VoiceStateEntry::user)};
  static constexpr auto inner = &VoiceStateEntry::state;
  static constexpr std::string_view inner_name = "state";
  // Here 1 and not 0, because user is declared before state in VoiceStateEntry. The resulting
  // object has user next to channel, self_muted and the other keys of VoiceState, with no "state"
  // key around them.
  static constexpr std::size_t inner_index = 1;
};

template <>
struct RecordInfo<UploadLimits> {
  static constexpr std::string_view name = "UploadLimits";
  static constexpr auto fields = std::tuple{
      field("max_file_size", &UploadLimits::max_file_size, P::defaulted),
      field("max_storage", &UploadLimits::max_storage, P::optional_defaulted),
      field("max_user_storage", &UploadLimits::max_user_storage, P::optional_defaulted),
      field("allowed_types", &UploadLimits::allowed_types, P::defaulted)};
};

template <>
struct RecordInfo<ServerSettings> {
  static constexpr std::string_view name = "ServerSettings";
  // All eight fields bear a defaulting mark, which is what makes {} a complete value. A field
  // added without one would break that, and with it the default of Snapshot's own settings key.
  // The same applies to UploadLimits, nested under "upload".
  static constexpr auto fields = std::tuple{
      field("description", &ServerSettings::description, P::optional_defaulted),
      field("icon", &ServerSettings::icon, P::optional_defaulted),
      field("join_policy", &ServerSettings::join_policy, P::defaulted),
      field("has_password", &ServerSettings::has_password, P::defaulted),
      field("default_channel", &ServerSettings::default_channel, P::optional_defaulted),
      field("upload", &ServerSettings::upload, P::defaulted),
      field("max_emojis", &ServerSettings::max_emojis, P::defaulted),
      field("sounds", &ServerSettings::sounds, P::defaulted)};
};

template <>
struct RecordInfo<Invite> {
  static constexpr std::string_view name = "Invite";
  // The three marked keys are the std::optional members. The counter uses is unmarked, although
  // the struct starts it at 0.
  static constexpr auto fields = std::tuple{
      field("id", &Invite::id),          field("prefix", &Invite::prefix),
      field("creator", &Invite::creator), field("created_ms", &Invite::created_ms),
      field("expires_ms", &Invite::expires_ms, P::optional), field("max_uses", &Invite::max_uses, P::optional),
      field("uses", &Invite::uses),      field("role", &Invite::role, P::optional)};
};

template <>
struct RecordInfo<Emoji> {
  static constexpr std::string_view name = "Emoji";
  static constexpr auto fields = std::tuple{field("id", &Emoji::id), field("name", &Emoji::name),
                                            field("file", &Emoji::file), field("animated", &Emoji::animated),
                                            field("creator", &Emoji::creator)};
};

template <>
struct RecordInfo<FileMeta> {
  static constexpr std::string_view name = "FileMeta";
  static constexpr auto fields = std::tuple{
      field("id", &FileMeta::id),     field("uploader", &FileMeta::uploader),       field("name", &FileMeta::name),
      field("content_type", &FileMeta::content_type), field("size", &FileMeta::size), field("sha256", &FileMeta::sha256),
      field("created_ms", &FileMeta::created_ms)};
};

template <>
struct RecordInfo<Ban> {
  static constexpr std::string_view name = "Ban";
  static constexpr auto fields =
      std::tuple{field("user", &Ban::user), field("username", &Ban::username), field("actor", &Ban::actor),
                 field("reason", &Ban::reason, P::optional), field("created_ms", &Ban::created_ms)};
};

template <>
struct RecordInfo<Conversation> {
  static constexpr std::string_view name = "Conversation";
  static constexpr auto fields =
      std::tuple{field("id", &Conversation::id), field("members", &Conversation::members),
                 field("title", &Conversation::title, P::optional_defaulted),
                 field("epoch", &Conversation::epoch, P::defaulted)};
};

template <>
struct RecordInfo<Attachment> {
  static constexpr std::string_view name = "Attachment";
  static constexpr auto fields =
      std::tuple{field("id", &Attachment::id), field("name", &Attachment::name),
                 field("content_type", &Attachment::content_type), field("size", &Attachment::size)};
};

template <>
struct RecordInfo<Snapshot> {
  static constexpr std::string_view name = "Snapshot";
  // The unmarked keys are name, owner, roles, categories, channels, members and voice_states. The
  // others may take a default: for the lists that is an empty vector, for settings the
  // default-built ServerSettings, and default_role becomes an empty optional.
  static constexpr auto fields = std::tuple{
      field("name", &Snapshot::name),
      field("owner", &Snapshot::owner),
      field("default_role", &Snapshot::default_role, P::optional),
      field("roles", &Snapshot::roles),
      field("categories", &Snapshot::categories),
      field("category_overrides", &Snapshot::category_overrides, P::defaulted),
      field("channels", &Snapshot::channels),
      field("members", &Snapshot::members),
      field("voice_states", &Snapshot::voice_states),
      field("settings", &Snapshot::settings, P::defaulted),
      field("emojis", &Snapshot::emojis, P::defaulted),
      field("invites", &Snapshot::invites, P::defaulted),
      field("bans", &Snapshot::bans, P::defaulted),
      field("files", &Snapshot::files, P::defaulted),
      field("conversations", &Snapshot::conversations, P::defaulted)};
};

// The snapshot is read often and whole; its readers are compiled once, in records.cpp.
Read<Snapshot> read_snapshot(TextReader& r);
// Builds the same record from a JSON tree that has already been parsed, where the overload above
// pulls it straight from the text.
Read<Snapshot> read_snapshot(const Value& v);

// Readers and debug forms compiled once, in records.cpp (see KORVANE_WIRE_EXTERN).
#define KORVANE_WIRE_RECORD_TYPES(X)                                                                    \
  X(OverrideTarget) X(Scope) X(MessageBody) X(Role) X(Override) X(RoleAssignment) X(RolePosition)      \
  X(Category) X(CategoryOverrides) X(Channel) X(ChannelInfo) X(Profile) X(Member) X(MemberInfo)        \
  X(VoiceState) X(VoiceStateEntry) X(UploadLimits) X(ServerSettings) X(Invite) X(Emoji) X(FileMeta)    \
  X(Ban) X(Conversation) X(Attachment) X(Snapshot)
// Applies KORVANE_WIRE_EXTERN to each type in the list, which names the three unions and all
// records described above; Color is not among them. The line has to stay below the descriptions,
// since a template specialisation must be declared before the first use that would instantiate it.
KORVANE_WIRE_RECORD_TYPES(KORVANE_WIRE_EXTERN)

}  // namespace korvane::wire
