#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::wire::unicode {

// Not in the categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and not a space separator other than U+0020.
bool is_printable(char32_t c);
// The Grapheme_Extend property: combining marks, variation selectors, tags and the like.
bool is_grapheme_extend(char32_t c);
// White_Space code points beyond ASCII.
bool is_non_ascii_white_space(char32_t c);
// The White_Space property: U+0009..U+000D, U+0020 and those beyond ASCII.
bool is_white_space(char32_t c);
// Without White_Space characters at both ends (an ill-formed UTF-8 byte is not white space).
std::string_view trim_white_space(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; advances i. Nothing for an ill-formed sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);
// Length of the well-formed UTF-8 prefix.
std::size_t valid_utf8_prefix(std::string_view s);
// The text with each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// The value of an ASCII hexadecimal digit (either case), or -1.
int ascii_hex_digit(char c);
// Equal when ASCII letters are compared without regard to case.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace korvane::wire::unicode
