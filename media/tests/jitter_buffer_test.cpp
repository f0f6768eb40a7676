// The receive side of audio: the jitter buffer's scenarios, the peer's fades and concealment,
// and the mix of several peers opened with the room's real keys.

#include <cmath>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvane/media/audio_receiver.hpp"
#include "korvane/media/audio_sender.hpp"
#include "korvane/media/jitter_buffer.hpp"
#include "room.hpp"

namespace korvane::media {
namespace {

std::vector<float> tone(int frame, std::size_t samples = kFrameSamples, float amplitude = 0.3f) {
  std::vector<float> f(samples);
  for (std::size_t i = 0; i < f.size(); ++i) {
    const double t = static_cast<double>(static_cast<std::size_t>(frame) * samples + i) / 48000.0;
    f[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * 220 * t) + 0.5 * std::sin(2 * M_PI * 660 * t));
  }
  return f;
}

std::vector<std::uint8_t> encode(VoiceEncoder& e, std::span<const float> pcm) {
  std::array<std::uint8_t, kMaxOpusPacket> out;
  const std::size_t n = e.encode(pcm, out).value();
  return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Opus packets of a continuous tone: packet i is frame i.
const std::vector<std::vector<std::uint8_t>>& packets() {
  static const auto all = [] {
    auto e = VoiceEncoder::create().value();
    std::vector<std::vector<std::uint8_t>> out;
    for (int i = 0; i < 64; ++i) out.push_back(encode(e, tone(i)));
    return out;
  }();
  return all;
}

const std::vector<std::uint8_t>& packet(std::uint16_t seq) { return packets()[seq % packets().size()]; }

Peer make_peer(std::string_view identity = "7") {
  return Peer::create(std::make_shared<const e2ee::Bytes>(e2ee::to_bytes(identity))).value();
}

// A scenario in a small script: "+N" inserts sequence N ("e" marks the end of a talk spurt; a
// trailing "!" expects it to be late, "=" a duplicate), "D", "C", "F" and "-" pull once and
// expect a decoded, concealed, faded-out frame or nothing.
struct Scenario {
  std::string name;
  std::string script;
  std::uint32_t target;
  std::size_t buffered;
};

std::string run_script(Peer& peer, const std::string& script) {
  std::istringstream in(script);
  std::string token;
  std::vector<float> out(kFrameSamples), scratch(kMaxDecodedSamples);
  std::string got;
  double arrival = 0;
  while (in >> token) {
    if (token[0] == '+') {
      const bool eos = token.find('e') != std::string::npos;
      const auto seq = static_cast<std::uint16_t>(std::stoul(token.substr(1)));
      const InsertResult r = peer.receive(seq, seq * 960u, eos, packet(seq), arrival += 0.02);
      got += token.substr(0, token.find_first_of("!=")) + (r == InsertResult::late ? "!" : r == InsertResult::duplicate ? "=" : "");
    } else {
      switch (peer.pull(out, scratch)) {
        case PeerFrame::decoded: got += "D"; break;
        case PeerFrame::concealed: got += "C"; break;
        case PeerFrame::faded_out: got += "F"; break;
        case PeerFrame::nothing: got += "-"; break;
      }
    }
    got += ' ';
  }
  if (!got.empty()) got.pop_back();
  return got;
}

TEST(JitterBuffer, Scenarios) {
  const std::vector<Scenario> table = {
      // Sequence numbers wrap and keep increasing; a packet 3 behind the highest but not
      // below the next one to play is put in its place.
      {"wrap", "+65535 +0 D +1 +2 +4 +5 +6 +3 D D D D D D D", 2, 0},
      // Late packets are dropped and deepen the target, at most to 6.
      {"late", "+10 +11 D D +9! +8! +7! +6! +5! +4!", 6, 0},
      {"one late", "+10 +11 D +9!", 3, 1},
      {"duplicate", "+10 +10=", 2, 1},
      // An 11th packet pushes out the oldest.
      {"eviction", "+0 +1 +2 +3 +4 +5 +6 +7 +8 +9 +10", 2, 10},
      {"eviction then play", "+0 +1 +2 +3 +4 +5 +6 +7 +8 +9 +10 D +0!", 3, 9},
      // Two packets start playback; one does only when it ends a talk spurt.
      {"one packet waits", "+0 -", 2, 1},
      {"end of spurt starts", "+0e D F -", 2, 0},
      // Packets stop in mid-spurt: concealed, two refill concealments, the fade-out, silence.
      {"refill", "+0 +1 D D C C C F - -", 2, 0},
      {"refill ends on new audio", "+0 +1 D D C +3 +4 D D", 2, 0},
      {"lost packet arrives during refill", "+0 +1 D D C +2! +3 C", 3, 1},
      // A lost packet whose successor waits is rebuilt from it.
      {"fec", "+0 +1 +3 D D C D", 2, 0},
  };
  for (const auto& s : table) {
    Peer peer = make_peer();
    EXPECT_EQ(run_script(peer, s.script), s.script) << s.name;
    EXPECT_EQ(peer.buffer().target(), s.target) << s.name;
    EXPECT_EQ(peer.buffer().size(), s.buffered) << s.name;
  }
}

TEST(JitterBuffer, ExtendedNumbersAndEviction) {
  JitterBuffer b;
  for (std::uint16_t s : {65534, 65535, 0, 1}) b.insert(s, {packet(s), 0, false});
  EXPECT_EQ(b.keys(), (std::vector<std::uint64_t>{131070, 131071, 131072, 131073}));

  JitterBuffer full;
  for (std::uint16_t s = 0; s <= 10; ++s) full.insert(s, {packet(s), 0, false});
  EXPECT_EQ(full.size(), 10u);
  EXPECT_EQ(full.keys().front(), 65537u);
  EXPECT_EQ(full.next(), 65537u);

  // Far below the first number the extension saturates at 0 instead of wrapping.
  JitterBuffer low;
  low.insert(0, {packet(0), 0, false});
  for (std::uint16_t s = 0; s < 3; ++s) low.insert(static_cast<std::uint16_t>(40000 + s * 10000), {packet(s), 0, false});
  EXPECT_EQ(low.highest(), 65536u);
}

TEST(JitterBuffer, FecRebuildsTheLostFrameFromItsSuccessor) {
  Peer peer = make_peer();
  std::vector<float> out(kFrameSamples), scratch(kMaxDecodedSamples), reference(kFrameSamples), plc(kFrameSamples);
  for (std::uint16_t s : {0, 1, 3}) peer.receive(s, s * 960u, false, packet(s), 0);
  ASSERT_EQ(peer.pull(out, scratch), PeerFrame::decoded);
  ASSERT_EQ(peer.pull(out, scratch), PeerFrame::decoded);
  ASSERT_EQ(peer.pull(out, scratch), PeerFrame::concealed);

  // The same history through a decoder of our own: the frame equals what the successor's
  // forward error correction gives, not plain concealment.
  auto ref = VoiceDecoder::create().value();
  auto blind = VoiceDecoder::create().value();
  for (std::uint16_t s : {0, 1}) {
    ASSERT_TRUE(ref.decode(packet(s), scratch));
    ASSERT_TRUE(blind.decode(packet(s), scratch));
  }
  ASSERT_TRUE(ref.decode_fec(packet(3), reference));
  ASSERT_TRUE(blind.conceal(plc));
  EXPECT_EQ(out, reference);
  EXPECT_NE(out, plc);
}

TEST(JitterBuffer, SkipsTheSmallestPacketAfterFiftyDeepPasses) {
  // A short packet (silence) among tone packets: the one to skip.
  auto e = VoiceEncoder::create().value();
  const auto quiet = encode(e, std::vector<float>(kFrameSamples, 0.0f));
  ASSERT_LT(quiet.size(), packet(0).size());

  JitterBuffer b;
  auto d = VoiceDecoder::create().value();
  std::vector<float> out(kFrameSamples), scratch(kMaxDecodedSamples);
  std::uint16_t seq = 0;
  std::optional<std::uint64_t> small;
  auto add = [&](bool quiet_one) {
    b.insert(seq, {quiet_one ? quiet : packet(seq), 0, false});
    if (quiet_one) small = std::uint64_t{seq} + 65536;
    ++seq;
  };
  for (int i = 0; i < 6; ++i) add(false);
  // Six packets wait before every pass, more than target + 2; the quiet one arrives late
  // enough to still wait at the 50th pass.
  for (int pass = 1; pass <= 50; ++pass) {
    ASSERT_EQ(b.pull(d, out, scratch), PullResult::decoded) << pass;
    if (pass < 50) add(pass == 46);
  }
  // The 50th pass removed exactly one packet, the quiet one, ahead of its turn.
  EXPECT_EQ(b.size(), 4u);
  const auto keys = b.keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), *small), 0);
  // When its turn comes the next packet plays instead: nothing is concealed.
  for (int pass = 0; pass < 4; ++pass) EXPECT_EQ(b.pull(d, out, scratch), PullResult::decoded) << pass;
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.next(), *small + 4);
}

TEST(JitterBuffer, TargetDecaysAfter1500FramesWithoutALatePacket) {
  JitterBuffer b;
  auto d = VoiceDecoder::create().value();
  std::vector<float> out(kFrameSamples), scratch(kMaxDecodedSamples);
  std::uint16_t seq = 0;
  for (int i = 0; i < 3; ++i) b.insert(seq, {packet(seq), 0, false}), ++seq;
  ASSERT_TRUE(b.pull(d, out, scratch));
  // Four late packets: target 6.
  for (int i = 0; i < 4; ++i) b.insert(0, {packet(0), 0, false});
  ASSERT_EQ(b.target(), 6u);
  auto frames_until_target = [&](std::uint32_t target) {
    int frames = 0;
    while (b.target() != target && frames < 10000) {
      b.insert(seq, {packet(seq), 0, false}), ++seq;
      if (b.pull(d, out, scratch).value() == PullResult::decoded) ++frames;
    }
    return frames;
  };
  // The late packets reset the count: 1500 frames for each step down.
  EXPECT_EQ(frames_until_target(5), 1500);
  EXPECT_EQ(frames_until_target(4), 1500);
  frames_until_target(2);
  for (int i = 0; i < 3100; ++i) {
    b.insert(seq, {packet(seq), 0, false}), ++seq;
    ASSERT_TRUE(b.pull(d, out, scratch));
  }
  EXPECT_EQ(b.target(), 2u);
}

// A seeded lossy, reordering, duplicating link: whatever arrives, the buffer stays within its
// bounds and plays each number at most once, in increasing order.
TEST(JitterBuffer, SeededNetworkKeepsItsBounds) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    JitterBuffer b;
    auto d = VoiceDecoder::create().value();
    std::vector<float> out(kFrameSamples), scratch(kMaxDecodedSamples);
    std::vector<std::uint16_t> in_flight;
    std::optional<std::uint64_t> last_next;
    std::uint32_t decoded = 0, concealed = 0;
    for (std::uint32_t frame = 0; frame < 3000; ++frame) {
      const auto seq = static_cast<std::uint16_t>(frame + 60000);
      if (unit(rng) > 0.1) in_flight.push_back(seq);
      if (unit(rng) < 0.05) in_flight.push_back(seq);  // duplicated
      std::shuffle(in_flight.begin(), in_flight.end(), rng);
      const std::size_t arrive = std::min<std::size_t>(in_flight.size(), static_cast<std::size_t>(unit(rng) * 3));
      for (std::size_t i = 0; i < arrive; ++i) {
        b.insert(in_flight.back(), {packet(in_flight.back()), 0, false});
        in_flight.pop_back();
      }
      if (in_flight.size() > 8) in_flight.erase(in_flight.begin());  // lost for good
      const auto r = b.pull(d, out, scratch).value();
      decoded += r == PullResult::decoded;
      concealed += r == PullResult::concealed;
      ASSERT_LE(b.size(), 10u);
      ASSERT_GE(b.target(), 2u);
      ASSERT_LE(b.target(), 6u);
      if (b.next()) {
        if (last_next) {
          ASSERT_GE(*b.next(), *last_next);
        }
        last_next = b.next();
      }
    }
    EXPECT_GT(decoded, 1500u) << seed;
    EXPECT_GT(concealed, 0u) << seed;
  }
}

TEST(Peer, FadesInAndOut) {
  Peer peer = make_peer();
  std::vector<float> out(kFrameSamples), scratch(kMaxDecodedSamples), plain(kFrameSamples);
  for (std::uint16_t s : {0, 1}) peer.receive(s, s * 960u, false, packet(s), 0);
  ASSERT_EQ(peer.pull(out, scratch), PeerFrame::decoded);
  auto ref = VoiceDecoder::create().value();
  ASSERT_TRUE(ref.decode(packet(0), scratch));
  std::copy_n(scratch.begin(), kFrameSamples, plain.begin());
  EXPECT_FLOAT_EQ(out[0], plain[0] / 240.0f);
  EXPECT_FLOAT_EQ(out[119], plain[119] * 120.0f / 240.0f);
  EXPECT_EQ(out[240], plain[240]);
  EXPECT_TRUE(peer.active());

  // After the second packet the buffer runs dry: refill concealments, then the fade-out.
  ASSERT_EQ(peer.pull(out, scratch), PeerFrame::decoded);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(peer.pull(out, scratch), PeerFrame::concealed);
  ASSERT_EQ(peer.pull(out, scratch), PeerFrame::faded_out);
  EXPECT_EQ(out[959], 0.0f);
  EXPECT_FALSE(peer.active());
  EXPECT_EQ(peer.silent_passes(), 1u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(peer.pull(out, scratch), PeerFrame::nothing);
  EXPECT_EQ(peer.silent_passes(), 11u);
  peer.receive(2, 1920, false, packet(2), 0);
  EXPECT_EQ(peer.silent_passes(), 0u);
}

TEST(Peer, RtpJitterFollowsTheTransitTimes) {
  Peer steady = make_peer();
  for (std::uint16_t s = 0; s < 10; ++s) steady.receive(s, s * 960u, false, packet(s), 1.0 + s * 0.02);
  EXPECT_NEAR(steady.jitter_seconds(), 0.0, 1e-9);

  // Arrival 10 ms late once: |D| = 0.01, J = 0.01 / 16; then back in step: J += (0.01 - J) / 16.
  Peer jumpy = make_peer();
  jumpy.receive(0, 0, false, packet(0), 1.0);
  jumpy.receive(1, 960, false, packet(1), 1.03);
  EXPECT_NEAR(jumpy.jitter_seconds(), 0.01 / 16, 1e-12);
  jumpy.receive(2, 1920, false, packet(2), 1.04);
  EXPECT_NEAR(jumpy.jitter_seconds(), 0.01 / 16 + (0.01 - 0.01 / 16) / 16, 1e-12);

  // Timestamps unwrap across 2^32.
  Peer wrap = make_peer();
  wrap.receive(0, 0xFFFFFC40u, false, packet(0), 1.0);
  wrap.receive(1, 0, false, packet(1), 1.02);
  EXPECT_NEAR(wrap.jitter_seconds(), 0.0, 1e-9);
}

TEST(Peer, UserIdsFromIdentities) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> table = {
      {"7", 7},
      {"+42", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {"alice", std::nullopt},
      {" 7", std::nullopt},
  };
  for (const auto& [text, id] : table) EXPECT_EQ(user_id_of(e2ee::view(text)), id) << text;
}

// An audio datagram sealed under a member's keys, with any payload as its Opus packet.
std::vector<std::uint8_t> audio_datagram(e2ee::VoiceGroup& sender, std::uint32_t participant, std::uint16_t seq,
                                         std::span<const std::uint8_t> opus, std::uint8_t flags = 0) {
  VoicePacket::Audio a;
  a.participant = participant;
  a.sequence = seq;
  a.timestamp = seq * 960u;
  a.flags = flags;
  auto head = VoicePacket{a}.encode();
  head.resize(kAudioHeaderSize);
  GroupSealer keys(sender);
  auto sealed = keys.seal(kAudioStream, opus, head).value();
  head.insert(head.end(), sealed.begin(), sealed.end());
  return head;
}

VoicePacket::Audio parsed_audio(const std::vector<std::uint8_t>& datagram) {
  return std::get<VoicePacket::Audio>(VoicePacket::parse(datagram).value().v);
}

TEST(AudioReceiver, ForeignIdentityOnAKnownParticipantIsRefused) {
  auto room = testing::make_room({1, 2, 3});
  AudioReceiver rx;
  const auto from_bob = audio_datagram(room[1], 5, 0, packet(0));
  const auto carol_as_bob = audio_datagram(room[2], 5, 1, packet(1));
  EXPECT_EQ(rx.receive(parsed_audio(from_bob), room[0], 0).value(), InsertResult::inserted);
  const auto r = rx.receive(parsed_audio(carol_as_bob), room[0], 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MediaError::foreign_stream(5));
  ASSERT_EQ(rx.peers().size(), 1u);
  EXPECT_EQ(rx.peers().at(5).user(), 2u);
  EXPECT_EQ(rx.peers().at(5).buffer().size(), 1u);

  // A datagram whose header was changed does not open (its header is the associated data).
  auto tampered = audio_datagram(room[1], 6, 0, packet(0));
  tampered[5] ^= 1;
  EXPECT_EQ(rx.receive(parsed_audio(tampered), room[0], 0).error().kind(), MediaError::Kind::Crypto);
  EXPECT_EQ(rx.peers().size(), 1u);
}

TEST(AudioReceiver, MadeUpParticipantNumbersDoNotGrowThePeersPastTheRoom) {
  auto room = testing::make_room({1, 2, 3});
  AudioReceiver rx;
  // A member names 200 participant numbers: no more peers (and decoders) than the room has
  // members; the rest are refused while every peer still delivers.
  std::size_t refused = 0;
  for (std::uint32_t n = 10; n < 210; ++n) {
    auto r = rx.receive(parsed_audio(audio_datagram(room[1], n, 0, packet(0))), room[0], 0);
    if (!r) {
      EXPECT_EQ(r.error(), MediaError::foreign_stream(n));
      ++refused;
    }
  }
  EXPECT_EQ(rx.peers().size(), 3u);
  EXPECT_EQ(refused, 197u);

  // Once they fall silent, a real sender's new stream takes the place of the longest silent.
  std::vector<float> mix(kFrameSamples);
  for (int i = 0; i < 20; ++i) rx.mix({}, mix);
  ASSERT_TRUE(rx.receive(parsed_audio(audio_datagram(room[2], 3, 0, packet(0))), room[0], 0));
  EXPECT_EQ(rx.peers().size(), 3u);
  EXPECT_EQ(rx.peers().at(3).user(), 3u);
}

TEST(AudioReceiver, OnePeersUndecodablePacketIsConcealedForThatPeerOnly) {
  auto room = testing::make_room({1, 2, 3, 4});
  AudioReceiver rx;
  const std::vector<std::uint8_t> broken = {0x03};  // a code-3 packet without its frame count
  auto d = VoiceDecoder::create().value();
  std::vector<float> scratch(kMaxDecodedSamples);
  ASSERT_FALSE(d.decode(broken, scratch));
  auto e = VoiceEncoder::create().value();
  const auto sixty_ms = encode(e, tone(0, 2880));  // a 60 ms packet from another client

  for (std::uint16_t s = 0; s < 2; ++s) {
    ASSERT_TRUE(rx.receive(parsed_audio(audio_datagram(room[1], 2, s, broken)), room[0], 0));
    ASSERT_TRUE(rx.receive(parsed_audio(audio_datagram(room[2], 3, s, sixty_ms)), room[0], 0));
    ASSERT_TRUE(rx.receive(parsed_audio(audio_datagram(room[3], 4, s, packet(s))), room[0], 0));
  }
  std::vector<float> mix(kFrameSamples);
  const auto frame = rx.mix({}, mix);
  EXPECT_EQ(frame.decoded, 2u);
  EXPECT_EQ(frame.concealed, 1u);
  EXPECT_EQ(frame.speaking, (std::vector<std::uint64_t>{3, 4}));
  float energy = 0;
  for (float s : mix) energy += s * s;
  EXPECT_GT(energy, 1.0f);
}

TEST(AudioReceiver, GainsSpeakingAndExpiry) {
  auto room = testing::make_room({1, 2, 3});
  AudioReceiver rx;
  for (std::uint16_t s = 0; s < 2; ++s) {
    ASSERT_TRUE(rx.receive(parsed_audio(audio_datagram(room[1], 2, s, packet(s))), room[0], 0));
    ASSERT_TRUE(rx.receive(parsed_audio(audio_datagram(room[2], 3, s, packet(s))), room[0], 0));
  }
  std::vector<float> mix(kFrameSamples);
  // User 2 at volume 0: not heard, still speaking; user 3 at double gain.
  const std::map<UserId, float> volumes = {{UserId{2}, 0.0f}, {UserId{3}, 2.0f}};
  const auto first = rx.mix(volumes, mix);
  EXPECT_EQ(first.decoded, 2u);
  EXPECT_EQ(first.speaking, (std::vector<std::uint64_t>{2, 3}));

  // Only user 3 alone at gain 1 for the reference: the mix equals the same peer at double gain
  // (within the limiter, which stays at 1 for this level).
  AudioReceiver alone;
  for (std::uint16_t s = 0; s < 2; ++s) {
    ASSERT_TRUE(alone.receive(parsed_audio(audio_datagram(room[2], 3, s, packet(s))), room[0], 0));
  }
  std::vector<float> single(kFrameSamples);
  alone.mix({}, single);
  ASSERT_EQ(rx.limiter_gain(), 1.0f);
  for (std::size_t i = 0; i < kFrameSamples; i += 97) EXPECT_NEAR(mix[i], 2.0f * single[i], 1e-5f) << i;

  EXPECT_TRUE(rx.max_jitter());
  // Silent peers go after 500 passes with nothing (the refill and fade-out passes first).
  int passes = 0;
  while (!rx.peers().empty() && passes < 1000) {
    rx.mix(volumes, mix);
    ++passes;
  }
  EXPECT_TRUE(rx.peers().empty());
  EXPECT_EQ(passes, 1 + 3 + 500);
  EXPECT_FALSE(rx.max_jitter());
}

}  // namespace
}  // namespace korvane::media
