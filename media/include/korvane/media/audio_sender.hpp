#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korvane/e2ee/e2ee_error.hpp"
#include "korvane/media/auto_gain.hpp"
#include "korvane/media/denoiser.hpp"
#include "korvane/media/media_error.hpp"
#include "korvane/media/opus_codec.hpp"
#include "korvane/media/voice_gate.hpp"

namespace korvane::media {

// SFrame stream numbers: 0 audio, 1 screen-share video, 2 camera video.
inline constexpr std::uint64_t kAudioStream = 0;

// Seals one media frame for the room with the current media keys: the frame on the wire
// (SFrame header, ciphertext, tag), its associated data being `associated` followed by the
// header.
class FrameSealer {
 public:
  virtual ~FrameSealer() = default;
  virtual std::expected<std::vector<std::uint8_t>, e2ee::E2eeError> seal(std::uint64_t stream,
                                                                         std::span<const std::uint8_t> plaintext,
                                                                         std::span<const std::uint8_t> associated) = 0;
};

// The send side of one voice session: encoder, the optional gain control and noise suppression,
// the own participant number, the next sequence number and timestamp, the gate with its
// pre-roll. Rebuilt at every registration with the media server.
struct AudioSender {
  VoiceEncoder encoder;
  std::optional<AutoGain> auto_gain;
  std::unique_ptr<Denoiser> denoiser;
  std::uint32_t participant = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  SendGate gate;

  // A threshold for voice activity, none for push-to-talk.
  static std::expected<AudioSender, MediaError> create(std::uint32_t participant, std::optional<float> threshold,
                                                       bool noise_suppression, bool auto_gain);
};

// Gain control, Opus and sealing of one frame into a complete "C" datagram. The sequence number
// is used up once encoding succeeded, even when sealing then fails.
std::expected<std::vector<std::uint8_t>, MediaError> encode_audio_packet(AudioSender& sender, std::span<float> frame,
                                                                         std::uint32_t timestamp, std::uint8_t flags,
                                                                         FrameSealer& keys);

}  // namespace korvane::media
