#pragma once

// A lock-free single-producer single-consumer ring of f32 samples. The read and write
// positions count modulo twice the capacity, so a full ring and an empty one differ without a
// spare slot. The producer end lives on one thread (a device callback or a writer holding the
// playback lock), the consumer end on one other; neither ever waits or allocates.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

namespace korvane::media {

namespace detail {

struct RingState {
  explicit RingState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)), samples(new float[capacity]) {}
  const std::size_t capacity;
  const std::unique_ptr<float[]> samples;
  alignas(64) std::atomic<std::size_t> read{0};
  alignas(64) std::atomic<std::size_t> write{0};

  std::size_t distance(std::size_t r, std::size_t w) const { return w >= r ? w - r : w + 2 * capacity - r; }
  std::size_t advance(std::size_t pos, std::size_t n) const {
    pos += n;
    return pos >= 2 * capacity ? pos - 2 * capacity : pos;
  }
};

}  // namespace detail

class RingConsumer;

class RingProducer {
 public:
  RingProducer() = default;
  std::size_t capacity() const { return state_ ? state_->capacity : 0; }
  std::size_t free() const {
    if (!state_) return 0;
    return state_->capacity -
           state_->distance(state_->read.load(std::memory_order_acquire), state_->write.load(std::memory_order_relaxed));
  }
  // Writes what fits (in at most two copies) and drops the rest; the count written.
  std::size_t push(std::span<const float> in) {
    if (!state_) return 0;
    auto& s = *state_;
    const std::size_t w = s.write.load(std::memory_order_relaxed);
    const std::size_t n = std::min(in.size(), s.capacity - s.distance(s.read.load(std::memory_order_acquire), w));
    const std::size_t at = w % s.capacity;
    const std::size_t first = std::min(n, s.capacity - at);
    std::copy_n(in.data(), first, s.samples.get() + at);
    std::copy_n(in.data() + first, n - first, s.samples.get());
    s.write.store(s.advance(w, n), std::memory_order_release);
    return n;
  }

 private:
  friend std::pair<RingProducer, RingConsumer> make_ring(std::size_t);
  explicit RingProducer(std::shared_ptr<detail::RingState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::RingState> state_;
};

class RingConsumer {
 public:
  RingConsumer() = default;
  std::size_t capacity() const { return state_ ? state_->capacity : 0; }
  // The samples waiting, read once.
  std::size_t available() const {
    if (!state_) return 0;
    return state_->distance(state_->read.load(std::memory_order_relaxed), state_->write.load(std::memory_order_acquire));
  }
  // Takes up to out.size() of the oldest samples (in at most two copies); the count taken.
  std::size_t pop(std::span<float> out) {
    if (!state_) return 0;
    auto& s = *state_;
    const std::size_t r = s.read.load(std::memory_order_relaxed);
    const std::size_t n = std::min(out.size(), s.distance(r, s.write.load(std::memory_order_acquire)));
    const std::size_t at = r % s.capacity;
    const std::size_t first = std::min(n, s.capacity - at);
    std::copy_n(s.samples.get() + at, first, out.data());
    std::copy_n(s.samples.get(), n - first, out.data() + first);
    s.read.store(s.advance(r, n), std::memory_order_release);
    return n;
  }

 private:
  friend std::pair<RingProducer, RingConsumer> make_ring(std::size_t);
  explicit RingConsumer(std::shared_ptr<detail::RingState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::RingState> state_;
};

// A new ring of `capacity` samples (at least 1).
inline std::pair<RingProducer, RingConsumer> make_ring(std::size_t capacity) {
  auto state = std::make_shared<detail::RingState>(capacity);
  return {RingProducer(state), RingConsumer(state)};
}

}  // namespace korvane::media
