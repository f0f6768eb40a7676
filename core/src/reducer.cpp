/*
 * Changes the community state in response to one event at a time. apply visits the event with a
 * Reducer that holds a reference to the community, and the overload for the event's type edits the
 * maps in place. New categories and channels, and channels that change category through an update
 * or a category's deletion, go to the end of their group, with positions capped instead of
 * wrapping. Deleting a role, category, channel or file also clears ids that other entries hold of
 * it.
 */
#include <algorithm>
#include <limits>

#include "korvane/core/community.hpp"

// The event reducer. Three rules for unknown ids: an event carrying a whole record inserts or
// replaces it; an event changing part of an entry ignores an unknown one; a deletion runs all
// its clean-up steps whether or not the entry existed.

namespace korvane::core {

namespace {

using E = DomainEvent;

// Widened to 64 bits before adding, so a position plus an index can't wrap around at 32 bits:
// kMaxPosition plus 1 stays kMaxPosition.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  std::uint64_t sum = std::uint64_t{a} + b;
  return sum > kMaxPosition ? kMaxPosition : static_cast<std::uint32_t>(sum);
}

// Positions from a list index; a list longer than the position range stays at the top.
std::uint32_t index_position(std::size_t i) { return saturating_add(0, i); }

template <class T, class Pred>
void erase_if_vec(std::vector<T>& v, Pred pred) {
  v.erase(std::remove_if(v.begin(), v.end(), pred), v.end());
}

bool targets_role(const Override& o, RoleId role) {
  const auto* r = std::get_if<OverrideTarget::Role>(&o.target.v);
  return r && r->value == role;
}

}  // namespace

bool contains_assignment(const std::vector<RoleAssignment>& list, const RoleAssignment& assignment) {
  return std::find(list.begin(), list.end(), assignment) != list.end();
}

// Removes every equal entry, so a list that came with duplicates loses the assignment in one call.
void remove_assignment(std::vector<RoleAssignment>& list, const RoleAssignment& assignment) {
  erase_if_vec(list, [&](const RoleAssignment& a) { return a == assignment; });
}

// Gives one past the highest position in the category, or among the uncategorized channels when
// none is given; an empty group starts at 0. Positions 0 and 4 give 5, so gaps are not filled.
// Once kMaxPosition is reached the result repeats, and the display order then falls back to the
// ids.
std::uint32_t Community::next_channel_position(std::optional<CategoryId> category) const {
  std::optional<std::uint32_t> next;
  for (const auto& [id, info] : channels)
    if (info.channel.category == category) next = std::max(next.value_or(0), saturating_add(info.position, 1));
  return next.value_or(0);
}

std::uint32_t Community::next_category_position() const {
  std::optional<std::uint32_t> next;
  for (const auto& [id, category] : categories) next = std::max(next.value_or(0), saturating_add(category.position, 1));
  return next.value_or(0);
}

// Also works for a user who is not a member, whose voice state and conversation places are still
// removed. A conversation goes when its last participant does.
void Community::remove_member(UserId user) {
  members.erase(user);
  voice_states.erase(user);
  for (auto it = conversations.begin(); it != conversations.end();) {
    auto& list = it->second.members;
    erase_if_vec(list, [&](UserId u) { return u == user; });
    // Erasing invalidates the current iterator, so the loop continues from the one that erase
    // returns.
    it = list.empty() ? conversations.erase(it) : std::next(it);
  }
}

struct Reducer {
  Community& c;

  // Strips every role assignment whose scope matches.
  template <class Pred>
  void strip_assignments(Pred pred) {
    for (auto& [id, m] : c.members) erase_if_vec(m.member.assignments, pred);
  }

  // --- Members and roles ---
  void operator()(const E::MemberJoined& e) {
    // A user who joins again starts over: earlier roles and the two flags at the end are not kept.
    c.members.insert_or_assign(e.user, MemberInfo{Member{e.user, {}}, e.profile, false, false});
  }
  void operator()(const E::MemberLeft& e) { c.remove_member(e.user); }
  void operator()(const E::BotRemoved& e) { c.remove_member(e.user); }
  void operator()(const E::ProfileUpdated& e) {
    if (auto m = c.members.find(e.user); m != c.members.end()) m->second.profile = e.profile;
  }
  void operator()(const E::RoleCreated& e) { c.roles.insert_or_assign(e.role.id, e.role); }
  void operator()(const E::RoleUpdated& e) { c.roles.insert_or_assign(e.role.id, e.role); }
  // Assignments and overrides that name the role go with it, so a role created later under the
  // same id doesn't inherit them. Invites stay and only lose their role.
  void operator()(const E::RoleDeleted& e) {
    const RoleId role = e.role;
    c.roles.erase(role);
    strip_assignments([&](const RoleAssignment& a) { return a.role == role; });
    for (auto& [id, ch] : c.channels) erase_if_vec(ch.channel.overrides, [&](const Override& o) { return targets_role(o, role); });
    // A list emptied here stays, empty.
    for (auto& [id, list] : c.category_overrides) erase_if_vec(list, [&](const Override& o) { return targets_role(o, role); });
    if (c.default_role == role) c.default_role.reset();
    for (auto& [id, invite] : c.invites)
      if (invite.role == role) invite.role.reset();
  }
  // Roles that the event doesn't list keep their position, and unknown ones are skipped.
  void operator()(const E::RolesReordered& e) {
    for (const auto& p : e.positions)
      if (auto r = c.roles.find(p.role); r != c.roles.end()) r->second.position = p.position;
  }
  void operator()(const E::RoleAssigned& e) {
    auto m = c.members.find(e.user);
    if (m == c.members.end()) return;
    auto& list = m->second.member.assignments;
    // Applying the same event twice must not store the assignment twice.
    if (!contains_assignment(list, e.assignment)) list.push_back(e.assignment);
  }
  void operator()(const E::RoleUnassigned& e) {
    if (auto m = c.members.find(e.user); m != c.members.end()) remove_assignment(m->second.member.assignments, e.assignment);
  }

  // --- Categories, channels and overrides ---
  void operator()(const E::CategoryCreated& e) {
    // An existing entry with the same id is counted as well, so a category created again ends up
    // behind its own old position.
    std::uint32_t position = c.next_category_position();
    c.categories.insert_or_assign(e.category, Category{e.category, e.name, position});
  }
  void operator()(const E::CategoryUpdated& e) {
    if (auto k = c.categories.find(e.category); k != c.categories.end()) k->second.name = e.name;
  }
  void operator()(const E::CategoryOverridesUpdated& e) {
    // For the permission calculation an empty list equals no entry, so none is kept. A list for an
    // unknown category is dropped.
    if (e.overrides.empty()) {
      c.category_overrides.erase(e.category);
    } else if (c.categories.contains(e.category)) {
      c.category_overrides.insert_or_assign(e.category, e.overrides);
    }
  }
  // The category's channels are not deleted but appended to the uncategorized ones in display
  // order: if those reach position 4, three moved channels get 5, 6 and 7. For an unknown category
  // no channel moves, but its overrides and scoped assignments are still removed.
  void operator()(const E::CategoryDeleted& e) {
    const CategoryId category = e.category;
    c.category_overrides.erase(category);
    if (c.categories.erase(category) > 0) {
      std::vector<ChannelId> moved;
      for (const ChannelInfo& info : c.channels_in(category)) moved.push_back(info.channel.id);
      // Taken once before any channel moves, because the loop adds the index itself and would
      // otherwise count moved channels twice.
      std::uint32_t base = c.next_channel_position(std::nullopt);
      for (std::size_t i = 0; i < moved.size(); ++i) {
        auto& info = c.channels.at(moved[i]);
        info.channel.category.reset();
        info.position = saturating_add(base, i);
      }
    }
    strip_assignments([&](const RoleAssignment& a) {
      const auto* k = std::get_if<Scope::Category>(&a.scope.v);
      return k && k->value == category;
    });
  }
  void operator()(const E::CategoriesReordered& e) {
    // An unknown id still uses up its index: a known, an unknown and a known category give
    // positions 0 and 2.
    for (std::size_t i = 0; i < e.categories.size(); ++i)
      if (auto k = c.categories.find(e.categories[i]); k != c.categories.end()) k->second.position = index_position(i);
  }
  void operator()(const E::ChannelCreated& e) {
    std::uint32_t position = c.next_channel_position(e.category);
    c.channels.insert_or_assign(e.channel,
                                ChannelInfo{Channel{e.channel, e.category, e.overrides}, e.name, e.kind, position});
  }
  void operator()(const E::ChannelUpdated& e) {
    // Computed while the channel is still in its old category, so a move places it behind the
    // channels already in the new one. Without a change of category the value is unused and the
    // channel keeps its place.
    std::uint32_t position = c.next_channel_position(e.category);
    auto ch = c.channels.find(e.channel);
    if (ch == c.channels.end()) return;
    auto& info = ch->second;
    if (info.channel.category != e.category) {
      info.channel.category = e.category;
      info.position = position;
    }
    info.name = e.name;
  }
  void operator()(const E::ChannelOverridesUpdated& e) {
    if (auto ch = c.channels.find(e.channel); ch != c.channels.end()) ch->second.channel.overrides = e.overrides;
  }
  void operator()(const E::ChannelDeleted& e) {
    const ChannelId channel = e.channel;
    c.channels.erase(channel);
    if (c.settings.default_channel == channel) c.settings.default_channel.reset();
    // Users who were in the channel are no longer in voice at all.
    std::erase_if(c.voice_states, [&](const auto& entry) { return entry.second.channel == channel; });
    strip_assignments([&](const RoleAssignment& a) {
      const auto* ch = std::get_if<Scope::Channel>(&a.scope.v);
      return ch && ch->value == channel;
    });
  }
  void operator()(const E::ChannelsReordered& e) {
    // A reorder can also move channels, since the listed ones take the event's category. An
    // unknown category stops the whole event, or channels would point to a category that doesn't
    // exist. Channels not listed keep their category and position.
    if (e.category && !c.categories.contains(*e.category)) return;
    for (std::size_t i = 0; i < e.channels.size(); ++i) {
      if (auto ch = c.channels.find(e.channels[i]); ch != c.channels.end()) {
        ch->second.channel.category = e.category;
        ch->second.position = index_position(i);
      }
    }
  }

  // --- Events that leave the state unchanged ---
  void operator()(const E::MessageCreated&) {}
  void operator()(const E::ReactionAdded&) {}
  void operator()(const E::ReactionRemoved&) {}
  // The member stays in the state here; only MemberLeft, BotRemoved and MemberBanned take one out.
  void operator()(const E::MemberKicked&) {}
  void operator()(const E::MemberDisconnected&) {}

  // --- Voice, server, invites, bans ---
  void operator()(const E::VoiceStateChanged& e) {
    // No channel means the user has left voice. Otherwise the entry is replaced as a whole, and
    // nothing of the earlier flags remains.
    if (!e.channel) {
      c.voice_states.erase(e.user);
      return;
    }
    c.voice_states.insert_or_assign(e.user,
                                    VoiceState{*e.channel, e.self_muted, e.self_deafened, e.self_stream, e.self_video});
  }
  void operator()(const E::ServerUpdated& e) {
    c.name = e.name;
    c.settings = e.settings;
  }
  void operator()(const E::InviteCreated& e) { c.invites.insert_or_assign(e.invite.id, e.invite); }
  void operator()(const E::InviteUsed& e) {
    // The use count shares the cap of the positions and stops at kMaxPosition instead of wrapping
    // to 0.
    if (auto i = c.invites.find(e.invite); i != c.invites.end()) i->second.uses = saturating_add(i->second.uses, 1);
  }
  void operator()(const E::InviteRevoked& e) { c.invites.erase(e.invite); }
  void operator()(const E::MemberBanned& e) {
    // The ban is stored whether or not the user was a member.
    c.remove_member(e.ban.user);
    c.bans.insert_or_assign(e.ban.user, e.ban);
  }
  void operator()(const E::MemberUnbanned& e) { c.bans.erase(e.user); }
  void operator()(const E::MemberVoiceModerated& e) {
    if (auto m = c.members.find(e.user); m != c.members.end()) {
      m->second.server_muted = e.muted;
      m->second.server_deafened = e.deafened;
    }
  }

  // --- Files and emoji ---
  void operator()(const E::FileUploaded& e) { c.files.insert_or_assign(e.file.id, e.file); }
  // An emoji is erased together with its file, and so is a sound entry, while the icon and avatars
  // are only unset.
  void operator()(const E::FileDeleted& e) {
    const FileId file = e.file;
    c.files.erase(file);
    if (c.settings.icon == file) c.settings.icon.reset();
    std::erase_if(c.settings.sounds, [&](const auto& entry) { return entry.second == file; });
    for (auto& [id, m] : c.members)
      if (m.profile.avatar == file) m.profile.avatar.reset();
    std::erase_if(c.emojis, [&](const auto& entry) { return entry.second.file == file; });
  }
  void operator()(const E::EmojiCreated& e) { c.emojis.insert_or_assign(e.emoji.id, e.emoji); }
  void operator()(const E::EmojiUpdated& e) { c.emojis.insert_or_assign(e.emoji.id, e.emoji); }
  void operator()(const E::EmojiDeleted& e) { c.emojis.erase(e.emoji); }

  // --- Direct conversations ---
  void operator()(const E::ConversationCreated& e) { c.conversations.insert_or_assign(e.conversation.id, e.conversation); }
  void operator()(const E::ConversationLeft& e) {
    auto conv = c.conversations.find(e.conversation);
    if (conv == c.conversations.end()) return;
    auto& list = conv->second.members;
    erase_if_vec(list, [&](UserId u) { return u == e.user; });
    if (list.empty()) c.conversations.erase(conv);
  }
  // The epoch comes from the event and is not counted up from the stored one, so applying a commit
  // with epoch 4 twice stores 5 both times.
  void operator()(const E::ConversationCommitted& e) {
    auto conv = c.conversations.find(e.conversation);
    if (conv == c.conversations.end()) return;
    // The epoch after the commit; at the top of the range it stays there instead of wrapping.
    conv->second.epoch = e.epoch == std::numeric_limits<std::uint64_t>::max() ? e.epoch : e.epoch + 1;
  }
};

// std::visit compiles only if Reducer accepts every alternative of the variant, so a new event
// type needs an overload even when it changes nothing.
void Community::apply(const DomainEvent& event) { std::visit(Reducer{*this}, event.v); }

}  // namespace korvane::core
