/*
 * Takes a fixed set of fields out of a JSON value and turns wrong shapes into read errors.
 * record_fields lines the values up with the declared names, then read_string and read_unsigned
 * check one slot each. A missing field is therefore reported by the reader and not by
 * record_fields.
 */
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/wire/describe.hpp"
#include "korvane/wire/json_value.hpp"
#include "korvane/wire/read_error.hpp"

namespace korvane::sdk::detail {

// The fields of an answer record, taken from an object (any key order, unknown keys skipped,
// a defined key twice is an error) or from an array of values in declaration order. Absent
// fields are nullptr.
template <std::size_t N>
wire::Read<std::array<const wire::Value*, N>> record_fields(const wire::Value& v,
                                                           const std::array<std::string_view, N>& names,
                                                           std::string_view record) {
  // The pointers refer into v, which must outlive the result.
  std::array<const wire::Value*, N> out{};
  if (v.is_object()) {
    for (const auto& [key, value] : v.as_object()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (key != names[i]) continue;
        // A slot counts as taken once its pointer is set, whatever the value, so a first JSON null
        // makes a second entry a duplicate too.
        if (out[i]) return wire::fail(wire::duplicate_field(key));
        out[i] = &value;
      }
    }
    return out;
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() > N) {
      return wire::fail(wire::invalid_length(a.size(), "struct " + std::string(record) + " with " +
                                                           std::to_string(N) + " elements"));
    }
    // A shorter array is accepted: with N = 3, two elements fill slots 0 and 1 and slot 2 stays
    // nullptr.
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = &a[i];
    return out;
  }
  return wire::fail(wire::invalid_type(wire::describe(v), "struct " + std::string(record)));
}

inline wire::Read<std::string> read_string(const wire::Value* v, std::string_view name) {
  if (!v) return wire::fail(wire::missing_field(name));
  if (!v->is_string()) return wire::fail(wire::invalid_type(wire::describe(*v), "a string"));
  return v->as_string();
}

inline wire::Read<std::uint64_t> read_unsigned(const wire::Value* v, std::string_view name,
                                               std::uint64_t max = std::numeric_limits<std::uint64_t>::max(),
                                               std::string_view type = "u64") {
  if (!v) return wire::fail(wire::missing_field(name));
  if (v->is_u64()) {
    // Right kind of number, but too large for the field: with max 65535, 70000 is an invalid value
    // and not an invalid type.
    if (v->as_u64() > max) return wire::fail(wire::invalid_value(wire::describe(*v), type));
    return v->as_u64();
  }
  return wire::fail(wire::invalid_type(wire::describe(*v), type));
}

}  // namespace korvane::sdk::detail
