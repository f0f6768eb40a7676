/*
 * Runs microphone frames through the voice chain and back, so that users can hear themselves and
 * see their level. A frame is denoised, measured, gated, levelled, encoded and decoded, and each
 * stage can end the pass early. Gate, meter and codecs keep state between frames, so the frames
 * must come in order.
 */
#include "korvane/media/mic_test.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "korvane/media/level.hpp"

namespace korvane::media {

namespace {

constexpr std::uint32_t kOpenAfter = 2;
constexpr std::uint32_t kHoldFrames = 15;
constexpr std::uint32_t kReportEvery = 5;

}  // namespace

// Opens on the second loud frame in a row; the first one is still held back. Once open, a loud
// frame sets the hold to 15, and 15 quiet frames then pass, the last of them closing the gate.
bool TestGate::pass(float level, float threshold) {
  if (!voice_activity_) return true;
  if (level >= threshold) {
    if (above_ != std::numeric_limits<std::uint32_t>::max()) ++above_;
    if (above_ >= kOpenAfter || open_) {
      open_ = true;
      hold_ = kHoldFrames;
      return true;
    }
    return false;
  }
  above_ = 0;
  if (!open_) return false;
  if (hold_ <= 1) {
    open_ = false;
    hold_ = 0;
  } else {
    --hold_;
  }
  return true;
}

// Gathers the peak and whether any frame passed, and reports on every fifth call. A NaN level
// leaves the peak alone but still counts as a frame.
std::optional<LevelReport> LevelMeter::add(float level, bool passed) {
  if (!std::isnan(level)) peak_ = std::max(peak_, level);
  open_ = open_ || passed;
  ++count_;
  if (count_ % kReportEvery != 0) return std::nullopt;
  const LevelReport report{peak_, open_};
  peak_ = -std::numeric_limits<float>::infinity();
  open_ = false;
  return report;
}

std::expected<MicTestChain, MediaError> MicTestChain::create(bool voice_activity, SuppressorFactory suppressor) {
  auto encoder = VoiceEncoder::create();
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  auto decoder = VoiceDecoder::create();
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  if (!suppressor) suppressor = make_noise_suppressor;
  return MicTestChain(std::move(*encoder), std::move(*decoder), voice_activity, std::move(suppressor));
}

MicTestChain::MicTestChain(VoiceEncoder encoder, VoiceDecoder decoder, bool voice_activity, SuppressorFactory suppressor)
    : encoder_(std::move(encoder)), decoder_(std::move(decoder)), suppressor_(std::move(suppressor)), gate_(voice_activity) {}

MicTestChain::Outcome MicTestChain::process(std::vector<float> frame, const MicTestSettings& settings) {
  Outcome out;
  if (settings.noise_suppression) {
    if (!denoiser_) denoiser_ = std::make_unique<Denoiser>(suppressor_());
    // On failure the gate and the meter do not see the frame, so there is no report either.
    if (!denoiser_->process(frame)) return out;
  } else {
    // Dropping it means that switching suppression back on starts with fresh state.
    denoiser_.reset();
  }
  const float level = level_dbfs(frame);
  const bool passed = gate_.pass(level, settings.threshold);
  out.report = meter_.add(level, passed);
  // A blocked frame still delivers its level report.
  if (!passed) return out;

  if (settings.auto_gain) {
    if (!auto_gain_) auto_gain_.emplace();
    auto_gain_->process(frame);
  } else {
    auto_gain_.reset();
  }
  // Without the denoiser a frame of the wrong size gets this far: it is metered but not encoded.
  if (frame.size() != kFrameSamples) return out;
  std::array<std::uint8_t, kMaxOpusPacket> packet;
  auto length = encoder_.encode(frame, packet);
  if (!length) return out;
  // Zero-filled, so a shorter decode leaves silence at the end.
  std::vector<float> decoded(kFrameSamples, 0.0f);
  if (!decoder_.decode(std::span(packet).first(std::min(*length, kMaxOpusPacket)), decoded)) return out;
  out.playback = std::move(decoded);
  return out;
}

}  // namespace korvane::media
