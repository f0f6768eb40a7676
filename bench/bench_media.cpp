// CPU per 20 ms frame of the voice audio paths, next to Opus encoding and decoding alone, in one
// run. A frame's budget is 20 ms of one core: 0.5 ms is 2.5 %. The receive side of a room of ten
// speakers (opening, jitter buffers, decoding, mix) stands next to decoding and mixing alone, and
// the reassembly of a 1080p key frame next to opening the same frame in one piece.
//
// The noise gate on spoken phrases (espeak-ng), clean and in pink noise at 20, 10 and 5 dB
// signal-to-noise: the share of speech frames that go out, the delay from a phrase's start to
// its first frame that goes out (median and worst), and the frames that the noise of the mix
// alone lets out after its first 500 ms; the level gate alone on the same signals is the
// baseline ("level_" counters).

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "korvane/e2ee/key_package.hpp"
#include "korvane/e2ee/voice_group.hpp"
#include "korvane/media/audio_receiver.hpp"
#include "korvane/media/audio_sender.hpp"
#include "korvane/media/opus_codec.hpp"
#include "korvane/media/packet.hpp"
#include "korvane/media/playout_mix.hpp"
#include "korvane/media/video_receiver.hpp"
#include "korvane/media/video_sender.hpp"
#include "korvane/testing/spoken_phrases.hpp"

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

// A voice room's members at one epoch: the first creates the group, the others join from
// Welcomes.
std::vector<korvane::e2ee::VoiceGroup> make_room(std::size_t members) {
  using namespace korvane::e2ee;
  constexpr korvane::ChannelId room{17};
  std::vector<VoiceGroup> out;
  VoiceGroupSlots first;
  first.own_user = korvane::UserId{1};
  (void)VoiceGroup::create(first, room).value();
  out.push_back(std::move(*first.group));
  for (std::uint64_t user = 2; user <= members; ++user) {
    VoiceGroupSlots joiner;
    joiner.own_user = korvane::UserId{user};
    joiner.pending_identity = MlsIdentity::generate(std::to_string(user)).value();
    const auto added =
        out[0].add_member(korvane::UserId{user}, create_key_package(*joiner.pending_identity).value()).value();
    for (std::size_t j = 1; j < out.size(); ++j) (void)out[j].process_commit(added.commit).value();
    (void)VoiceGroup::join(joiner, *added.welcome, room).value();
    out.push_back(std::move(*joiner.group));
  }
  return out;
}

// One 20 ms frame of a room where ten others speak at once: their ten sealed datagrams parsed,
// opened and buffered, then one playout pass (ten decodes, the mix, the limiter). Beside
// BM_Playout/10, which decodes and mixes the same number of packets without the rest.
constexpr int kRoomFrames = 1000;
void BM_ReceiveRoom(benchmark::State& state) {
  constexpr std::size_t kSpeakers = 10;
  auto room = make_room(kSpeakers + 1);
  std::vector<std::vector<std::vector<std::uint8_t>>> datagrams(kRoomFrames);
  for (std::size_t s = 0; s < kSpeakers; ++s) {
    auto sender = AudioSender::create(static_cast<std::uint32_t>(s + 1), std::nullopt, false, false).value();
    GroupSealer keys(room[s]);
    for (int n = 0; n < kRoomFrames; ++n) {
      auto frame = voice_frame(n + static_cast<int>(s) * 7);
      datagrams[static_cast<std::size_t>(n)].push_back(
          encode_audio_packet(sender, frame, static_cast<std::uint32_t>(n * 960), 0, keys).value());
    }
  }
  auto& listener = room[kSpeakers];
  AudioReceiver receiver;
  const std::map<korvane::UserId, float> volumes;
  std::vector<float> mix(kFrameSamples);
  std::size_t n = 0;
  std::uint64_t decoded = 0;
  for (auto _ : state) {
    for (const auto& d : datagrams[n]) {
      auto packet = VoicePacket::parse(d).value();
      benchmark::DoNotOptimize(receiver.receive(std::get<VoicePacket::Audio>(packet.v), listener, 0.02 * double(n)));
    }
    decoded += receiver.mix(volumes, mix).decoded;
    benchmark::DoNotOptimize(mix.data());
    ++n;
  }
  state.counters["decoded_per_frame"] = static_cast<double>(decoded) / static_cast<double>(n);
}
BENCHMARK(BM_ReceiveRoom)->Iterations(kRoomFrames);

// A 1080p key frame of 200 kB.
constexpr std::size_t kKeyFrameBytes = 200'000;
VideoFrame key_frame() {
  VideoFrame f{"avc1.42e033", std::vector<std::uint8_t>(kKeyFrameBytes), 0, 1920, 1080, true};
  for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
  return f;
}

// Reassembly: every fragment of one sealed key frame handed to the receiver, which collects,
// joins, opens and checks it. Sealing and cutting happen outside the timing.
void BM_ReassembleKeyFrame(benchmark::State& state) {
  auto room = make_room(2);
  GroupSealer keys(room[0]);
  VideoSendStream stream{1, 0, korvane::VideoSource::camera};
  auto frame = key_frame();
  std::size_t delivered = 0;
  VideoReceiver receiver(
      [&](korvane::UserId, korvane::VideoSource, const VideoFrame& f) { delivered += f.data.size() > 0 ? 1 : 0; });
  const auto now = std::chrono::steady_clock::now();
  std::size_t fragments = 0;
  for (auto _ : state) {
    state.PauseTiming();
    frame.timestamp += 3000;
    const auto datagrams = packetize_video(stream, frame, keys).value();
    fragments = datagrams.size();
    state.ResumeTiming();
    for (const auto& d : datagrams) {
      auto packet = VoicePacket::parse(d).value();
      benchmark::DoNotOptimize(receiver.handle_fragment(std::get<VoicePacket::VideoFragment>(packet.v), room[1], now));
    }
  }
  if (delivered != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a key frame was not delivered");
  state.counters["fragments"] = static_cast<double>(fragments);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kKeyFrameBytes));
}
BENCHMARK(BM_ReassembleKeyFrame)->Unit(benchmark::kMicrosecond);

// Baseline: opening the same sealed frame in one piece.
void BM_OpenKeyFrame(benchmark::State& state) {
  auto room = make_room(2);
  const auto frame = key_frame();
  const std::array<std::uint8_t, kVideoAssociatedSize> associated{};
  for (auto _ : state) {
    state.PauseTiming();
    const auto sealed = korvane::e2ee::MediaKeys::encrypt(room[0], 2, frame.data, associated).value();
    state.ResumeTiming();
    benchmark::DoNotOptimize(korvane::e2ee::MediaKeys::decrypt(room[1], sealed, associated));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kKeyFrameBytes));
}
BENCHMARK(BM_OpenKeyFrame)->Unit(benchmark::kMicrosecond);

// Arg: signal-to-noise in dB, 99 for clean speech. One iteration runs the whole signal.
void BM_SpeechGate(benchmark::State& state) {
  static const auto phrases = korvane::testing::spoken_phrases();
  if (!phrases) {
    state.SkipWithError("espeak-ng is missing");
    return;
  }
  const float snr = static_cast<float>(state.range(0));
  const std::optional<float> noise_db = snr >= 99 ? std::nullopt : std::optional<float>(snr);
  const auto signal = korvane::testing::with_noise(*phrases, noise_db);
  const auto noise = korvane::testing::pink_noise(phrases->speech.size(),
                                                  korvane::testing::speech_rms(*phrases) * std::pow(10.0f, -snr / 20));
  constexpr float kThreshold = -45.0f;
  const auto noise_out = [&](bool denoise) {
    if (!noise_db) return 0.0;
    const auto passed = korvane::testing::send_chain_passes(noise, denoise, kThreshold);
    return static_cast<double>(std::count(passed.begin() + 25, passed.end(), true));
  };
  for (auto _ : state) {
    for (bool denoise : {true, false}) {
      const auto figures =
          korvane::testing::gate_figures(*phrases, korvane::testing::send_chain_passes(signal, denoise, kThreshold));
      const std::string prefix = denoise ? "" : "level_";
      state.counters[prefix + "speech_%"] = figures.speech_passed * 100;
      state.counters[prefix + "onset_med_ms"] = figures.onset_delay_median_ms;
      state.counters[prefix + "onset_max_ms"] = figures.onset_delay_max_ms;
      state.counters[prefix + "noise_frames"] = noise_out(denoise);
    }
  }
}
BENCHMARK(BM_SpeechGate)->Arg(99)->Arg(20)->Arg(10)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
