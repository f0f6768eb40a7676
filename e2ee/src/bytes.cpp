/*
 * Byte helpers: clearing memory, hex text in both directions, joining two views and comparing
 * without leaking where they differ.
 */
#include "korvane/e2ee/bytes.hpp"

#include <openssl/crypto.h>

#include "korvane/e2ee/mls_error.hpp"

namespace korvane::e2ee {

void wipe(void* data, std::size_t size) noexcept {
  // OPENSSL_cleanse is not removed by the optimiser, as a memset just before a free could be.
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

std::string to_hex(ByteView v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(v.size() * 2);
  for (auto b : v) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Bytes from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw MlsError("hex text has an odd length");
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw MlsError("hex text has a non-hex character");
    // Both digits are 0 to 15 here, so the result fits a byte: "a7" gives 10 * 16 + 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

bool equal_constant_time(ByteView a, ByteView b) noexcept {
  // CRYPTO_memcmp needs equal lengths; only a length mismatch returns early.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvane::e2ee
