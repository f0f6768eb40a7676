/*
 * Checks the conversion of four-byte pixels to I420, along with the choice of the output size, the
 * check of a frame's bounds and the parallel loop helper. Known colours pin the exact output
 * values, and random pictures are compared byte for byte with a slow conversion written out in
 * reference(). Both use the same integer arithmetic, so a change of rounding in the converter has
 * to be made there too.
 */
#include "korvane/capture/i420.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "korvane/capture/parallel.hpp"

namespace korvane::capture {
namespace {

// The frame only views `bytes`. Moving an Image keeps the buffer and the view intact, but a copy
// would still look at the original's bytes.
struct Image {
  std::vector<std::uint8_t> bytes;
  CapturedFrame frame;
};

Image uniform(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image img;
  img.bytes.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < img.bytes.size(); i += 4) {
    img.bytes[i] = b;
    img.bytes[i + 1] = g;
    img.bytes[i + 2] = r;
    // A conspicuous value in the unused fourth byte, which must not influence the result.
    img.bytes[i + 3] = 0xEE;
  }
  img.frame = {img.bytes, w, h, w * 4};
  return img;
}

Image noise(std::uint32_t w, std::uint32_t h, std::uint32_t padding, unsigned seed) {
  Image img;
  const std::uint32_t stride = w * 4 + padding;
  img.bytes.resize(std::size_t{stride} * h);
  std::mt19937 rng(seed);
  // The padding is filled with noise as well, so a converter that runs into it gives a wrong
  // result.
  for (auto& b : img.bytes) b = static_cast<std::uint8_t>(rng());
  img.frame = {img.bytes, w, h, stride};
  return img;
}

I420Planes convert(const CapturedFrame& frame, PictureSize size) {
  I420Planes planes;
  planes.allocate(size);
  convert_to_i420(frame, planes);
  return planes;
}

// The conversion written out plainly, one output pixel at a time.
I420Planes reference(const CapturedFrame& f, PictureSize out) {
  // Gives the half-open range of input pixels behind output pixel i. From 333 to 100, i = 2 covers
  // 6 to 9, three pixels, and i = 3 covers 9 to 13, four. The min and max keep at least one pixel
  // in the range when enlarging: from 1 to 2, both outputs use pixel 0.
  const auto span = [](std::uint64_t i, std::uint64_t in, std::uint64_t n) {
    const std::uint64_t lo = i * in / n;
    return std::pair{std::min(lo, in - 1), std::min(std::max((i + 1) * in / n, lo + 1), in)};
  };
  std::vector<std::array<std::uint32_t, 3>> rgb(std::size_t{out.width} * out.height);
  I420Planes p;
  p.allocate(out);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const auto [r0, r1] = span(y, f.height, out.height);
      const auto [c0, c1] = span(x, f.width, out.width);
      std::uint32_t s[3] = {0, 0, 0};
      // The bytes lie in the order B, G, R, so 2 − c fills the sums as R, G, B.
      for (auto sy = r0; sy < r1; ++sy)
        for (auto sx = c0; sx < c1; ++sx)
          for (int c = 0; c < 3; ++c) s[c] += f.pixels[sy * f.stride + sx * 4 + (2 - c)];
      const auto n = static_cast<std::uint32_t>((r1 - r0) * (c1 - c0));
      auto& px = rgb[y * out.width + x];
      // Adding half the count rounds to the nearest value instead of down.
      for (int c = 0; c < 3; ++c) px[c] = (s[c] + n / 2) / n;
      // The weights add up to 220, so white gives (220 · 255 + 128) >> 8 = 219, plus 16 is 235,
      // the top of limited range.
      p.y[y * out.width + x] = static_cast<std::uint8_t>(((47 * px[0] + 157 * px[1] + 16 * px[2] + 128) >> 8) + 16);
    }
  }
  for (std::uint32_t cy = 0; cy < out.height / 2; ++cy) {
    for (std::uint32_t cx = 0; cx < out.width / 2; ++cx) {
      std::int32_t m[3];
      for (int c = 0; c < 3; ++c) {
        // Chroma averages the already rounded output pixels, not the input. The starting 2 rounds
        // the division by four.
        std::uint32_t sum = 2;
        for (std::uint32_t dy = 0; dy < 2; ++dy)
          for (std::uint32_t dx = 0; dx < 2; ++dx) sum += rgb[(2 * cy + dy) * out.width + 2 * cx + dx][c];
        m[c] = static_cast<std::int32_t>(sum >> 2);
      }
      // The shift rounds towards minus infinity. For yellow, −113 · 255 + 128 = −28687 becomes
      // −113, which the clamp raises to −112, stored as 16.
      const std::int32_t u = (-26 * m[0] - 87 * m[1] + 112 * m[2] + 128) >> 8;
      const std::int32_t v = (112 * m[0] - 102 * m[1] - 10 * m[2] + 128) >> 8;
      p.u[cy * out.width / 2 + cx] = static_cast<std::uint8_t>(std::clamp(u, -112, 112) + 128);
      p.v[cy * out.width / 2 + cx] = static_cast<std::uint8_t>(std::clamp(v, -112, 112) + 128);
    }
  }
  return p;
}

TEST(OutputSize, FitsTheMaximumNeverEnlargesAndStaysEven) {
  struct Case {
    std::uint32_t w, h, max_w, max_h;
    PictureSize expected;
  };
  // The tighter side sets the scale: 1920 × 1200 in 1280 × 720 is limited by 720 / 1200 = 0.6,
  // hence 1152 × 720. Sides are rounded to even numbers, as 1281 / 2 = 640.5 becomes 641 and then
  // 1282. Neither side falls below 2, even for an empty source or maximum.
  const Case cases[] = {
      {1920, 1080, 1280, 720, {1280, 720}},
      {1920, 1080, 3840, 2160, {1920, 1080}},
      {1366, 768, 1280, 720, {1280, 720}},
      {1920, 1200, 1280, 720, {1152, 720}},
      {1, 1, 1280, 720, {2, 2}},
      {1920, 1080, 0, 0, {2, 2}},
      {0, 0, 1280, 720, {2, 2}},
      {1281, 721, 4000, 4000, {1282, 722}},  // odd sizes round half away from zero
      // The encoder's limit holds whatever the maximum: 5K is scaled to 4K, portrait too.
      {5120, 2880, 5120, 2880, {3840, 2160}},
      {2160, 3840, 9000, 9000, {2160, 3840}},
      {2880, 5120, 9000, 9000, {2160, 3840}},
      {3000, 3000, 9000, 9000, {2160, 2160}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_size(c.w, c.h, c.max_w, c.max_h), c.expected) << c.w << "x" << c.h << " max " << c.max_w << "x"
                                                                    << c.max_h;
  }
}

TEST(FrameIsReadable, ChecksSidesStrideAndBytesIn64Bits) {
  std::vector<std::uint8_t> bytes(4 * 10 * 3);
  const std::span<const std::uint8_t> all(bytes);
  struct Case {
    CapturedFrame frame;
    bool readable;
  };
  // In the first wrapping case 0x40000000 · 4 would be 0 in 32 bits, leaving only the 4 bytes of
  // the last row, and the 8 bytes given would seem enough. In the second, the row length itself
  // would become 0 and match the stride of 0.
  const Case cases[] = {
      {{all, 10, 3, 40}, true},
      {{all.first(2 * 40 + 40), 10, 3, 40}, true},       // the last row needs only its pixels
      {{all.first(2 * 40 + 39), 10, 3, 40}, false},      // one byte short
      {{all, 0, 3, 40}, false},
      {{all, 10, 0, 40}, false},
      {{all, 10, 3, 39}, false},                          // stride below four bytes a pixel
      {{all.first(8), 1, 0x40000001, 4}, false},          // (h − 1) · stride wraps in 32 bits
      {{all.first(8), 0x40000000, 2, 0}, false},          // 4 · width wraps in 32 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_is_readable(c.frame), c.readable) << c.frame.width << "x" << c.frame.height << " stride "
                                                      << c.frame.stride << " bytes " << c.frame.pixels.size();
  }
}

TEST(ConvertToI420, UniformColoursGiveBt709LimitedRange) {
  struct Case {
    const char* name;
    std::uint8_t r, g, b;
    std::uint8_t y, u, v;
  };
  const Case cases[] = {
      {"black", 0, 0, 0, 16, 128, 128},
      {"white", 255, 255, 255, 235, 127, 128},
      {"blue", 0, 0, 255, 32, 240, 118},
      {"yellow", 255, 255, 0, 219, 16, 138},  // Cb −113 clamps to −112
      {"red", 255, 0, 0, 63, 102, 240},
  };
  for (const auto& c : cases) {
    const Image img = uniform(40, 24, c.r, c.g, c.b);
    // The second size makes uneven boxes, 40 / 16 = 2.5 and 24 / 10 = 2.4 pixels, yet averaging a
    // single colour must not change it.
    for (const PictureSize size : {PictureSize{40, 24}, PictureSize{16, 10}}) {
      const I420Planes p = convert(img.frame, size);
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(size.width));
      EXPECT_TRUE(std::all_of(p.y.begin(), p.y.end(), [&](auto v) { return v == c.y; })) << int(p.y[0]);
      EXPECT_TRUE(std::all_of(p.u.begin(), p.u.end(), [&](auto v) { return v == c.u; })) << int(p.u[0]);
      EXPECT_TRUE(std::all_of(p.v.begin(), p.v.end(), [&](auto v) { return v == c.v; })) << int(p.v[0]);
    }
  }
}

TEST(ConvertToI420, MatchesThePlainBoxAverageAtEveryScale) {
  struct Case {
    std::uint32_t w, h, padding;
    PictureSize out;
  };
  const Case cases[] = {
      {64, 48, 0, {64, 48}},      // same size
      {66, 50, 12, {66, 50}},     // same size, rows padded
      {1366, 768, 8, {1280, 720}},
      {1920, 1200, 0, {1152, 720}},
      {333, 201, 4, {100, 60}},   // uneven boxes of 3 and 4
      {1, 1, 0, {2, 2}},          // one pixel spread over a 2 × 2 picture
      {7, 3, 0, {6, 2}},
  };
  // Each case gets its own noise, but the same in every run, so a failure can be repeated.
  unsigned seed = 1;
  for (const auto& c : cases) {
    const Image img = noise(c.w, c.h, c.padding, seed++);
    const I420Planes got = convert(img.frame, c.out);
    const I420Planes want = reference(img.frame, c.out);
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " + std::to_string(c.out.width));
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.u, want.u);
    EXPECT_EQ(got.v, want.v);
  }
}

TEST(ParallelFor, CoversEveryIndexOnceWithSeveralCallersAtOnce) {
  constexpr std::size_t kCount = 1000;
  std::vector<std::thread> callers;
  std::vector<std::vector<std::atomic<int>>> hits(4);
  // Atomics cannot be copied, so each row of counters is built at its full size and moved into
  // place.
  for (auto& h : hits) h = std::vector<std::atomic<int>>(kCount);
  for (std::size_t c = 0; c < hits.size(); ++c) {
    // The index is captured by value, because the loop changes it while the thread runs.
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        parallel_for(kCount, [&](std::size_t begin, std::size_t end) {
          // Each caller counts in a row of its own, so a range that ends up with the wrong caller
          // shows as well as one that is skipped or run twice.
          for (std::size_t i = begin; i < end; ++i) hits[c][i]++;
        });
      }
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& h : hits) {
    // Twenty rounds must leave exactly 20 at every index: less means a gap, more an overlap.
    EXPECT_TRUE(std::all_of(h.begin(), h.end(), [](const auto& n) { return n == 20; }));
  }
  int calls = 0;
  // With nothing to do, the body must not be called even with an empty range.
  parallel_for(0, [&](std::size_t, std::size_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace korvane::capture
