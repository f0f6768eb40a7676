#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::e2ee {

// Overwrites memory so the compiler cannot drop the store as dead.
void wipe(void* data, std::size_t size) noexcept;

// Allocator that wipes every buffer before freeing it. All byte strings of this layer use it, so key
// material in temporaries and reallocated buffers never lingers in freed memory.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: allocator rebind
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};

using Bytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Allocator whose new elements are left uninitialised, for buffers that are written whole right
// after they are sized (media frames): the zero fill would cost as much as a short frame's cipher.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() noexcept = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}  // NOLINT: allocator rebind
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Media frames and their plaintexts: no key material, so they are not wiped.
using MediaBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;
using ByteView = std::span<const std::uint8_t>;

// Orders byte strings by their bytes: the comparator for sets and maps keyed by Bytes.
// Ordering the vectors themselves makes g++ 12 at -O3 report a memcmp bound it cannot prove
// (-Wstringop-overread, a false positive); a view's compare carries the real length.
struct BytesLess {
  static std::string_view chars(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
  bool operator()(const Bytes& a, const Bytes& b) const { return chars(a) < chars(b); }
};

inline Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Lower-case hexadecimal; from_hex accepts either case and throws MlsError on bad input.
std::string to_hex(ByteView v);
Bytes from_hex(std::string_view hex);

Bytes concat(ByteView a, ByteView b);
// Comparison that takes the same time wherever the first difference is (for MACs and tags).
bool equal_constant_time(ByteView a, ByteView b) noexcept;

}  // namespace korvane::e2ee
