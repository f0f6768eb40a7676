#pragma once

// A voice room's members at one epoch, made with the real group operations: the first member
// creates the group, each next one joins from a Welcome and the earlier joiners follow the
// commit.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvane/e2ee/key_package.hpp"
#include "korvane/e2ee/voice_group.hpp"

namespace korvane::media::testing {

inline constexpr ChannelId kRoom{17};

// Members with the given identities (decimal user ids), all at the latest epoch.
inline std::vector<e2ee::VoiceGroup> make_room(const std::vector<std::uint64_t>& users) {
  std::vector<e2ee::VoiceGroup> members;
  e2ee::VoiceGroupSlots first;
  first.own_user = UserId{users.at(0)};
  EXPECT_TRUE(e2ee::VoiceGroup::create(first, kRoom));
  members.push_back(std::move(*first.group));
  for (std::size_t i = 1; i < users.size(); ++i) {
    e2ee::VoiceGroupSlots joiner;
    joiner.own_user = UserId{users[i]};
    joiner.pending_identity = e2ee::MlsIdentity::generate(std::to_string(users[i])).value();
    const auto key_package = e2ee::create_key_package(*joiner.pending_identity).value();
    auto added = members[0].add_member(UserId{users[i]}, key_package);
    EXPECT_TRUE(added) << added.error().text();
    for (std::size_t j = 1; j < members.size(); ++j) EXPECT_TRUE(members[j].process_commit(added->commit));
    auto joined = e2ee::VoiceGroup::join(joiner, added->welcome.value(), kRoom);
    EXPECT_TRUE(joined) << joined.error().text();
    members.push_back(std::move(*joiner.group));
  }
  return members;
}

}  // namespace korvane::media::testing
