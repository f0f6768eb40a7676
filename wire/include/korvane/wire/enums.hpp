/*
 * Declares the small closed choices that events carry and, for each enum, two tables of texts. The
 * debug writer uses an enumerator's numeric value as the index into its table, so the tables must
 * keep the order of declaration.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "korvane/wire/reader.hpp"

namespace korvane {

enum class ChannelKind : std::uint8_t { text, voice };
enum class JoinPolicy : std::uint8_t { invite, password, open };
enum class VideoSource : std::uint8_t { screen, camera };
// Also the order of the server's sound map and the names of the user's own sound files.
enum class SoundEvent : std::uint8_t {
  voice_join,
  voice_leave,
  connected,
  disconnected,
  mute,
  unmute,
  deafen,
  undeafen,
  member_join,
  kick,
  ban,
  mention,
};

}  // namespace korvane

namespace korvane::wire {

// `debug_names` is what diagnostics show: ChannelKind::voice has the value 1, so its debug form is
// "Voice". `names` holds the lower-case spelling at the same index.
template <>
struct EnumInfo<ChannelKind> {
  static constexpr std::array<std::string_view, 2> names = {"text", "voice"};
  static constexpr std::array<std::string_view, 2> debug_names = {"Text", "Voice"};
};

template <>
struct EnumInfo<JoinPolicy> {
  static constexpr std::array<std::string_view, 3> names = {"invite", "password", "open"};
  static constexpr std::array<std::string_view, 3> debug_names = {"Invite", "Password", "Open"};
};

template <>
struct EnumInfo<VideoSource> {
  static constexpr std::array<std::string_view, 2> names = {"screen", "camera"};
  static constexpr std::array<std::string_view, 2> debug_names = {"Screen", "Camera"};
};

// SoundEvent::member_join has the value 8 and finds "MemberJoin" at index 8. A thirteenth
// enumerator would index past both arrays unless their size grows with it.
template <>
struct EnumInfo<SoundEvent> {
  static constexpr std::array<std::string_view, 12> names = {
      "voice_join", "voice_leave", "connected", "disconnected", "mute", "unmute",
      "deafen",     "undeafen",    "member_join", "kick",       "ban",  "mention"};
  static constexpr std::array<std::string_view, 12> debug_names = {
      "VoiceJoin", "VoiceLeave", "Connected", "Disconnected", "Mute", "Unmute",
      "Deafen",    "Undeafen",   "MemberJoin", "Kick",        "Ban",  "Mention"};
};

}  // namespace korvane::wire
