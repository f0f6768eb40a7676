#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/wire/json_value.hpp"
#include "korvane/wire/json_writer.hpp"
#include "korvane/wire/read_error.hpp"

namespace korvane::sdk {

// How new members may join.
enum class JoinPolicy : std::uint8_t { invite, password, open };

std::string_view join_policy_name(JoinPolicy policy);
wire::Read<JoinPolicy> read_join_policy(const wire::Value& v);
// Writes the entry "join_policy": name into an object under construction.
void serialize_join_policy(JoinPolicy policy, wire::JsonWriter& out);

// The server's verdict on the invite code of an instance request.
enum class InviteStatus : std::uint8_t { valid, invalid, expired };

std::string_view invite_status_name(InviteStatus status);

// The answer of GET /api/v1/instance.
struct InstanceInfo {
  std::string name;
  JoinPolicy join_policy = JoinPolicy::invite;
  std::uint16_t protocol_version = 0;
  bool setup_required = false;
  std::optional<InviteStatus> invite;

  static wire::Read<InstanceInfo> read(const wire::Value& v);
  // The UI form: name, join_policy, protocol_version, setup_required, and invite only with a status.
  void serialize(wire::JsonWriter& out) const;

  friend bool operator==(const InstanceInfo&, const InstanceInfo&) = default;
};

}  // namespace korvane::sdk
