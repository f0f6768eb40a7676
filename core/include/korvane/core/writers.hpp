#pragma once

// JSON entries shared by the view and the request bodies. Each writes its key and value into
// an object under construction.

#include <map>
#include <optional>
#include <span>

#include "korvane/wire/json_writer.hpp"
#include "korvane/wire/reaction_emoji.hpp"
#include "korvane/wire/records.hpp"

namespace korvane::core {

// "overrides": [{"target": {"type": ..., "id": n}, "allow": n, "deny": n}, ...]
void serialize_overrides(wire::JsonWriter& out, std::span<const Override> overrides);
// "scope": {"type": "server"} or {"type": "channel"|"category", "id": n}
void serialize_scope(wire::JsonWriter& out, const Scope& scope);
// "kind": "text" or "voice"
void serialize_kind(wire::JsonWriter& out, ChannelKind kind);
// "color": "#rrggbb" or null
void serialize_color(wire::JsonWriter& out, const std::optional<Color>& color);
// The emoji's text form as a JSON string value.
void serialize_emoji(wire::JsonWriter& out, const ReactionEmoji& emoji);
// The upload-limits object alone (the caller writes its key):
// {"max_file_size": n, "max_storage": n|null, "max_user_storage": n|null, "allowed_types": [...]}
void serialize_upload_limits(wire::JsonWriter& out, const UploadLimits& limits);
// The sound-map object alone: one member per sound event with a file, in the events' order.
void serialize_sounds(wire::JsonWriter& out, const std::map<SoundEvent, FileId>& sounds);

}  // namespace korvane::core
