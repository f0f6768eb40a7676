/*
 * Reads whole files in binary mode, so their bytes arrive unchanged, throws if one cannot be
 * opened, and builds paths below the KORVANE_TESTDATA directory.
 */
#include "test_util.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvane::e2ee::test {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string testdata(const std::string& relative) { return std::string(KORVANE_TESTDATA) + "/" + relative; }

}  // namespace korvane::e2ee::test
