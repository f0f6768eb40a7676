/*
 * Feeds made-up I420 pictures to the H.264 encoder and checks which become key frames, which sizes
 * are refused and how bit rates are clamped. Where the stream itself matters, a separate
 * libavcodec decoder reads it back. An encoder carries state from one picture to the next, so the
 * order of the encode calls is part of each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "h264_decoder.hpp"
#include "korvane/capture/encoder.hpp"

namespace korvane::capture {
namespace {

using namespace std::chrono_literals;
using testing::H264Decoder;

// A screen-like picture: a gradient with a bright block that moves with `step`.
I420Planes screen_picture(PictureSize size, std::uint32_t step) {
  I420Planes p;
  p.allocate(size);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    for (std::uint32_t x = 0; x < size.width; ++x) {
      // The block sits in one of the 16 pixel wide columns: 320 pixels have 20 of them, so step 21
      // lands in column 1 again. The width must be at least 16, or the modulo divides by zero.
      const bool block = x / 16 == step % (size.width / 16) && y < 32;
      // The gradient runs from 16 to 215 and the block is 230, all within limited range luma.
      p.y[y * size.width + x] = block ? 230 : static_cast<std::uint8_t>(16 + (x + y) % 200);
    }
  }
  return p;
}

// Failures are recorded and give an empty frame, so the test carries on. Each picture is passed
// with time 0.
EncodedFrame encode_ok(H264Encoder& encoder, const I420Planes& p, bool force = false) {
  auto r = encoder.encode(p.picture(), force, 0ms);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  EXPECT_TRUE(r && r->has_value());
  return r && *r ? **r : EncodedFrame{};
}

TEST(H264Encoder, FirstPictureIsAKeyFrameThatDecodesAsBt709LimitedBaseline51) {
  H264Encoder encoder(30, 2'000'000);
  const I420Planes picture = screen_picture({320, 240}, 0);
  const EncodedFrame frame = encode_ok(encoder, picture);
  EXPECT_TRUE(frame.keyframe);
  // In hexadecimal, 42 is profile 66 (baseline), e0 the constraint flags and 33 level 51, which
  // means 5.1.
  EXPECT_EQ(frame.codec, "avc1.42e033");
  EXPECT_EQ(frame.width, 320u);
  EXPECT_EQ(frame.height, 240u);

  H264Decoder decoder;
  const auto decoded = decoder.decode(frame.data);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 320);
  EXPECT_EQ(decoded->height, 240);
  EXPECT_TRUE(decoded->keyframe);
  EXPECT_EQ(decoded->profile, 66);
  EXPECT_EQ(decoded->level, 51);
  EXPECT_EQ(decoded->primaries, "bt709");
  EXPECT_EQ(decoded->transfer, "iec61966-2-1");
  EXPECT_EQ(decoded->matrix, "bt709");
  EXPECT_EQ(decoded->range, "tv");
  // The planes were read with the right strides: the decoded luma is the picture's.
  long error = 0;
  // A wrong stride would shift the rows and push the mean error far above 3.
  for (std::size_t i = 0; i < picture.y.size(); ++i) error += std::abs(int(decoded->y[i]) - int(picture.y[i]));
  EXPECT_LT(double(error) / double(picture.y.size()), 3.0);
}

TEST(H264Encoder, ANewSizeAndAForcedPictureAreKeyFrames) {
  H264Encoder encoder(30, 2'000'000);
  H264Decoder decoder;
  EXPECT_TRUE(encode_ok(encoder, screen_picture({1280, 720}, 0)).keyframe);
  const EncodedFrame p = encode_ok(encoder, screen_picture({1280, 720}, 1));
  EXPECT_FALSE(p.keyframe);

  const EncodedFrame resized = encode_ok(encoder, screen_picture({640, 360}, 2));
  EXPECT_TRUE(resized.keyframe);
  // This is the first data the decoder sees, so the frame must bring its own parameter sets.
  const auto decoded = decoder.decode(resized.data);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 640);
  EXPECT_EQ(decoded->height, 360);

  EXPECT_FALSE(encode_ok(encoder, screen_picture({640, 360}, 3)).keyframe);
  EXPECT_TRUE(encode_ok(encoder, screen_picture({640, 360}, 4), true).keyframe);
}

TEST(H264Encoder, RefusesPicturesBeyondItsLimitAndGoesOnAfterwards) {
  H264Encoder encoder(30, 8'000'000);
  const std::string limit = "Kodierer: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical";
  // The first is too wide by two pixels. The second has both sides below 3840 but fits neither
  // orientation.
  for (const PictureSize size : {PictureSize{3842, 2160}, PictureSize{2162, 2162}}) {
    I420Planes p;
    p.allocate(size);
    const auto r = encoder.encode(p.picture(), false, 0ms);
    ASSERT_FALSE(r.has_value()) << size.width << "x" << size.height;
    EXPECT_EQ(r.error().text(), limit);
  }
  for (const PictureSize size : {PictureSize{3840, 2160}, PictureSize{2160, 3840}, PictureSize{1920, 1080}}) {
    I420Planes p;
    p.allocate(size);
    // The size differs from the one before each time, so a key frame is due.
    const EncodedFrame frame = encode_ok(encoder, p);
    EXPECT_EQ(frame.width, size.width);
    EXPECT_TRUE(frame.keyframe);
  }
}

TEST(H264Encoder, IdrPictureEveryFiveSeconds) {
  for (const std::uint32_t fps : {1u, 30u}) {
    H264Encoder encoder(fps, 500'000);
    std::vector<std::size_t> keyframes;
    // The time passed is always 0, so the spacing has to come from counting pictures: at 30 fps
    // they are 0, 150 and 300.
    for (std::uint32_t i = 0; i <= 10 * fps; ++i) {
      if (encode_ok(encoder, screen_picture({64, 64}, i / 4)).keyframe) keyframes.push_back(i);
    }
    EXPECT_EQ(keyframes, (std::vector<std::size_t>{0, 5 * fps, 10 * fps})) << fps << " fps";
  }
}

TEST(H264Encoder, ABitRateBeyondWhatOpenH264TakesIsClamped) {
  // The last value fits 32 unsigned bits but not a signed int, so it has to be clamped before any
  // such conversion.
  for (const std::uint32_t bitrate : {288'000'000u, 288'000'001u, 4'000'000'000u}) {
    H264Encoder encoder(30, bitrate);
    EXPECT_EQ(encoder.bitrate(), 288'000'000u);
    EXPECT_TRUE(encode_ok(encoder, screen_picture({320, 240}, 0)).keyframe) << bitrate;
  }
}

}  // namespace
}  // namespace korvane::capture
