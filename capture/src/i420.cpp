#include "korvane/capture/i420.hpp"

#include <algorithm>
#include <cmath>

#include "korvane/capture/parallel.hpp"

namespace korvane::capture {

PictureSize output_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width, std::uint32_t max_height) {
  const double w = width == 0 ? 1.0 : width;
  const double h = height == 0 ? 1.0 : height;
  const double fit = std::min({max_width / w, max_height / h, 1.0});
  // The encoder's own limit holds for every picture, so that no picture is refused there.
  const double limit = std::min(kMaxPictureLongSide / std::max(w, h), kMaxPictureShortSide / std::min(w, h));
  const double s = std::min(fit, limit);
  const auto side = [s](std::uint32_t v) {
    const auto even = static_cast<std::uint32_t>(2.0 * std::round(v * s * 0.5));
    return std::max<std::uint32_t>(even, 2);
  };
  return {side(width), side(height)};
}

bool frame_is_readable(const CapturedFrame& frame) {
  if (frame.width == 0 || frame.height == 0) return false;
  const std::uint64_t row_bytes = 4 * std::uint64_t{frame.width};
  if (frame.stride < row_bytes) return false;
  return frame.pixels.size() >= (std::uint64_t{frame.height} - 1) * frame.stride + row_bytes;
}

void I420Planes::allocate(PictureSize size) {
  width = size.width;
  height = size.height;
  const std::size_t luma = std::size_t{width} * height;
  y.assign(luma, 16);
  u.assign(luma / 4, 128);
  v.assign(luma / 4, 128);
}

namespace {

// BT.709 limited range, coefficients scaled by 256.
inline std::uint8_t luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}

inline std::uint8_t chroma(std::int32_t raw) {
  return static_cast<std::uint8_t>(std::clamp(raw >> 8, -112, 112) + 128);
}

inline std::uint8_t cb(std::int32_t r, std::int32_t g, std::int32_t b) {
  return chroma(-26 * r - 87 * g + 112 * b + 128);
}

inline std::uint8_t cr(std::int32_t r, std::int32_t g, std::int32_t b) {
  return chroma(112 * r - 102 * g - 10 * b + 128);
}

struct Rgb {
  std::uint32_t r, g, b;
};

// Chroma of one 2×2 block from its four pixel averages.
inline void write_chroma(const Rgb& p0, const Rgb& p1, const Rgb& p2, const Rgb& p3, std::uint8_t* u, std::uint8_t* v) {
  const auto r = static_cast<std::int32_t>((p0.r + p1.r + p2.r + p3.r + 2) >> 2);
  const auto g = static_cast<std::int32_t>((p0.g + p1.g + p2.g + p3.g + 2) >> 2);
  const auto b = static_cast<std::int32_t>((p0.b + p1.b + p2.b + p3.b + 2) >> 2);
  *u = cb(r, g, b);
  *v = cr(r, g, b);
}

// Same size: every output pixel is one source pixel.
void convert_rows_unscaled(const CapturedFrame& f, I420Planes& p, std::size_t first_pair, std::size_t end_pair) {
  const std::uint32_t w = p.width;
  for (std::size_t cy = first_pair; cy < end_pair; ++cy) {
    const std::uint8_t* s0 = f.pixels.data() + 2 * cy * f.stride;
    const std::uint8_t* s1 = s0 + f.stride;
    std::uint8_t* y0 = p.y.data() + 2 * cy * w;
    std::uint8_t* y1 = y0 + w;
    std::uint8_t* u = p.u.data() + cy * (w / 2);
    std::uint8_t* v = p.v.data() + cy * (w / 2);
    for (std::uint32_t cx = 0; cx < w / 2; ++cx) {
      const std::uint8_t* a = s0 + 8 * cx;
      const std::uint8_t* b = s1 + 8 * cx;
      const Rgb p0{a[2], a[1], a[0]}, p1{a[6], a[5], a[4]}, p2{b[2], b[1], b[0]}, p3{b[6], b[5], b[4]};
      y0[2 * cx] = luma(p0.r, p0.g, p0.b);
      y0[2 * cx + 1] = luma(p1.r, p1.g, p1.b);
      y1[2 * cx] = luma(p2.r, p2.g, p2.b);
      y1[2 * cx + 1] = luma(p3.r, p3.g, p3.b);
      write_chroma(p0, p1, p2, p3, u + cx, v + cx);
    }
  }
}

// The source range [start, end) that output index i of `out` covers on a side of `in`.
struct Span {
  std::uint32_t start, end;
};

inline Span source_span(std::uint64_t i, std::uint64_t in, std::uint64_t out) {
  const std::uint64_t lo = i * in / out;
  const std::uint64_t start = std::min(lo, in - 1);
  const std::uint64_t end = std::min(std::max((i + 1) * in / out, lo + 1), in);
  return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)};
}

__extension__ using Uint128 = unsigned __int128;

// (sum + n/2) div n for every n up to the largest box of a frame, by multiplication: exact for
// sums below 2^32 (Granlund and Montgomery); boxes too large for the table divide.
class BoxDivider {
 public:
  explicit BoxDivider(std::uint64_t largest) {
    if (largest > kTableLimit) return;
    magic_.resize(largest + 1);
    for (std::uint64_t n = 2; n <= largest; ++n) magic_[n] = ~std::uint64_t{0} / n + 1;
  }

  std::uint32_t average(std::uint64_t sum, std::uint32_t n) const {
    const std::uint64_t x = sum + n / 2;
    if (n == 1) return static_cast<std::uint32_t>(x);
    if (n < magic_.size()) return static_cast<std::uint32_t>((static_cast<Uint128>(x) * magic_[n]) >> 64);
    return static_cast<std::uint32_t>(x / n);
  }

 private:
  // 255 · n + n/2 stays below 2^32 for every n in the table.
  static constexpr std::uint64_t kTableLimit = 1 << 16;
  std::vector<std::uint64_t> magic_;
};

void convert_rows_scaled(const CapturedFrame& f, I420Planes& p, const std::vector<Span>& columns,
                         const BoxDivider& divider, std::size_t first_pair, std::size_t end_pair) {
  const std::uint32_t w = p.width;
  std::vector<Rgb> scratch(2 * std::size_t{w});
  for (std::size_t cy = first_pair; cy < end_pair; ++cy) {
    for (std::uint32_t half = 0; half < 2; ++half) {
      const std::uint32_t y = static_cast<std::uint32_t>(2 * cy + half);
      const Span rows = source_span(y, f.height, p.height);
      Rgb* averages = scratch.data() + std::size_t{half} * w;
      std::uint8_t* out = p.y.data() + std::size_t{y} * w;
      for (std::uint32_t x = 0; x < w; ++x) {
        const Span cols = columns[x];
        std::uint64_t r = 0, g = 0, b = 0;
        for (std::uint32_t sy = rows.start; sy < rows.end; ++sy) {
          const std::uint8_t* px = f.pixels.data() + std::size_t{sy} * f.stride + 4 * std::size_t{cols.start};
          for (std::uint32_t sx = cols.start; sx < cols.end; ++sx, px += 4) {
            b += px[0];
            g += px[1];
            r += px[2];
          }
        }
        const std::uint32_t n = (rows.end - rows.start) * (cols.end - cols.start);
        const Rgb avg{divider.average(r, n), divider.average(g, n), divider.average(b, n)};
        averages[x] = avg;
        out[x] = luma(avg.r, avg.g, avg.b);
      }
    }
    const Rgb* top = scratch.data();
    const Rgb* bottom = top + w;
    std::uint8_t* u = p.u.data() + cy * (w / 2);
    std::uint8_t* v = p.v.data() + cy * (w / 2);
    for (std::uint32_t cx = 0; cx < w / 2; ++cx) {
      write_chroma(top[2 * cx], top[2 * cx + 1], bottom[2 * cx], bottom[2 * cx + 1], u + cx, v + cx);
    }
  }
}

}  // namespace

void convert_to_i420(const CapturedFrame& frame, I420Planes& planes) {
  const std::size_t pairs = planes.height / 2;
  if (frame.width == planes.width && frame.height == planes.height) {
    parallel_for(pairs, [&](std::size_t begin, std::size_t end) { convert_rows_unscaled(frame, planes, begin, end); });
    return;
  }
  std::vector<Span> columns(planes.width);
  std::uint32_t widest = 1;
  for (std::uint32_t x = 0; x < planes.width; ++x) {
    columns[x] = source_span(x, frame.width, planes.width);
    widest = std::max(widest, columns[x].end - columns[x].start);
  }
  // Rows follow the same rule; the tallest box is the first row's or one more.
  const Span first_row = source_span(0, frame.height, planes.height);
  const std::uint64_t tallest = first_row.end - first_row.start + 1;
  const BoxDivider divider(std::uint64_t{widest} * tallest);
  parallel_for(pairs, [&](std::size_t begin, std::size_t end) {
    convert_rows_scaled(frame, planes, columns, divider, begin, end);
  });
}

}  // namespace korvane::capture
