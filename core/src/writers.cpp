/*
 * Writes the JSON pieces that messages, the view and request bodies share. Override targets and
 * scopes both go through write_tagged, which gives them the same shape. Writers that put out a key
 * need an open object, while those for the emoji, the upload limits and the sounds write only a
 * value and leave the key to the caller.
 */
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
        // The variant's index picks the name, so the tags must stand in the order of the
        // alternatives.
        out.field("type", wire::UnionInfo<Union>::tags[u.v.index()]);
        // Decided at compile time, since an alternative marked with unit has no id to read: a
        // server scope has only its type, a category scope also its id.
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
  // The enumerator's number is the index into names, so both must keep the same order.
  out.field("kind", wire::EnumInfo<ChannelKind>::names[static_cast<std::size_t>(kind)]);
}

void serialize_color(wire::JsonWriter& out, const std::optional<Color>& color) {
  out.key("color");
  if (color) out.value(color->to_hex());
  else out.null();
}

void serialize_emoji(wire::JsonWriter& out, const ReactionEmoji& emoji) { out.value(emoji.text()); }

void serialize_upload_limits(wire::JsonWriter& out, const UploadLimits& limits) {
  out.begin_object().field("max_file_size", limits.max_file_size).key("max_storage");
  if (limits.max_storage) out.value(*limits.max_storage);
  else out.null();
  out.key("max_user_storage");
  if (limits.max_user_storage) out.value(*limits.max_user_storage);
  else out.null();
  out.key("allowed_types").begin_array();
  for (const auto& type : limits.allowed_types) out.value(type);
  out.end_array().end_object();
}

void serialize_sounds(wire::JsonWriter& out, const std::map<SoundEvent, FileId>& sounds) {
  out.begin_object();
  for (const auto& [event, file] : sounds) out.field(wire::enum_name(event), file.value);
  out.end_object();
}

}  // namespace korvane::core
