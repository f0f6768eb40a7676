#pragma once

// The TLS presentation language as RFC 9420 uses it: big-endian integers, vectors with a
// variable-length (QUIC-style) length prefix that must be minimal, optionals as a presence byte.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "korvane/e2ee/bytes.hpp"
#include "korvane/e2ee/mls_error.hpp"

namespace korvane::e2ee::tls {

// Largest length a variable-length prefix can carry (30 bits).
inline constexpr std::uint64_t max_varint = (1u << 30) - 1;

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void varint(std::uint64_t v);  // throws CodecError above max_varint
  void raw(ByteView v) { out_.insert(out_.end(), v.begin(), v.end()); }
  void opaque(ByteView v) {
    varint(v.size());
    raw(v);
  }
  // A vector whose elements are written by `each`; the length prefix counts bytes.
  template <typename Range, typename F>
  void vector(const Range& items, F each) {
    Writer inner;
    for (const auto& item : items) each(inner, item);
    opaque(inner.bytes());
  }
  template <typename T, typename F>
  void optional(const std::optional<T>& v, F each) {
    u8(v.has_value() ? 1 : 0);
    if (v) each(*this, *v);
  }
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  explicit Reader(const Bytes& data) : data_(data) {}
  explicit Reader(Bytes&&) = delete;  // would read a dead temporary
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::uint64_t varint();  // refuses non-minimal encodings and the reserved prefix 0b11
  Bytes raw(std::size_t n);
  Bytes opaque() { return raw(length_prefix()); }
  // Reads a vector: a minimal length prefix followed by exactly that many bytes of elements.
  template <typename F>
  auto vector(F each) {
    Reader inner(ByteView(take_view(length_prefix())));
    std::vector<decltype(each(inner))> out;
    while (!inner.empty()) out.push_back(each(inner));
    return out;
  }
  template <typename F>
  auto optional(F each) -> std::optional<decltype(each(*this))> {
    auto present = u8();
    if (present == 0) return std::nullopt;
    if (present != 1) throw CodecError("optional value has an invalid presence byte");
    return each(*this);
  }
  bool empty() const { return pos_ == data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  // Refuses bytes left over after a complete value.
  void finish() const;

 private:
  std::size_t length_prefix();
  ByteView take_view(std::size_t n);

  ByteView data_;
  std::size_t pos_ = 0;
};

// Types that know their own encoding.
template <typename T>
concept Encodable = requires(const T& t, Writer& w) { t.encode(w); };
template <typename T>
concept Decodable = requires(Reader& r) {
  { T::decode(r) } -> std::same_as<T>;
};

template <Encodable T>
Bytes encode(const T& value) {
  Writer w;
  value.encode(w);
  return w.take();
}

// Decodes exactly one value; trailing bytes are an error. Throws CodecError.
template <Decodable T>
T decode(ByteView data) {
  Reader r(data);
  T value = T::decode(r);
  r.finish();
  return value;
}

// The same without exceptions, for callers outside this layer.
template <Decodable T>
std::expected<T, std::string> try_decode(ByteView data) {
  try {
    return decode<T>(data);
  } catch (const MlsError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

template <typename T>
void encode_all(Writer& w, const std::vector<T>& items) {
  w.vector(items, [](Writer& ww, const T& t) { t.encode(ww); });
}
template <typename T>
std::vector<T> decode_all(Reader& r) {
  return r.vector([](Reader& rr) { return T::decode(rr); });
}

}  // namespace korvane::e2ee::tls
