/*
 * Turns a device's identity, public signature key and key store entries into one byte blob and
 * rebuilds them from it. The layout is a magic, two length-prefixed fields, an entry count, then a
 * key field and a value field per entry. Writer and reader must walk it in the same order, since
 * nothing in the blob names a field.
 */
#include "korvane/desktop/dm_blob.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace korvane::desktop {

namespace {

using e2ee::ByteView;

// Big-endian, so 300 becomes 00 00 01 2C. Only the lowest 32 bits are written, so n has to fit in
// them.
void put_u32(e2ee::Bytes& out, std::size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}

void put_field(e2ee::Bytes& out, ByteView bytes) {
  put_u32(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Reads forward; every take fails once the input is short.
class Cursor {
 public:
  explicit Cursor(ByteView data) : data_(data) {}
  std::optional<std::uint32_t> u32() {
    if (data_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | data_[pos_ + i];
    pos_ += 4;
    return v;
  }
  std::optional<ByteView> take(std::size_t n) {
    // Comparing n with the bytes left avoids an overflow in pos_ + n, and the subtraction cannot
    // wrap because pos_ never passes the end.
    if (data_.size() - pos_ < n) return std::nullopt;
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // A zero length yields an empty view, not nullopt. The view points into the input, so callers
  // copy what must outlive it.
  std::optional<ByteView> field() {
    auto n = u32();
    if (!n) return std::nullopt;
    return take(*n);
  }
  bool done() const { return pos_ == data_.size(); }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<e2ee::Bytes, e2ee::E2eeError> write_device_state(ByteView identity, ByteView signature_public,
                                                         const e2ee::KeyStore& store) {
  // entries() reads under one read lock and gives the map's order: bytes compared unsigned,
  // a prefix before its longer keys.
  auto entries = store.entries();
  if (!entries) return std::unexpected(std::move(entries.error()));
  e2ee::Bytes out(kDeviceStateMagic.begin(), kDeviceStateMagic.end());
  put_field(out, identity);
  put_field(out, signature_public);
  put_u32(out, entries->size());
  for (const auto& [key, value] : *entries) {
    put_field(out, key);
    put_field(out, value);
  }
  return out;
}

std::expected<DeviceState, e2ee::E2eeError> read_device_state(ByteView blob) {
  const auto invalid = [] { return std::unexpected(e2ee::E2eeError::invalid_device_state()); };
  Cursor in(blob);
  auto magic = in.take(4);
  if (!magic || !std::equal(magic->begin(), magic->end(), kDeviceStateMagic.begin())) return invalid();
  auto identity = in.field();
  if (!identity) return invalid();
  auto signature_public = in.field();
  if (!signature_public) return invalid();
  auto count = in.u32();
  if (!count) return invalid();
  // The count is outside input: entries are collected as they are read, never reserved for.
  std::vector<e2ee::KeyStore::Entry> entries;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto key = in.field();
    if (!key) return invalid();
    auto value = in.field();
    if (!value) return invalid();
    entries.emplace_back(e2ee::to_bytes(*key), e2ee::to_bytes(*value));
  }
  // Leftover bytes mean the count and the content disagree, so the blob is rejected rather than
  // partly restored.
  if (!in.done()) return invalid();
  auto store = std::make_unique<e2ee::KeyStore>();
  // A repeated key keeps the later value.
  if (auto inserted = store->insert(std::move(entries)); !inserted) return invalid();
  // The key goes before the identity here, the reverse of the blob's order; both are byte views,
  // so a swap would still compile.
  auto mls = e2ee::MlsIdentity::restore(std::move(store), *signature_public, *identity);
  if (!mls) return invalid();
  return DeviceState{e2ee::to_bytes(*identity), e2ee::to_bytes(*signature_public), std::move(*mls)};
}

}  // namespace korvane::desktop
