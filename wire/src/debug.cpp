/*
 * Joins the words of an underscore-separated tag, raising each word's first ASCII letter, so
 * `voice_state` becomes `VoiceState`.
 */
#include "korvane/wire/debug.hpp"

namespace korvane::wire {

std::string member_name(std::string_view tag) {
  std::string out;
  bool upper = true;
  for (char c : tag) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

}  // namespace korvane::wire
