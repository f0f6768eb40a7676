/*
 * Checks the byte layout of video records in both directions: parse_ui_video_frame reads an upward
 * body, encode_ui_video_frame writes a downward record. Both carry source, keyframe byte,
 * timestamp, width, height and a length-prefixed codec ahead of the data, with multi-byte numbers
 * big-endian; the downward form puts an 8-byte user id first, so its fixed part is 19 bytes
 * instead of 11.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvane/media/video_frame.hpp"

namespace korvane::media {
namespace {

std::vector<std::uint8_t> byte_vector(std::initializer_list<int> b) { return std::vector<std::uint8_t>(b.begin(), b.end()); }

TEST(UiVideoRecord, BadUpwardBodiesAreRefused) {
  // Apart from the 10-byte body, the fixed part is complete and a single field is bad; 0xC3 0x28
  // fails because 0xC3 needs a continuation byte after it.
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {byte_vector({2, 1, 0, 0, 0, 0, 0, 0, 0, 0}), "10 bytes"},
      {byte_vector({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "source 0"},
      {byte_vector({3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "source 3"},
      {byte_vector({1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'a'}), "codec length beyond the body"},
      {byte_vector({1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0xC3, 0x28}), "codec not UTF-8"},
      {byte_vector({1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF}), "codec byte 0xFF"},
  };
  for (const auto& [body, what] : cases) EXPECT_FALSE(parse_ui_video_frame(body)) << what;
}

TEST(UiVideoRecord, UpwardFieldsAndEdges) {
  // Exactly 11 bytes with n = 0: a frame with an empty codec and no data.
  auto empty = parse_ui_video_frame(byte_vector({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->source, VideoSource::camera);
  EXPECT_EQ(empty->frame, VideoFrame{});

  // Keyframe byte 7 counts as a key frame.
  auto f = parse_ui_video_frame(byte_vector({1, 7, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x02, 0xD0, 4, 'a', 'v', 'c', '1', 0xAB, 0xCD}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->source, VideoSource::screen);
  // 01 02 03 04 reads as 16909060, 05 00 as 1280 and 02 D0 as 720.
  EXPECT_EQ(f->frame, (VideoFrame{"avc1", {0xAB, 0xCD}, 16909060, 1280, 720, true}));
}

TEST(UiVideoRecord, DownwardRecord) {
  const VideoFrame frame{"avc1", {0xAB, 0xCD}, 16909060, 1280, 720, true};
  const std::string record = encode_ui_video_frame(UserId(1), VideoSource::camera, frame);
  EXPECT_EQ(record.size(), 25u);
  // The explicit length keeps the leading zero bytes from ending the string. The literal is split
  // before "avc1" because \x04 would otherwise take the 'a' as another hex digit.
  EXPECT_EQ(record, std::string("\x00\x00\x00\x00\x00\x00\x00\x01\x02\x01\x01\x02\x03\x04\x05\x00\x02\xD0\x04"
                                "avc1\xAB\xCD",
                                25));

  // A 300-byte codec text goes down as its first 255 bytes, followed by the whole data; the
  // keyframe byte is 0 or 1.
  VideoFrame long_codec{std::string(300, 'c'), std::vector<std::uint8_t>(1000, 0x5A), 0, 2, 2, false};
  // Markers on both sides of the cut: index 254 is the last byte kept, 255 the first one dropped.
  long_codec.codec[254] = 'L';
  long_codec.codec[255] = 'X';
  const std::string cut = encode_ui_video_frame(UserId(0xFFFFFFFFFFFFFFFFull), VideoSource::screen, long_codec);
  ASSERT_EQ(cut.size(), 19u + 255 + 1000);
  EXPECT_EQ(cut.substr(0, 8), std::string(8, '\xFF'));
  EXPECT_EQ(cut[8], 1);
  EXPECT_EQ(cut[9], 0);
  // Where char is signed, 0xFF would compare as -1 without the cast.
  EXPECT_EQ(static_cast<unsigned char>(cut[18]), 255);
  EXPECT_EQ(cut[19 + 254], 'L');
  EXPECT_EQ(cut.substr(19 + 255), std::string(1000, '\x5A'));
}

}  // namespace
}  // namespace korvane::media
