#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string_view>

#include "korvane/wire/reader.hpp"

namespace korvane {

// A distinct id type per kind of community object; all hold the full u64 range and travel
// as bare JSON numbers.
template <class Tag>
struct Id {
  std::uint64_t value = 0;

  constexpr Id() = default;
  constexpr explicit Id(std::uint64_t v) : value(v) {}
  friend constexpr auto operator<=>(const Id&, const Id&) = default;
  static constexpr std::string_view type_name = Tag::name;
};

#define KORVANE_ID(NAME)                                   \
  struct NAME##Tag {                                       \
    static constexpr std::string_view name = #NAME;        \
  };                                                       \
  using NAME = Id<NAME##Tag>

KORVANE_ID(UserId);
KORVANE_ID(ChannelId);
KORVANE_ID(CategoryId);
KORVANE_ID(RoleId);
KORVANE_ID(RoleGroupId);
KORVANE_ID(MessageId);
KORVANE_ID(FileId);
KORVANE_ID(EmojiId);
KORVANE_ID(InviteId);
KORVANE_ID(DeviceId);

#undef KORVANE_ID

}  // namespace korvane

template <class Tag>
struct std::hash<korvane::Id<Tag>> {
  std::size_t operator()(const korvane::Id<Tag>& id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};

namespace korvane::wire {

template <class Tag>
struct IdFromU64 {
  static Read<Id<Tag>> convert(std::uint64_t n) { return Id<Tag>(n); }
};

// Ids travel as bare u64 numbers.
template <class Tag>
struct Wire<Id<Tag>> : ConvertedWire<Id<Tag>, std::uint64_t, IdFromU64<Tag>> {};

}  // namespace korvane::wire
