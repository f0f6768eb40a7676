#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::wire {

using Bytes = std::vector<std::uint8_t>;

// Standard base64 with canonical '=' padding.
std::string base64_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64_encode(const Bytes& b) { return base64_encode(b.data(), b.size()); }

// Strict decoding: only the standard alphabet, canonical padding, no whitespace, and zero
// bits in the last symbol where they belong to no byte. The error is the decoder's message:
// "Invalid symbol {}, offset {}.", "Invalid last symbol {}, offset {}.",
// "Invalid input length: {}" or "Invalid padding".
std::expected<Bytes, std::string> base64_decode(std::string_view text);

}  // namespace korvane::wire
