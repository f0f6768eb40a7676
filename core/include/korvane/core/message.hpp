#pragma once

// One chat message as the REST API and the gateway report it, and the one JSON form in which
// the UI receives it, live or from history.

#include <cstdint>
#include <vector>

#include "korvane/wire/json_writer.hpp"
#include "korvane/wire/reaction_emoji.hpp"
#include "korvane/wire/records.hpp"

namespace korvane::core {

struct Reaction {
  ReactionEmoji emoji{ReactionEmoji::Custom{}};
  std::vector<UserId> users;
  friend bool operator==(const Reaction&, const Reaction&) = default;
};

struct Message {
  MessageId id;
  ChannelId channel;
  UserId author;
  MessageBody body;
  std::vector<Attachment> attachments;
  std::uint64_t timestamp_ms = 0;
  std::vector<UserId> mentions;
  bool mention_everyone = false;
  std::vector<Reaction> reactions;
  friend bool operator==(const Message&, const Message&) = default;

  // Appends the UI's compact JSON object: keys in a fixed order, empty lists and a false
  // `mention_everyone` left out (the reader's defaults), ciphertext as padded base64.
  void serialize(wire::JsonWriter& out) const;
};

}  // namespace korvane::core
