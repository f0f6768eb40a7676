/*
 * Works out what a user may do across the server, in one channel, and to another member. The
 * server-wide rights and the rank look only at server-wide role assignments, while the channel
 * calculation adds scoped roles and layers of overrides. Conversations bypass that calculation and
 * give fixed rights. The moderation check combines membership, rights and rank into one result,
 * which capability_text turns into a word. Assignments that name an unknown role count for
 * nothing.
 */
#include <algorithm>

#include "korvane/core/community.hpp"

// Permission questions. Every lookup is by id in an ordered map and nothing here allocates:
// the view asks these for every member and channel after every event.

namespace korvane::core {

namespace {

bool is_server(const Scope& s) { return std::holds_alternative<Scope::Server>(s.v); }

// Whether the assignment's scope is this channel or this channel's category.
bool scoped_to(const Scope& s, const Channel& channel) {
  if (const auto* c = std::get_if<Scope::Channel>(&s.v)) return c->value == channel.id;
  // A channel without a category matches no category scope.
  if (const auto* k = std::get_if<Scope::Category>(&s.v)) return channel.category && k->value == *channel.category;
  return false;
}

// Overrides of one layer are collected before they are applied, so their order in the list doesn't
// matter and an allow beats a deny: p = 3, deny = 3 and allow = 1 give 1.
struct Merged {
  Permissions allow;
  Permissions deny;
  Permissions apply(Permissions p) const { return (p & ~deny) | allow; }
};

}  // namespace

// The owner gets everything only while being a member, since the lookup comes first. An
// administrator role held for a single channel or category doesn't count here.
Permissions Community::permissions(UserId user) const {
  auto m = members.find(user);
  if (m == members.end()) return Permissions::none();
  Permissions bits;
  for (const auto& a : m->second.member.assignments) {
    if (!is_server(a.scope)) continue;
    if (auto r = roles.find(a.role); r != roles.end()) bits |= r->second.permissions;
  }
  if (bits.contains(Permissions::ADMINISTRATOR) || user == owner) return Permissions::all();
  return bits;
}

// Takes the highest position among the user's server-wide roles: 2 and 7 give 7. No value means no
// such role, which differs from rank 0. The owner ranks at the top without a lookup.
std::optional<std::uint32_t> Community::rank(UserId user) const {
  if (user == owner) return kMaxPosition;
  auto m = members.find(user);
  if (m == members.end() || roles.empty()) return std::nullopt;
  std::optional<std::uint32_t> best;
  for (const auto& a : m->second.member.assignments) {
    if (!is_server(a.scope)) continue;
    if (auto r = roles.find(a.role); r != roles.end()) best = std::max(best.value_or(0), r->second.position);
  }
  return best;
}

// The order of the checks decides which error is reported: an owner acting on themselves gets
// IsSelf, not IsOwner. The returned reference points into members and is valid only until that
// entry is erased.
ModerationResult Community::check_moderation(UserId actor, UserId target, Permissions required) const {
  using E = ModerationError;
  if (!members.contains(actor)) return std::unexpected(E{E::UnknownActor{}});
  auto t = members.find(target);
  if (t == members.end()) return std::unexpected(E{E::UnknownTarget{target}});
  if (actor == target) return std::unexpected(E{E::Refused{Refusal::IsSelf}});
  if (target == owner) return std::unexpected(E{E::Refused{Refusal::IsOwner}});
  if (!permissions(actor).contains(required)) return std::unexpected(E{E::MissingPermissions{required}});
  auto actor_rank = rank(actor);
  if (!actor_rank) return std::unexpected(E{E::Refused{Refusal::RankTooLow}});
  // Equal ranks are refused too, even for administrators, so 5 cannot act on 5. A target without a
  // rank passes.
  if (auto target_rank = rank(target); target_rank && *actor_rank <= *target_rank)
    return std::unexpected(E{E::Refused{Refusal::RankTooLow}});
  return std::cref(t->second);
}

Permissions Community::channel_permissions(UserId user, ChannelId channel) const {
  // Conversations are looked up first and ignore roles and ownership: even the owner gets nothing
  // in one they don't take part in.
  if (auto conv = conversations.find(channel); conv != conversations.end()) {
    const auto& list = conv->second.members;
    bool in_conversation = std::find(list.begin(), list.end(), user) != list.end();
    if (in_conversation && members.contains(user))
      return Permissions::from_bits_truncate(Permissions::VIEW_CHANNEL | Permissions::READ_HISTORY |
                                             Permissions::SEND_MESSAGES);
    return Permissions::none();
  }
  auto ch = channels.find(channel);
  auto m = members.find(user);
  if (ch == channels.end() || m == members.end()) return Permissions::none();
  return effective_permissions(m->second.member, ch->second.channel);
}

Permissions Community::effective_permissions(const Member& member, const Channel& channel) const {
  // One pass over the assignments: the server roles' bits, the scoped roles' bits, and
  // whether either holds the administrator flag.
  Permissions base;
  Permissions scoped;
  for (const auto& a : member.assignments) {
    bool server = is_server(a.scope);
    if (!server && !scoped_to(a.scope, channel)) continue;
    auto r = roles.find(a.role);
    if (r == roles.end()) continue;
    (server ? base : scoped) |= r->second.permissions;
  }
  // Administrators leave before the overrides are read, so no deny reaches them. A scoped
  // administrator role is enough for a channel in its scope.
  if (base.contains(Permissions::ADMINISTRATOR) || scoped.contains(Permissions::ADMINISTRATOR))
    return Permissions::all();
  if (member.user == owner) return Permissions::all();

  // An override applies to everyone, or to a role the member holds server-wide.
  auto holds_server_role = [&](RoleId role) {
    if (!roles.contains(role)) return false;
    return std::any_of(member.assignments.begin(), member.assignments.end(),
                       [&](const RoleAssignment& a) { return a.role == role && is_server(a.scope); });
  };
  auto merge_general = [&](const std::vector<Override>& list) {
    Merged m;
    for (const auto& o : list) {
      bool applies = std::holds_alternative<OverrideTarget::Everyone>(o.target.v);
      if (const auto* r = std::get_if<OverrideTarget::Role>(&o.target.v)) applies = holds_server_role(r->value);
      if (!applies) continue;
      m.allow |= o.allow;
      m.deny |= o.deny;
    }
    return m;
  };
  auto merge_member = [&](const std::vector<Override>& list) {
    Merged m;
    for (const auto& o : list) {
      const auto* t = std::get_if<OverrideTarget::Member>(&o.target.v);
      if (!t || t->value != member.user) continue;
      m.allow |= o.allow;
      m.deny |= o.deny;
    }
    return m;
  };

  const std::vector<Override>* category_list = nullptr;
  if (channel.category) {
    auto it = category_overrides.find(*channel.category);
    if (it != category_overrides.end() && !it->second.empty()) category_list = &it->second;
  }

  // Later steps win over earlier ones: category then channel overrides for everyone and roles,
  // then scoped roles, then the member's own overrides. A right the category denies to everyone
  // comes back through a channel allow. Scoped bits are added after the general denies and so
  // escape them, but a member deny still removes them.
  Permissions p = base;
  if (category_list) p = merge_general(*category_list).apply(p);
  p = merge_general(channel.overrides).apply(p);
  p |= scoped;
  if (category_list) p = merge_member(*category_list).apply(p);
  p = merge_member(channel.overrides).apply(p);
  return p;
}

std::string_view capability_text(const ModerationResult& result) {
  if (result) return "yes";
  if (const auto* refused = std::get_if<ModerationError::Refused>(&result.error().kind)) {
    switch (refused->reason) {
      case Refusal::IsSelf: return "is_self";
      case Refusal::IsOwner: return "is_owner";
      case Refusal::RankTooLow: return "rank_too_low";
    }
  }
  // Unknown users and missing permissions share this answer.
  return "no_permission";
}

}  // namespace korvane::core
