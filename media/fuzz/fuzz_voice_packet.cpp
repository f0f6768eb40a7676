// Fuzz entry of the datagram parser: any bytes parse or give a PacketError, never read outside
// the input, and whatever parses encodes back to the same bytes up to the fixed layout (the
// parser ignores bytes after a fixed layout) and parses again to the same packet.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "korvane/media/packet.hpp"
#include "korvane/media/video_frame.hpp"

using korvane::media::VoicePacket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto packet = VoicePacket::parse(bytes);
  if (packet) {
    const auto encoded = packet->encode();
    if (encoded.size() > bytes.size() || !std::equal(encoded.begin(), encoded.end(), bytes.begin())) std::abort();
    auto again = VoicePacket::parse(encoded);
    if (!again || !(*again == *packet)) std::abort();
  } else if (packet.error().text().empty()) {
    std::abort();
  }
  // The page's video records go through the same kind of bounds checks.
  if (auto frame = korvane::media::parse_ui_video_frame(bytes)) {
    if (frame->frame.codec.size() + frame->frame.data.size() + korvane::media::kUiUpwardHead != size) std::abort();
  }
  return 0;
}
