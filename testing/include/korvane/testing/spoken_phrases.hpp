#pragma once

// Speech for the tests and benchmarks of the send chain: phrases spoken by espeak-ng (rendered
// when asked, four voices, German and English), laid out at 48 kHz with pauses between them and
// mixed with pink noise at a chosen signal-to-noise ratio.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "korvane/media/denoiser.hpp"
#include "korvane/media/resampler.hpp"
#include "korvane/media/voice_gate.hpp"

namespace korvane::testing {

inline constexpr std::size_t kSpeechFrame = 960;

struct SpokenPhrases {
  std::vector<float> speech;             // 48 kHz, a whole number of 960-sample frames
  std::vector<std::size_t> onsets;       // first speech frame of every phrase
  std::vector<bool> speech_frame;        // per frame: the clean speech is audible in it
};

// One phrase by espeak-ng at 48 kHz, or nothing when espeak-ng is missing or fails.
inline std::optional<std::vector<float>> speak(const std::string& voice, const std::string& text, int words_per_minute) {
  const std::string command = "espeak-ng -v '" + voice + "' -s " + std::to_string(words_per_minute) + " --stdout '" +
                              text + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::vector<std::uint8_t> wav;
  std::uint8_t buffer[8192];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) wav.insert(wav.end(), buffer, buffer + n);
  if (::pclose(pipe) != 0 || wav.size() < 44 || std::memcmp(wav.data(), "RIFF", 4) != 0) return std::nullopt;
  // The chunk sizes of a piped WAV are placeholders: the data runs to the end.
  unsigned rate = 0;
  std::size_t at = 12;
  std::size_t data = 0;
  while (at + 8 <= wav.size()) {
    const auto size = static_cast<std::size_t>(wav[at + 4] | wav[at + 5] << 8 | wav[at + 6] << 16 |
                                               static_cast<std::uint32_t>(wav[at + 7]) << 24);
    if (std::memcmp(&wav[at], "fmt ", 4) == 0 && at + 16 <= wav.size())
      rate = wav[at + 12] | wav[at + 13] << 8 | wav[at + 14] << 16;
    if (std::memcmp(&wav[at], "data", 4) == 0) {
      data = at + 8;
      break;
    }
    at += 8 + size;
  }
  if (rate == 0 || data == 0) return std::nullopt;
  std::vector<float> input;
  for (std::size_t i = data; i + 1 < wav.size(); i += 2)
    input.push_back(static_cast<float>(static_cast<std::int16_t>(wav[i] | wav[i + 1] << 8)) / 32768.0f);
  std::vector<float> out;
  media::LinearResampler(media::resample_step(rate, 48000)).process(input, out);
  return out;
}

inline float frame_level_dbfs(const float* samples) {
  double sum = 0;
  for (std::size_t i = 0; i < kSpeechFrame; ++i) sum += double(samples[i]) * samples[i];
  return static_cast<float>(10.0 * std::log10(std::max(sum / kSpeechFrame, 1e-12)));
}

// The phrases, each brought to a peak of -6 dBFS, with pauses of 0.5 to 2 s before each (a
// fixed sequence). A frame counts as speech when its level is within 40 dB of the loudest frame
// of its phrase; onsets are the first such frame of each phrase. Nothing when espeak-ng is
// missing.
inline std::optional<SpokenPhrases> spoken_phrases() {
  struct Line {
    const char* voice;
    const char* text;
  };
  static const Line lines[] = {
      {"de", "Hallo zusammen, hört ihr mich?"},
      {"en", "Yes, I can hear you."},
      {"de+f2", "Ja"},
      {"en-us+f3", "Let us start with the first point."},
      {"de+m3", "Das klingt gut, mach weiter."},
      {"en+m2", "No"},
      {"en-us", "Sorry, the connection dropped for a second."},
      {"de+f4", "Kein Problem, wir warten."},
      {"de", "Sieben"},
      {"en+f2", "Could you share your screen please?"},
      {"de+f2", "Einen Moment, ich suche das Fenster."},
      {"en-us+m3", "Thanks, see you tomorrow."},
  };
  static const double pauses[] = {1.0, 0.5, 1.2, 2.0, 0.7, 1.5, 0.5, 0.9, 1.8, 0.6, 1.3, 0.8};
  SpokenPhrases out;
  std::size_t line = 0;
  for (const Line& l : lines) {
    auto phrase = speak(l.voice, l.text, line % 2 ? 175 : 150);
    if (!phrase || phrase->empty()) return std::nullopt;
    float peak = 0;
    for (float s : *phrase) peak = std::max(peak, std::abs(s));
    for (float& s : *phrase) s *= 0.5f / std::max(peak, 1e-6f);
    out.speech.resize(out.speech.size() + static_cast<std::size_t>(pauses[line] * 48000 / kSpeechFrame) * kSpeechFrame);
    const std::size_t first = out.speech.size() / kSpeechFrame;
    out.speech.insert(out.speech.end(), phrase->begin(), phrase->end());
    out.speech.resize((out.speech.size() + kSpeechFrame - 1) / kSpeechFrame * kSpeechFrame);
    const std::size_t end = out.speech.size() / kSpeechFrame;
    float loudest = -120;
    for (std::size_t f = first; f < end; ++f) loudest = std::max(loudest, frame_level_dbfs(&out.speech[f * kSpeechFrame]));
    out.speech_frame.resize(end, false);
    bool onset = false;
    for (std::size_t f = first; f < end; ++f) {
      out.speech_frame[f] = frame_level_dbfs(&out.speech[f * kSpeechFrame]) >= loudest - 40;
      if (out.speech_frame[f] && !onset) {
        out.onsets.push_back(f);
        onset = true;
      }
    }
    ++line;
  }
  // A second of silence at the end, so that the last phrase's hold runs out.
  out.speech.resize(out.speech.size() + 48000);
  out.speech_frame.resize(out.speech.size() / kSpeechFrame, false);
  return out;
}

// Pink noise (Paul Kellett's filter over seeded white noise) at an RMS of `rms`.
inline std::vector<float> pink_noise(std::size_t n, float rms, std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> white(0.0f, 1.0f);
  std::vector<float> out(n);
  float b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (auto& s : out) {
    const float w = white(rng);
    b0 = 0.99886f * b0 + w * 0.0555179f;
    b1 = 0.99332f * b1 + w * 0.0750759f;
    b2 = 0.96900f * b2 + w * 0.1538520f;
    b3 = 0.86650f * b3 + w * 0.3104856f;
    b4 = 0.55000f * b4 - w * 0.5329522f;
    b5 = -0.7616f * b5 - w * 0.0168980f;
    s = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362f;
    b6 = w * 0.115926f;
  }
  double sum = 0;
  for (float s : out) sum += double(s) * s;
  const float scale = rms / static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
  for (auto& s : out) s *= scale;
  return out;
}

// The mean power of the speech frames, as RMS.
inline float speech_rms(const SpokenPhrases& p) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t f = 0; f < p.speech_frame.size(); ++f) {
    if (!p.speech_frame[f]) continue;
    for (std::size_t i = 0; i < kSpeechFrame; ++i) sum += double(p.speech[f * kSpeechFrame + i]) * p.speech[f * kSpeechFrame + i];
    n += kSpeechFrame;
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(std::max<std::size_t>(n, 1))));
}

// The speech with pink noise at `snr_db` below its speech frames' power (none for nullopt).
inline std::vector<float> with_noise(const SpokenPhrases& p, std::optional<float> snr_db) {
  std::vector<float> mixed = p.speech;
  if (!snr_db) return mixed;
  const auto noise = pink_noise(mixed.size(), speech_rms(p) * std::pow(10.0f, -*snr_db / 20.0f));
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] += noise[i];
  return mixed;
}

// What the send chain (suppressor and gate of its own when `denoise`, then the send gate at
// `threshold_db`) did with every frame of a signal: whether it went out audible. A frame counts
// as passed when it was sent and, with the suppressor, at least half of the suppressor's own
// output of that frame (by amplitude) was let through.
inline std::vector<bool> send_chain_passes(const std::vector<float>& signal, bool denoise, float threshold_db) {
  struct Recording final : media::NoiseSuppressor {
    explicit Recording(std::vector<float>& o) : out(o) {}
    float process(std::span<float, media::kHalfFrame> o, std::span<const float, media::kHalfFrame> in) override {
      const float p = inner->process(o, in);
      out.insert(out.end(), o.begin(), o.end());
      return p;
    }
    float voiced_threshold() const override { return inner->voiced_threshold(); }
    std::unique_ptr<media::NoiseSuppressor> inner = media::make_noise_suppressor();
    std::vector<float>& out;
  };
  std::vector<float> ungated;
  std::optional<media::Denoiser> denoiser;
  if (denoise) denoiser.emplace(std::make_unique<Recording>(ungated));
  media::SendGate gate(threshold_db);
  const std::size_t frames = signal.size() / kSpeechFrame;
  std::vector<bool> passed(frames, false);
  std::vector<media::GatedFrame> out;
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<float> frame(signal.begin() + f * kSpeechFrame, signal.begin() + (f + 1) * kSpeechFrame);
    if (denoiser) (void)denoiser->process(frame);
    out.clear();
    gate.process(std::move(frame), static_cast<std::uint32_t>(f * kSpeechFrame), false, false, out,
                 denoiser ? denoiser->ungated() : std::span<const float>());
    for (const auto& g : out) {
      const std::size_t at = g.timestamp / kSpeechFrame;
      if (!denoise) {
        passed[at] = true;
        continue;
      }
      double sent = 0, own = 0;
      for (std::size_t i = 0; i < kSpeechFrame; ++i) {
        sent += double(g.samples[i]) * g.samples[i];
        const double u = ungated[at * kSpeechFrame + i] / 32768.0;
        own += u * u;
      }
      passed[at] = sent >= 0.25 * own;
    }
  }
  return passed;
}

struct GateFigures {
  double speech_passed = 0;       // share of the speech frames
  double onset_delay_median_ms = 0;
  double onset_delay_max_ms = 0;  // from a phrase's first speech frame to its first passed one
};

inline GateFigures gate_figures(const SpokenPhrases& p, const std::vector<bool>& passed) {
  GateFigures g;
  std::size_t speech = 0, through = 0;
  for (std::size_t f = 0; f < p.speech_frame.size() && f < passed.size(); ++f) {
    if (!p.speech_frame[f]) continue;
    ++speech;
    through += passed[f] ? 1 : 0;
  }
  g.speech_passed = speech ? double(through) / double(speech) : 0;
  std::vector<double> delays;
  for (std::size_t i = 0; i < p.onsets.size(); ++i) {
    const std::size_t end = i + 1 < p.onsets.size() ? p.onsets[i + 1] : passed.size();
    std::size_t f = p.onsets[i];
    while (f < end && !(passed[f] && p.speech_frame[f])) ++f;
    delays.push_back(double(f - p.onsets[i]) * 20.0);
  }
  std::sort(delays.begin(), delays.end());
  if (!delays.empty()) {
    g.onset_delay_median_ms = delays[delays.size() / 2];
    g.onset_delay_max_ms = delays.back();
  }
  return g;
}

}  // namespace korvane::testing
