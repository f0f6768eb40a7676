#include "korvane/desktop/view.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <map>
#include <memory>

#include "korvane/core/writers.hpp"
#include "korvane/sdk/api_records.hpp"

namespace korvane::desktop {

// What a build needs beside the view; kept between builds with its memory.
struct ViewBuilder::Scratch {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Ranked {
    RoleId id;
    std::uint32_t position = 0;
  };
  // The own user's side of the moderation checks, worked out once per build.
  struct Moderator {
    UserId me;
    UserId owner;
    bool member = false;
    Permissions permissions;
    std::optional<std::uint32_t> rank;
    friend bool operator==(const Moderator&, const Moderator&) = default;

    Capability check(UserId target, std::optional<std::uint32_t> target_rank, std::uint64_t bit) const;
  };
  // Everything a member's view reads beside the member's own record.
  struct Context {
    Moderator moderator;
    std::map<RoleId, Role> roles;
  };
  // One member as the last build left it.
  struct Entry {
    UserId user;
    MemberInfo input;  // the record the view was built from
    MemberView view;
    std::optional<std::uint32_t> hoist;  // the hoist role's position
    std::string text;                    // the lower-cased name
    std::string json;                    // the view as a JSON object
  };
  std::optional<Context> context;
  std::vector<Entry> entries;  // by user id
  std::vector<Entry> spare;    // the next entries while members come and go
  std::vector<std::size_t> order;  // entry indices in display order
  std::vector<std::size_t> last;   // the last build's order
  // The last build's entry index -> this build's; kNone when the member is gone or was built
  // again.
  std::vector<std::size_t> moved;
  std::vector<std::size_t> kept;
  std::vector<std::size_t> fresh;  // the entries built in this build
  // The members' JSON array, the entries' objects in display order, and where each entry's
  // object stands in it (by entry index). Rewritten after each build from the last one, in
  // runs of unchanged neighbours, into the spare text.
  std::string members_json;
  std::string spare_json;
  std::vector<std::size_t> at;
  std::vector<std::size_t> spare_at;
  std::vector<std::uint8_t> is_fresh;
  std::vector<RoleId> changed_roles;  // since the last build, by id
  // The files' and invites' JSON arrays, written when their lists were copied.
  bool lists_written = false;
  std::string files_json;
  std::string invites_json;
  std::vector<Ranked> ranked;
};

// The same outcomes as Community::check_moderation, in the same order of checks.
Capability ViewBuilder::Scratch::Moderator::check(UserId target, std::optional<std::uint32_t> target_rank,
                                                  std::uint64_t bit) const {
  if (!member) return Capability::no_permission;
  if (target == me) return Capability::is_self;
  if (target == owner) return Capability::is_owner;
  if (!permissions.contains(bit)) return Capability::no_permission;
  if (!rank) return Capability::rank_too_low;
  if (target_rank && *rank <= *target_rank) return Capability::rank_too_low;
  return Capability::yes;
}

namespace {

// Root-locale case mapping: the result does not depend on the user's language.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map = [] {
    UErrorCode error = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, void (*)(UCaseMap*)>(ucasemap_open("root", 0, &error), &ucasemap_close);
  }();
  return map.get();
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

using Ranked = ViewBuilder::Scratch::Ranked;

// The sort key of a name, written over `out`.
void lower_case_into(std::string& out, std::string_view name) {
  if (is_ascii(name)) {
    out.assign(name);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return;
  }
  // Lower-casing can lengthen a text (İ becomes i and a combining dot).
  out.resize(name.size() * 3 + 4);
  UErrorCode error = U_ZERO_ERROR;
  const int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()), name.data(),
                                         static_cast<int32_t>(name.size()), &error);
  if (U_FAILURE(error)) out.assign(name);
  else out.resize(static_cast<std::size_t>(n));
}

using Moderator = ViewBuilder::Scratch::Moderator;
using Entry = ViewBuilder::Scratch::Entry;
constexpr std::size_t kNone = ViewBuilder::Scratch::kNone;

// Fills `v` in place (keeping the memory of its texts and lists); `server` is scratch space.
void fill_member(MemberView& v, const core::Community& c, const MemberInfo& info, const Moderator& moderator,
                 std::vector<Ranked>& server, std::optional<std::uint32_t>& hoist_position) {
  v.user = info.member.user;
  v.scoped_roles.clear();
  v.roles.clear();
  v.hoist.reset();
  v.color.reset();
  hoist_position.reset();
  server.clear();
  std::optional<Ranked> coloured;
  for (const auto& a : info.member.assignments) {
    if (!std::holds_alternative<Scope::Server>(a.scope.v)) {
      v.scoped_roles.push_back(a);
      continue;
    }
    auto role = c.roles.find(a.role);
    if (role == c.roles.end()) continue;
    const Ranked r{a.role, role->second.position};
    // Highest position first; equal positions keep the assignment order (a stable insertion).
    auto at = std::find_if(server.begin(), server.end(), [&](const Ranked& x) { return x.position < r.position; });
    server.insert(at, r);
    // Of equal positions, the later assignment wins.
    if (!hoist_position || r.position >= *hoist_position) {
      hoist_position = r.position;
      v.hoist = r.id;
    }
    if (role->second.color && (!coloured || r.position >= coloured->position)) {
      coloured = r;
      v.color = role->second.color;
    }
  }
  for (const auto& r : server) v.roles.push_back(r.id);

  const Profile& p = info.profile;
  v.username = p.username;
  v.display_name = p.display_name;
  v.about = p.about;
  v.bot = p.bot;
  v.avatar = p.avatar;
  v.owner = v.user == c.owner;
  v.server_muted = info.server_muted;
  v.server_deafened = info.server_deafened;

  // The member's rank: the owner's is the top; otherwise the highest existing server role.
  std::optional<std::uint32_t> rank = hoist_position;
  if (v.owner) rank = core::kMaxPosition;
  v.kick = moderator.check(v.user, rank, Permissions::KICK_MEMBERS);
  v.ban = moderator.check(v.user, rank, Permissions::BAN_MEMBERS);
  v.mute = moderator.check(v.user, rank, Permissions::MUTE_MEMBERS);
  v.move = moderator.check(v.user, rank, Permissions::MOVE_MEMBERS);
}

const std::string& name_of(const Profile& p) { return p.display_name ? *p.display_name : p.username; }

void write_member(wire::JsonWriter& out, const MemberView& m);

// Builds the entry's member again from `info`: its view, sort key and JSON.
void refresh(Entry& e, const core::Community& c, const MemberInfo& info, const Moderator& moderator,
             std::vector<Ranked>& ranked) {
  e.input = info;
  fill_member(e.view, c, info, moderator, ranked, e.hoist);
  lower_case_into(e.text, name_of(info.profile));
  wire::JsonWriter out(std::move(e.json));
  write_member(out, e.view);
  e.json = out.take();
}

// Whether the community lists the same users as the entries, in the same order.
bool same_users(const core::Community& c, const std::vector<Entry>& entries) {
  if (c.members.size() != entries.size()) return false;
  std::size_t i = 0;
  for (const auto& [user, info] : c.members) {
    if (entries[i++].user != user) return false;
  }
  return true;
}

// Whether every entry was built from the member record the community holds now.
[[maybe_unused]] bool entries_current(const core::Community& c, const std::vector<Entry>& entries) {
  if (!same_users(c, entries)) return false;
  std::size_t i = 0;
  for (const auto& [user, info] : c.members) {
    if (!(entries[i++].input == info)) return false;
  }
  return true;
}

// What an event can have changed when the reducer applied it: of the members none, one, or any
// (every member is then compared), and the file and invite lists or not. Kinds not named here
// can have changed everything.
}  // namespace

struct ViewBuilder::Touched {
  bool any = true;  // members
  std::optional<UserId> user;
  bool files = true;
  bool invites = true;
};

namespace {

using Touched = ViewBuilder::Touched;

struct TouchedMembers {
  using E = DomainEvent;
  static Touched one(UserId user) { return {false, user, false, false}; }
  static Touched none() { return {false, std::nullopt, false, false}; }
  static Touched invites() { return {false, std::nullopt, false, true}; }

  Touched operator()(const E::MemberJoined& e) const { return one(e.user); }
  Touched operator()(const E::MemberLeft& e) const { return one(e.user); }
  Touched operator()(const E::BotRemoved& e) const { return one(e.user); }
  Touched operator()(const E::ProfileUpdated& e) const { return one(e.user); }
  Touched operator()(const E::RoleAssigned& e) const { return one(e.user); }
  Touched operator()(const E::RoleUnassigned& e) const { return one(e.user); }
  Touched operator()(const E::MemberBanned& e) const { return one(e.ban.user); }
  Touched operator()(const E::MemberVoiceModerated& e) const { return one(e.user); }

  // Roles change, member records do not (a deleted role is stripped from them, though).
  Touched operator()(const E::RoleCreated&) const { return none(); }
  Touched operator()(const E::RoleUpdated&) const { return none(); }
  Touched operator()(const E::RolesReordered&) const { return none(); }

  Touched operator()(const E::VoiceStateChanged&) const { return none(); }
  Touched operator()(const E::MessageCreated&) const { return none(); }
  Touched operator()(const E::ReactionAdded&) const { return none(); }
  Touched operator()(const E::ReactionRemoved&) const { return none(); }
  Touched operator()(const E::MemberKicked&) const { return none(); }
  Touched operator()(const E::MemberDisconnected&) const { return none(); }
  Touched operator()(const E::MemberUnbanned&) const { return none(); }
  Touched operator()(const E::InviteCreated&) const { return invites(); }
  Touched operator()(const E::InviteUsed&) const { return invites(); }
  Touched operator()(const E::InviteRevoked&) const { return invites(); }
  Touched operator()(const E::FileUploaded&) const { return {false, std::nullopt, true, false}; }
  Touched operator()(const E::EmojiCreated&) const { return none(); }
  Touched operator()(const E::EmojiUpdated&) const { return none(); }
  Touched operator()(const E::EmojiDeleted&) const { return none(); }
  Touched operator()(const E::CategoryCreated&) const { return none(); }
  Touched operator()(const E::CategoryUpdated&) const { return none(); }
  Touched operator()(const E::CategoryOverridesUpdated&) const { return none(); }
  Touched operator()(const E::CategoriesReordered&) const { return none(); }
  Touched operator()(const E::ChannelCreated&) const { return none(); }
  Touched operator()(const E::ChannelUpdated&) const { return none(); }
  Touched operator()(const E::ChannelOverridesUpdated&) const { return none(); }
  Touched operator()(const E::ChannelsReordered&) const { return none(); }
  Touched operator()(const E::ServerUpdated&) const { return none(); }
  Touched operator()(const E::ConversationCreated&) const { return none(); }
  Touched operator()(const E::ConversationLeft&) const { return none(); }
  Touched operator()(const E::ConversationCommitted&) const { return none(); }

  // Role changes, and deletions that strip assignments or avatars from every member.
  template <class Other>
  Touched operator()(const Other&) const {
    return {};
  }
};

// The ids of the roles that differ between two role lists, added and removed ones included.
void changed_roles(const std::map<RoleId, Role>& a, const std::map<RoleId, Role>& b, std::vector<RoleId>& out) {
  out.clear();
  auto x = a.begin();
  auto y = b.begin();
  while (x != a.end() || y != b.end()) {
    if (y == b.end() || (x != a.end() && x->first < y->first)) {
      out.push_back((x++)->first);
    } else if (x == a.end() || y->first < x->first) {
      out.push_back((y++)->first);
    } else {
      if (!(x->second == y->second)) out.push_back(x->first);
      ++x;
      ++y;
    }
  }
}

// Whether a member's view reads one of the roles: those of its server assignments.
bool reads_any(const MemberInfo& info, const std::vector<RoleId>& roles) {
  if (roles.empty()) return false;
  return std::any_of(info.member.assignments.begin(), info.member.assignments.end(), [&](const RoleAssignment& a) {
    return std::holds_alternative<Scope::Server>(a.scope.v) && std::binary_search(roles.begin(), roles.end(), a.role);
  });
}

// Brings the entries in step with the community's members: an entry whose record is unchanged
// and which reads none of the changed roles is kept unless `all`; any other is built again.
// Fills `s.moved` and `s.fresh`. With `touched` only the members it names are looked at.
void update_entries(const core::Community& c, const Moderator& moderator, bool all, const Touched* touched,
                    ViewBuilder::Scratch& s) {
  const std::size_t before = s.entries.size();
  auto unchanged = [&](const Entry& e, const MemberInfo& info) {
    return !all && e.input == info && !reads_any(info, s.changed_roles);
  };
  s.fresh.clear();
  auto rebuilt = [&](std::size_t i, const MemberInfo& info) {
    refresh(s.entries[i], c, info, moderator, s.ranked);
    s.fresh.push_back(i);
  };
  if (!all && touched != nullptr && !touched->any && c.members.size() == before) {
    // Nothing else can have changed; a member that came or went takes the long way.
    auto member = touched->user ? c.members.find(*touched->user) : c.members.end();
    auto entry = std::lower_bound(s.entries.begin(), s.entries.end(), touched->user.value_or(UserId()),
                                  [](const Entry& e, UserId user) { return e.user < user; });
    const bool known = entry != s.entries.end() && touched->user && entry->user == *touched->user;
    if (known == (member != c.members.end())) {
      s.moved.resize(before);
      for (std::size_t i = 0; i < before; ++i) s.moved[i] = i;
      if (known && !(entry->input == member->second)) {
        const auto i = static_cast<std::size_t>(entry - s.entries.begin());
        rebuilt(i, member->second);
        s.moved[i] = kNone;
      }
      // The other records are as they were: of them, those holding a changed role.
      for (std::size_t i = 0; i < before && !s.changed_roles.empty(); ++i) {
        if (s.moved[i] == kNone || !reads_any(s.entries[i].input, s.changed_roles)) continue;
        const MemberInfo info = s.entries[i].input;
        rebuilt(i, info);
        s.moved[i] = kNone;
      }
      assert(entries_current(c, s.entries));
      return;
    }
  }
  s.moved.assign(before, kNone);
  if (same_users(c, s.entries)) {
    std::size_t i = 0;
    for (const auto& [user, info] : c.members) {
      if (unchanged(s.entries[i], info)) s.moved[i] = i;
      else rebuilt(i, info);
      ++i;
    }
    return;
  }
  // Members came or went: the entries are rebuilt in a second list by swapping, so both keep
  // their memory.
  s.spare.resize(c.members.size());
  std::swap(s.entries, s.spare);
  std::size_t i = 0;
  std::size_t j = 0;
  for (const auto& [user, info] : c.members) {
    while (j < before && s.spare[j].user < user) ++j;
    Entry& e = s.entries[i];
    if (j < before && s.spare[j].user == user) {
      std::swap(e, s.spare[j]);
      if (unchanged(e, info)) s.moved[j] = i;
      else rebuilt(i, info);
      ++j;
    } else {
      e.user = user;
      rebuilt(i, info);
    }
    ++i;
  }
}

// The members' JSON array after a build: an unchanged member's object is copied from the last
// array, together with the unchanged neighbours that follow it there and here; a member built
// again is written from its entry.
void write_members(ViewBuilder::Scratch& s) {
  const std::size_t n = s.entries.size();
  // No member built again and none came or went: the array and its places stand.
  if (s.fresh.empty() && s.moved.size() == n && !s.members_json.empty()) return;
  // Where the last array holds each entry's object now that the entries may have moved.
  s.spare_at.assign(n, 0);
  for (std::size_t last = 0; last < s.moved.size(); ++last) {
    if (const std::size_t now = s.moved[last]; now != kNone) s.spare_at[now] = s.at[last];
  }
  std::swap(s.at, s.spare_at);
  s.is_fresh.assign(n, 0);
  for (std::size_t i : s.fresh) s.is_fresh[i] = 1;

  std::string& out = s.spare_json;
  out.clear();
  out += '[';
  for (std::size_t k = 0; k < n;) {
    if (k > 0) out += ',';
    const std::size_t first = s.order[k];
    if (s.is_fresh[first]) {
      s.at[first] = out.size();
      out += s.entries[first].json;
      ++k;
      continue;
    }
    // A run of members unchanged and neighbours in the last array too, with their commas.
    const std::size_t from = s.at[first];
    std::size_t to = from + s.entries[first].json.size();
    std::size_t end = k + 1;
    while (end < n && !s.is_fresh[s.order[end]] && s.at[s.order[end]] == to + 1) {
      to = s.at[s.order[end]] + s.entries[s.order[end]].json.size();
      ++end;
    }
    const std::size_t shift = out.size();
    out.append(s.members_json, from, to - from);
    for (std::size_t j = k; j < end; ++j) s.at[s.order[j]] = s.at[s.order[j]] - from + shift;
    k = end;
  }
  out += ']';
  std::swap(s.members_json, s.spare_json);
}

// The members in display order: those listed under a role first, by that role's position,
// then by lower-cased name; ties keep ascending user id. The members not built again keep
// their order from the last build; those built again are sorted and merged in.
void sort_members(const core::Community& c, const Moderator& moderator, const Touched* touched,
                  ViewBuilder::Scratch& s, std::vector<MemberView>& out) {
  // A member's view reads the own user's side and the roles of its server assignments.
  const bool all = !s.context || s.context->moderator != moderator;
  s.changed_roles.clear();
  if (!all && s.context->roles != c.roles) changed_roles(s.context->roles, c.roles, s.changed_roles);
  if (all || !s.changed_roles.empty()) s.context = ViewBuilder::Scratch::Context{moderator, c.roles};
  update_entries(c, moderator, all, touched, s);

  const auto& entries = s.entries;
  auto before = [&entries](std::size_t a, std::size_t b) {
    const Entry& x = entries[a];
    const Entry& y = entries[b];
    if (x.hoist.has_value() != y.hoist.has_value()) return x.hoist.has_value();
    if (x.hoist && *x.hoist != *y.hoist) return *x.hoist > *y.hoist;
    if (const int by_text = x.text.compare(y.text); by_text != 0) return by_text < 0;
    return x.user < y.user;
  };
  std::swap(s.last, s.order);
  s.kept.clear();
  for (std::size_t last : s.last) {
    if (const std::size_t now = s.moved[last]; now != kNone) s.kept.push_back(now);
  }
  std::sort(s.fresh.begin(), s.fresh.end(), before);
  s.order.resize(entries.size());
  std::merge(s.kept.begin(), s.kept.end(), s.fresh.begin(), s.fresh.end(), s.order.begin(), before);

  // The view's list: a place whose member is the same, unchanged, keeps its copy.
  out.resize(entries.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k < s.last.size() && s.moved[s.last[k]] == s.order[k]) continue;
    out[k] = entries[s.order[k]].view;
  }
  write_members(s);
}

ChannelView channel_view(const core::Community& c, UserId me, const ChannelInfo& info,
                         const std::map<ChannelId, std::vector<UserId>>& voice_members) {
  ChannelView v;
  v.id = info.channel.id;
  v.name = info.name;
  v.kind = info.kind;
  v.permissions = c.channel_permissions(me, v.id);
  if (auto it = voice_members.find(v.id); it != voice_members.end()) v.voice_members = it->second;
  v.category = info.channel.category;
  v.overrides = info.channel.overrides;
  return v;
}

bool category_visible(const core::Community& c, UserId me, const MemberInfo& own, CategoryId category) {
  const Channel probe{core::kCategoryProbe, category, {}};
  if (c.effective_permissions(own.member, probe).contains(Permissions::VIEW_CHANNEL)) return true;
  for (const auto& [id, info] : c.channels) {
    if (info.channel.category == category && c.channel_permissions(me, id).contains(Permissions::VIEW_CHANNEL))
      return true;
  }
  return false;
}

std::vector<ChannelView> conversation_views(const core::Community& c, UserId me) {
  std::vector<ChannelView> out;
  for (const auto& [id, conversation] : c.conversations) {
    const auto& list = conversation.members;
    if (std::find(list.begin(), list.end(), me) == list.end()) continue;
    ChannelView v;
    v.id = id;
    v.kind = ChannelKind::text;
    v.permissions = c.channel_permissions(me, id);
    v.members = list;
    if (conversation.title) {
      v.name = *conversation.title;
    } else {
      // The other members' names as their member entries show them; non-members are left out.
      for (UserId user : list) {
        if (user == me) continue;
        auto m = c.members.find(user);
        if (m == c.members.end()) continue;
        if (!v.name.empty()) v.name += ", ";
        v.name += name_of(m->second.profile);
      }
    }
    out.push_back(std::move(v));
  }
  std::vector<std::string> keys;
  keys.reserve(out.size());
  for (const auto& v : out) keys.push_back(display_sort_key(v.name));
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<ChannelView> sorted;
  sorted.reserve(out.size());
  for (std::size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

// The map's values in key order, assigned over the list's elements, which keep their memory.
template <class Map>
void assign_values(std::vector<typename Map::mapped_type>& out, const Map& map) {
  out.resize(map.size());
  std::size_t i = 0;
  for (const auto& [key, value] : map) out[i++] = value;
}

// --- JSON ---

template <class T>
void optional_id(wire::JsonWriter& out, std::string_view key, const std::optional<T>& id) {
  out.key(key);
  if (id) out.value(id->value);
  else out.null();
}

void optional_text(wire::JsonWriter& out, std::string_view key, const std::optional<std::string>& text) {
  out.key(key);
  if (text) out.value(*text);
  else out.null();
}

template <class T>
void id_list(wire::JsonWriter& out, std::string_view key, const std::vector<T>& ids) {
  out.key(key).begin_array();
  for (const auto& id : ids) out.value(id.value);
  out.end_array();
}

void write_channels(wire::JsonWriter& out, std::string_view key, const std::vector<ChannelView>& channels) {
  out.key(key).begin_array();
  for (const auto& ch : channels) {
    out.begin_object().field("id", ch.id.value).field("name", ch.name);
    core::serialize_kind(out, ch.kind);
    out.field("permissions", ch.permissions.bits());
    id_list(out, "voice_members", ch.voice_members);
    optional_id(out, "category", ch.category);
    core::serialize_overrides(out, ch.overrides);
    if (ch.members) id_list(out, "members", *ch.members);
    out.end_object();
  }
  out.end_array();
}

void write_member(wire::JsonWriter& out, const MemberView& m) {
  out.begin_object().field("user", m.user.value).field("username", m.username);
  optional_text(out, "display_name", m.display_name);
  optional_text(out, "about", m.about);
  out.field("bot", m.bot).field("owner", m.owner);
  core::serialize_color(out, m.color);
  id_list(out, "roles", m.roles);
  out.key("scoped_roles").begin_array();
  for (const auto& a : m.scoped_roles) {
    out.begin_object().field("role", a.role.value);
    core::serialize_scope(out, a.scope);
    out.end_object();
  }
  out.end_array();
  optional_id(out, "hoist", m.hoist);
  if (m.avatar) out.field("avatar", m.avatar->value);
  out.field("server_muted", m.server_muted).field("server_deafened", m.server_deafened);
  out.field("kick", capability_text(m.kick)).field("ban", capability_text(m.ban));
  out.field("mute", capability_text(m.mute)).field("move", capability_text(m.move));
  out.end_object();
}

void write_files(wire::JsonWriter& out, const std::vector<FileMeta>& files) {
  out.begin_array();
  for (const auto& f : files) {
    out.begin_object().field("id", f.id.value).field("uploader", f.uploader.value).field("name", f.name);
    out.field("content_type", f.content_type).field("size", f.size).field("sha256", f.sha256);
    out.field("created_ms", f.created_ms).end_object();
  }
  out.end_array();
}

void write_invites(wire::JsonWriter& out, const std::vector<Invite>& invites) {
  out.begin_array();
  for (const auto& i : invites) sdk::serialize_invite(i, out);
  out.end_array();
}

// `write`'s JSON written over `text`, in its memory.
template <class Write>
void write_text(std::string& text, const Write& write) {
  wire::JsonWriter out(std::move(text));
  write(out);
  text = out.take();
}

// Whether the view's file and invite lists are those of the community.
[[maybe_unused]] bool lists_current(const View& v, const core::Community& c) {
  auto same_invite = [&](const Invite& i) {
    auto it = c.invites.find(i.id);
    return it != c.invites.end() && it->second == i;
  };
  return std::equal(v.files.begin(), v.files.end(), c.files.begin(), c.files.end(),
                    [](const FileMeta& f, const auto& entry) { return f == entry.second; }) &&
         v.invites.size() == c.invites.size() && std::all_of(v.invites.begin(), v.invites.end(), same_invite);
}

void write_settings(wire::JsonWriter& out, const ServerSettings& s) {
  out.key("settings").begin_object();
  optional_text(out, "description", s.description);
  optional_id(out, "icon", s.icon);
  out.field("join_policy", wire::enum_name(s.join_policy)).field("has_password", s.has_password);
  optional_id(out, "default_channel", s.default_channel);
  core::serialize_upload_limits(out.key("upload"), s.upload);
  out.field("max_emojis", s.max_emojis);
  core::serialize_sounds(out.key("sounds"), s.sounds);
  out.end_object();
}

}  // namespace

std::string_view capability_text(Capability capability) {
  switch (capability) {
    case Capability::yes: return "yes";
    case Capability::no_permission: return "no_permission";
    case Capability::is_self: return "is_self";
    case Capability::is_owner: return "is_owner";
    case Capability::rank_too_low: return "rank_too_low";
  }
  return "no_permission";
}

std::string display_sort_key(std::string_view name) {
  std::string out;
  lower_case_into(out, name);
  return out;
}

ViewBuilder::ViewBuilder() : scratch_(std::make_unique<Scratch>()) {}
ViewBuilder::~ViewBuilder() = default;
ViewBuilder::ViewBuilder(ViewBuilder&&) noexcept = default;
ViewBuilder& ViewBuilder::operator=(ViewBuilder&&) noexcept = default;

const View& ViewBuilder::build(const core::Community& c, UserId me) { return build(c, me, nullptr); }

const View& ViewBuilder::build(const core::Community& c, UserId me, const DomainEvent& applied) {
  const Touched touched = std::visit(TouchedMembers{}, applied.v);
  return build(c, me, &touched);
}

const View& ViewBuilder::build(const core::Community& c, UserId me, const Touched* touched) {
  View& v = view_;
  v.me = me;
  v.name = c.name;
  v.owner = c.owner;
  v.permissions = c.permissions(me);
  v.default_role = c.default_role;
  v.settings = c.settings;

  // Roles: position descending, then id.
  assign_values(v.roles, c.roles);
  std::stable_sort(v.roles.begin(), v.roles.end(), [](const Role& a, const Role& b) { return a.position > b.position; });

  // Members.
  const auto own = c.members.find(me);
  const Moderator moderator{me, c.owner, own != c.members.end(), v.permissions, c.rank(me)};
  sort_members(c, moderator, touched, *scratch_, v.members);

  v.conversations = conversation_views(c, me);

  // The file and invite lists, and their texts, only when they can have changed.
  Scratch& kept = *scratch_;
  const bool every_list = touched == nullptr || !kept.lists_written;
  kept.lists_written = true;
  if (every_list || touched->invites) {
    assign_values(v.invites, c.invites);
    std::sort(v.invites.begin(), v.invites.end(), [](const Invite& a, const Invite& b) {
      if (a.created_ms != b.created_ms) return a.created_ms > b.created_ms;
      return a.id > b.id;
    });
    write_text(kept.invites_json, [&](wire::JsonWriter& w) { write_invites(w, v.invites); });
  }
  if (every_list || touched->files) {
    assign_values(v.files, c.files);
    write_text(kept.files_json, [&](wire::JsonWriter& w) { write_files(w, v.files); });
  }
  assert(lists_current(v, c));

  // Channels and categories.
  std::map<ChannelId, std::vector<UserId>> voice_members;
  for (const auto& [user, state] : c.voice_states) voice_members[state.channel].push_back(user);
  v.categories.clear();
  if (own != c.members.end()) {
    for (const Category& category : c.sorted_categories()) {
      if (!category_visible(c, me, own->second, category.id)) continue;
      CategoryView cv;
      cv.id = category.id;
      cv.name = category.name;
      for (const ChannelInfo& info : c.channels_in(category.id)) cv.channels.push_back(channel_view(c, me, info, voice_members));
      if (auto o = c.category_overrides.find(category.id); o != c.category_overrides.end()) cv.overrides = o->second;
      v.categories.push_back(std::move(cv));
    }
  }
  v.uncategorized.clear();
  for (const ChannelInfo& info : c.channels_in(std::nullopt)) v.uncategorized.push_back(channel_view(c, me, info, voice_members));

  // Roles the own user may manage: below the own rank, with MANAGE_ROLES.
  v.manageable_roles.clear();
  if (v.permissions.contains(Permissions::MANAGE_ROLES) && moderator.rank) {
    for (const Role& role : v.roles) {
      if (role.position < *moderator.rank) v.manageable_roles.push_back(role.id);
    }
  }

  assign_values(v.emojis, c.emojis);
  std::stable_sort(v.emojis.begin(), v.emojis.end(), [](const Emoji& a, const Emoji& b) { return a.name < b.name; });

  v.voice_states.clear();
  v.voice_states.reserve(c.voice_states.size());
  for (const auto& [user, s] : c.voice_states) {
    v.voice_states.emplace_back(user, VoiceStateView{s.self_muted || s.self_deafened, s.self_deafened, s.self_stream, s.self_video});
  }

  assign_values(v.bans, c.bans);
  std::stable_sort(v.bans.begin(), v.bans.end(), [](const Ban& a, const Ban& b) { return a.created_ms > b.created_ms; });
  return v;
}

View ViewBuilder::take() {
  scratch_ = std::make_unique<Scratch>();
  return std::move(view_);
}

View build_view(const core::Community& community, UserId me) {
  ViewBuilder builder;
  builder.build(community, me);
  return builder.take();
}

namespace {

// The arrays a builder keeps as text.
struct ListTexts {
  std::string_view members;
  std::string_view files;
  std::string_view invites;
};

// The view object; the arrays in `texts` are copied as they are.
void write_view(wire::JsonWriter& out, const View& v, const ListTexts* texts) {
  out.begin_object().field("me", v.me.value).field("name", v.name).field("owner", v.owner.value);
  out.field("permissions", v.permissions.bits());
  out.key("categories").begin_array();
  for (const auto& cv : v.categories) {
    out.begin_object().field("id", cv.id.value).field("name", cv.name);
    write_channels(out, "channels", cv.channels);
    core::serialize_overrides(out, cv.overrides);
    out.end_object();
  }
  out.end_array();
  write_channels(out, "uncategorized", v.uncategorized);
  out.key("roles").begin_array();
  for (const auto& r : v.roles) {
    out.begin_object().field("id", r.id.value).field("name", r.name);
    core::serialize_color(out, r.color);
    out.field("position", r.position).field("permissions", r.permissions.bits());
    optional_id(out, "group", r.group);
    out.end_object();
  }
  out.end_array();
  optional_id(out, "default_role", v.default_role);
  id_list(out, "manageable_roles", v.manageable_roles);
  if (texts) {
    out.key("members").raw(texts->members).key("files").raw(texts->files).key("invites").raw(texts->invites);
  } else {
    out.key("members").begin_array();
    for (const auto& m : v.members) write_member(out, m);
    out.end_array();
    write_files(out.key("files"), v.files);
    write_invites(out.key("invites"), v.invites);
  }
  out.key("emojis").begin_array();
  for (const auto& e : v.emojis) {
    out.begin_object().field("id", e.id.value).field("name", e.name).field("file", e.file.value);
    out.field("animated", e.animated).field("creator", e.creator.value).end_object();
  }
  out.end_array();
  write_settings(out, v.settings);
  out.key("bans").begin_array();
  for (const auto& b : v.bans) {
    out.begin_object().field("user", b.user.value).field("username", b.username).field("actor", b.actor.value);
    optional_text(out, "reason", b.reason);
    out.field("created_ms", b.created_ms).end_object();
  }
  out.end_array();
  out.key("voice_states").begin_object();
  for (const auto& [user, s] : v.voice_states) {
    char digits[24];
    out.key(std::string_view(digits, std::to_chars(digits, digits + sizeof digits, user.value).ptr)).begin_object().field("muted", s.muted).field("deafened", s.deafened);
    out.field("streaming", s.streaming).field("video", s.video).end_object();
  }
  out.end_object();
  write_channels(out, "conversations", v.conversations);
  out.end_object();
}

}  // namespace

void View::serialize(wire::JsonWriter& out) const { write_view(out, *this, nullptr); }

void ViewBuilder::serialize(wire::JsonWriter& out) const {
  // Before the first build there are no texts yet.
  if (!scratch_->lists_written) return view_.serialize(out);
  const ListTexts texts{scratch_->members_json, scratch_->files_json, scratch_->invites_json};
  write_view(out, view_, &texts);
}

std::string View::to_json() const {
  wire::JsonWriter out;
  serialize(out);
  return out.take();
}

}  // namespace korvane::desktop
