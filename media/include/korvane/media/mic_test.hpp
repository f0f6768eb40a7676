#pragma once

// The audio path of the microphone test, one captured frame at a time: noise suppression,
// the level, the gate, the level meter, then automatic gain and an Opus round trip for the
// frames that pass, which are played back.

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "korvane/media/auto_gain.hpp"
#include "korvane/media/denoiser.hpp"
#include "korvane/media/opus_codec.hpp"

namespace korvane::media {

// Voice activity with the threshold read at each frame, or always open. Opens at the second
// loud frame in a row and passes 15 quiet frames after the last loud one, the closing frame
// included, without a flag.
class TestGate {
 public:
  explicit TestGate(bool voice_activity) : voice_activity_(voice_activity) {}
  bool pass(float level, float threshold);

 private:
  bool voice_activity_;
  std::uint32_t above_ = 0;
  std::uint32_t hold_ = 0;
  bool open_ = false;
};

// What the page is told every fifth frame: the highest frame level of those five (null when
// not finite) and whether any of them passed the gate.
struct LevelReport {
  float dbfs = 0;
  bool open = false;
};

class LevelMeter {
 public:
  std::optional<LevelReport> add(float level, bool passed);

 private:
  std::uint32_t count_ = 0;
  float peak_ = -std::numeric_limits<float>::infinity();
  bool open_ = false;
};

// The settings as the test reads them at a frame.
struct MicTestSettings {
  float threshold = 0;
  bool noise_suppression = true;
  bool auto_gain = true;
};

using SuppressorFactory = std::function<std::unique_ptr<NoiseSuppressor>()>;

class MicTestChain {
 public:
  // With a threshold the gate works by voice activity, without one it is always open.
  static std::expected<MicTestChain, MediaError> create(bool voice_activity, SuppressorFactory suppressor = {});

  struct Outcome {
    std::optional<LevelReport> report;
    // The frame to play back (960 samples after the Opus round trip), when it passed.
    std::optional<std::vector<float>> playback;
  };
  Outcome process(std::vector<float> frame, const MicTestSettings& settings);

 private:
  MicTestChain(VoiceEncoder encoder, VoiceDecoder decoder, bool voice_activity, SuppressorFactory suppressor);

  VoiceEncoder encoder_;
  VoiceDecoder decoder_;
  SuppressorFactory suppressor_;
  std::unique_ptr<Denoiser> denoiser_;
  std::optional<AutoGain> auto_gain_;
  TestGate gate_;
  LevelMeter meter_;
};

}  // namespace korvane::media
