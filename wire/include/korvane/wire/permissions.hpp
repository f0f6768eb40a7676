#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvane/wire/reader.hpp"

namespace korvane {

// A set of permission flags in one u64.
class Permissions {
 public:
  static constexpr std::uint64_t VIEW_CHANNEL = 0x1;
  static constexpr std::uint64_t READ_HISTORY = 0x2;
  static constexpr std::uint64_t SEND_MESSAGES = 0x4;
  static constexpr std::uint64_t ADD_REACTIONS = 0x8;
  static constexpr std::uint64_t JOIN_VOICE = 0x10;
  static constexpr std::uint64_t SPEAK = 0x20;
  static constexpr std::uint64_t MUTE_MEMBERS = 0x40;
  static constexpr std::uint64_t MOVE_MEMBERS = 0x80;
  static constexpr std::uint64_t KICK_MEMBERS = 0x100;
  static constexpr std::uint64_t BAN_MEMBERS = 0x200;
  static constexpr std::uint64_t MANAGE_CHANNEL = 0x400;
  static constexpr std::uint64_t MANAGE_ROLES = 0x800;
  static constexpr std::uint64_t ADMINISTRATOR = 0x1000;
  static constexpr std::uint64_t MANAGE_SERVER = 0x2000;
  static constexpr std::uint64_t CREATE_INVITES = 0x4000;
  static constexpr std::uint64_t MANAGE_INVITES = 0x8000;
  static constexpr std::uint64_t MANAGE_FILES = 0x10000;
  static constexpr std::uint64_t MANAGE_EMOJIS = 0x20000;
  static constexpr std::uint64_t MENTION_EVERYONE = 0x40000;
  static constexpr std::uint64_t MANAGE_BOTS = 0x80000;
  static constexpr std::uint64_t STREAM = 0x100000;
  static constexpr std::uint64_t VIDEO = 0x200000;
  static constexpr std::uint64_t ALL = 0x3FFFFF;

  // The named flags in bit order.
  static constexpr std::array<std::string_view, 22> kNames = {
      "VIEW_CHANNEL",   "READ_HISTORY",   "SEND_MESSAGES", "ADD_REACTIONS",   "JOIN_VOICE",  "SPEAK",
      "MUTE_MEMBERS",   "MOVE_MEMBERS",   "KICK_MEMBERS",  "BAN_MEMBERS",     "MANAGE_CHANNEL",
      "MANAGE_ROLES",   "ADMINISTRATOR",  "MANAGE_SERVER", "CREATE_INVITES",  "MANAGE_INVITES",
      "MANAGE_FILES",   "MANAGE_EMOJIS",  "MENTION_EVERYONE", "MANAGE_BOTS",  "STREAM",      "VIDEO"};

  constexpr Permissions() = default;
  // Keeps only the named bits.
  static constexpr Permissions from_bits_truncate(std::uint64_t raw) { return Permissions(raw & ALL); }
  // Keeps every bit, named or not.
  static constexpr Permissions from_bits_retain(std::uint64_t raw) { return Permissions(raw); }
  static constexpr Permissions all() { return Permissions(ALL); }
  static constexpr Permissions none() { return Permissions(0); }

  constexpr std::uint64_t bits() const { return bits_; }
  constexpr bool empty() const { return bits_ == 0; }
  // True when every bit of `flags` is set.
  constexpr bool contains(std::uint64_t flags) const { return (bits_ & flags) == flags; }
  constexpr bool contains(Permissions p) const { return contains(p.bits_); }

  friend constexpr Permissions operator|(Permissions a, Permissions b) { return Permissions(a.bits_ | b.bits_); }
  friend constexpr Permissions operator&(Permissions a, Permissions b) { return Permissions(a.bits_ & b.bits_); }
  constexpr Permissions operator~() const { return Permissions(~bits_ & ALL); }
  constexpr Permissions& operator|=(Permissions p) { bits_ |= p.bits_; return *this; }
  constexpr Permissions& operator&=(Permissions p) { bits_ &= p.bits_; return *this; }
  friend constexpr bool operator==(Permissions, Permissions) = default;

  // The set as flag names in bit order joined by " | ", unnamed bits as one more part in
  // lower-case hex ("0x400000"); the empty set is "0x0".
  std::string flag_text() const;

 private:
  constexpr explicit Permissions(std::uint64_t bits) : bits_(bits) {}
  std::uint64_t bits_ = 0;
};

}  // namespace korvane

namespace korvane::wire {

struct PermissionsFromU64 {
  static Read<Permissions> convert(std::uint64_t n) { return Permissions::from_bits_truncate(n); }
};

// Read as a u64 and kept to the named bits.
template <>
struct Wire<Permissions> : ConvertedWire<Permissions, std::uint64_t, PermissionsFromU64> {};

}  // namespace korvane::wire
