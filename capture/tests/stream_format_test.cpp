/*
 * Checks both directions of the stream negotiation and the step from a buffer to a frame. Pods
 * written by PipeWire's own builder serve as the reference: the offer must match one byte for
 * byte, and settled formats are read back from others, including damaged copies. The buffer tests
 * then pass hand-made blocks to frame_from_block and compare pointers, which tells a frame used in
 * place from one converted into the caller's buffer.
 */
#include "korvane/capture/stream_format.hpp"

#include <gtest/gtest.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>

#include <cstring>
#include <functional>

namespace korvane::capture {
namespace {

// Pods written with PipeWire's own builder, as a producer would send them.
struct BuiltPod {
  // Pods are laid out on 8-byte boundaries, so the buffer has to start on one.
  std::uint8_t buffer[1024] alignas(8);
  spa_pod* pod = nullptr;
  // SPA_POD_SIZE counts the 8-byte header as well as the body.
  std::span<const std::uint8_t> bytes() const { return {reinterpret_cast<const std::uint8_t*>(pod), SPA_POD_SIZE(pod)}; }
};

BuiltPod build(const std::function<spa_pod*(spa_pod_builder*)>& write) {
  BuiltPod p;
  spa_pod_builder b = SPA_POD_BUILDER_INIT(p.buffer, sizeof p.buffer);
  p.pod = write(&b);
  return p;
}

BuiltPod video_format(std::uint32_t format, std::uint32_t w, std::uint32_t h) {
  return build([&](spa_pod_builder* b) {
    // A named variable, because the builder takes the rectangle by address.
    auto size = SPA_RECTANGLE(w, h);
    return static_cast<spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(format),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size)));
  });
}

// Bytes are compared, so the order of the properties and of the alternatives matters, not just
// their values. In an enum choice the first value is the default and the alternatives follow,
// which is why BGRx appears twice and the count is 5 for four formats.
TEST(StreamFormat, TheOfferIsWhatPipeWiresPodBuilderWrites) {
  const PodWords ours = build_enum_format(30);
  const BuiltPod theirs = build([](spa_pod_builder* b) {
    auto def = SPA_RECTANGLE(1920, 1080), min = SPA_RECTANGLE(1, 1), max = SPA_RECTANGLE(8192, 8192);
    auto rate = SPA_FRACTION(30, 1), rmin = SPA_FRACTION(0, 1), rmax = SPA_FRACTION(240, 1);
    return static_cast<spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &min, &max), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &rmin, &rmax)));
  });
  // The offer is held in 32-bit words, hence the factor of 4 to get bytes.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(ours.data());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 4 * ours.size()),
            std::vector<std::uint8_t>(theirs.bytes().begin(), theirs.bytes().end()));
  // An odd number of words would end the pod off the 8-byte grid.
  EXPECT_EQ(4 * ours.size() % 8, 0u);
}

TEST(StreamFormat, ReadsTheSettledFormat) {
  struct Case {
    const char* name;
    BuiltPod pod;
    StreamFormat expected;
  };
  // The default, RGBA, differs from the first alternative, BGRx, so the result shows which of the
  // two is read.
  const auto rgba_first = build([](spa_pod_builder* b) {
    auto size = SPA_RECTANGLE(800, 600);
    return static_cast<spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size)));
  });
  // A usable pixel format without a size must give the empty format, not a format with zero
  // dimensions.
  const auto no_size = build([](spa_pod_builder* b) {
    return static_cast<spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx)));
  });
  // Format and size are both valid here, so the media type alone has to reject it.
  const auto audio = build([](spa_pod_builder* b) {
    auto size = SPA_RECTANGLE(800, 600);
    return static_cast<spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_audio),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size)));
  });
  const auto props = build([](spa_pod_builder* b) {
    return static_cast<spa_pod*>(
        spa_pod_builder_add_object(b, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_volume, SPA_POD_Float(1.0f)));
  });
  // An empty expected value means the pod is refused as a whole. xRGB and xBGR also take four
  // bytes a pixel, but their unused byte comes first, so they must not pass for the accepted
  // layouts.
  const Case cases[] = {
      {"BGRx", video_format(SPA_VIDEO_FORMAT_BGRx, 2560, 1440), {PixelFormat::Bgrx, 2560, 1440}},
      {"BGRA", video_format(SPA_VIDEO_FORMAT_BGRA, 4, 2), {PixelFormat::Bgra, 4, 2}},
      {"RGBx", video_format(SPA_VIDEO_FORMAT_RGBx, 4, 2), {PixelFormat::Rgbx, 4, 2}},
      {"RGBA", video_format(SPA_VIDEO_FORMAT_RGBA, 4, 2), {PixelFormat::Rgba, 4, 2}},
      {"xRGB", video_format(SPA_VIDEO_FORMAT_xRGB, 4, 2), {}},
      {"xBGR", video_format(SPA_VIDEO_FORMAT_xBGR, 4, 2), {}},
      {"I420", video_format(SPA_VIDEO_FORMAT_I420, 4, 2), {}},
      {"a choice decides by its first value", rgba_first, {PixelFormat::Rgba, 800, 600}},
      {"no size", no_size, {}},
      {"not video", audio, {}},
      {"another object", props, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_format(c.pod.bytes()), c.expected) << c.name;
}

TEST(StreamFormat, AMalformedFormatReadsAsNone) {
  const BuiltPod good = video_format(SPA_VIDEO_FORMAT_BGRx, 64, 48);
  const std::vector<std::uint8_t> bytes(good.bytes().begin(), good.bytes().end());
  // Works on a copy, so each case differs from the good pod in a single 32-bit word.
  const auto patched = [&](std::size_t at, std::uint32_t value) {
    auto b = bytes;
    std::memcpy(b.data() + at, &value, 4);
    return b;
  };
  // Proves that the unpatched pod reads well, so each failure below comes from its patch. The
  // first case declares a body as long as the whole pod; since the header takes 8 of those bytes,
  // it claims 8 too many. The limit of 24 is the 8 bytes of object type and id plus the 16 bytes
  // that precede a property's value.
  ASSERT_EQ(read_format(bytes).format, PixelFormat::Bgrx);
  // Offsets: pod header 0, object type 8, first property at 16 (its value's size at 24).
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"declared size beyond the bytes", patched(0, static_cast<std::uint32_t>(bytes.size()))},
      {"not an object", patched(4, SPA_TYPE_Struct)},
      {"a property value beyond the object", patched(24, 0x1000)},
      {"an Id shorter than 4 bytes", patched(24, 2)},
      {"a body shorter than 24 bytes", patched(0, 16)},
      {"nothing at all", {}},
  };
  for (const auto& [name, pod] : cases) EXPECT_EQ(read_format(pod).format, PixelFormat::None) << name;
}

TEST(StreamFormat, TurnsABufferIntoAFrame) {
  std::vector<std::uint8_t> memory(64);
  for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(i);
  // Handed to every call but left out of use for BGRx, whose pixels stay where they are.
  std::vector<std::uint8_t> conversion;
  const StreamFormat bgrx{PixelFormat::Bgrx, 2, 2};
  // Fixes the room at 64 bytes with a chunk present, so the cases vary only offset, size and
  // stride.
  const auto block = [&](std::uint32_t offset, std::uint32_t size, std::int32_t stride) {
    return BufferBlock{memory.data(), 64, true, offset, size, stride};
  };
  struct Case {
    const char* name;
    BufferBlock block;
    std::size_t offset, length;
    std::uint32_t stride;
  };
  // A 2 × 2 picture has rows of 2 · 4 = 8 bytes, which replace a stride of 0 or below. Offset 104
  // wraps to 104 − 64 = 40. At offset 48 only 64 − 48 = 16 bytes remain, so a size of 100 is cut
  // to 16.
  const Case cases[] = {
      {"as given", block(8, 32, 16), 8, 32, 16},
      {"stride 0 is four bytes a pixel", block(0, 16, 0), 0, 16, 8},
      {"a negative stride too", block(0, 16, -16), 0, 16, 8},
      {"offset beyond the block wraps", block(64 + 40, 16, 8), 40, 16, 8},
      {"size beyond the block is cut", block(48, 100, 8), 48, 16, 8},
  };
  for (const auto& c : cases) {
    const auto frame = frame_from_block(bgrx, c.block, conversion);
    ASSERT_TRUE(frame) << c.name;
    EXPECT_EQ(frame->pixels.data(), memory.data() + c.offset) << c.name;  // used in place
    EXPECT_EQ(frame->pixels.size(), c.length) << c.name;
    EXPECT_EQ(frame->stride, c.stride) << c.name;
    EXPECT_EQ(frame->width, 2u);
  }
  // Each call below breaks one condition of a block that would otherwise give a frame.
  EXPECT_FALSE(frame_from_block({}, block(0, 16, 8), conversion)) << "no format";
  EXPECT_FALSE(frame_from_block(bgrx, block(0, 0, 8), conversion)) << "empty chunk";
  EXPECT_FALSE(frame_from_block(bgrx, {memory.data(), 64, false, 0, 16, 8}, conversion)) << "no chunk";
  EXPECT_FALSE(frame_from_block(bgrx, {nullptr, 64, true, 0, 16, 8}, conversion)) << "not mapped";
  EXPECT_FALSE(frame_from_block(bgrx, {memory.data(), 0, true, 0, 16, 8}, conversion)) << "no room";
}

TEST(StreamFormat, RgbFramesAreCopiedWithRedAndBlueSwapped) {
  const std::vector<std::uint8_t> memory{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<std::uint8_t> conversion;
  for (const auto format : {PixelFormat::Rgbx, PixelFormat::Rgba}) {
    // Two pixels take 8 of the 10 bytes. In each group of four the first and third bytes trade
    // places and the fourth stays; the trailing 8 and 9 are no whole pixel and are copied
    // unchanged.
    const auto frame = frame_from_block({format, 2, 1}, {memory.data(), 10, true, 0, 10, 0}, conversion);
    ASSERT_TRUE(frame);
    EXPECT_EQ(std::vector<std::uint8_t>(frame->pixels.begin(), frame->pixels.end()),
              (std::vector<std::uint8_t>{2, 1, 0, 3, 6, 5, 4, 7, 8, 9}));
    // The frame only views the conversion buffer, so that buffer must outlive it, and the next
    // conversion overwrites its pixels.
    EXPECT_EQ(frame->pixels.data(), conversion.data());
  }
  // The 2560 × 1440 case: nothing copied, stride kept.
  std::vector<std::uint8_t> big(14'745'600);
  // 2560 · 4 = 10240 bytes a row, times 1440 rows, is 14,745,600. The conversion buffer still
  // holds the last RGB result, so the pointer check shows that BGRx passes it by.
  const auto frame = frame_from_block({PixelFormat::Bgrx, 2560, 1440},
                                      {big.data(), static_cast<std::uint32_t>(big.size()), true, 0, 14'745'600, 10240},
                                      conversion);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->pixels.size(), 14'745'600u);
  EXPECT_EQ(frame->pixels.data(), big.data());
  EXPECT_EQ(frame->stride, 10240u);
}

}  // namespace
}  // namespace korvane::capture
