#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvane/wire/ids.hpp"

namespace korvane {

// The emoji of a reaction: a Unicode emoji text, or one of the instance's custom emoji.
class ReactionEmoji {
 public:
  struct Unicode {
    std::string text;
    friend bool operator==(const Unicode&, const Unicode&) = default;
  };
  struct Custom {
    EmojiId id;
    friend bool operator==(const Custom&, const Custom&) = default;
  };

  ReactionEmoji(Unicode u) : v_(std::move(u)) {}
  ReactionEmoji(Custom c) : v_(c) {}

  // "custom:" and decimal digits (leading zeros allowed, no sign) is a custom emoji; any other
  // text is a Unicode emoji when it has 1 to 16 code points, no C1 control or white space, and
  // ASCII only in a keycap (with U+20E3): then only digits, '*' and '#'. Nothing otherwise.
  static std::optional<ReactionEmoji> parse(std::string_view text);

  // "custom:<id>" or the Unicode text.
  std::string text() const;

  bool is_custom() const { return std::holds_alternative<Custom>(v_); }
  const Unicode* unicode() const { return std::get_if<Unicode>(&v_); }
  const Custom* custom() const { return std::get_if<Custom>(&v_); }

  friend bool operator==(const ReactionEmoji&, const ReactionEmoji&) = default;

 private:
  std::variant<Unicode, Custom> v_;
};

}  // namespace korvane

namespace korvane::wire {

struct ReactionEmojiCheck {
  static Read<ReactionEmoji> convert(const std::string& s) {
    if (auto e = ReactionEmoji::parse(s)) return std::move(*e);
    return fail("kein gültiges Emoji");
  }
};

// A JSON string through ReactionEmoji::parse.
template <>
struct Wire<ReactionEmoji> : CheckedTextWire<ReactionEmoji, ReactionEmojiCheck> {};

}  // namespace korvane::wire
