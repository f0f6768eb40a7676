#pragma once

// What the voice commands share in reading their arguments.

#include <optional>

#include "korvane/wire/json_value.hpp"

namespace korvane::desktop {

// Any JSON number as the nearest 32-bit float (beyond its range the infinity of that sign);
// nothing for another kind of value.
std::optional<float> f32_of(const wire::Value& v);

}  // namespace korvane::desktop
