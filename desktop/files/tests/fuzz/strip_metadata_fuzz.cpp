// Fuzz entry for the image metadata stripper: whatever the bytes, it must not fault, must
// grow an image by at most the orientation segment, must leave other bytes alone, and
// stripping its own output again must change nothing. Built as a libFuzzer target where the
// compiler offers one; everywhere else testing's fuzz main runs it over the seed corpus.

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "korvane/desktop/image_metadata.hpp"

namespace {

void fail(const char* what) {
  std::cerr << what << "\n";
  std::abort();
}

bool is_image(std::string_view in) {
  if (in.size() >= 2 && in.substr(0, 2) == "\xFF\xD8") return true;
  if (in.size() >= 8 && in.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) return true;
  return in.size() >= 12 && in.substr(0, 4) == "RIFF" && in.substr(8, 4) == "WEBP";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string once = korvane::desktop::strip_metadata(in);
  if (!is_image(in) && once != in) fail("bytes that are no image were changed");
  if (once.size() > in.size() + korvane::desktop::kExifOrientationSegmentSize) fail("the output grew too much");
  if (korvane::desktop::strip_metadata(once) != once) fail("stripping the output again changed it");
  return 0;
}
