#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "korvane/media/media_error.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace korvane::media {

// The Opus output buffer per frame.
inline constexpr std::size_t kMaxOpusPacket = 1000;

// Opus at 48 kHz mono for voice: 32 kb/s, in-band forward error correction, expected loss 5 %
// at first (the link statistics set it later); everything else as the codec sets it.
class VoiceEncoder {
 public:
  static std::expected<VoiceEncoder, MediaError> create();

  // Encodes one frame into `out` (1000 bytes); the packet's length.
  std::expected<std::size_t, MediaError> encode(std::span<const float> frame, std::span<std::uint8_t, kMaxOpusPacket> out);
  void set_expected_loss(int percent);

 private:
  struct Free {
    void operator()(::OpusEncoder* e) const;
  };
  explicit VoiceEncoder(::OpusEncoder* e) : encoder_(e) {}
  std::unique_ptr<::OpusEncoder, Free> encoder_;
};

// Opus decoding at 48 kHz mono.
class VoiceDecoder {
 public:
  static std::expected<VoiceDecoder, MediaError> create();

  // Decodes one packet into `out`; the samples written (a shorter result is the caller's to pad).
  std::expected<std::size_t, MediaError> decode(std::span<const std::uint8_t> packet, std::span<float> out);

 private:
  struct Free {
    void operator()(::OpusDecoder* d) const;
  };
  explicit VoiceDecoder(::OpusDecoder* d) : decoder_(d) {}
  std::unique_ptr<::OpusDecoder, Free> decoder_;
};

}  // namespace korvane::media
