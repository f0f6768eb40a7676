/*
 * Turns a loaded snapshot into the in-memory community, whose lists become maps keyed by id, and
 * hands out a pending snapshot once. Each list goes through build_map, which sorts it by key and
 * moves the elements out, so the conversion uses up the snapshot. Entries are not checked against
 * each other: overrides for a category that the snapshot doesn't list are carried over as they
 * are.
 */
#include "korvane/core/community.hpp"

#include <algorithm>
#include <utility>

namespace korvane::core {

namespace {

// Builds an ordered map from a list in one pass: pairs are sorted stably by key, and of equal
// keys only the last one (the latest in the list) is kept; entries are appended in key order.
template <class K, class V, class E, class KeyOf, class ValueOf>
std::map<K, V> build_map(std::vector<E>& list, KeyOf key_of, ValueOf value_of) {
  // Stability makes the last duplicate win: keys 3, 1, 3 sort to 1, 3, 3 with the later 3 still
  // last, and the loop skips the 3 that has an equal successor.
  std::stable_sort(list.begin(), list.end(), [&](const E& a, const E& b) { return key_of(a) < key_of(b); });
  std::map<K, V> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i + 1 < list.size() && key_of(list[i + 1]) == key_of(list[i])) continue;
    // Keys arrive in ascending order, so the end is the right hint and the tree is not searched
    // for each entry.
    out.emplace_hint(out.end(), key_of(list[i]), value_of(std::move(list[i])));
  }
  return out;
}

template <class K, class E, class KeyOf>
std::map<K, E> build_map(std::vector<E>& list, KeyOf key_of) {
  return build_map<K, E>(list, key_of, [](E&& e) { return std::move(e); });
}

}  // namespace

Community Community::from_snapshot(Snapshot s) {
  Community c;
  c.name = std::move(s.name);
  c.owner = s.owner;
  c.default_role = s.default_role;
  c.settings = std::move(s.settings);
  c.roles = build_map<RoleId>(s.roles, [](const Role& r) { return r.id; });
  c.category_overrides = build_map<CategoryId, std::vector<Override>>(
      s.category_overrides, [](const CategoryOverrides& o) { return o.category; },
      [](CategoryOverrides&& o) { return std::move(o.overrides); });
  c.categories = build_map<CategoryId>(s.categories, [](const Category& x) { return x.id; });
  c.channels = build_map<ChannelId>(s.channels, [](const ChannelInfo& x) { return x.channel.id; });
  c.members = build_map<UserId>(s.members, [](const MemberInfo& x) { return x.member.user; });
  c.voice_states = build_map<UserId, VoiceState>(
      s.voice_states, [](const VoiceStateEntry& e) { return e.user; }, [](VoiceStateEntry&& e) { return e.state; });
  c.invites = build_map<InviteId>(s.invites, [](const Invite& x) { return x.id; });
  c.bans = build_map<UserId>(s.bans, [](const Ban& x) { return x.user; });
  c.files = build_map<FileId>(s.files, [](const FileMeta& x) { return x.id; });
  c.emojis = build_map<EmojiId>(s.emojis, [](const Emoji& x) { return x.id; });
  c.conversations = build_map<ChannelId>(s.conversations, [](const Conversation& x) { return x.id; });
  return c;
}

Snapshot snapshot_or_empty(std::optional<Snapshot>& ready) {
  if (!ready) return Snapshot{};
  Snapshot out = std::move(*ready);
  // A moved-from optional still holds a value, so without the reset a second call would return the
  // emptied snapshot instead of a default one.
  ready.reset();
  return out;
}

}  // namespace korvane::core
