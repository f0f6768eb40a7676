#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/wire/enums.hpp"
#include "korvane/wire/json_writer.hpp"
#include "korvane/wire/reader.hpp"

namespace korvane::sdk {

// Writes the entry "join_policy": name into an object under construction.
void serialize_join_policy(JoinPolicy policy, wire::JsonWriter& out);

// The server's verdict on the invite code of an instance request.
enum class InviteStatus : std::uint8_t { valid, invalid, expired };

// The answer of GET /api/v1/instance.
struct InstanceInfo {
  std::string name;
  JoinPolicy join_policy = JoinPolicy::invite;
  std::uint16_t protocol_version = 0;
  bool setup_required = false;
  std::optional<InviteStatus> invite;

  // The UI form: name, join_policy, protocol_version, setup_required, and invite only with a status.
  void serialize(wire::JsonWriter& out) const;

  friend bool operator==(const InstanceInfo&, const InstanceInfo&) = default;
};

}  // namespace korvane::sdk

namespace korvane::wire {

template <>
struct EnumInfo<sdk::InviteStatus> {
  static constexpr std::array<std::string_view, 3> names = {"valid", "invalid", "expired"};
};

template <>
struct RecordInfo<sdk::InstanceInfo> {
  using I = sdk::InstanceInfo;
  static constexpr std::string_view name = "InstanceInfo";
  static constexpr auto fields = std::tuple{
      field("name", &I::name),
      field("join_policy", &I::join_policy),
      field("protocol_version", &I::protocol_version),
      field("setup_required", &I::setup_required, Presence::defaulted),
      field("invite", &I::invite, Presence::optional_defaulted)};
};

}  // namespace korvane::wire
