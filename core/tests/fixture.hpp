#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "korvane/core/community.hpp"
#include "korvane/wire/debug.hpp"
#include "korvane/wire/reader.hpp"

namespace korvane::core {

// One line per field in debug form, so a failed comparison shows what differs.
inline void PrintTo(const Community& c, std::ostream* os) {
  using wire::debug_string;
  *os << "\n name: " << debug_string(c.name) << "\n owner: " << debug_string(c.owner)
      << "\n default_role: " << debug_string(c.default_role) << "\n roles: " << debug_string(c.roles)
      << "\n category_overrides: " << debug_string(c.category_overrides)
      << "\n categories: " << debug_string(c.categories) << "\n channels: " << debug_string(c.channels)
      << "\n members: " << debug_string(c.members) << "\n voice_states: " << debug_string(c.voice_states)
      << "\n settings: " << debug_string(c.settings) << "\n invites: " << debug_string(c.invites)
      << "\n bans: " << debug_string(c.bans) << "\n files: " << debug_string(c.files)
      << "\n emojis: " << debug_string(c.emojis) << "\n conversations: " << debug_string(c.conversations) << "\n";
}

}  // namespace korvane::core

namespace korvane::core::testing {

// A snapshot from its JSON text, read by the wire layer as the gateway would.
inline Snapshot snapshot_from(std::string_view json) {
  auto s = wire::read_text<Snapshot>(json);
  if (!s) ADD_FAILURE() << s.error().text();
  return s ? std::move(*s) : Snapshot{};
}

inline Community community_from(std::string_view json) { return Community::from_snapshot(snapshot_from(json)); }

inline DomainEvent event_from(std::string_view json) {
  auto e = wire::read_text<DomainEvent>(json);
  if (!e) ADD_FAILURE() << json << ": " << e.error().text();
  return e ? std::move(*e) : DomainEvent{};
}

}  // namespace korvane::core::testing
