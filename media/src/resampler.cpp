/*
 * Converts sample rates by linear interpolation, carrying the read position and the last sample
 * across calls so that blocks join without a seam.
 */
#include "korvane/media/resampler.hpp"

#include <cmath>

namespace korvane::media {

double resample_step(unsigned input_rate, unsigned output_rate) {
  return static_cast<double>(input_rate == 0 ? 1 : input_rate) / static_cast<double>(output_rate == 0 ? 1 : output_rate);
}

void LinearResampler::process(std::span<const float> in, std::vector<float>& out) {
  if (step_ == 1.0) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  // Over the sequence last, in[0], ..., in[n-1] at positions 0..n.
  const auto n = static_cast<double>(in.size());
  double c = position_;
  while (c <= n) {
    const auto i = static_cast<std::size_t>(std::floor(c));
    const float left = i == 0 ? last_ : in[i - 1];
    // At c == n there is no right neighbour yet, but the fraction is 0, so left alone is exact.
    const float right = i == in.size() ? left : in[i];
    const auto frac = static_cast<float>(c - static_cast<double>(i));
    out.push_back(left + (right - left) * frac);
    c += step_;
  }
  // Makes the position relative to the next block, where 0 is this block's last sample. With step
  // 2, n 4 and start 1, it reads at 1 and 3, stops at 5 and carries over 1.
  position_ = c - n;
  if (!in.empty()) last_ = in.back();
}

}  // namespace korvane::media
