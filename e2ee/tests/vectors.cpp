/*
 * Loads JSON test vectors and reads typed fields from them, turning malformed JSON or a missing
 * key into an exception that names it. The typed readers go through field(), whose reference
 * points into the object passed in.
 */
#include "vectors.hpp"

#include <stdexcept>

#include "test_util.hpp"

namespace korvane::e2ee::test {

std::vector<Json> load_vectors(const std::string& name, bool suite_one_only) {
  auto parsed = korvane::wire::parse(read_file(testdata("mls/" + name)));
  if (!parsed) throw std::runtime_error(name + ": " + parsed.error().text());
  std::vector<Json> out;
  for (const auto& entry : parsed->as_array()) {
    // The suite is looked up only when filtering, so files without that field can be loaded with
    // the flag off.
    if (suite_one_only && u64_field(entry, "cipher_suite") != 1) continue;
    out.push_back(entry);
  }
  // An empty list would let a looping test pass without checking anything.
  if (out.empty()) throw std::runtime_error(name + ": no entries");
  return out;
}

const Json& field(const Json& obj, std::string_view key) {
  const Json* v = obj.find(key);
  if (v == nullptr) throw std::runtime_error("missing field " + std::string(key));
  return *v;
}

Bytes hex_field(const Json& obj, std::string_view key) { return from_hex(field(obj, key).as_string()); }
std::string str_field(const Json& obj, std::string_view key) { return field(obj, key).as_string(); }
std::uint64_t u64_field(const Json& obj, std::string_view key) { return field(obj, key).as_u64(); }

}  // namespace korvane::e2ee::test
