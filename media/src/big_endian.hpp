#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::media::be {

// Reads and writes of big-endian unsigned integers; the caller has checked the bounds.
template <class T>
T get(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v << 8 | p[i]);
  return v;
}

template <class T>
std::uint8_t* put(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
  return p + sizeof(T);
}

}  // namespace korvane::media::be
