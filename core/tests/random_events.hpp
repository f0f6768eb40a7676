/*
 * Draws every value from one seeded generator, so the same seed, id ranges and order of calls give
 * the same events again. of_kind builds one event by variant index; any and realistic merely
 * choose that index, evenly or by weight. snapshot fills a whole starting state from the same
 * private helpers. Ids are drawn without looking at what exists, so references between records may
 * lead nowhere, and callers have to cope with that.
 */
#pragma once

// Random domain events and snapshots from a seed, over a configurable id space: small spaces
// make ids collide (known, unknown, repeated) for property tests; large ones give a realistic
// stream for benchmarks.

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "korvane/wire/events.hpp"

namespace korvane::core::testing {

// Covers first to first + count - 1, so {100, 5} means 100 to 104. count must not be zero, because
// from takes a remainder by it.
struct IdRange {
  std::uint64_t first = 1;
  std::uint64_t count = 1;
};

// Conversations share the ChannelId type with channels. The defaults keep them apart, 1 to 10
// against 100 to 104; a custom space with overlapping ranges would give a channel and a
// conversation the same id.
struct IdSpace {
  IdRange users{1, 12};
  IdRange roles{1, 6};
  IdRange categories{1, 4};
  IdRange channels{1, 10};
  IdRange files{1, 8};
  IdRange emojis{1, 6};
  IdRange invites{1, 6};
  IdRange conversations{100, 5};
};

// Follows the variant, so any() also draws an alternative added later. of_kind then needs a case
// for it, or the default branch would answer with a ConversationCommitted.
inline constexpr std::size_t kEventKinds = std::variant_size_v<DomainEvent::Variant>;

class EventSource {
 public:
  EventSource(std::uint64_t seed, IdSpace ids) : rng_(seed), ids_(ids) {}

  // An event of the kind with this index (0 to 40).
  DomainEvent of_kind(std::size_t index) {
    using E = DomainEvent;
    // The case numbers must match the order of the alternatives in DomainEvent::Variant; the mix
    // in realistic and the tag lookup in the tests rely on the same numbers.
    switch (index) {
      // Braced initialisers run their draws from left to right. Parentheses would leave the order
      // to the compiler, and one seed could then give different events on different platforms.
      case 0: return E::MemberJoined{user(), profile()};
      case 1: return E::MemberLeft{user()};
      case 2: return E::ProfileUpdated{user(), profile()};
      case 3: return E::RoleCreated{role_record()};
      case 4: return E::RoleUpdated{role_record()};
      case 5: return E::RoleDeleted{role()};
      case 6: {
        E::RolesReordered e;
        // below is called once, for the starting value, so the list gets 0 to 3 entries. The same
        // role may come up twice with different positions.
        for (int i = below(4); i > 0; --i) e.positions.push_back({role(), position()});
        return e;
      }
      case 7: return E::RoleAssigned{user(), assignment()};
      case 8: return E::RoleUnassigned{user(), assignment()};
      case 9: return E::CategoryCreated{category(), text("k")};
      case 10: return E::ChannelCreated{channel(), maybe_category(), text("c"), kind(), overrides()};
      case 11: return E::CategoryOverridesUpdated{category(), overrides()};
      case 12: return E::ChannelUpdated{channel(), maybe_category(), text("c")};
      case 13: return E::ChannelOverridesUpdated{channel(), overrides()};
      case 14: return E::ChannelDeleted{channel()};
      case 15: return message();
      // One event in four carries no channel; the others name one from the whole range, whether or
      // not it exists.
      case 16: return E::VoiceStateChanged{user(), chance(4) ? std::nullopt : std::optional(channel()),
                                           chance(2), chance(2), chance(3), chance(3)};
      case 17: return E::ServerUpdated{user(), text("s"), settings()};
      case 18: return E::InviteCreated{user(), invite_record()};
      case 19: return E::InviteUsed{user(), invite(), user()};
      case 20: return E::InviteRevoked{user(), invite(), user()};
      case 21: return E::MemberKicked{user(), user(), chance(2) ? std::optional(text("r")) : std::nullopt, rng_()};
      case 22: return E::MemberDisconnected{user(), user(), channel(), rng_()};
      case 23: return E::BotRemoved{user(), user()};
      case 24: return E::MemberBanned{user(), Ban{user(), text("b"), user(), std::nullopt, rng_()}};
      case 25: return E::MemberUnbanned{user(), user(), rng_()};
      case 26: return E::MemberVoiceModerated{user(), user(), chance(2), chance(2)};
      case 27: return E::FileUploaded{user(), file_record()};
      case 28: return E::FileDeleted{user(), file(), user()};
      case 29: return E::EmojiCreated{user(), emoji_record()};
      case 30: return E::EmojiUpdated{user(), emoji_record()};
      case 31: return E::EmojiDeleted{user(), emoji()};
      case 32: return E::CategoryUpdated{user(), category(), text("k")};
      case 33: return E::CategoryDeleted{user(), category()};
      case 34: {
        E::CategoriesReordered e{user(), {}};
        // Gives 0 to 4 ids, so the new order may be empty, repeat a category, leave out known ones
        // or name unknown ones.
        for (int i = below(5); i > 0; --i) e.categories.push_back(category());
        return e;
      }
      case 35: {
        E::ChannelsReordered e{user(), maybe_category(), {}};
        // Channels are drawn without regard to the category chosen above, so the list can name
        // channels that belong elsewhere.
        for (int i = below(5); i > 0; --i) e.channels.push_back(channel());
        return e;
      }
      case 36: return E::ReactionAdded{MessageId{rng_()}, channel(), user(), emoji_form()};
      case 37: return E::ReactionRemoved{MessageId{rng_()}, channel(), user(), emoji_form()};
      case 38: return E::ConversationCreated{user(), conversation_record()};
      case 39: return E::ConversationLeft{conversation(), user()};
      default: {
        // One epoch in five is the largest 64-bit value, where adding one would wrap to zero. The
        // rest lie in 0 to 99, while new conversations mostly start in 0 to 49, so commits fall
        // both below and above the stored epoch.
        std::uint64_t epoch = chance(5) ? std::numeric_limits<std::uint64_t>::max() : rng_() % 100;
        return E::ConversationCommitted{conversation(), user(), DeviceId{rng_() % 9}, epoch, {1, 2, 3}, std::nullopt, {}};
      }
    }
  }

  // Every kind equally often.
  DomainEvent any() { return of_kind(rng_() % kEventKinds); }

  // What a busy community sends: mostly messages, reactions and voice states, some member
  // and profile changes, and now and then a structural change.
  DomainEvent realistic() {
    struct Weight {
      std::size_t kind;
      int weight;
    };
    // Pairs of of_kind index and weight. The weights add up to 942, so messages (kind 15, weight
    // 500) make up about 53 percent. They need no fixed sum, since the total is computed below.
    static constexpr std::array<Weight, 18> mix = {{{15, 500}, {36, 120}, {37, 30}, {16, 150}, {2, 40}, {0, 10},
                                                     {1, 3}, {7, 15}, {8, 10}, {27, 20}, {19, 10}, {18, 5},
                                                     {26, 10}, {13, 5}, {11, 3}, {4, 3}, {28, 3}, {38, 5}}};
    int total = 0;
    for (const auto& w : mix) total += w.weight;
    // r lies in 0 to total - 1 and loses each weight it passes. For r = 510 the first entry leaves
    // 10, which is below 120, so the second entry gives kind 36.
    int r = below(total);
    for (const auto& w : mix) {
      if (r < w.weight) return of_kind(w.kind);
      r -= w.weight;
    }
    // Not reached while the weights are positive, because r starts below their sum; it gives the
    // function a return on every path.
    return of_kind(15);
  }

  // A snapshot over the id space; lists may repeat ids and name missing entries.
  Snapshot snapshot() {
    Snapshot s;
    s.name = text("n");
    s.owner = user();
    // May name a role that the list below doesn't contain.
    if (chance(2)) s.default_role = role();
    for (int i = below(8); i > 0; --i) s.roles.push_back(role_record());
    for (int i = below(5); i > 0; --i) s.categories.push_back(Category{category(), text("k"), position()});
    for (int i = below(4); i > 0; --i) s.category_overrides.push_back({category(), overrides()});
    for (int i = below(12); i > 0; --i)
      s.channels.push_back(ChannelInfo{Channel{channel(), maybe_category(), overrides()}, text("c"), kind(), position()});
    // Up to 13 members from 12 default user ids, so repeats are common and the reader of the
    // snapshot must settle on one record for each user.
    for (int i = below(14); i > 0; --i) {
      MemberInfo m{Member{user(), {}}, profile(), chance(3), chance(4)};
      for (int a = below(4); a > 0; --a) m.member.assignments.push_back(assignment());
      s.members.push_back(std::move(m));
    }
    for (int i = below(6); i > 0; --i)
      s.voice_states.push_back({user(), VoiceState{channel(), chance(2), chance(2), chance(2), chance(2)}});
    s.settings = settings();
    for (int i = below(6); i > 0; --i) s.emojis.push_back(emoji_record());
    for (int i = below(6); i > 0; --i) s.invites.push_back(invite_record());
    for (int i = below(4); i > 0; --i) s.bans.push_back(Ban{user(), text("b"), user(), std::nullopt, rng_()});
    for (int i = below(8); i > 0; --i) s.files.push_back(file_record());
    for (int i = below(5); i > 0; --i) s.conversations.push_back(conversation_record());
    return s;
  }

  // Hands out the generator itself, not a copy: draws made by the caller move the stream on and
  // change the events that follow.
  std::mt19937_64& rng() { return rng_; }

 private:
  // Gives 0 to n - 1; n must be positive, as zero would divide by zero. The remainder favours
  // small values slightly, which doesn't matter for a 64-bit draw and ranges this small.
  int below(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  bool chance(int one_in) { return below(one_in) == 0; }
  std::uint64_t from(IdRange r) { return r.first + rng_() % r.count; }
  std::string text(const char* prefix) { return prefix + std::to_string(below(1000)); }

  UserId user() { return UserId{from(ids_.users)}; }
  RoleId role() { return RoleId{from(ids_.roles)}; }
  CategoryId category() { return CategoryId{from(ids_.categories)}; }
  ChannelId channel() { return ChannelId{from(ids_.channels)}; }
  FileId file() { return FileId{from(ids_.files)}; }
  EmojiId emoji() { return EmojiId{from(ids_.emojis)}; }
  InviteId invite() { return InviteId{from(ids_.invites)}; }
  ChannelId conversation() { return ChannelId{from(ids_.conversations)}; }
  std::optional<CategoryId> maybe_category() { return chance(3) ? std::nullopt : std::optional(category()); }
  ChannelKind kind() { return chance(4) ? ChannelKind::voice : ChannelKind::text; }
  // Now and then at the top of the range, to reach the saturating paths.
  std::uint32_t position() { return chance(8) ? 4294967295u - static_cast<std::uint32_t>(below(2)) : static_cast<std::uint32_t>(below(20)); }

  Profile profile() {
    Profile p{text("u"), std::nullopt, std::nullopt, chance(10), std::nullopt};
    if (chance(2)) p.display_name = text("Nutzer ");
    if (chance(3)) p.avatar = file();
    return p;
  }
  Role role_record() {
    Role r{role(), text("r"), std::nullopt, position(), Permissions::from_bits_truncate(rng_()), std::nullopt};
    // Random bits set ADMINISTRATOR in about half of the roles. Clearing it in one role out of six
    // lowers that to about five in twelve, leaving more roles where the single bits decide.
    if (chance(6)) r.permissions = Permissions::from_bits_truncate(rng_() & ~Permissions::ADMINISTRATOR);
    if (chance(2)) r.color = Color{static_cast<std::uint8_t>(below(256)), 0, 0};
    return r;
  }
  OverrideTarget target() {
    switch (below(3)) {
      case 0: return OverrideTarget::Everyone{};
      case 1: return OverrideTarget::Role{role()};
      default: return OverrideTarget::Member{user()};
    }
  }
  // The two masks are drawn independently, so one override can allow and deny the same bit, and
  // two overrides can have the same target.
  std::vector<Override> overrides() {
    std::vector<Override> out;
    for (int i = below(4); i > 0; --i)
      out.push_back({target(), Permissions::from_bits_truncate(rng_()), Permissions::from_bits_truncate(rng_())});
    return out;
  }
  RoleAssignment assignment() {
    switch (below(3)) {
      case 0: return {role(), Scope::Server{}};
      case 1: return {role(), Scope::Channel{channel()}};
      default: return {role(), Scope::Category{category()}};
    }
  }
  ServerSettings settings() {
    ServerSettings s;
    if (chance(2)) s.icon = file();
    if (chance(2)) s.default_channel = channel();
    if (chance(2)) s.description = text("d");
    // A sound event drawn twice overwrites its first file, so up to three draws may leave fewer
    // entries.
    for (int i = below(4); i > 0; --i) s.sounds[static_cast<SoundEvent>(below(12))] = file();
    return s;
  }
  Invite invite_record() {
    Invite i{invite(), text("p"), user(), rng_(), std::nullopt, std::nullopt, 0, std::nullopt};
    // max_uses, when set, is 0 to 4, so an invite can start below, at or beyond its limit. The
    // largest 32-bit value leaves no room for another use to be counted.
    i.uses = chance(4) ? 4294967295u : static_cast<std::uint32_t>(below(5));
    if (chance(2)) i.max_uses = static_cast<std::uint32_t>(below(5));
    if (chance(2)) i.role = role();
    return i;
  }
  FileMeta file_record() { return FileMeta{file(), user(), text("f"), "image/png", rng_() % 100000, "abc", rng_()}; }
  Emoji emoji_record() { return Emoji{emoji(), text("e"), file(), chance(2), user()}; }
  Conversation conversation_record() {
    Conversation c{conversation(), {}, std::nullopt, chance(5) ? std::numeric_limits<std::uint64_t>::max() : rng_() % 50};
    // May add the same user twice or leave the conversation empty.
    for (int i = below(4); i > 0; --i) c.members.push_back(user());
    return c;
  }
  ReactionEmoji emoji_form() {
    if (chance(2)) return ReactionEmoji::Custom{emoji()};
    return ReactionEmoji::Unicode{"👍"};
  }
  DomainEvent message() {
    DomainEvent::MessageCreated m{MessageId{rng_()}, channel(), user(), MessageBody::Plaintext{text("Hallo ")}, {}, rng_(), {}, false};
    if (chance(5)) m.mentions.push_back(user());
    return m;
  }

  // The only state that changes between calls. Copying the source copies this too, and both copies
  // would then produce the same events.
  std::mt19937_64 rng_;
  IdSpace ids_;
};

}  // namespace korvane::core::testing
