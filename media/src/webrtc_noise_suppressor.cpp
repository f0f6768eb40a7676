// The one place that includes WebRTC's audio processing headers.

#include <algorithm>
#include <cmath>
#include <limits>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "korvane/media/capture_sink.hpp"
#include "korvane/media/noise_suppressor.hpp"

namespace korvane::media {

namespace {

constexpr float kVoicedFrom = 0.3f;

class WebRtcNoiseSuppressor final : public NoiseSuppressor {
 public:
  WebRtcNoiseSuppressor() : apm_(webrtc::AudioProcessing::Create()) {
    if (!apm_) return;
    apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm_->noise_suppression()->Enable(true);
  }

  float process(std::span<float, kHalfFrame> out, std::span<const float, kHalfFrame> in) override {
    if (!apm_) {
      // Without the library's state the audio passes unchanged, judged as no voice.
      std::copy(in.begin(), in.end(), out.begin());
      return 0.0f;
    }
    frame_.samples_per_channel_ = kHalfFrame;
    frame_.sample_rate_hz_ = static_cast<int>(kSampleRate);
    frame_.num_channels_ = 1;
    for (std::size_t i = 0; i < kHalfFrame; ++i) {
      const float s = std::clamp(std::nearbyint(in[i]), -32768.0f, 32767.0f);
      frame_.data_[i] = static_cast<std::int16_t>(std::isnan(s) ? 0.0f : s);
    }
    if (apm_->ProcessStream(&frame_) != webrtc::AudioProcessing::kNoError) {
      std::copy(in.begin(), in.end(), out.begin());
      return std::numeric_limits<float>::quiet_NaN();
    }
    for (std::size_t i = 0; i < kHalfFrame; ++i) out[i] = frame_.data_[i];
    return apm_->noise_suppression()->speech_probability();
  }

  // The library's probability is smoothed: it takes about 100 ms to climb to 0.7 after the start
  // of a phrase, while stationary noise stays below about 0.2 and speech in noise above about
  // 0.27 (measured on spoken phrases in pink noise down to 5 dB signal-to-noise).
  float voiced_threshold() const override { return kVoicedFrom; }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::AudioFrame frame_;
};

}  // namespace

std::unique_ptr<NoiseSuppressor> make_noise_suppressor() { return std::make_unique<WebRtcNoiseSuppressor>(); }

}  // namespace korvane::media
