#pragma once

// The error of every media operation: audio processing, Opus, SFrame, datagrams, video frames.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "korvane/e2ee/e2ee_error.hpp"
#include "korvane/media/packet.hpp"

namespace korvane::media {

// Samples of one audio frame: 20 ms at 48 kHz.
inline constexpr std::size_t kFrameSamples = 960;

class MediaError {
 public:
  enum class Kind : std::uint8_t {
    Opus,
    Crypto,
    Packet,
    NotMedia,
    FrameSize,
    InvalidVideoFrame,
    VideoTooLarge,
    ForeignStream,
  };

  static MediaError opus(std::string codec_text) { return MediaError(Kind::Opus, std::move(codec_text)); }
  static MediaError crypto(e2ee::E2eeError e) { return MediaError(Kind::Crypto, std::move(e)); }
  static MediaError packet(PacketError e) { return MediaError(Kind::Packet, e); }
  static MediaError not_media() { return MediaError(Kind::NotMedia, std::monostate{}); }
  static MediaError frame_size(std::size_t samples) { return MediaError(Kind::FrameSize, std::uint64_t{samples}); }
  static MediaError invalid_video_frame() { return MediaError(Kind::InvalidVideoFrame, std::monostate{}); }
  static MediaError video_too_large(std::size_t bytes) { return MediaError(Kind::VideoTooLarge, std::uint64_t{bytes}); }
  static MediaError foreign_stream(std::uint32_t participant) {
    return MediaError(Kind::ForeignStream, std::uint64_t{participant});
  }

  Kind kind() const { return kind_; }
  // The display text; Crypto and Packet embed their inner error's text.
  std::string text() const;

  friend bool operator==(const MediaError&, const MediaError&) = default;

 private:
  using Payload = std::variant<std::monostate, std::string, e2ee::E2eeError, PacketError, std::uint64_t>;
  MediaError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace korvane::media
