#pragma once

#include <string_view>

namespace korvane::sdk::detail {

// Unicode White_Space.
bool is_white_space(char32_t c);
// Without White_Space characters at both ends (an ill-formed UTF-8 byte is not white space).
std::string_view trim_white_space(std::string_view s);
bool contains_white_space(std::string_view s);
std::string_view trim_trailing_slashes(std::string_view s);
char ascii_lower(char c);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace korvane::sdk::detail
