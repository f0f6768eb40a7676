#pragma once

#include <string>

#include "korvane/e2ee/bytes.hpp"

namespace korvane::e2ee::test {

std::string read_file(const std::string& path);
std::string testdata(const std::string& relative);  // path under the shared test data
inline std::string hex(ByteView v) { return to_hex(v); }
inline Bytes unhex(std::string_view h) { return from_hex(h); }

}  // namespace korvane::e2ee::test
