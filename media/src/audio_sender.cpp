/*
 * Sets up the sending state and turns one frame into a sealed datagram. encode_audio_packet
 * applies the optional gain, encodes, builds the header and seals the payload together with it.
 * The denoiser and gate are only set up here; encoding a packet does not consult them.
 */
#include "korvane/media/audio_sender.hpp"

#include <array>

#include "big_endian.hpp"
#include "korvane/media/packet.hpp"

namespace korvane::media {

std::expected<AudioSender, MediaError> AudioSender::create(std::uint32_t participant, std::optional<float> threshold,
                                                           bool noise_suppression, bool auto_gain) {
  auto encoder = VoiceEncoder::create();
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  AudioSender sender{std::move(*encoder), std::nullopt, nullptr, participant, 0, 0, SendGate(threshold)};
  if (auto_gain) sender.auto_gain.emplace();
  if (noise_suppression) sender.denoiser = std::make_unique<Denoiser>();
  return sender;
}

std::expected<std::vector<std::uint8_t>, MediaError> encode_audio_packet(AudioSender& sender, std::span<float> frame,
                                                                         std::uint32_t timestamp, std::uint8_t flags,
                                                                         FrameSealer& keys) {
  // Works in place, so the caller's samples are changed too.
  if (sender.auto_gain) sender.auto_gain->process(frame);
  if (frame.size() != kFrameSamples) return std::unexpected(MediaError::frame_size(frame.size()));
  std::array<std::uint8_t, kMaxOpusPacket> packet;
  auto length = sender.encoder.encode(frame, packet);
  if (!length) return std::unexpected(std::move(length.error()));
  // Taken only after encoding succeeded, so a failed encode leaves no gap in the numbering. A
  // failed seal does use up a number.
  const std::uint16_t sequence = sender.sequence++;

  std::array<std::uint8_t, kAudioHeaderSize> header;
  std::uint8_t* p = header.data();
  *p++ = head_byte(3);
  p = be::put(p, sender.participant);
  p = be::put(p, sequence);
  p = be::put(p, timestamp);
  *p = flags;

  // The header must be complete by now: the receiver passes its copy to decrypt, so the bytes sent
  // have to match those given here.
  auto sealed = keys.seal(kAudioStream, std::span(packet).first(std::min(*length, kMaxOpusPacket)), header);
  if (!sealed) return std::unexpected(MediaError::crypto(std::move(sealed.error())));
  std::vector<std::uint8_t> datagram;
  datagram.reserve(header.size() + sealed->size());
  datagram.insert(datagram.end(), header.begin(), header.end());
  datagram.insert(datagram.end(), sealed->begin(), sealed->end());
  return datagram;
}

}  // namespace korvane::media
