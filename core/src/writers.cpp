#include "korvane/core/writers.hpp"

namespace korvane::core {

namespace {

// {"type": name} with "id" after it for the kinds that carry one.
template <class Union>
void write_tagged(wire::JsonWriter& out, const Union& u) {
  out.begin_object();
  std::visit(
      [&](const auto& member) {
        using M = std::decay_t<decltype(member)>;
        out.field("type", wire::UnionInfo<Union>::tags[u.v.index()]);
        if constexpr (!requires { M::unit; }) out.field("id", member.value.value);
      },
      u.v);
  out.end_object();
}

}  // namespace

void serialize_overrides(wire::JsonWriter& out, std::span<const Override> overrides) {
  out.key("overrides").begin_array();
  for (const auto& o : overrides) {
    out.begin_object().key("target");
    write_tagged(out, o.target);
    out.field("allow", o.allow.bits()).field("deny", o.deny.bits()).end_object();
  }
  out.end_array();
}

void serialize_scope(wire::JsonWriter& out, const Scope& scope) {
  out.key("scope");
  write_tagged(out, scope);
}

void serialize_kind(wire::JsonWriter& out, ChannelKind kind) {
  out.field("kind", wire::EnumInfo<ChannelKind>::names[static_cast<std::size_t>(kind)]);
}

void serialize_color(wire::JsonWriter& out, const std::optional<Color>& color) {
  out.key("color");
  if (color) out.value(color->to_hex());
  else out.null();
}

void serialize_emoji(wire::JsonWriter& out, const ReactionEmoji& emoji) { out.value(emoji.text()); }

}  // namespace korvane::core
