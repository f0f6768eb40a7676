/*
 * Writes an instance's description as one JSON object; serialize_join_policy adds just its field,
 * so the caller must already have an object open.
 */
#include "korvane/sdk/instance_info.hpp"

namespace korvane::sdk {

void serialize_join_policy(JoinPolicy policy, wire::JsonWriter& out) {
  out.field("join_policy", wire::enum_name(policy));
}

void InstanceInfo::serialize(wire::JsonWriter& out) const {
  out.begin_object();
  out.field("name", name);
  serialize_join_policy(join_policy, out);
  out.field("protocol_version", protocol_version);
  out.field("setup_required", setup_required);
  // An unset invite leaves the key out rather than writing null.
  if (invite) out.field("invite", wire::enum_name(*invite));
  out.end_object();
}

}  // namespace korvane::sdk
