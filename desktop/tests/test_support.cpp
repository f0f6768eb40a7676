/*
 * Gives the tests temporary folders, binary reads and writes of whole files, a fixed time, and a
 * logger whose console lines are collected in memory.
 */
#include "test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace korvane::desktop::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-desktop-XXXXXX").string();
  // mkdtemp replaces the six X characters in the string itself, so `path_` may be set only
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With the error_code overload, a failed removal is ignored instead of throwing from the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2026} / 3 / 1} + hours{8} + minutes{15} + seconds{2} + microseconds{4211};
}

LogCapture::LogCapture(bool colour)
    : logger_(Logger::Options{
          .colour = colour,
          .console =
              [this](std::string_view line) {
                // Pairs with the lock in console(), so a test can read the lines while another
                // thread logs.
                std::lock_guard lock(mutex_);
                lines_.emplace_back(line);
              },
          .clock = [] { return fixed_time(); },
          .debug_log = &state_,
      }),
      scope_(&logger_) {}

std::vector<std::string> LogCapture::console() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace korvane::desktop::testing
