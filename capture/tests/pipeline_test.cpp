/*
 * Exercises the path of a captured picture, from pacing and scaling through encoding to the sink,
 * without a real screen or codec. Harness joins a Share to a recording encoder, a recording sink
 * and a hand-moved clock, so tests can check exact times, call counts and flags; a single test
 * starts the real watchdog loop on a thread. The boolean returned for a frame tells whether the
 * share goes on, not whether the picture was encoded, so a drop shows up only in the count of
 * encoder calls. The last test covers the sink that feeds the preview and the session.
 */
#include "korvane/capture/pipeline.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace korvane::capture {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand; each reading may also take some time (`per_reading`).
struct ManualClock {
  // Held by shared pointer so that the function given to the share sees later changes made through
  // this struct.
  std::shared_ptr<std::atomic<SteadyTime>> now = std::make_shared<std::atomic<SteadyTime>>(SteadyTime{} + 1h);
  std::shared_ptr<std::atomic<std::chrono::nanoseconds>> per_reading =
      std::make_shared<std::atomic<std::chrono::nanoseconds>>(0ns);
  Clock clock() const {
    // exchange returns the old value, so a reading reports the time before its own step: with 4 ms
    // per reading, successive readings give t, t + 4 ms, t + 8 ms.
    return [now = now, step = per_reading] { return now->exchange(now->load() + step->load()); };
  }
  void advance(std::chrono::nanoseconds d) { *now = now->load() + d; }
};

struct EncodeCall {
  PictureSize size;
  bool force;
  std::chrono::nanoseconds elapsed;
  std::uint8_t first_luma;
};

// Records what it is asked to encode; answers one frame per picture (or an error when told).
struct RecordingEncoder final : VideoEncoder {
  explicit RecordingEncoder(std::shared_ptr<std::vector<EncodeCall>> log) : calls(std::move(log)) {}
  std::expected<std::optional<EncodedFrame>, CaptureError> encode(const I420Picture& p, bool force,
                                                                  std::chrono::nanoseconds elapsed) override {
    // Logged before the failure check, so a failed call still counts.
    calls->push_back({{p.width, p.height}, force, elapsed, p.y[0]});
    if (fail) return std::unexpected(CaptureError::encoder("kaputt"));
    // The keyframe flag echoes `force`, which lets a test recognise an answered request at the
    // sink.
    return EncodedFrame{{1, 2, 3}, kH264Codec, p.width, p.height, force};
  }
  std::shared_ptr<std::vector<EncodeCall>> calls;
  bool fail = false;
};

struct Delivered {
  EncodedFrame frame;
  std::uint32_t timestamp;
};

// A share over a recording encoder and a recording sink that accepts while `accept` is true.
struct Harness {
  explicit Harness(ShareLimits limits = {1920, 1080, 60}) {
    auto encoder = std::make_unique<RecordingEncoder>(calls);
    // Borrowed, to switch failures on later; ownership moves into the share just below, so use it
    // only while the share holds this encoder.
    encoder_ = encoder.get();
    share = std::make_shared<Share>(
        std::move(encoder),
        [this](EncodedFrame&& f, std::uint32_t ts) {
          // The sink can run on the watchdog thread, so the lock protects `delivered` from a test
          // waiting on `changed`.
          std::lock_guard lock(mutex);
          delivered.push_back({std::move(f), ts});
          changed.notify_all();
          return accept.load();
        },
        limits, [this] { ++ended; }, clock.clock());
  }

  bool frame(std::uint32_t w = 64, std::uint32_t h = 32, std::uint8_t grey = 0) {
    // The grey value fills all four bytes of a pixel, so 255 gives white. Rows are packed, hence
    // the stride of 4 · w.
    pixels.assign(std::size_t{w} * h * 4, grey);
    return handle_captured_frame(*share, {pixels, w, h, w * 4});
  }

  ManualClock clock;
  std::shared_ptr<std::vector<EncodeCall>> calls = std::make_shared<std::vector<EncodeCall>>();
  RecordingEncoder* encoder_ = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Delivered> delivered;
  std::atomic<bool> accept{true};
  std::atomic<int> ended{0};
  std::vector<std::uint8_t> pixels;
  // Declared last so that the harness lets go of it first: its callbacks capture the harness and
  // use the members above.
  std::shared_ptr<Share> share;
};

TEST(Pipeline, PacesToTheFrameRateAndKeepsAPendingKeyFrameRequest) {
  Harness h;  // 60 fps: frames closer than 15 ms are dropped
  EXPECT_TRUE(h.frame());
  ASSERT_EQ(h.calls->size(), 1u);
  EXPECT_TRUE(h.calls->at(0).force);  // a new share starts with a key frame

  h.share->keyframe_requested = true;
  h.clock.advance(14ms);
  EXPECT_TRUE(h.frame());
  EXPECT_EQ(h.calls->size(), 1u);
  EXPECT_TRUE(h.share->keyframe_requested);

  // 14 + 1 = 15 ms since the first frame: the dropped one did not restart the interval.
  h.clock.advance(1ms);
  EXPECT_TRUE(h.frame());
  ASSERT_EQ(h.calls->size(), 2u);
  EXPECT_TRUE(h.calls->at(1).force);
  EXPECT_FALSE(h.share->keyframe_requested);

  h.clock.advance(15ms);
  EXPECT_TRUE(h.frame());
  ASSERT_EQ(h.calls->size(), 3u);
  EXPECT_FALSE(h.calls->at(2).force);
}

TEST(Pipeline, PacesFromTheArrivalOfTheLastFrameNotTheEndOfItsWork) {
  Harness h({1920, 1080, 30});  // 30 ms apart
  *h.clock.per_reading = 4ms;    // every reading finds the work 4 ms further on
  // Arrivals are 31 ms apart, just over the 30 ms gap. If pacing started from a reading taken 4 ms
  // into the work, the next arrival would seem only 27 ms later and be dropped.
  for (int i = 0; i < 5; ++i) {
    *h.clock.now = SteadyTime{} + 2h + i * 31ms;
    EXPECT_TRUE(h.frame());
  }
  EXPECT_EQ(h.calls->size(), 5u);
}

TEST(Pipeline, ClampsTheFrameRate) {
  EXPECT_EQ(clamp_fps(0), 1u);
  EXPECT_EQ(clamp_fps(1), 1u);
  EXPECT_EQ(clamp_fps(60), 60u);
  EXPECT_EQ(clamp_fps(500), 60u);
  // The gaps in these tests are nine tenths of the nominal period: 900 of 1000 ms here, 15 of 16.7
  // ms at 60 fps.
  Harness h({1920, 1080, clamp_fps(0)});  // 1 fps: 900 ms apart
  EXPECT_TRUE(h.frame());
  h.clock.advance(899ms);
  EXPECT_TRUE(h.frame());
  // Frames come at 0, 899 and 900 ms; the middle one is dropped, which leaves two calls.
  h.clock.advance(1ms);
  EXPECT_TRUE(h.frame());
  EXPECT_EQ(h.calls->size(), 2u);
}

TEST(Pipeline, ScalesToTheLimitsAndTimestampsIn90kHz) {
  Harness h({1280, 720, 30});
  // Moving the clock before the first frame shows that elapsed time counts from the share's
  // creation: 2 s · 90000 = 180000 ticks.
  h.clock.advance(2s);
  EXPECT_TRUE(h.frame(1920, 1080, 255));
  ASSERT_EQ(h.delivered.size(), 1u);
  EXPECT_EQ(h.calls->at(0).size, (PictureSize{1280, 720}));
  EXPECT_EQ(h.calls->at(0).elapsed, 2s);
  // White is 235 in limited-range luma, not 255.
  EXPECT_EQ(h.calls->at(0).first_luma, 235);
  EXPECT_EQ(h.delivered[0].timestamp, 180000u);

  EXPECT_EQ(video_timestamp(0s), 0u);
  EXPECT_EQ(video_timestamp(-5s), 0u);
  // Integer division leaves 77777 ns, about 6.9999 ticks, so rounding would give 7.
  EXPECT_EQ(video_timestamp(std::chrono::nanoseconds(1s) * 7 / 90000), 6u);  // truncated
  // Past 2^32 ticks (13 h 15 min 21.9 s) the clock wraps instead of freezing.
  EXPECT_EQ(video_timestamp(14h), static_cast<std::uint32_t>(14ull * 3600 * 90000 - (1ull << 32)));
}

TEST(Pipeline, AnUnreadableFrameIsDroppedWithoutTakingTheRequestOrThePicture) {
  Harness h;
  EXPECT_TRUE(h.frame(64, 32, 255));
  h.share->keyframe_requested = true;
  // Past the 15 ms gap, so pacing cannot be what drops the frames below.
  h.clock.advance(20ms);
  // Overwrites the start of the first frame's memory; the luma of 235 at the end therefore comes
  // from a picture the share kept for itself.
  h.pixels.assign(10, 0);
  EXPECT_TRUE(handle_captured_frame(*h.share, {h.pixels, 64, 32, 256}));     // too few bytes
  EXPECT_TRUE(handle_captured_frame(*h.share, {h.pixels, 0, 32, 0}));         // no width
  // Ten bytes would be enough for two pixels, so the stride of 7 against the needed 8 is what
  // rejects this one.
  EXPECT_TRUE(handle_captured_frame(*h.share, {h.pixels, 2, 1, 7}));          // stride below 4 · width
  EXPECT_EQ(h.calls->size(), 1u);
  EXPECT_TRUE(h.share->keyframe_requested);
  // The watchdog still has the last good picture to re-encode.
  h.clock.advance(150ms);
  watchdog_round(*h.share);
  ASSERT_EQ(h.calls->size(), 2u);
  EXPECT_EQ(h.calls->at(1).size, (PictureSize{64, 32}));
  EXPECT_EQ(h.calls->at(1).first_luma, 235);
}

TEST(Pipeline, AnEncoderErrorLosesThePictureOnly) {
  Harness h;
  h.encoder_->fail = true;
  EXPECT_TRUE(h.frame());
  EXPECT_TRUE(h.delivered.empty());
  h.encoder_->fail = false;
  // Leaves room for the pacing gap, so the second frame is encoded whether or not the failed one
  // counted for pacing.
  h.clock.advance(20ms);
  EXPECT_TRUE(h.frame());
  EXPECT_EQ(h.delivered.size(), 1u);
  EXPECT_EQ(h.ended, 0);
}

TEST(Pipeline, ARefusingSinkEndsTheShareOnce) {
  Harness h;
  h.accept = false;
  EXPECT_FALSE(h.frame());
  EXPECT_EQ(h.ended, 1);
  EXPECT_TRUE(h.share->stop_requested);
  h.clock.advance(20ms);
  // False again, but without a new encoder call: a stopped share turns the frame away before
  // encoding.
  EXPECT_FALSE(h.frame());
  EXPECT_EQ(h.calls->size(), 1u);
  h.share->finish_once();  // the stream's end after that reports nothing more
  EXPECT_EQ(h.ended, 1);
}

TEST(Pipeline, TheWatchdogReencodesAStillPictureOnceAfter150ms) {
  Harness h;
  watchdog_round(*h.share);  // no picture yet: nothing, and the request stays
  EXPECT_TRUE(h.calls->empty());
  EXPECT_TRUE(h.share->keyframe_requested);

  EXPECT_TRUE(h.frame(64, 32, 255));
  h.share->keyframe_requested = true;
  // One millisecond short of the 150 ms of stillness, so the request has to wait.
  h.clock.advance(149ms);
  watchdog_round(*h.share);
  EXPECT_EQ(h.calls->size(), 1u);
  h.clock.advance(1ms);
  watchdog_round(*h.share);
  ASSERT_EQ(h.calls->size(), 2u);
  EXPECT_TRUE(h.calls->at(1).force);
  EXPECT_EQ(h.delivered.at(1).timestamp, video_timestamp(150ms));  // a fresh timestamp
  EXPECT_FALSE(h.share->keyframe_requested);
  h.clock.advance(1s);
  watchdog_round(*h.share);  // without a new request it re-encodes no more
  EXPECT_EQ(h.calls->size(), 2u);

  // A refused re-emission ends the share, once.
  h.accept = false;
  // More than a second has passed since the last emission, so this request is due at once and
  // reaches the refusing sink.
  h.share->keyframe_requested = true;
  watchdog_round(*h.share);
  EXPECT_EQ(h.ended, 1);
  EXPECT_TRUE(h.share->stop_requested);
  h.share->finish_once();
  EXPECT_EQ(h.ended, 1);
}

TEST(Pipeline, TheWatchdogThreadAnswersARequestWhileTheScreenIsStill) {
  Harness h;
  EXPECT_TRUE(h.frame());
  h.share->keyframe_requested = true;
  // The manual clock stands still once the thread runs, so the 150 ms must already have passed
  // here.
  h.clock.advance(200ms);
  std::thread watchdog([share = h.share] { run_frame_watchdog(share); });
  {
    std::unique_lock lock(h.mutex);
    // The predicate also covers a frame delivered before the wait begins; 30 s is only a ceiling.
    // A fatal assertion here would leave the test with the thread still joinable, which terminates
    // the program.
    EXPECT_TRUE(h.changed.wait_for(lock, 30s, [&] { return h.delivered.size() == 2; }));
  }
  EXPECT_TRUE(h.delivered.back().frame.keyframe);
  // The loop ends on this flag; without it join would not return.
  h.share->stop_requested = true;
  watchdog.join();
}

TEST(Pipeline, AnUpdateBringsNewLimitsAndAFreshEncoderWithAKeyFrame) {
  Harness h({1920, 1080, 60});
  EXPECT_TRUE(h.frame(1920, 1080));
  // A separate log tells the new encoder's calls from those of the old one, whose count must stay
  // at 1.
  auto calls = std::make_shared<std::vector<EncodeCall>>();
  h.share->update({960, 540, 10}, std::make_unique<RecordingEncoder>(calls));
  EXPECT_TRUE(h.share->keyframe_requested);
  h.clock.advance(20ms);
  EXPECT_TRUE(h.frame(1920, 1080));  // 10 fps now: too early
  EXPECT_TRUE(calls->empty());
  // 20 + 75 = 95 ms since the frame before the update, past the 90 ms gap at 10 fps: the update
  // did not restart the interval.
  h.clock.advance(75ms);
  EXPECT_TRUE(h.frame(1920, 1080));
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ(calls->at(0).size, (PictureSize{960, 540}));
  EXPECT_TRUE(calls->at(0).force);
  EXPECT_EQ(h.calls->size(), 1u);
}

TEST(ForwardEncodedFrames, PreviewFirstWhenOnThenTheSession) {
  std::vector<std::string> order;
  bool preview_on = false;
  bool session_open = true;
  VideoFrame seen;
  // The lambdas read the flags by reference, so changing a flag between calls changes the next
  // call. The preview borrows the frame and the session takes it by move, which is why the preview
  // has to come first.
  FrameSink sink = forward_encoded_frames({
      .preview_on = [&] { return preview_on; },
      .preview = [&](const VideoFrame& f) { order.push_back("preview " + std::to_string(f.timestamp)); },
      .session =
          [&](VideoFrame&& f) {
            order.push_back("session " + std::to_string(f.timestamp));
            seen = std::move(f);
            return session_open;
          },
  });
  EXPECT_TRUE(sink({{9, 8}, kH264Codec, 1280, 720, true}, 1));
  EXPECT_EQ(seen, (VideoFrame{kH264Codec, {9, 8}, 1, 1280, 720, true}));
  preview_on = true;
  EXPECT_TRUE(sink({{7}, kH264Codec, 70000, 2, false}, 2));
  // 70000 − 65536 = 4464.
  EXPECT_EQ(seen.width, static_cast<std::uint16_t>(70000));  // narrowed to 16 bits
  session_open = false;
  // The session's answer becomes the sink's result; the preview has still seen the frame.
  EXPECT_FALSE(sink({{6}, kH264Codec, 2, 2, false}, 3));
  EXPECT_EQ(order, (std::vector<std::string>{"session 1", "preview 2", "session 2", "preview 3", "session 3"}));
}

}  // namespace
}  // namespace korvane::capture
