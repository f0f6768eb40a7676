#pragma once

// Access to the MLS working group's JSON test vectors, read with the project's JSON reader.

#include <cstdint>
#include <string>
#include <vector>

#include <korvane/wire/json_value.hpp>

#include "korvane/e2ee/bytes.hpp"

namespace korvane::e2ee::test {

using Json = korvane::wire::Value;

// The entries of tests vector file `name` (under testdata/mls/), optionally only those of suite 1.
std::vector<Json> load_vectors(const std::string& name, bool suite_one_only = true);

const Json& field(const Json& obj, std::string_view key);
Bytes hex_field(const Json& obj, std::string_view key);
std::string str_field(const Json& obj, std::string_view key);
std::uint64_t u64_field(const Json& obj, std::string_view key);

}  // namespace korvane::e2ee::test
