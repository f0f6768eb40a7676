/*
 * Writes the JSON of request bodies and records, builds percent-encoded path parts, and reads the
 * tagged FileUsage variant back. Request types fill a JsonWriter of their own and return its text,
 * while records append to a writer the caller passes, so that nested ones land in the same
 * document. An unset optional is either left out or written as null, depending on the field, and a
 * nested optional can express both. Reading goes from a parsed value to a tag index and from there
 * to the matching alternative, so the tag table, the variant and the switch must keep one order.
 */
#include "korvane/sdk/api_records.hpp"

#include "korvane/core/writers.hpp"

namespace korvane::sdk {

namespace {

// The key is written even when there is no value, so the reader sees an explicit null. Fields that
// are to be absent instead are guarded by an if at the call.
template <class T>
void value_or_null(wire::JsonWriter& out, std::string_view key, const std::optional<T>& v) {
  out.key(key);
  if (v) out.value(*v);
  else out.null();
}

// The same for ids, which are unwrapped to their bare number first.
template <class Tag>
void id_or_null(wire::JsonWriter& out, std::string_view key, const std::optional<Id<Tag>>& v) {
  out.key(key);
  if (v) out.value(v->value);
  else out.null();
}

// An empty list is written as an empty array; callers that want the key left out test for empty
// themselves.
template <class Tag>
void id_list(wire::JsonWriter& out, std::string_view key, const std::vector<Id<Tag>>& ids) {
  out.key(key).begin_array();
  for (const auto& id : ids) out.value(id.value);
  out.end_array();
}

void bytes_field(wire::JsonWriter& out, std::string_view key, const wire::Bytes& b) {
  out.field(key, wire::base64_encode(b));
}

}  // namespace

// Keeps the unreserved characters of a URI and writes each other byte as "%" and two hex digits.
// It works on bytes, so "é" in UTF-8, C3 A9, becomes "%C3%A9". A slash is encoded too, which keeps
// the result within one path segment.
std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type is needed: where char is signed, bytes from 0x80 up would be negative and c
  // >> 4 would index before the start of hex.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: a space is 0x20, so it gives hex[2] and hex[0], that is "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string UpdateProfile::to_json() const {
  wire::JsonWriter w;
  w.begin_object();
  if (display_name) w.field("display_name", *display_name);
  if (about) w.field("about", *about);
  // The avatar is an optional inside an optional. Outer unset leaves the key out, outer set with
  // nothing inside writes null, and an id inside writes its number.
  if (avatar) id_or_null(w, "avatar", *avatar);
  w.end_object();
  return w.take();
}

// Members and device are written in each case, even for an empty member list, while title, commit,
// welcome and an empty added list are left out.
std::string NewConversation::to_json() const {
  wire::JsonWriter w;
  w.begin_object();
  id_list(w, "members", members);
  if (title) w.field("title", *title);
  w.field("device", device.value);
  if (commit) bytes_field(w, "commit", *commit);
  if (welcome) bytes_field(w, "welcome", *welcome);
  if (!added.empty()) id_list(w, "added", added);
  w.end_object();
  return w.take();
}

std::string NewCommit::to_json() const {
  wire::JsonWriter w;
  w.begin_object().field("device", device.value).field("epoch", epoch);
  bytes_field(w, "commit", commit);
  if (welcome) bytes_field(w, "welcome", *welcome);
  if (!added.empty()) id_list(w, "added", added);
  w.end_object();
  return w.take();
}

// Appends one complete object to out and leaves taking the text to the caller. Unset limits and
// role appear as null, not as missing keys.
void serialize_invite(const Invite& invite, wire::JsonWriter& out) {
  out.begin_object()
      .field("id", invite.id.value)
      .field("prefix", invite.prefix)
      .field("creator", invite.creator.value)
      .field("created_ms", invite.created_ms);
  value_or_null(out, "expires_ms", invite.expires_ms);
  value_or_null(out, "max_uses", invite.max_uses);
  out.field("uses", invite.uses);
  id_or_null(out, "role", invite.role);
  out.end_object();
}

// The optionals differ here: an unset expires_in_ms is sent as null, whereas max_uses and role are
// left out.
std::string NewInvite::to_json() const {
  wire::JsonWriter w;
  w.begin_object();
  value_or_null(w, "expires_in_ms", expires_in_ms);
  if (max_uses) w.field("max_uses", *max_uses);
  if (role) w.field("role", role->value);
  w.end_object();
  return w.take();
}

void BotStats::serialize(wire::JsonWriter& out) const {
  out.begin_object().field("connections_open", connections_open).field("connections_total", connections_total);
  value_or_null(out, "last_connected_ms", last_connected_ms);
  value_or_null(out, "last_disconnected_ms", last_disconnected_ms);
  out.field("messages_sent", messages_sent);
  value_or_null(out, "last_message_ms", last_message_ms);
  out.end_object();
}

void Bot::serialize(wire::JsonWriter& out) const {
  out.begin_object()
      .field("id", id)
      .field("username", username)
      .field("created_by", created_by.value)
      .field("created_ms", created_ms);
  id_or_null(out, "user", user);
  value_or_null(out, "registered_ms", registered_ms);
  // The key must come directly before the nested call, since stats.serialize writes only the
  // object that is its value.
  out.key("stats");
  stats.serialize(out);
  out.end_object();
}

// The token stands beside the bot object, not inside it; Bot::serialize never writes one.
void CreatedBot::serialize(wire::JsonWriter& out) const {
  out.begin_object().key("bot");
  bot.serialize(out);
  out.field("token", token).end_object();
}

void ModerationEntry::serialize(wire::JsonWriter& out) const {
  out.begin_object()
      .field("action", wire::enum_name(action))
      .field("user", user.value)
      .field("username", username)
      .field("actor", actor.value);
  // A missing reason leaves the key out, unlike the null that the other records here use for unset
  // values.
  if (reason) out.field("reason", *reason);
  out.field("created_ms", created_ms).end_object();
}

// The content is written even when there is a ciphertext, so both keys can appear together.
std::string NewMessage::to_json() const {
  wire::JsonWriter w;
  w.begin_object().field("content", content);
  if (ciphertext) bytes_field(w, "ciphertext", *ciphertext);
  if (!attachments.empty()) id_list(w, "attachments", attachments);
  w.end_object();
  return w.take();
}

// The emoji text is encoded as UTF-8 bytes: a thumbs up in message 9 of channel 5 gives
// "/channels/5/messages/9/reactions/%F0%9F%91%8D".
std::string reaction_path(ChannelId channel, MessageId message, const ReactionEmoji& emoji) {
  return "/channels/" + std::to_string(channel.value) + "/messages/" + std::to_string(message.value) +
         "/reactions/" + percent_encode(emoji.text());
}

void FileUsage::serialize(wire::JsonWriter& out) const {
  // The variant's index selects the tag, so reordering the alternatives without the table would
  // write the wrong type.
  out.begin_object().field("type", wire::Wire<FileUsage>::tags[v.index()]);
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        // Alternatives that match no branch add nothing, so their object holds only "type".
        if constexpr (std::is_same_v<M, Attachment>) {
          out.field("channel", m.channel.value).field("message", m.message.value);
        } else if constexpr (std::is_same_v<M, Avatar>) {
          out.field("user", m.user.value);
        } else if constexpr (std::is_same_v<M, Emoji>) {
          out.field("emoji", m.emoji.value);
        }
      },
      v);
  out.end_object();
}

// The fields of meta are written flat into the entry's own object, and usages is an array even
// when empty.
void FileEntry::serialize(wire::JsonWriter& out) const {
  out.begin_object()
      .field("id", meta.id.value)
      .field("uploader", meta.uploader.value)
      .field("name", meta.name)
      .field("content_type", meta.content_type)
      .field("size", meta.size)
      .field("sha256", meta.sha256)
      .field("created_ms", meta.created_ms)
      .key("usages")
      .begin_array();
  for (const auto& u : usages) u.serialize(out);
  out.end_array().end_object();
}

void StorageUsage::serialize(wire::JsonWriter& out) const {
  out.begin_object().field("used_bytes", used_bytes);
  value_or_null(out, "max_storage", max_storage);
  out.end_object();
}

std::string NewChannel::to_json() const {
  wire::JsonWriter w;
  w.begin_object().field("name", name);
  // serialize_kind gets the open object without a key before it, so it must write its own; the
  // same goes for serialize_overrides below.
  core::serialize_kind(w, kind);
  id_or_null(w, "category", category);
  if (!overrides.empty()) core::serialize_overrides(w, overrides);
  w.end_object();
  return w.take();
}

std::string NewRole::to_json() const {
  wire::JsonWriter w;
  w.begin_object().field("name", name);
  core::serialize_color(w, color);
  w.field("position", position).field("permissions", permissions.bits()).end_object();
  return w.take();
}

// Only set fields are written, so an update with nothing set gives an empty object.
std::string RoleUpdate::to_json() const {
  wire::JsonWriter w;
  w.begin_object();
  if (name) w.field("name", *name);
  if (color) core::serialize_color(w, *color);
  if (permissions) w.field("permissions", permissions->bits());
  w.end_object();
  return w.take();
}

std::string UpdateServer::to_json() const {
  wire::JsonWriter w;
  w.begin_object();
  if (name) w.field("name", *name);
  // Description, icon and default_channel have three states like the avatar in UpdateProfile: left
  // out, null to clear, or a value.
  if (description) value_or_null(w, "description", *description);
  if (icon) id_or_null(w, "icon", *icon);
  if (join_policy) w.field("join_policy", wire::enum_name(*join_policy));
  if (default_channel) id_or_null(w, "default_channel", *default_channel);
  // Here the key is written first and the writer passed on, so the helper supplies just the value,
  // as with sounds below.
  if (upload) core::serialize_upload_limits(w.key("upload"), *upload);
  if (max_emojis) w.field("max_emojis", *max_emojis);
  if (sounds) core::serialize_sounds(w.key("sounds"), *sounds);
  w.end_object();
  return w.take();
}

// An empty list is still serialized, whereas NewChannel leaves it out; that lets a PUT state that
// there are no overrides.
std::string overrides_body(const std::vector<Override>& overrides) {
  wire::JsonWriter w;
  w.begin_object();
  core::serialize_overrides(w, overrides);
  w.end_object();
  return w.take();
}

std::string role_assignment_body(const RoleAssignment& assignment) {
  wire::JsonWriter w;
  w.begin_object().field("role", assignment.role.value);
  core::serialize_scope(w, assignment.scope);
  w.end_object();
  return w.take();
}

}  // namespace korvane::sdk

namespace korvane::wire {

namespace {

using sdk::FileUsage;

// Returns the position of the name in the tag table, which usage_of switches on. A value that is
// not a string and a name not in the table fail with different errors.
Read<std::size_t> usage_tag(const Value& v) {
  if (!v.is_string()) return fail(invalid_type(describe(v), "variant identifier"));
  const auto& tags = Wire<FileUsage>::tags;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == v.as_string()) return i;
  }
  return fail(unknown_variant(v.as_string(), tags.data(), tags.size()));
}

// Exactly one of the two pointers must be set: the array is dereferenced without a test when there
// is no object.
template <class M>
Read<FileUsage> usage_member(const Object* rest_object, const Array* rest_array) {
  Read<M> m = rest_object ? detail::record_object_value<M>(*rest_object)
                          : detail::record_array_value<M>(*rest_array);
  if (!m) return std::unexpected(m.error());
  return FileUsage{std::move(*m)};
}

Read<FileUsage> usage_of(std::size_t tag, const Object* rest_object, const Array* rest_array) {
  switch (tag) {
    case 0:
      return usage_member<FileUsage::Attachment>(rest_object, rest_array);
    case 1:
      return usage_member<FileUsage::Avatar>(rest_object, rest_array);
    case 2:
      return usage_member<FileUsage::Emoji>(rest_object, rest_array);
    default:
      break;
  }
  // Only alternatives without fields get here, so the array form may hold nothing after the tag.
  // The count adds the tag back: a tag followed by two items has a rest of 2 and is reported as
  // length 3. Extra keys of the object form are ignored.
  if (rest_array && !rest_array->empty()) return fail(invalid_length(rest_array->size() + 1, "1 element in sequence"));
  if (tag == 3) return FileUsage{FileUsage::ServerIcon{}};
  // Any remaining index ends up here, so a further tag needs a case of its own above.
  return FileUsage{FileUsage::ServerSound{}};
}

}  // namespace

// Accepts two shapes: an object with "type" at any position, or an array whose first item is the
// tag and whose other items are the fields in order.
Read<FileUsage> Wire<FileUsage>::value(const Value& v) {
  if (v.is_object()) {
    // An optional is used because index 0 is a valid tag and could not mark "not seen yet".
    std::optional<std::size_t> tag;
    Object rest;
    for (const auto& [key, item] : v.as_object()) {
      if (key == "type") {
        if (tag) return fail(duplicate_field("type"));
        auto t = usage_tag(item);
        if (!t) return std::unexpected(t.error());
        tag = *t;
      } else {
        // The other fields are kept until the loop ends, since they may come before "type" and
        // cannot be read until the alternative is known.
        rest.emplace_back(key, item);
      }
    }
    if (!tag) return fail(missing_field("type"));
    return usage_of(*tag, &rest, nullptr);
  }
  if (v.is_array()) {
    const auto& items = v.as_array();
    if (items.empty()) return fail(missing_field("type"));
    auto tag = usage_tag(items[0]);
    if (!tag) return std::unexpected(tag.error());
    // Stepping past the first item is valid because the empty array has already been turned away.
    Array rest(items.begin() + 1, items.end());
    return usage_of(*tag, nullptr, &rest);
  }
  return fail(invalid_type(describe(v), "internally tagged enum FileUsage"));
}

// The whole value is parsed first because the tag may follow the fields. Parse errors come from
// the reader and are returned as they are; those of value() are made without it and so pass
// through r.fix.
Read<FileUsage> Wire<FileUsage>::text(TextReader& r) {
  auto v = r.parse_value();
  if (!v) return std::unexpected(v.error());
  auto out = value(*v);
  if (!out) return std::unexpected(r.fix(std::move(out.error())));
  return out;
}

}  // namespace korvane::wire

namespace korvane::wire {

// Applies the instantiation macro to the list of record types, so a type is covered here by being
// in that list.
KORVANE_SDK_RECORD_TYPES(KORVANE_WIRE_INSTANTIATE)

}  // namespace korvane::wire
