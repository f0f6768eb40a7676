/*
 * Turns gateway messages from text into ServerMessage values and from ClientMessage values into
 * JSON text. Incoming text goes through the wire reader, and from_json reduces its structured
 * error to a plain string. Outgoing messages leave through to_json, which writes the "op" name and
 * lets PayloadWriter fill in the "d" object. In both directions the op name is looked up by the
 * variant's index, so each name table must follow the order of its variant's alternatives.
 */
#include "korvane/sdk/gateway_messages.hpp"

#include <cstdlib>
#include <cstdio>
#include <iterator>

#include "korvane/wire/base64.hpp"
#include "korvane/wire/json_writer.hpp"

namespace korvane::sdk {

wire::Read<ServerMessage> ServerMessage::read(std::string_view text) { return wire::read_text<ServerMessage>(text); }

std::expected<ServerMessage, std::string> ServerMessage::from_json(std::string_view text) {
  auto m = read(text);
  if (!m) return std::unexpected(m.error().text());
  return std::move(*m);
}

std::string_view ServerMessage::op() const {
  static constexpr std::string_view names[] = {"hello",  "ready",           "heartbeat_ack", "dispatch",
                                               "resync", "invalid_session", "voice"};
  // Catches a missing or surplus name only; two names in swapped order still compile and give the
  // wrong op.
  static_assert(std::size(names) == std::variant_size_v<Variant>);
  return names[v.index()];
}

std::string debug_form(const ServerMessage& message) { return wire::debug_string(message); }

namespace {

using wire::JsonWriter;

struct PayloadWriter {
  JsonWriter& w;

  void operator()(const ClientMessage::Identify& m) const {
    w.field("protocol_version", m.protocol_version).field("token", m.token).field("intents", m.intents);
  }
  void operator()(const ClientMessage::Heartbeat& m) const {
    // The key is written even without a sequence number, as null, whereas VoiceCommit omits an
    // absent welcome altogether.
    w.key("last_seq");
    if (m.last_seq) w.value(*m.last_seq);
    else w.null();
  }
  void operator()(const ClientMessage::JoinVoice& m) const {
    w.field("channel", m.channel.value).field("self_muted", m.self_muted).field("self_deafened", m.self_deafened);
  }
  // std::visit needs an overload for every alternative, though to_json skips the visit for this
  // one.
  void operator()(const ClientMessage::LeaveVoice&) const {}
  void operator()(const ClientMessage::UpdateVoiceState& m) const {
    w.field("self_muted", m.self_muted)
        .field("self_deafened", m.self_deafened)
        .field("self_stream", m.self_stream)
        .field("self_video", m.self_video);
  }
  void operator()(const ClientMessage::WatchVideo& m) const {
    w.field("user", m.user.value).field("source", wire::enum_name(m.source)).field("watching", m.watching);
  }
  void operator()(const ClientMessage::VoiceKeyPackage& m) const {
    w.field("channel", m.channel.value).field("key_package", wire::base64_encode(m.key_package));
  }
  void operator()(const ClientMessage::VoiceCommit& m) const {
    w.field("channel", m.channel.value).field("commit", wire::base64_encode(m.commit));
    if (m.welcome) {
      w.key("welcome").begin_object();
      w.field("user", m.welcome->user.value).field("welcome", wire::base64_encode(m.welcome->welcome));
      w.end_object();
    }
  }
};

constexpr std::string_view op_names[] = {"identify",           "heartbeat",   "join_voice",        "leave_voice",
                                         "update_voice_state", "watch_video", "voice_key_package", "voice_commit"};

}  // namespace

std::string ClientMessage::to_json() const {
  static_assert(std::variant_size_v<Variant> == std::size(op_names));
  // A valueless variant has index variant_npos, which would read far outside op_names.
  if (v.valueless_by_exception()) {
    std::fputs("ClientMessage ist serialisierbar\n", stderr);
    std::abort();
  }
  JsonWriter w;
  w.begin_object().field("op", op_names[v.index()]);
  // LeaveVoice gets no "d" key at all, giving {"op":"leave_voice"}.
  if (!std::holds_alternative<LeaveVoice>(v)) {
    w.key("d").begin_object();
    std::visit(PayloadWriter{w}, v);
    w.end_object();
  }
  w.end_object();
  return w.take();
}

}  // namespace korvane::sdk
