#include "korvane/sdk/instance_info.hpp"

#include <array>

#include "record.hpp"

namespace korvane::sdk {
namespace {

constexpr std::array<std::string_view, 3> policy_names = {"invite", "password", "open"};
constexpr std::array<std::string_view, 3> status_names = {"valid", "invalid", "expired"};

template <class E, std::size_t N>
wire::Read<E> read_enum(const wire::Value& v, const std::array<std::string_view, N>& names) {
  if (!v.is_string()) return wire::fail(wire::invalid_type(wire::describe(v), "a string"));
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == v.as_string()) return static_cast<E>(i);
  }
  return wire::fail(wire::unknown_variant(v.as_string(), names.data(), N));
}

}  // namespace

std::string_view join_policy_name(JoinPolicy policy) { return policy_names[static_cast<std::size_t>(policy)]; }

wire::Read<JoinPolicy> read_join_policy(const wire::Value& v) { return read_enum<JoinPolicy>(v, policy_names); }

void serialize_join_policy(JoinPolicy policy, wire::JsonWriter& out) {
  out.field("join_policy", join_policy_name(policy));
}

std::string_view invite_status_name(InviteStatus status) { return status_names[static_cast<std::size_t>(status)]; }

wire::Read<InstanceInfo> InstanceInfo::read(const wire::Value& v) {
  static constexpr std::array<std::string_view, 5> names = {"name", "join_policy", "protocol_version",
                                                            "setup_required", "invite"};
  auto fields = detail::record_fields(v, names, "InstanceInfo");
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  InstanceInfo info;
  auto name = detail::read_string(f[0], "name");
  if (!name) return std::unexpected(name.error());
  info.name = std::move(*name);
  if (!f[1]) return wire::fail(wire::missing_field("join_policy"));
  auto policy = read_join_policy(*f[1]);
  if (!policy) return std::unexpected(policy.error());
  info.join_policy = *policy;
  auto version = detail::read_unsigned(f[2], "protocol_version", 65535, "u16");
  if (!version) return std::unexpected(version.error());
  info.protocol_version = static_cast<std::uint16_t>(*version);
  if (f[3]) {
    if (!f[3]->is_bool()) return wire::fail(wire::invalid_type(wire::describe(*f[3]), "a boolean"));
    info.setup_required = f[3]->as_bool();
  }
  if (f[4] && !f[4]->is_null()) {
    auto status = read_enum<InviteStatus>(*f[4], status_names);
    if (!status) return std::unexpected(status.error());
    info.invite = *status;
  }
  return info;
}

void InstanceInfo::serialize(wire::JsonWriter& out) const {
  out.begin_object();
  out.field("name", name);
  serialize_join_policy(join_policy, out);
  out.field("protocol_version", protocol_version);
  out.field("setup_required", setup_required);
  if (invite) out.field("invite", invite_status_name(*invite));
  out.end_object();
}

}  // namespace korvane::sdk
