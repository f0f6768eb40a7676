/*
 * Writes a message as one JSON object with a fixed key order, from the ids and body to the
 * reactions. Attachments, mentions, the everyone flag and reactions appear only when they are set,
 * while the other keys are written each time.
 */
#include "korvane/core/message.hpp"

#include "korvane/core/writers.hpp"

namespace korvane::core {

namespace {

void write_ids(wire::JsonWriter& out, const std::vector<UserId>& ids) {
  out.begin_array();
  for (UserId id : ids) out.value(id.value);
  out.end_array();
}

}  // namespace

void Message::serialize(wire::JsonWriter& out) const {
  out.begin_object().field("id", id.value).field("channel", channel.value).field("author", author.value);
  out.key("body").begin_object();
  if (const auto* p = std::get_if<MessageBody::Plaintext>(&body.v)) {
    out.field("kind", "plaintext").field("data", p->value);
  } else {
    // Ciphertext is raw bytes, which a JSON string can't hold as they are, so it goes out as
    // padded base64: 00 01 fb ff becomes AAH7/w==.
    out.field("kind", "mls_ciphertext").field("data", wire::base64_encode(std::get<MessageBody::MlsCiphertext>(body.v).value));
  }
  out.end_object();
  if (!attachments.empty()) {
    out.key("attachments").begin_array();
    for (const auto& a : attachments)
      out.begin_object()
          .field("id", a.id.value)
          .field("name", a.name)
          .field("content_type", a.content_type)
          .field("size", a.size)
          .end_object();
    out.end_array();
  }
  out.field("timestamp_ms", timestamp_ms);
  if (!mentions.empty()) {
    out.key("mentions");
    write_ids(out, mentions);
  }
  if (mention_everyone) out.field("mention_everyone", true);
  if (!reactions.empty()) {
    out.key("reactions").begin_array();
    for (const auto& r : reactions) {
      out.begin_object().key("emoji");
      serialize_emoji(out, r.emoji);
      out.key("users");
      // Written even when empty, so a listed reaction has both keys.
      write_ids(out, r.users);
      out.end_object();
    }
    out.end_array();
  }
  out.end_object();
}

}  // namespace korvane::core
