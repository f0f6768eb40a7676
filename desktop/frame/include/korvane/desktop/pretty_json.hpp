#pragma once

#include <string>

#include "korvane/wire/json_value.hpp"

namespace korvane::desktop {

// Indented JSON: two spaces per level, one member or element per line, ": " after keys,
// {} and [] for empty containers, non-ASCII text as UTF-8, no final line break.
std::string to_pretty_json(const wire::Value& value);

// Object members in ascending byte order of their keys at every depth; of a repeated key the
// later value wins.
void sort_keys(wire::Value& value);

}  // namespace korvane::desktop
