#include <cmath>
#include <deque>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvane/media/audio_sender.hpp"
#include "korvane/media/auto_gain.hpp"
#include "korvane/media/capture_sink.hpp"
#include "korvane/media/denoiser.hpp"
#include "korvane/media/level.hpp"
#include "korvane/media/playback_ring.hpp"
#include "korvane/media/playout_mix.hpp"
#include "korvane/media/resampler.hpp"
#include "korvane/media/spsc_ring.hpp"
#include "scripted_suppressor.hpp"

namespace korvane::media {
namespace {

std::vector<float> resample(LinearResampler& r, std::vector<float> in) {
  std::vector<float> out;
  r.process(in, out);
  return out;
}

TEST(LinearResampler, ExactOutputsAndContinuity) {
  LinearResampler same(1.0);
  EXPECT_EQ(resample(same, {0.25f, -1.0f, 0.5f}), (std::vector<float>{0.25f, -1.0f, 0.5f}));
  EXPECT_EQ(same.position(), 1.0);
  EXPECT_EQ(same.last(), 0.0f);

  // 24 kHz to 48 kHz: the first output is exactly the first input, and the next call goes on
  // from where this one stopped, without a jump.
  LinearResampler up(0.5);
  EXPECT_EQ(resample(up, {0.0f, 1.0f}), (std::vector<float>{0.0f, 0.5f, 1.0f}));
  EXPECT_EQ(up.position(), 0.5);
  EXPECT_EQ(up.last(), 1.0f);
  EXPECT_EQ(resample(up, {1.0f, 1.0f}), (std::vector<float>{1.0f, 1.0f, 1.0f, 1.0f}));

  LinearResampler down(2.0);
  EXPECT_EQ(resample(down, {0, 1, 2, 3}), (std::vector<float>{0, 2}));
  EXPECT_EQ(resample(down, {4, 5, 6, 7}), (std::vector<float>{4, 6}));
  EXPECT_TRUE(resample(down, {}).empty());

  // Any cut of the input into calls gives the same output as one call (44.1 kHz to 48 kHz).
  std::vector<float> ramp(4410);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = std::sin(static_cast<float>(i) * 0.01f);
  LinearResampler whole(resample_step(44100, 48000));
  const auto expected = resample(whole, ramp);
  EXPECT_EQ(expected.size(), 4799u);
  LinearResampler pieces(resample_step(44100, 48000));
  std::vector<float> got;
  std::size_t at = 0;
  for (std::size_t cut : {1u, 441u, 0u, 7u, 1000u, 2000u}) {
    pieces.process(std::span(ramp).subspan(at, cut), got);
    at += cut;
  }
  pieces.process(std::span(ramp).subspan(at), got);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(resample_step(0, 48000), 1.0 / 48000);
}

std::vector<float> down_mix(const std::vector<float>& in, unsigned channels) {
  std::vector<float> out;
  CaptureSink::down_mix(in, channels, out);
  return out;
}

TEST(CaptureSink, DownMixCountsTheChannelsThatCarrySignal) {
  // Right channel digital silence: the left at full level, not halved.
  EXPECT_EQ(down_mix({0.5f, 0.0f, -0.25f, 0.0f}, 2), (std::vector<float>{0.5f, -0.25f}));
  // Energies 1.0 and 0.0005 (33 dB apart): the left alone; 1.0 and 0.002 (27 dB): the mean.
  const float r1 = std::sqrt(0.0005f);
  EXPECT_EQ(down_mix({1.0f, r1, 0.0f, 0.0f}, 2), (std::vector<float>{1.0f, 0.0f}));
  const float r2 = std::sqrt(0.002f);
  EXPECT_EQ(down_mix({1.0f, r2, 0.0f, 0.0f}, 2), (std::vector<float>{(1.0f + r2) / 2, 0.0f}));
  EXPECT_EQ(down_mix(std::vector<float>(8, 0.0f), 4), (std::vector<float>{0.0f, 0.0f}));
  // 5 samples of a stereo device: 2 frames, the odd sample dropped.
  EXPECT_EQ(down_mix({0.1f, 0.1f, 0.2f, 0.2f, 0.9f}, 2).size(), 2u);
  EXPECT_TRUE(down_mix({0.3f}, 2).empty());
  // Mono (or 0 channels) as it is.
  EXPECT_EQ(down_mix({0.3f, 0.4f}, 1), (std::vector<float>{0.3f, 0.4f}));
  EXPECT_EQ(down_mix({0.3f, 0.4f}, 0), (std::vector<float>{0.3f, 0.4f}));
  // 12 channels: the plain mean of all, even a silent one.
  std::vector<float> twelve(12, 0.0f);
  twelve[0] = 1.2f;
  EXPECT_FLOAT_EQ(down_mix(twelve, 12).at(0), 0.1f);

  // The whole step: down-mix, 24 kHz to 48 kHz, into the ring; what does not fit is dropped.
  auto [producer, consumer] = make_ring(6);
  CaptureSink sink(2, 24000, std::move(producer));
  sink.push(std::vector<float>{0.0f, 0.0f, 1.0f, 0.0f});
  sink.push(std::vector<float>{1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f});
  std::vector<float> got(6);
  EXPECT_EQ(consumer.pop(got), 6u);
  EXPECT_EQ(got, (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f, 1.0f, 1.0f}));
  EXPECT_EQ(consumer.available(), 0u);
}

TEST(SpscRing, WrapsInTwoCopiesAndDropsWhatDoesNotFit) {
  auto [producer, consumer] = make_ring(5);
  std::vector<float> out(5);
  float next = 0;
  float expected = 0;
  // Many rounds with odd sizes walk the positions around both wraps of the index space.
  for (int round = 0; round < 50; ++round) {
    std::vector<float> in(static_cast<std::size_t>(round % 4 + 1));
    for (auto& s : in) s = next++;
    const std::size_t free = producer.free();
    const std::size_t written = producer.push(in);
    EXPECT_EQ(written, std::min(free, in.size()));
    next -= static_cast<float>(in.size() - written);
    const std::size_t n = consumer.pop(std::span(out).first(static_cast<std::size_t>(round % 3 + 1)));
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], expected++);
    EXPECT_EQ(consumer.available() + producer.free(), 5u);
  }
  const std::size_t room = producer.free();
  EXPECT_EQ(producer.push(std::vector<float>(10, 1.0f)), room);
  EXPECT_EQ(producer.free(), 0u);
  EXPECT_EQ(consumer.available(), 5u);
}

TEST(PlaybackRing, HoldsWhatWaitsAsADuration) {
  auto [ring, consumer] = PlaybackRing::create(48000);
  EXPECT_EQ(ring.capacity(), 5760u);
  EXPECT_EQ(ring.buffered().count(), 0.0);
  ring.push(std::vector<float>(1920, 0.1f));
  EXPECT_DOUBLE_EQ(ring.buffered().count(), 0.040);
  ring.push(std::vector<float>(9000, 0.1f));
  EXPECT_DOUBLE_EQ(ring.buffered().count(), 0.120);
  std::vector<float> out(1000);
  consumer.pop(out);
  EXPECT_NEAR(ring.buffered().count(), 4760.0 / 48000, 1e-12);

  auto [cd, cd_consumer] = PlaybackRing::create(44100);
  EXPECT_EQ(cd.capacity(), 5292u);
  cd.push(std::vector<float>(960, 0.1f));
  EXPECT_EQ(cd_consumer.available(), 882u);
  EXPECT_EQ(PlaybackRing::create(0).first.capacity(), 1u);
}

TEST(Denoiser, PrimesWithSilenceAndHoldsItsGate) {
  auto script = std::make_shared<std::deque<float>>();
  Denoiser d(std::make_unique<testing::ScriptedSuppressor>(script));
  std::vector<float> frame(kFrameSamples, 0.5f);

  // A frame of the wrong size is refused untouched.
  std::vector<float> short_frame(959, 0.5f);
  auto refused = d.process(short_frame);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), MediaError::frame_size(959));
  EXPECT_EQ(short_frame, std::vector<float>(959, 0.5f));

  // Voiced: the first half-frame is silence, the second opens in 120 samples.
  *script = {1.0f, 0.9f};
  EXPECT_EQ(d.process(frame).value(), 1.0f);
  EXPECT_EQ(std::vector<float>(frame.begin(), frame.begin() + 480), std::vector<float>(480, 0.0f));
  EXPECT_FLOAT_EQ(frame[480], 0.5f / 120);
  EXPECT_FLOAT_EQ(frame[480 + 119], 0.5f);
  EXPECT_FLOAT_EQ(frame[959], 0.5f);

  // 24 unvoiced half-frames keep the gate open.
  for (int i = 0; i < 12; ++i) {
    *script = {0.1f, std::nanf("")};
    frame.assign(kFrameSamples, 0.5f);
    EXPECT_FLOAT_EQ(d.process(frame).value(), 0.1f);
    EXPECT_EQ(frame, std::vector<float>(kFrameSamples, 0.5f)) << i;
  }
  // The 25th closes it; the gain reaches 0 after 1920 more samples.
  std::vector<float> closing;
  for (int i = 0; i < 2; ++i) {
    *script = {std::nanf(""), std::nanf("")};
    frame.assign(kFrameSamples, 0.5f);
    EXPECT_EQ(d.process(frame).value(), 0.0f);
    closing.insert(closing.end(), frame.begin(), frame.end());
  }
  EXPECT_FLOAT_EQ(closing[0], 0.5f * (1.0f - 1.0f / 1920));
  EXPECT_GT(closing[1918], 0.0f);
  EXPECT_EQ(closing[1919], 0.0f);
  EXPECT_EQ(d.gain(), 0.0f);
}

std::vector<float> constant(float amplitude, std::size_t n = kFrameSamples) { return std::vector<float>(n, amplitude); }

TEST(AutoGain, StepsTowardsTheTargetAndLimitsPeaks) {
  AutoGain agc;
  // -40 dBFS: +1 dB, the gain moving linearly over the block up to the new gain.
  auto block = constant(0.01f);
  agc.process(block);
  EXPECT_FLOAT_EQ(agc.gain_db(), 1.0f);
  EXPECT_EQ(agc.adapted(), 1u);
  const float g1 = std::pow(10.0f, 1.0f / 20);
  EXPECT_FLOAT_EQ(block[0], 0.01f * (1.0f + (g1 - 1.0f) / 960));
  EXPECT_FLOAT_EQ(block[959], 0.01f * g1);
  // Never beyond +20 dB.
  for (int i = 0; i < 30; ++i) {
    block = constant(0.01f);
    agc.process(block);
  }
  EXPECT_FLOAT_EQ(agc.gain_db(), 20.0f);
  EXPECT_EQ(agc.adapted(), 31u);
  // -70 dBFS leaves gain and count alone.
  block = constant(std::pow(10.0f, -70.0f / 20));
  agc.process(block);
  EXPECT_FLOAT_EQ(agc.gain_db(), 20.0f);
  EXPECT_EQ(agc.adapted(), 31u);
  // Down by 2 dB per loud block, to the desired gain.
  block = constant(0.1f);  // -20 dBFS: desired 0 dB
  agc.process(block);
  EXPECT_FLOAT_EQ(agc.gain_db(), 18.0f);

  // After 50 adapting blocks the rise is 0.2 dB.
  AutoGain slow;
  for (int i = 0; i < 50; ++i) {
    block = constant(0.1f);
    slow.process(block);
  }
  EXPECT_FLOAT_EQ(slow.gain_db(), 0.0f);
  block = constant(0.01f);
  slow.process(block);
  EXPECT_FLOAT_EQ(slow.gain_db(), 0.2f);

  // A single full-scale peak in a quiet block: the limiter holds the peak at 0.94 (-0.54 dB),
  // from the first sample on.
  AutoGain limited;
  block = constant(0.0f);
  block[500] = 1.0f;
  limited.process(block);
  EXPECT_NEAR(limited.gain_db(), -0.5374f, 1e-3);
  EXPECT_FLOAT_EQ(block[500], 0.94f);
  std::vector<float> empty;
  limited.process(empty);
  EXPECT_NEAR(limited.gain_db(), -0.5374f, 1e-3);
}

TEST(Level, DigitalSilenceIsTheFloorAndThresholdsAreLimited) {
  EXPECT_EQ(level_dbfs(constant(0.0f)), -120.0f);
  EXPECT_FLOAT_EQ(level_dbfs(constant(0.1f)), -20.0f);
  EXPECT_TRUE(std::isinf(level_dbfs({})));
  const std::pair<float, float> cases[] = {{std::nanf(""), -45.0f}, {-100.0f, -70.0f}, {-5.0f, -10.0f},
                                           {-70.0f, -70.0f},       {-10.0f, -10.0f},  {-33.3f, -33.3f}};
  for (auto [in, out] : cases) EXPECT_EQ(limit_threshold(in), out) << in;
}

// Seals by prefixing one byte, and records what it was asked.
struct RecordingSealer : FrameSealer {
  std::vector<std::uint8_t> associated;
  std::vector<std::uint8_t> plaintext;
  std::uint64_t stream = 99;
  bool fail = false;
  std::expected<std::vector<std::uint8_t>, e2ee::E2eeError> seal(std::uint64_t s, std::span<const std::uint8_t> p,
                                                                 std::span<const std::uint8_t> a) override {
    stream = s;
    plaintext.assign(p.begin(), p.end());
    associated.assign(a.begin(), a.end());
    if (fail) return std::unexpected(e2ee::E2eeError::not_member());
    std::vector<std::uint8_t> out{0xAA};
    out.insert(out.end(), p.begin(), p.end());
    return out;
  }
};

TEST(EncodeAudioPacket, HeaderSequenceAndSealing) {
  auto sender = AudioSender::create(0x01020304, -45.0f, false, false).value();
  sender.sequence = 65535;
  RecordingSealer keys;
  std::vector<float> frame(kFrameSamples);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = 0.3f * std::sin(static_cast<float>(i) * 0.0576f);

  auto datagram = encode_audio_packet(sender, frame, 0xA0B0C0D0, kEndOfSpurt, keys);
  ASSERT_TRUE(datagram) << datagram.error().text();
  const std::vector<std::uint8_t> header = {0x43, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xA0, 0xB0, 0xC0, 0xD0, 0x01};
  EXPECT_EQ(std::vector<std::uint8_t>(datagram->begin(), datagram->begin() + 12), header);
  EXPECT_EQ(keys.associated, header);
  EXPECT_EQ(keys.stream, 0u);
  EXPECT_EQ((*datagram)[12], 0xAA);
  EXPECT_EQ(datagram->size(), 13 + keys.plaintext.size());
  EXPECT_EQ(sender.sequence, 0);  // wrapped
  auto parsed = VoicePacket::parse(*datagram);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<VoicePacket::Audio>(parsed->v).sequence, 65535);

  // The sealed payload is one Opus packet of the frame.
  auto decoder = VoiceDecoder::create().value();
  std::vector<float> decoded(kFrameSamples);
  EXPECT_EQ(decoder.decode(keys.plaintext, decoded).value(), kFrameSamples);

  // A sealing failure uses up its sequence number; a wrong frame size does not.
  keys.fail = true;
  auto failed = encode_audio_packet(sender, frame, 0, 0, keys);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), MediaError::crypto(e2ee::E2eeError::not_member()));
  EXPECT_EQ(sender.sequence, 1);
  std::vector<float> short_frame(959, 0.1f);
  EXPECT_EQ(encode_audio_packet(sender, short_frame, 0, 0, keys).error(), MediaError::frame_size(959));
  EXPECT_EQ(sender.sequence, 1);

  // With gain control on, it runs before the size check.
  auto with_gain = AudioSender::create(1, std::nullopt, true, true).value();
  ASSERT_TRUE(with_gain.auto_gain);
  ASSERT_TRUE(with_gain.denoiser);
  EXPECT_FALSE(encode_audio_packet(with_gain, short_frame, 0, 0, keys));
  EXPECT_EQ(with_gain.auto_gain->adapted(), 1u);
}

TEST(MixLimiter, FallsAtOnceAndRecoversAlongARamp) {
  std::vector<float> mix(960, 0.0f);
  mix_into(mix, std::vector<float>(960, 0.7f), 1.0f);
  mix_into(mix, std::vector<float>(2000, 0.7f), 2.0f);  // at most as many samples as the mix
  mix_into(mix, std::vector<float>(960, 5.0f), 0.0f);   // silenced: adds nothing
  EXPECT_FLOAT_EQ(mix[959], 2.1f);
  MixLimiter limiter;
  limiter.process(mix);
  // The whole frame at 0.98 / peak at once.
  EXPECT_FLOAT_EQ(limiter.gain(), 0.98f / 2.1f);
  EXPECT_FLOAT_EQ(mix[0], 0.98f);
  EXPECT_FLOAT_EQ(mix[959], 0.98f);
  // Quiet frames: back up by 0.05 per frame, ramped over the frame, never above 1.
  std::vector<float> quiet(960, 0.1f);
  limiter.process(quiet);
  EXPECT_FLOAT_EQ(limiter.gain(), 0.98f / 2.1f + 0.05f);
  EXPECT_FLOAT_EQ(quiet[959], 0.1f * (0.98f / 2.1f + 0.05f));
  EXPECT_LT(quiet[0], quiet[959]);
  for (int i = 0; i < 20; ++i) {
    quiet.assign(960, 0.1f);
    limiter.process(quiet);
  }
  EXPECT_EQ(limiter.gain(), 1.0f);
  EXPECT_EQ(quiet, std::vector<float>(960, 0.1f));
}

}  // namespace
}  // namespace korvane::media
