// CPU per 20 ms frame of the voice audio paths, next to Opus encoding and decoding alone, in one
// run. A frame's budget is 20 ms of one core: 0.5 ms is 2.5 %.

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "korvane/media/audio_sender.hpp"
#include "korvane/media/opus_codec.hpp"
#include "korvane/media/playout_mix.hpp"

namespace {

using namespace korvane::media;

// Speech-like test audio: a few harmonics with a slow swell, and a little noise.
std::vector<float> voice_frame(int n) {
  std::vector<float> f(kFrameSamples);
  std::uint32_t seed = 12345u + static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < f.size(); ++i) {
    const double t = static_cast<double>(n * 960 + static_cast<int>(i)) / 48000.0;
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.01;
    f[i] = static_cast<float>((0.2 * std::sin(2 * M_PI * 180 * t) + 0.1 * std::sin(2 * M_PI * 360 * t) +
                               0.05 * std::sin(2 * M_PI * 720 * t)) *
                                  (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) +
                              noise);
  }
  return f;
}

// Sealing stand-in: one copy, as the frame's bytes pass through a real sealer.
struct CopySealer : FrameSealer {
  std::expected<std::vector<std::uint8_t>, korvane::e2ee::E2eeError> seal(std::uint64_t,
                                                                         std::span<const std::uint8_t> p,
                                                                         std::span<const std::uint8_t>) override {
    return std::vector<std::uint8_t>(p.begin(), p.end());
  }
};

// Baselines.
void BM_OpusEncode(benchmark::State& state) {
  auto encoder = VoiceEncoder::create().value();
  std::array<std::uint8_t, kMaxOpusPacket> packet;
  int n = 0;
  std::vector<std::vector<float>> frames;
  for (int i = 0; i < 50; ++i) frames.push_back(voice_frame(i));
  for (auto _ : state) benchmark::DoNotOptimize(encoder.encode(frames[static_cast<std::size_t>(n++ % 50)], packet));
}
BENCHMARK(BM_OpusEncode);

std::vector<std::vector<std::uint8_t>> encoded_packets() {
  auto encoder = VoiceEncoder::create().value();
  std::vector<std::vector<std::uint8_t>> out;
  std::array<std::uint8_t, kMaxOpusPacket> packet;
  for (int i = 0; i < 50; ++i) {
    const std::size_t len = encoder.encode(voice_frame(i), packet).value();
    out.emplace_back(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(len));
  }
  return out;
}

void BM_OpusDecode(benchmark::State& state) {
  auto decoder = VoiceDecoder::create().value();
  const auto packets = encoded_packets();
  std::vector<float> out(kFrameSamples);
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(decoder.decode(packets[static_cast<std::size_t>(n++ % 50)], out));
}
BENCHMARK(BM_OpusDecode);

// The send chain: noise suppression, the voice gate, gain control, Opus, the header and a
// sealing copy; every frame is transmitted (push-to-talk held).
void BM_SendChain(benchmark::State& state) {
  auto sender = AudioSender::create(7, std::nullopt, true, true).value();
  CopySealer keys;
  std::vector<std::vector<float>> frames;
  for (int i = 0; i < 50; ++i) frames.push_back(voice_frame(i));
  std::vector<GatedFrame> out;
  int n = 0;
  for (auto _ : state) {
    std::vector<float> frame = frames[static_cast<std::size_t>(n++ % 50)];
    benchmark::DoNotOptimize(sender.denoiser->process(frame));
    out.clear();
    sender.gate.process(std::move(frame), sender.timestamp, true, false, out);
    sender.timestamp += kFrameSamples;
    for (auto& f : out) benchmark::DoNotOptimize(encode_audio_packet(sender, f.samples, f.timestamp, f.flags, keys));
  }
}
BENCHMARK(BM_SendChain);

// The playout of n speakers: each one's packet decoded, mixed at its gain, then the limiter.
void BM_Playout(benchmark::State& state) {
  const auto speakers = static_cast<std::size_t>(state.range(0));
  std::vector<VoiceDecoder> decoders;
  for (std::size_t i = 0; i < speakers; ++i) decoders.push_back(VoiceDecoder::create().value());
  const auto packets = encoded_packets();
  std::vector<float> mix(kFrameSamples);
  std::vector<float> decoded(kFrameSamples);
  MixLimiter limiter;
  int n = 0;
  for (auto _ : state) {
    std::fill(mix.begin(), mix.end(), 0.0f);
    for (std::size_t s = 0; s < speakers; ++s) {
      const auto& packet = packets[(static_cast<std::size_t>(n) + s * 7) % packets.size()];
      (void)decoders[s].decode(packet, decoded);
      mix_into(mix, decoded, 0.8f);
    }
    limiter.process(mix);
    benchmark::DoNotOptimize(mix.data());
    ++n;
  }
}
BENCHMARK(BM_Playout)->Arg(1)->Arg(10)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
