#pragma once

// The in-memory state of one instance's community: built whole from a snapshot, then changed
// one domain event at a time. Plain data: no I/O, no lock, no errors.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvane/wire/events.hpp"
#include "korvane/wire/records.hpp"

namespace korvane::core {

// The largest position and the owner's rank.
inline constexpr std::uint32_t kMaxPosition = 4294967295u;
// The id of the channel core the view passes to evaluate a category: it matches no channel.
inline constexpr ChannelId kCategoryProbe{18446744073709551615ull};

// Why a moderation check refused.
enum class Refusal : std::uint8_t { IsSelf, IsOwner, RankTooLow };

struct ModerationError {
  struct UnknownActor {
    friend bool operator==(const UnknownActor&, const UnknownActor&) = default;
  };
  struct UnknownTarget {
    UserId user;
    friend bool operator==(const UnknownTarget&, const UnknownTarget&) = default;
  };
  struct Refused {
    Refusal reason;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct MissingPermissions {
    Permissions required;
    friend bool operator==(const MissingPermissions&, const MissingPermissions&) = default;
  };
  std::variant<UnknownActor, UnknownTarget, Refused, MissingPermissions> kind;
  friend bool operator==(const ModerationError&, const ModerationError&) = default;
};

using ModerationResult = std::expected<std::reference_wrapper<const MemberInfo>, ModerationError>;

class Community {
 public:
  std::string name;
  UserId owner;
  std::optional<RoleId> default_role;
  std::map<RoleId, Role> roles;
  std::map<CategoryId, std::vector<Override>> category_overrides;
  std::map<CategoryId, Category> categories;
  std::map<ChannelId, ChannelInfo> channels;
  std::map<UserId, MemberInfo> members;
  std::map<UserId, VoiceState> voice_states;
  ServerSettings settings;
  std::map<InviteId, Invite> invites;
  std::map<UserId, Ban> bans;
  std::map<FileId, FileMeta> files;
  std::map<EmojiId, Emoji> emojis;
  std::map<ChannelId, Conversation> conversations;

  // The empty community.
  Community() = default;

  // Consumes the snapshot; of entries sharing a key, the last one in its list wins.
  static Community from_snapshot(Snapshot snapshot);
  // A deep copy that shares nothing with this state.
  Community clone() const { return *this; }

  // --- Permissions (read only, never allocate) ---
  // Server-level permissions; the empty set for a non-member, the owner included.
  Permissions permissions(UserId user) const;
  // kMaxPosition for the owner; else the highest position among the member's server roles.
  std::optional<std::uint32_t> rank(UserId user) const;
  // On success the target's member record.
  ModerationResult check_moderation(UserId actor, UserId target, Permissions required) const;
  // Permissions in a channel or in a direct conversation.
  Permissions channel_permissions(UserId user, ChannelId channel) const;
  // The evaluation for a member in a channel core that need not be stored here.
  Permissions effective_permissions(const Member& member, const Channel& channel) const;

  // --- Display order: by position, then id ---
  std::vector<std::reference_wrapper<const ChannelInfo>> channels_in(std::optional<CategoryId> category) const;
  std::vector<std::reference_wrapper<const Category>> sorted_categories() const;

  // --- Events ---
  // Applies one domain event in place; never fails.
  void apply(const DomainEvent& event);
  // Removes the member, its voice state and its conversation memberships, then every
  // conversation left without members.
  void remove_member(UserId user);
  // The position that places a channel last in the list of `category` (none: uncategorised).
  std::uint32_t next_channel_position(std::optional<CategoryId> category) const;

  friend bool operator==(const Community&, const Community&) = default;

 private:
  std::uint32_t next_category_position() const;
  friend struct Reducer;
};

// The capability text the view shows for a moderation outcome: "yes", "is_self", "is_owner",
// "rank_too_low", or "no_permission" for every other failure.
std::string_view capability_text(const ModerationResult& result);

bool contains_assignment(const std::vector<RoleAssignment>& list, const RoleAssignment& assignment);
void remove_assignment(std::vector<RoleAssignment>& list, const RoleAssignment& assignment);

// The snapshot of a connection's ready message, taken out of its holder; the empty snapshot
// once it has been taken.
Snapshot snapshot_or_empty(std::optional<Snapshot>& ready);

// The same on a gateway handle that carries the ready snapshot as `snapshot`.
template <class Gateway>
  requires requires(Gateway& g) {
    { g.snapshot } -> std::same_as<std::optional<Snapshot>&>;
  }
Snapshot snapshot_or_empty(Gateway& gateway) {
  return snapshot_or_empty(gateway.snapshot);
}

}  // namespace korvane::core
