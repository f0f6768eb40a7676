#pragma once

// The web UI's whole picture of one instance, derived from its community state and the own
// user id: every list in display order, the own permissions per channel, the users in each
// voice room, and what the own user may do to each member. It owns copies of everything, so
// it can be written out after the community's lock is released. Rebuilt whole after every
// change; never updated in place.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/core/community.hpp"
#include "korvane/wire/json_writer.hpp"

namespace korvane::desktop {

// What the own user may do to a member with one moderation permission.
enum class Capability : std::uint8_t { yes, no_permission, is_self, is_owner, rank_too_low };

std::string_view capability_text(Capability capability);

// A channel, a voice room or a direct conversation.
struct ChannelView {
  ChannelId id;
  std::string name;  // a conversation's title, or its other members' names
  ChannelKind kind = ChannelKind::text;
  Permissions permissions;
  std::vector<UserId> voice_members;  // by user id
  std::optional<CategoryId> category;
  std::vector<Override> overrides;
  std::optional<std::vector<UserId>> members;  // direct conversations only, as stored
  friend bool operator==(const ChannelView&, const ChannelView&) = default;
};

struct CategoryView {
  CategoryId id;
  std::string name;
  std::vector<ChannelView> channels;  // visible or not, by position
  std::vector<Override> overrides;
  friend bool operator==(const CategoryView&, const CategoryView&) = default;
};

struct MemberView {
  UserId user;
  std::string username;
  std::optional<std::string> display_name;
  std::optional<std::string> about;
  bool bot = false;
  bool owner = false;
  std::optional<Color> color;               // of the highest server role that has one
  std::vector<RoleId> roles;                // server roles, highest first
  std::vector<RoleAssignment> scoped_roles;  // channel and category assignments, as stored
  std::optional<RoleId> hoist;              // the highest server role
  std::optional<FileId> avatar;
  bool server_muted = false;
  bool server_deafened = false;
  Capability kick = Capability::no_permission;
  Capability ban = Capability::no_permission;
  Capability mute = Capability::no_permission;
  Capability move = Capability::no_permission;
  friend bool operator==(const MemberView&, const MemberView&) = default;
};

struct VoiceStateView {
  bool muted = false;  // self-muted or self-deafened
  bool deafened = false;
  bool streaming = false;
  bool video = false;
  friend bool operator==(const VoiceStateView&, const VoiceStateView&) = default;
};

struct View {
  UserId me;
  std::string name;
  UserId owner;
  Permissions permissions;
  std::vector<CategoryView> categories;
  std::vector<ChannelView> uncategorized;
  std::vector<Role> roles;
  std::optional<RoleId> default_role;
  std::vector<RoleId> manageable_roles;
  std::vector<MemberView> members;
  std::vector<FileMeta> files;
  std::vector<Invite> invites;
  std::vector<Emoji> emojis;
  ServerSettings settings;
  std::vector<Ban> bans;
  std::vector<std::pair<UserId, VoiceStateView>> voice_states;  // by user id
  std::vector<ChannelView> conversations;
  friend bool operator==(const View&, const View&) = default;

  // The view object as compact JSON, appended to the writer as one value.
  void serialize(wire::JsonWriter& out) const;
  std::string to_json() const;
};

View build_view(const core::Community& community, UserId me);

// Builds the views of one community again and again, after every change. The large lists keep
// their memory from one build to the next, so a rebuild needs little fresh memory. Each
// member's view, sort key and JSON are kept too: a member whose record, whose server roles and
// the own user's side (the owner, the own rank and permissions) are as they were in the last
// build is neither built nor written again, and the members' array is rewritten only where it
// changed. The result is always what a fresh build gives.
class ViewBuilder {
 public:
  ViewBuilder();
  ~ViewBuilder();
  ViewBuilder(ViewBuilder&&) noexcept;
  ViewBuilder& operator=(ViewBuilder&&) noexcept;

  // The view of the community now; it stays as it is until the next build.
  const View& build(const core::Community& community, UserId me);
  // The same when `applied` is the one change to the community since the last build of this
  // builder, applied by Community::apply: the members, files and invites it cannot have changed
  // are not looked at.
  const View& build(const core::Community& community, UserId me, const DomainEvent& applied);
  const View& view() const { return view_; }
  // The last view built, written as View::serialize writes it, from the kept texts.
  void serialize(wire::JsonWriter& out) const;
  // Hands the last view over; the next build starts afresh.
  View take();

  struct Scratch;
  struct Touched;

 private:
  const View& build(const core::Community& community, UserId me, const Touched* touched);

  View view_;
  std::unique_ptr<Scratch> scratch_;
};

// The sort key of a display name: the whole text lower-cased with full Unicode case mapping
// (a final capital sigma becomes U+03C2), compared as UTF-8 bytes.
std::string display_sort_key(std::string_view name);

}  // namespace korvane::desktop
