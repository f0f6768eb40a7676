#pragma once

// A direct conversation's group as another member makes it: `peer` creates the group and adds
// `me` through one of my key packages; I join from the Welcome. Both end in epoch 1.

#include <cstdlib>
#include <span>

#include "korvane/e2ee/group_operations.hpp"
#include "korvane/e2ee/key_package.hpp"

namespace korvane::desktop::testing {

// False when a step failed.
inline bool join_peer_group(e2ee::MlsIdentity& peer, e2ee::MlsIdentity& me, const e2ee::Bytes& group_id) {
  auto package = e2ee::create_key_package(me);
  if (!package) return false;
  const e2ee::ByteView view(*package);
  auto group = e2ee::create_group(peer, group_id, e2ee::GroupConfig::conversation());
  if (!group) return false;
  auto added = e2ee::add_members(peer, *group, std::span(&view, 1));
  if (!added || !added->welcome || !e2ee::merge_pending_commit(peer, group_id)) return false;
  auto welcome = e2ee::parse_mls_message(*added->welcome);
  return welcome && e2ee::join_group(me, e2ee::GroupConfig::conversation(), *welcome).has_value();
}

}  // namespace korvane::desktop::testing
