#pragma once

#include <span>
#include <vector>

namespace korvane::media {

// Linear interpolation between neighbouring samples, carried from call to call: the read
// position and the last input sample of the previous call. The first output sample of a new
// resampler is exactly the first input sample.
class LinearResampler {
 public:
  // step: input samples per output sample (input rate / output rate).
  explicit LinearResampler(double step) : step_(step) {}

  // Appends the converted samples to `out`.
  void process(std::span<const float> in, std::vector<float>& out);

  double step() const { return step_; }
  double position() const { return position_; }
  float last() const { return last_; }

 private:
  double step_;
  double position_ = 1.0;
  float last_ = 0.0f;
};

// input rate / output rate, a rate of 0 counting as 1.
double resample_step(unsigned input_rate, unsigned output_rate);

}  // namespace korvane::media
