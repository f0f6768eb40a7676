#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "korvane/wire/json_value.hpp"

namespace korvane::wire {

// Descriptions of JSON input found where something else was expected, as they appear in
// "invalid type: {}, expected {}": null, boolean `true`, integer `5`, floating point `5.0`,
// string "...", sequence, map.
std::string describe(const Value& v);
std::string describe_u64(std::uint64_t n);
std::string describe_i64(std::int64_t n);
std::string describe_f64(double d);
std::string describe_string(std::string_view s);

// Shortest round-trip decimal form with a point kept for integral values (100.0, -0.0) and
// scientific form beyond 16 integer digits or more than 5 places after the point (1e-6, 1e16).
std::string format_float(double d);
void append_float(std::string& out, double d);

// A text between double quotes with backslash escapes for '"', '\\', tab, CR, LF and NUL,
// and \u{hex} for characters that are not printable or extend the one before them.
std::string quote_text(std::string_view s);
void append_quoted(std::string& out, std::string_view s);

}  // namespace korvane::wire
