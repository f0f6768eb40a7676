// The send chain with the real suppressor on phrases spoken by espeak-ng, clean and in pink
// noise: every phrase starts going out at once, nearly all speech passes, noise alone does not.

#include <gtest/gtest.h>

#include "korvane/testing/spoken_phrases.hpp"

namespace korvane::media {
namespace {

namespace speech = korvane::testing;

constexpr float kThreshold = -45.0f;

TEST(SpeechGate, PhrasesPassWholeAndStationaryNoiseDoesNot) {
  static const auto phrases = speech::spoken_phrases();
  ASSERT_TRUE(phrases) << "espeak-ng is missing (tools/install-deps installs it)";
  ASSERT_EQ(phrases->onsets.size(), 12u);

  struct Case {
    std::optional<float> snr_db;
    double speech_passed;
  };
  for (const Case c : {Case{std::nullopt, 0.95}, Case{20.0f, 0.95}, Case{10.0f, 0.90}, Case{5.0f, 0.85}}) {
    SCOPED_TRACE(c.snr_db ? std::to_string(*c.snr_db) + " dB" : "clean");
    const auto figures = speech::gate_figures(*phrases, speech::send_chain_passes(speech::with_noise(*phrases, c.snr_db), true, kThreshold));
    EXPECT_LE(figures.onset_delay_max_ms, 50.0);
    EXPECT_GE(figures.speech_passed, c.speech_passed);
  }

  // The noise of the 10 dB mix (far above the level threshold) alone: after the suppressor's
  // first estimate nothing goes out.
  const auto noise = speech::pink_noise(phrases->speech.size(), speech::speech_rms(*phrases) * std::pow(10.0f, -0.5f));
  const auto passed = speech::send_chain_passes(noise, true, kThreshold);
  const std::size_t start_up = 25;  // 500 ms
  for (std::size_t f = start_up; f < passed.size(); ++f) ASSERT_FALSE(passed[f]) << "frame " << f;
}

}  // namespace
}  // namespace korvane::media
