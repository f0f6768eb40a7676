/*
 * Converts captured BGRx frames to I420 in BT.709 limited range, averaging boxes of source pixels
 * when the sizes differ. The conversion itself checks nothing: the frame must have passed
 * frame_is_readable, and the planes must be allocated with even sides, as output_size gives them.
 * Work is split into pairs of output rows, because two luma rows share one chroma row, and the
 * pairs are spread over threads that write disjoint rows and so need no lock. Equal sizes take a
 * direct path, vectorised where SSE2 exists; other sizes go through precomputed source ranges.
 */
#include "korvane/capture/i420.hpp"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "korvane/capture/parallel.hpp"

namespace korvane::capture {

// Scales both sides by one factor of at most 1 to keep the aspect ratio. For 1366x768 within
// 1280x720 the factor is 1280/1366, about 0.937, which gives 1280 and 719.6, rounded to 1280x720.
// A zero side counts as 1 to avoid dividing by zero.
PictureSize output_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width, std::uint32_t max_height) {
  const double w = width == 0 ? 1.0 : width;
  const double h = height == 0 ? 1.0 : height;
  const double fit = std::min({max_width / w, max_height / h, 1.0});
  // The encoder's own limit holds for every picture, so that no picture is refused there.
  const double limit = std::min(kMaxPictureLongSide / std::max(w, h), kMaxPictureShortSide / std::min(w, h));
  const double s = std::min(fit, limit);
  const auto side = [s](std::uint32_t v) {
    // Rounds to the nearest even number, since chroma has half the size on both axes. An odd side
    // can thus grow by one: 1365 at factor 1 becomes 1366.
    const auto even = static_cast<std::uint32_t>(2.0 * std::round(v * s * 0.5));
    return std::max<std::uint32_t>(even, 2);
  };
  return {side(width), side(height)};
}

bool frame_is_readable(const CapturedFrame& frame) {
  if (frame.width == 0 || frame.height == 0) return false;
  // Computed in 64 bits so that a huge width or height cannot wrap around and pass the checks.
  const std::uint64_t row_bytes = 4 * std::uint64_t{frame.width};
  if (frame.stride < row_bytes) return false;
  // The last row may lack its padding: 100x3 pixels with a stride of 512 need 2 * 512 + 400 = 1424
  // bytes.
  return frame.pixels.size() >= (std::uint64_t{frame.height} - 1) * frame.stride + row_bytes;
}

// Fills the planes with limited-range black. Both sides must be even, or a quarter of the luma
// count would not match the chroma rows and columns.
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
  // The weights add up to 220, so white gives (220 * 255 + 128) >> 8 = 219 and then 235, while
  // black gives 16.
  return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}

inline std::uint8_t chroma(std::int32_t raw) {
  // The clamp is needed at the lower end: pure yellow gives a Cb sum of -28687, which shifts down
  // to -113, one below the limited range.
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
  // Adding 2 before the shift rounds to nearest instead of down.
  const auto r = static_cast<std::int32_t>((p0.r + p1.r + p2.r + p3.r + 2) >> 2);
  const auto g = static_cast<std::int32_t>((p0.g + p1.g + p2.g + p3.g + 2) >> 2);
  const auto b = static_cast<std::int32_t>((p0.b + p1.b + p2.b + p3.b + 2) >> 2);
  *u = cb(r, g, b);
  *v = cr(r, g, b);
}

// Same size: every output pixel is one source pixel.
void luma_row_scalar(const std::uint8_t* src, std::uint8_t* y, std::uint32_t from, std::uint32_t w) {
  // Source bytes run B, G, R, x; the fourth is ignored.
  for (std::uint32_t x = from; x < w; ++x) y[x] = luma(src[4 * x + 2], src[4 * x + 1], src[4 * x]);
}

void chroma_row_scalar(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* u, std::uint8_t* v,
                       std::uint32_t from, std::uint32_t half_width) {
  // Positions count chroma samples, so each step covers two pixels, or eight bytes, in both rows.
  for (std::uint32_t cx = from; cx < half_width; ++cx) {
    const std::uint8_t* a = s0 + 8 * cx;
    const std::uint8_t* c = s1 + 8 * cx;
    write_chroma({a[2], a[1], a[0]}, {a[6], a[5], a[4]}, {c[2], c[1], c[0]}, {c[6], c[5], c[4]}, u + cx, v + cx);
  }
}

#if defined(__SSE2__)
// Sixteen BGRx pixels as three vectors of eight 16-bit channel values each, twice (pixels 0-7,
// then 8-15).
struct Channels16 {
  __m128i b[2], g[2], r[2];
};

// Reads 64 bytes at any alignment, so sixteen whole pixels must be left in the row.
inline Channels16 load_channels(const std::uint8_t* src) {
  const __m128i low = _mm_set1_epi32(0xFF);
  Channels16 c;
  for (int half = 0; half < 2; ++half) {
    const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32 * half));
    const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32 * half + 16));
    // Values below 256 in 32-bit lanes pack to 16 bits unchanged.
    c.b[half] = _mm_packs_epi32(_mm_and_si128(p0, low), _mm_and_si128(p1, low));
    c.g[half] = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 8), low), _mm_and_si128(_mm_srli_epi32(p1, 8), low));
    c.r[half] = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 16), low), _mm_and_si128(_mm_srli_epi32(p1, 16), low));
  }
  return c;
}

// Y of eight pixels: 47·R + 157·G + 16·B + 128 stays below 2^16.
inline __m128i luma8(__m128i r, __m128i g, __m128i b) {
  __m128i sum = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(47)), _mm_mullo_epi16(g, _mm_set1_epi16(157)));
  sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_slli_epi16(b, 4), _mm_set1_epi16(128)));
  // The shift must be the logical one: white sums to 56228, which an arithmetic shift would treat
  // as negative.
  return _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
}

// Cb or Cr of eight averaged blocks: the signed sum lies within ±28 816, the shift rounds down.
inline __m128i chroma8(__m128i r, __m128i g, __m128i b, short kr, short kg, short kb) {
  __m128i sum = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(kr)), _mm_mullo_epi16(g, _mm_set1_epi16(kg)));
  sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(kb)), _mm_set1_epi16(128)));
  const __m128i clamped = _mm_max_epi16(_mm_min_epi16(_mm_srai_epi16(sum, 8), _mm_set1_epi16(112)), _mm_set1_epi16(-112));
  return _mm_add_epi16(clamped, _mm_set1_epi16(128));
}

// Sums of neighbouring 16-bit values (0+1, 2+3, ...) of two vectors, as eight 16-bit values.
inline __m128i pair_sums(__m128i a, __m128i b) {
  const __m128i ones = _mm_set1_epi16(1);
  // The signed packing does not saturate here, as four channel values add up to at most 1020.
  return _mm_packs_epi32(_mm_madd_epi16(a, ones), _mm_madd_epi16(b, ones));
}

void convert_pair_unscaled(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0, std::uint8_t* y1,
                           std::uint8_t* u, std::uint8_t* v, std::uint32_t w) {
  // Only whole blocks of sixteen pixels are vectorised; the scalar rows finish the rest. A width
  // of 1366 gives 85 blocks, leaving 6 luma and 3 chroma samples.
  const std::uint32_t blocks = w / 16;
  for (std::uint32_t i = 0; i < blocks; ++i) {
    const Channels16 top = load_channels(s0 + 64 * i);
    const Channels16 bottom = load_channels(s1 + 64 * i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + 16 * i),
                     _mm_packus_epi16(luma8(top.r[0], top.g[0], top.b[0]), luma8(top.r[1], top.g[1], top.b[1])));
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(y1 + 16 * i),
        _mm_packus_epi16(luma8(bottom.r[0], bottom.g[0], bottom.b[0]), luma8(bottom.r[1], bottom.g[1], bottom.b[1])));
    // 2 × 2 averages of eight blocks, rounded: (four values + 2) >> 2.
    const auto average = [](const __m128i* t, const __m128i* b) {
      const __m128i sums = pair_sums(_mm_add_epi16(t[0], b[0]), _mm_add_epi16(t[1], b[1]));
      return _mm_srli_epi16(_mm_add_epi16(sums, _mm_set1_epi16(2)), 2);
    };
    const __m128i r = average(top.r, bottom.r), g = average(top.g, bottom.g), b = average(top.b, bottom.b);
    const __m128i zero = _mm_setzero_si128();
    // Stores only the low eight bytes, the chroma of sixteen pixels, so nothing is written past
    // this block's share.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + 8 * i), _mm_packus_epi16(chroma8(r, g, b, -26, -87, 112), zero));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + 8 * i), _mm_packus_epi16(chroma8(r, g, b, 112, -102, -10), zero));
  }
  luma_row_scalar(s0, y0, 16 * blocks, w);
  luma_row_scalar(s1, y1, 16 * blocks, w);
  chroma_row_scalar(s0, s1, u, v, 8 * blocks, w / 2);
}
#else
// Uses the same integer formulas as the vector version, so both builds give identical planes.
void convert_pair_unscaled(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0, std::uint8_t* y1,
                           std::uint8_t* u, std::uint8_t* v, std::uint32_t w) {
  luma_row_scalar(s0, y0, 0, w);
  luma_row_scalar(s1, y1, 0, w);
  chroma_row_scalar(s0, s1, u, v, 0, w / 2);
}
#endif

void convert_rows_unscaled(const CapturedFrame& f, I420Planes& p, std::size_t first_pair, std::size_t end_pair) {
  const std::uint32_t w = p.width;
  for (std::size_t cy = first_pair; cy < end_pair; ++cy) {
    // Pair 5 reads source rows 10 and 11 and writes luma rows 10 and 11 and chroma row 5. The
    // source advances by its stride, the planes by their exact width.
    const std::uint8_t* s0 = f.pixels.data() + 2 * cy * f.stride;
    convert_pair_unscaled(s0, s0 + f.stride, p.y.data() + 2 * cy * w, p.y.data() + (2 * cy + 1) * w,
                          p.u.data() + cy * (w / 2), p.v.data() + cy * (w / 2), w);
  }
}

// The source range [start, end) that output index i of `out` covers on a side of `in`.
struct Span {
  std::uint32_t start, end;
};

// When shrinking, the ranges join without gaps or overlap: 1920 to 1280 gives [0,1), [1,3), [3,4)
// and so on. When growing, the minimum length of one repeats pixels: 3 to 4 gives [0,1), [0,1),
// [1,2), [2,3). Both sizes must be non-zero.
inline Span source_span(std::uint64_t i, std::uint64_t in, std::uint64_t out) {
  const std::uint64_t lo = i * in / out;
  const std::uint64_t start = std::min(lo, in - 1);
  const std::uint64_t end = std::min(std::max((i + 1) * in / out, lo + 1), in);
  return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)};
}

// (sum + n/2) div n for every box size n up to 4096 pixels, as one multiplication and shift:
// with m = ⌈2^32 / n⌉, ⌊x · m / 2^32⌋ = ⌊x / n⌋ for every x below 2^20 (the error x · (m − 2^32/n)
// / 2^32 stays below 1/n), and x = sum + n/2 ≤ 255.5 · n stays below 2^20. Larger boxes divide.
class BoxDivider {
 public:
  explicit BoxDivider(std::uint64_t largest) {
    // The table stays empty for larger boxes, which is how average() knows to divide.
    if (largest > kTableLimit) return;
    magic_.resize(largest + 1);
    // Rounding up matters: for n = 3 and x = 12 the factor 1431655766 gives 4, whereas 1431655765
    // would give 3.
    for (std::uint64_t n = 1; n <= largest; ++n) magic_[n] = ((std::uint64_t{1} << 32) + n - 1) / n;
  }

  bool exact() const { return !magic_.empty(); }

  // With the table: n must be in it.
  std::uint32_t average(std::uint64_t sum, std::uint32_t n) const {
    // Adding half the divisor rounds to nearest: a sum of 11 over 3 pixels becomes 12 / 3 = 4.
    const std::uint64_t x = sum + n / 2;
    if (magic_.empty()) return static_cast<std::uint32_t>(x / n);
    return static_cast<std::uint32_t>((x * magic_[n]) >> 32);
  }

 private:
  static constexpr std::uint64_t kTableLimit = 4096;
  std::vector<std::uint64_t> magic_;
};

// Adds a row of source bytes into 32-bit sums, byte by byte.
void add_row(const std::uint8_t* src, std::uint32_t* acc, std::size_t n) {
  // Adds to what is already there, so the caller clears the sums first. The index carries over
  // from the vector loop to the scalar one, which takes the remaining bytes, or all of them
  // without SSE2.
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
    const __m128i parts[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                              _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
    for (int k = 0; k < 4; ++k) {
      auto* out = reinterpret_cast<__m128i*>(acc + i + 4 * k);
      _mm_storeu_si128(out, _mm_add_epi32(_mm_loadu_si128(out), parts[k]));
    }
  }
#endif
  for (; i < n; ++i) acc[i] += src[i];
}

// Scaled: the source rows of an output row are summed column by column first, then each
// output pixel sums its columns of that.
void convert_rows_scaled(const CapturedFrame& f, I420Planes& p, const std::vector<Span>& columns,
                         const BoxDivider& divider, std::size_t first_pair, std::size_t end_pair) {
  const std::uint32_t w = p.width;
  // Both buffers belong to this run alone, so threads never share sums. The averages hold two
  // output rows, kept until their common chroma row is written.
  std::vector<Rgb> averages(2 * std::size_t{w});
  std::vector<std::uint32_t> acc(4 * std::size_t{f.width});  // B, G, R, x sums of each source column
  for (std::size_t cy = first_pair; cy < end_pair; ++cy) {
    for (std::uint32_t half = 0; half < 2; ++half) {
      const std::uint32_t y = static_cast<std::uint32_t>(2 * cy + half);
      const Span rows = source_span(y, f.height, p.height);
      // Neighbouring output rows can read the same source row when growing, so the sums start from
      // zero for each one.
      std::fill(acc.begin(), acc.end(), 0);
      for (std::uint32_t sy = rows.start; sy < rows.end; ++sy) {
        add_row(f.pixels.data() + std::size_t{sy} * f.stride, acc.data(), acc.size());
      }
      const std::uint32_t height = rows.end - rows.start;
      Rgb* avg = averages.data() + std::size_t{half} * w;
      std::uint8_t* out = p.y.data() + std::size_t{y} * w;
      for (std::uint32_t x = 0; x < w; ++x) {
        const Span cols = columns[x];
        std::uint64_t b = 0, g = 0, r = 0;
        for (const std::uint32_t* a = acc.data() + 4 * std::size_t{cols.start}, *end = acc.data() + 4 * std::size_t{cols.end};
             a < end; a += 4) {
          b += a[0];
          g += a[1];
          r += a[2];
        }
        // Stays within the divider's table, because the caller sized it by the widest and tallest
        // ranges.
        const std::uint32_t n = height * (cols.end - cols.start);
        avg[x] = {divider.average(r, n), divider.average(g, n), divider.average(b, n)};
        out[x] = luma(avg[x].r, avg[x].g, avg[x].b);
      }
    }
    const Rgb* top = averages.data();
    const Rgb* bottom = top + w;
    std::uint8_t* u = p.u.data() + cy * (w / 2);
    std::uint8_t* v = p.v.data() + cy * (w / 2);
    for (std::uint32_t cx = 0; cx < w / 2; ++cx) {
      // Chroma comes from the averaged output pixels, not from the source again, and weighs the
      // four equally even if their boxes differ in size.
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
  // Column ranges are the same for each row, so they are computed once and only read by the
  // threads.
  std::vector<Span> columns(planes.width);
  std::uint32_t widest = 1;
  for (std::uint32_t x = 0; x < planes.width; ++x) {
    columns[x] = source_span(x, frame.width, planes.width);
    widest = std::max(widest, columns[x].end - columns[x].start);
  }
  std::uint32_t tallest = 1;
  for (std::uint32_t y = 0; y < planes.height; ++y) {
    const Span rows = source_span(y, frame.height, planes.height);
    tallest = std::max(tallest, rows.end - rows.start);
  }
  // The product of the two maxima bounds each box: 3840x2160 to 1920x1080 gives 2 * 2, a table up
  // to 4.
  const BoxDivider divider(std::uint64_t{widest} * tallest);
  // Capturing locals by reference works because parallel_for returns only after its runs are done.
  parallel_for(pairs, [&](std::size_t begin, std::size_t end) {
    convert_rows_scaled(frame, planes, columns, divider, begin, end);
  });
}

}  // namespace korvane::capture
