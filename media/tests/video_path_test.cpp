// The own video's way out (sealing, fragments, pacing) and the others' video's way in
// (reassembly, continuity, time-outs, caps), with the room's real keys.

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvane/media/video_receiver.hpp"
#include "korvane/media/video_sender.hpp"
#include "room.hpp"

namespace korvane::media {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const SteadyInstant t0 = Clock::time_point{} + 1000s;

VideoFrame frame_of(std::size_t bytes, bool key, std::uint32_t timestamp = 0) {
  VideoFrame f;
  f.codec = "avc1.42e033";
  f.data.resize(bytes);
  for (std::size_t i = 0; i < bytes; ++i) f.data[i] = static_cast<std::uint8_t>(i * 7);
  f.timestamp = timestamp;
  f.width = 1920;
  f.height = 1080;
  f.keyframe = key;
  return f;
}

VoicePacket::VideoFragment fragment(const Datagram& d) {
  return std::get<VoicePacket::VideoFragment>(VoicePacket::parse(d).value().v);
}

// A sealer that gives a sealed frame of a chosen length (for the fragment arithmetic).
struct SizedSealer : FrameSealer {
  std::size_t size = 0;
  std::uint64_t last_stream = 0;
  std::expected<std::vector<std::uint8_t>, e2ee::E2eeError> seal(std::uint64_t stream, std::span<const std::uint8_t>,
                                                                 std::span<const std::uint8_t>) override {
    last_stream = stream;
    return std::vector<std::uint8_t>(size, 0xAB);
  }
};

TEST(VideoSender, FragmentsOfASealedFrame) {
  SizedSealer keys;
  VideoSendStream stream{9, 4, VideoSource::camera};
  const VideoFrame f = frame_of(10, true, 0x01020304);

  keys.size = 1181;
  auto one = packetize_video(stream, f, keys).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 1200u);
  EXPECT_EQ(keys.last_stream, 2u);
  const auto head = fragment(one[0]);
  EXPECT_EQ(head.participant, 9u);
  EXPECT_EQ(head.source, 2);
  EXPECT_EQ(head.frame_id, 4u);
  EXPECT_EQ(head.timestamp, 0x01020304u);
  EXPECT_EQ(head.flags, 1);
  EXPECT_EQ(head.index, 0);
  EXPECT_EQ(head.count, 1);
  EXPECT_EQ(stream.frame_id, 5u);

  keys.size = 1182;
  auto two = packetize_video(stream, f, keys).value();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].size(), 19u + 1);
  EXPECT_EQ(fragment(two[1]).index, 1);
  EXPECT_EQ(fragment(two[1]).count, 2);
  EXPECT_EQ(fragment(two[1]).frame_id, 5u);

  // Errors leave the frame id alone.
  VideoFrame long_codec = f;
  long_codec.codec.assign(256, 'x');
  EXPECT_EQ(packetize_video(stream, long_codec, keys).error(), MediaError::invalid_video_frame());
  keys.size = std::size_t{65535} * 1181 + 1;
  const auto too_large = packetize_video(stream, f, keys);
  EXPECT_EQ(too_large.error(), MediaError::video_too_large(keys.size));
  EXPECT_EQ(too_large.error().text(), "Videobild mit 77396836 Byte ist zu groß");
  EXPECT_EQ(stream.frame_id, 6u);
}

std::vector<Datagram> datagrams(std::size_t n, std::size_t bytes) { return std::vector<Datagram>(n, Datagram(bytes)); }

TEST(PacingQueue, OverflowDropsOnlyThatSourceAndTheBucketPaces) {
  PacingQueue q;
  ASSERT_TRUE(q.push(VideoSource::screen, datagrams(400, 1000)));
  EXPECT_EQ(q.queued_bytes(), 400'000u);
  // 150,000 bytes of camera would pass 500,000: the camera's frame goes, the screen stays.
  EXPECT_FALSE(q.push(VideoSource::camera, datagrams(150, 1000)));
  EXPECT_EQ(q.queued_bytes(), 400'000u);
  ASSERT_TRUE(q.push(VideoSource::camera, datagrams(50, 1000)));
  EXPECT_FALSE(q.push(VideoSource::screen, datagrams(60, 1000)));
  EXPECT_EQ(q.queued_bytes(), 50'000u);
  EXPECT_EQ(q.size(), 50u);

  // An empty queue takes any frame, however large.
  PacingQueue big;
  EXPECT_TRUE(big.push(VideoSource::screen, datagrams(600, 1000)));

  // The first tick after idling: the bucket is full at 20,000 and 17 fragments of 1200 go.
  PacingQueue paced;
  ASSERT_TRUE(paced.push(VideoSource::screen, datagrams(100, 1200)));
  EXPECT_EQ(paced.take(t0).size(), 1u);  // no bucket yet: one datagram on the burst's credit
  EXPECT_EQ(paced.tokens(), -1200.0);
  EXPECT_EQ(paced.take(t0 + 10s).size(), 17u);
  EXPECT_EQ(paced.tokens(), -400.0);
  // 5 ms later 5,000 bytes come in: 4.6 kB of credit, so four more go.
  EXPECT_EQ(paced.take(t0 + 10s + 5ms).size(), 4u);
  // Over 10 s of 5 ms ticks at most rate * 10 s + burst bytes leave.
  std::size_t sent = 0;
  PacingQueue steady;
  ASSERT_TRUE(steady.push(VideoSource::screen, datagrams(10000, 1200)));
  for (auto t = t0; t < t0 + 10s; t += 5ms) sent += steady.take(t).size() * 1200;
  EXPECT_LE(sent, 10'000'000u + 20'000u + 1200u);
  EXPECT_GT(sent, 9'000'000u);
}

// Two members of one room: the sender's video is cut and sent to the receiver.
struct VideoRoom {
  std::vector<e2ee::VoiceGroup> room = testing::make_room({1, 2});
  GroupSealer sealer{room[1]};
  VideoSendStream stream{7, 0, VideoSource::screen};
  struct Delivered {
    std::uint64_t user;
    VideoSource source;
    VideoFrame frame;
  };
  std::vector<Delivered> delivered;
  VideoReceiver rx{[this](UserId u, VideoSource s, const VideoFrame& f) { delivered.push_back({u.value, s, f}); }};

  std::vector<Datagram> send(const VideoFrame& f) { return packetize_video(stream, f, sealer).value(); }
  std::expected<void, MediaError> give(const Datagram& d, SteadyInstant now = t0) {
    return rx.handle_fragment(fragment(d), room[0], now);
  }
  void give_all(const std::vector<Datagram>& ds, SteadyInstant now = t0) {
    for (const auto& d : ds) (void)give(d, now);
  }
};

TEST(VideoReceiver, ReassemblesInAnyOrderAndWaitsForAKeyFrame) {
  VideoRoom r;
  // A new stream's first frame is not a key frame: dropped.
  r.give_all(r.send(frame_of(5000, false, 100)));
  EXPECT_TRUE(r.delivered.empty());
  EXPECT_TRUE(r.rx.stream(7, 1)->need_keyframe);

  // The key frame, shuffled and with a duplicate, arrives whole.
  auto key = r.send(frame_of(20000, true, 3700));
  ASSERT_EQ(key.size(), 17u);
  std::mt19937 rng(5);
  std::shuffle(key.begin(), key.end(), rng);
  key.push_back(key[0]);
  std::rotate(key.begin() + 3, key.end() - 1, key.end());  // the duplicate comes fourth
  r.give_all(key);
  ASSERT_EQ(r.delivered.size(), 1u);
  EXPECT_EQ(r.delivered[0].user, 2u);
  EXPECT_EQ(r.delivered[0].source, VideoSource::screen);
  EXPECT_EQ(r.delivered[0].frame, frame_of(20000, true, 3700));
  EXPECT_FALSE(r.rx.stream(7, 1)->need_keyframe);
  EXPECT_EQ(r.rx.pending_bytes(), 0u);

  // The next frame follows; its interval is 40 ms (3600 ticks of 90 kHz).
  r.give_all(r.send(frame_of(100, false, 7300)));
  ASSERT_EQ(r.delivered.size(), 2u);
  EXPECT_EQ(r.rx.stream(7, 1)->frame_interval, 40ms);
}

TEST(VideoReceiver, RefusesBadFragmentsAndStaleFrames) {
  VideoRoom r;
  r.give_all(r.send(frame_of(100, true)));
  ASSERT_EQ(r.delivered.size(), 1u);

  auto two = r.send(frame_of(1500, false));  // frame 1, two fragments
  auto bad = fragment(two[0]);
  for (auto mutate : std::vector<std::function<void(VoicePacket::VideoFragment&)>>{
           [](auto& f) { f.source = 3; }, [](auto& f) { f.count = 0; }, [](auto& f) { f.index = f.count; }}) {
    auto f = bad;
    mutate(f);
    EXPECT_EQ(r.rx.handle_fragment(f, r.room[0], t0).error(), MediaError::invalid_video_frame());
  }
  ASSERT_TRUE(r.give(two[0]));
  auto other_count = fragment(two[1]);
  other_count.count = 3;
  EXPECT_EQ(r.rx.handle_fragment(other_count, r.room[0], t0).error(), MediaError::invalid_video_frame());
  ASSERT_TRUE(r.give(two[1]));
  ASSERT_EQ(r.delivered.size(), 2u);

  // Frame 0 again (at or before the last delivered one) is dropped without a trace.
  VideoSendStream replay{7, 0, VideoSource::screen};
  r.give_all(packetize_video(replay, frame_of(100, true), r.sealer).value());
  EXPECT_EQ(r.delivered.size(), 2u);
  EXPECT_TRUE(r.rx.stream(7, 1)->pending.empty());
}

TEST(VideoReceiver, FrameIdsWrap) {
  VideoRoom r;
  r.stream.frame_id = 4294967295u;
  r.give_all(r.send(frame_of(100, true)));
  ASSERT_EQ(r.rx.stream(7, 1)->last_id, 4294967295u);
  r.give_all(r.send(frame_of(100, false)));  // frame 0 follows 4294967295
  EXPECT_EQ(r.delivered.size(), 2u);
  VideoSendStream old{7, 4294967290u, VideoSource::screen};
  const auto stale = packetize_video(old, frame_of(100, true), r.sealer).value();
  ASSERT_TRUE(r.give(stale[0]));
  EXPECT_EQ(r.delivered.size(), 2u);
  EXPECT_TRUE(r.rx.stream(7, 1)->pending.empty());
}

TEST(VideoReceiver, CompleteFrameDropsOlderOnesAndAGapAsksForAKeyFrame) {
  VideoRoom r;
  r.give_all(r.send(frame_of(100, true)));  // frame 0
  const auto partial = r.send(frame_of(3000, false));  // frame 1, only its first piece arrives
  ASSERT_TRUE(r.give(partial[0]));
  EXPECT_EQ(r.rx.stream(7, 1)->pending, (std::vector<std::uint32_t>{1}));
  r.give_all(r.send(frame_of(100, false)));  // frame 2 completes: frame 1 is dropped, 2 is a gap
  EXPECT_EQ(r.delivered.size(), 1u);
  EXPECT_TRUE(r.rx.stream(7, 1)->pending.empty());
  EXPECT_TRUE(r.rx.stream(7, 1)->need_keyframe);

  // The next tick asks, then at most every 500 ms while the stream waits.
  const auto ask = std::vector<VoicePacket::KeyframeRequest>{{7, 1}};
  EXPECT_EQ(r.rx.tick(t0 + 5ms), ask);
  EXPECT_TRUE(r.rx.tick(t0 + 10ms).empty());
  EXPECT_TRUE(r.rx.tick(t0 + 504ms).empty());
  EXPECT_EQ(r.rx.tick(t0 + 505ms), ask);
  r.give_all(r.send(frame_of(100, true)), t0 + 600ms);
  EXPECT_EQ(r.delivered.size(), 2u);
  EXPECT_TRUE(r.rx.tick(t0 + 1100ms).empty());
}

TEST(VideoReceiver, SeventeenthPendingFramePushesOutTheOldest) {
  VideoRoom r;
  r.give_all(r.send(frame_of(100, true)));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(r.give(r.send(frame_of(2000, false))[0]));
  EXPECT_EQ(r.rx.stream(7, 1)->pending.size(), 16u);
  EXPECT_FALSE(r.rx.stream(7, 1)->need_keyframe);
  ASSERT_TRUE(r.give(r.send(frame_of(2000, false))[0]));
  const auto s = r.rx.stream(7, 1).value();
  EXPECT_EQ(s.pending.size(), 16u);
  EXPECT_EQ(s.pending.front(), 2u);
  EXPECT_TRUE(s.need_keyframe);
}

TEST(VideoReceiver, FrameTimeoutsFollowTheInterval) {
  struct Case {
    std::uint32_t ticks_apart;
    std::chrono::milliseconds timeout;
  };
  for (const Case c : {Case{3600, 100ms}, Case{9000, 200ms}, Case{180000, 500ms}}) {
    VideoRoom r;
    r.give_all(r.send(frame_of(100, true, 0)));
    r.give_all(r.send(frame_of(100, false, c.ticks_apart)));
    ASSERT_EQ(r.delivered.size(), 2u);
    ASSERT_TRUE(r.give(r.send(frame_of(3000, false, 2 * c.ticks_apart))[0], t0));
    EXPECT_TRUE(r.rx.tick(t0 + c.timeout - 1ms).empty()) << c.ticks_apart;
    EXPECT_EQ(r.rx.stream(7, 1)->pending.size(), 1u);
    EXPECT_EQ(r.rx.tick(t0 + c.timeout).size(), 1u) << c.ticks_apart;
    EXPECT_TRUE(r.rx.stream(7, 1)->pending.empty());
  }
  // Idle streams go after 10 s.
  VideoRoom r;
  r.give_all(r.send(frame_of(100, true)));
  r.rx.tick(t0 + 9999ms);
  EXPECT_EQ(r.rx.stream_count(), 1u);
  r.rx.tick(t0 + 10s);
  EXPECT_EQ(r.rx.stream_count(), 0u);
}

// Seals with another stream number than the frame's source (a sender lying about its stream).
struct OtherStream : FrameSealer {
  FrameSealer& inner;
  std::uint64_t stream;
  OtherStream(FrameSealer& i, std::uint64_t s) : inner(i), stream(s) {}
  std::expected<std::vector<std::uint8_t>, e2ee::E2eeError> seal(std::uint64_t, std::span<const std::uint8_t> p,
                                                                 std::span<const std::uint8_t> a) override {
    return inner.seal(stream, p, a);
  }
};

TEST(VideoReceiver, OpenedFrameMustMatchItsStreamAndPayload) {
  VideoRoom r;
  OtherStream camera_keys(r.sealer, 2);
  r.give_all(packetize_video(r.stream, frame_of(100, true), camera_keys).value());
  EXPECT_TRUE(r.delivered.empty());
  EXPECT_TRUE(r.rx.stream(7, 1)->need_keyframe);

  // Payload shapes: n = 3 with 2 bytes after it; an empty frame after a valid codec name.
  const std::vector<std::uint8_t> short_name = {0, 1, 0, 1, 3, 'a', 'b'};
  EXPECT_EQ(parse_video_payload(true, 0, short_name).error(), MediaError::invalid_video_frame());
  const std::vector<std::uint8_t> bad_utf8 = {0, 1, 0, 1, 1, 0xFF};
  EXPECT_EQ(parse_video_payload(true, 0, bad_utf8).error(), MediaError::invalid_video_frame());
  EXPECT_FALSE(parse_video_payload(true, 0, std::vector<std::uint8_t>{0, 1, 0, 1}));
  const std::vector<std::uint8_t> empty_frame = {0x07, 0x80, 0x04, 0x38, 2, 'h', '1'};
  const auto f = parse_video_payload(false, 90, empty_frame).value();
  EXPECT_EQ(f.codec, "h1");
  EXPECT_TRUE(f.data.empty());
  EXPECT_EQ(f.width, 1920);
  EXPECT_EQ(f.height, 1080);

  // A frame that does not open (tampered piece) waits for a key frame.
  VideoRoom t;
  t.give_all(t.send(frame_of(100, true)));
  auto tampered = t.send(frame_of(100, false));
  tampered[0].back() ^= 1;
  EXPECT_EQ(t.give(tampered[0]).error().kind(), MediaError::Kind::Crypto);
  EXPECT_TRUE(t.rx.stream(7, 1)->need_keyframe);
}

TEST(VideoReceiver, CapsBoundWhatASenderCanMake) {
  VideoLimits limits;
  limits.streams = 2;
  limits.stream_bytes = 10'000;
  limits.pending_bytes = 15'000;
  std::vector<e2ee::VoiceGroup> room = testing::make_room({1, 2});
  VideoReceiver rx(nullptr, limits);
  auto piece = [](std::uint32_t participant, std::uint8_t source, std::uint32_t id, std::uint16_t index,
                  std::uint16_t count, std::size_t bytes) {
    static std::vector<std::uint8_t> payload(2000, 1);
    VoicePacket::VideoFragment f;
    f.participant = participant;
    f.source = source;
    f.frame_id = id;
    f.index = index;
    f.count = count;
    f.payload = std::span(payload).first(bytes);
    return f;
  };
  // A frame announcing 65535 fragments is refused before anything is kept for it.
  EXPECT_FALSE(rx.handle_fragment(piece(1, 1, 0, 0, 65535, 10), room[0], t0));
  EXPECT_TRUE(rx.stream(1, 1)->pending.empty());
  EXPECT_TRUE(rx.stream(1, 1)->need_keyframe);
  EXPECT_TRUE(rx.handle_fragment(piece(1, 1, 0, 0, 4096, 10), room[0], t0));
  EXPECT_EQ(rx.pending_bytes(), 10u);

  // Per stream: a piece that would pass 10,000 bytes drops its frame.
  for (std::uint16_t i = 0; i < 5; ++i) ASSERT_TRUE(rx.handle_fragment(piece(2, 1, 0, i, 100, 1980), room[0], t0));
  EXPECT_EQ(rx.pending_bytes(), 10u + 9900);
  EXPECT_FALSE(rx.handle_fragment(piece(2, 1, 0, 5, 100, 1980), room[0], t0));
  EXPECT_TRUE(rx.stream(2, 1)->pending.empty());
  EXPECT_EQ(rx.pending_bytes(), 10u);

  // A third stream is over the receiver's cap.
  EXPECT_FALSE(rx.handle_fragment(piece(3, 2, 0, 0, 2, 10), room[0], t0));
  EXPECT_EQ(rx.stream_count(), 2u);

  // In all: 15,000 bytes across streams.
  for (std::uint16_t i = 0; i < 4; ++i) ASSERT_TRUE(rx.handle_fragment(piece(2, 1, 1, i, 100, 1999), room[0], t0));
  for (std::uint16_t i = 1; i < 4; ++i) ASSERT_TRUE(rx.handle_fragment(piece(1, 1, 0, i, 4096, 1999), room[0], t0));
  EXPECT_FALSE(rx.handle_fragment(piece(1, 1, 0, 4, 4096, 1999), room[0], t0));
  EXPECT_TRUE(rx.stream(1, 1)->pending.empty());
  EXPECT_LE(rx.pending_bytes(), 15'000u);
}

}  // namespace
}  // namespace korvane::media
