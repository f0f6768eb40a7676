/*
 * Wraps the Opus encoder and decoder for mono voice and turns the library's negative return codes
 * into MediaError values. The create functions set up the native state, which the wrapper objects
 * then own and free through their deleters. Both codecs carry history from packet to packet, so
 * each stream needs its own pair and its packets in order.
 */
#include "korvane/media/opus_codec.hpp"

#include <opus/opus.h>

#include "korvane/media/capture_sink.hpp"

namespace korvane::media {

namespace {

constexpr opus_int32 kBitrate = 32000;
constexpr int kInitialLoss = 5;

MediaError opus_error(int code) { return MediaError::opus(opus_strerror(code)); }

}  // namespace

void VoiceEncoder::Free::operator()(::OpusEncoder* e) const { opus_encoder_destroy(e); }
void VoiceDecoder::Free::operator()(::OpusDecoder* d) const { opus_decoder_destroy(d); }

std::expected<VoiceEncoder, MediaError> VoiceEncoder::create() {
  int error = OPUS_OK;
  ::OpusEncoder* e = opus_encoder_create(static_cast<opus_int32>(kSampleRate), 1, OPUS_APPLICATION_VOIP, &error);
  if (e == nullptr || error != OPUS_OK) return std::unexpected(opus_error(error));
  // Takes ownership here, so that a setting that fails below still frees the encoder.
  VoiceEncoder encoder(e);
  // All three settings are applied before the loop looks at the results, and the first failure is
  // returned. Opus spends no bits on in-band FEC while the expected loss is 0, so the starting
  // value matters.
  for (int r : {opus_encoder_ctl(e, OPUS_SET_BITRATE(kBitrate)), opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1)),
                opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(kInitialLoss))}) {
    if (r != OPUS_OK) return std::unexpected(opus_error(r));
  }
  return encoder;
}

// The frame length must be one of the durations Opus allows, or the call returns an error. The
// result is the number of bytes used in out.
std::expected<std::size_t, MediaError> VoiceEncoder::encode(std::span<const float> frame,
                                                            std::span<std::uint8_t, kMaxOpusPacket> out) {
  const opus_int32 n = opus_encode_float(encoder_.get(), frame.data(), static_cast<int>(frame.size()), out.data(),
                                         static_cast<opus_int32>(out.size()));
  if (n < 0) return std::unexpected(opus_error(n));
  return static_cast<std::size_t>(n);
}

// Opus refuses values outside 0 to 100; the result is ignored, so the previous setting then stays.
void VoiceEncoder::set_expected_loss(int percent) {
  (void)opus_encoder_ctl(encoder_.get(), OPUS_SET_PACKET_LOSS_PERC(percent));
}

std::expected<VoiceDecoder, MediaError> VoiceDecoder::create() {
  int error = OPUS_OK;
  ::OpusDecoder* d = opus_decoder_create(static_cast<opus_int32>(kSampleRate), 1, &error);
  if (d == nullptr || error != OPUS_OK) return std::unexpected(opus_error(error));
  return VoiceDecoder(d);
}

// With one channel the size of out is also the limit in samples per channel. The final 0 asks for
// a normal decode, not for the redundant data.
std::expected<std::size_t, MediaError> VoiceDecoder::decode(std::span<const std::uint8_t> packet, std::span<float> out) {
  const int n = opus_decode_float(decoder_.get(), packet.data(), static_cast<opus_int32>(packet.size()), out.data(),
                                  static_cast<int>(out.size()), 0);
  if (n < 0) return std::unexpected(opus_error(n));
  return static_cast<std::size_t>(n);
}

}  // namespace korvane::media
