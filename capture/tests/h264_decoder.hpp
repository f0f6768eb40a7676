#pragma once

// An independent H.264 decoder for the tests (libavcodec): what a receiver would see.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane::capture::testing {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool keyframe = false;
  int profile = 0;  // constraint flags removed
  int level = 0;
  std::string primaries, transfer, matrix, range;
  std::vector<std::uint8_t> y;  // luma, width × height
};

class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Decodes one access unit; nothing when libavcodec cannot.
  std::optional<DecodedPicture> decode(std::span<const std::uint8_t> access_unit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvane::capture::testing
