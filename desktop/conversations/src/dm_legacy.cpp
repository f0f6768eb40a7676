// The device file of earlier versions (devices/<key>.json): read once, moved into the
// database, checked there and deleted. It is never written.

#include <cerrno>
#include <fstream>
#include <sstream>

#include "dm_store_impl.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/desktop/os_error.hpp"
#include "korvane/wire/reader.hpp"

namespace korvane::desktop {
namespace {

// Brings one account's device state out of a JSON file and into a DmStore. The text is read into
// wire-side structs whose maps have decimal string keys, then converted to the store's own id and
// byte types. If the store has no device yet, the result is written, read back and compared, and
// only a match lets the file be deleted. If it has one, the file is only compared with it. An
// unreadable file is logged and left in place without failing the caller.
struct LegacyGroup {
  wire::Bytes id;
};

// An object whose keys are unsigned 64-bit numbers in decimal; a repeated key replaces the
// earlier entry.
template <class V>
struct DecimalMap {
  std::map<std::uint64_t, V> entries;
};

struct LegacyFile {
  std::uint32_t version = 0;
  std::uint64_t device = 0;
  wire::Bytes mls;
  DecimalMap<LegacyGroup> groups;
  DecimalMap<std::string> plaintext;
};

// Leading zeros are accepted, so "7" and "07" give the same number. A sign, a space or an empty
// key is refused.
std::expected<std::uint64_t, std::string> decimal_key(std::string_view key) {
  const auto bad = [&] { return std::unexpected("ungültiger Schlüssel \"" + std::string(key) + "\", erwartet eine Zahl"); };
  if (key.empty()) return bad();
  std::uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return bad();
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161, digit 5 gives
    // exactly UINT64_MAX and passes; for digit 6 the limit drops to 1844674407370955160 and the
    // key is refused.
    if (v > (UINT64_MAX - digit) / 10) return bad();
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace
}  // namespace korvane::desktop

namespace korvane::wire {
// Has to be declared before parse_legacy instantiates read_text<LegacyFile>, whose groups and
// plaintext fields are read through it.
template <class V>
struct Wire<desktop::DecimalMap<V>> {
  using Map = desktop::DecimalMap<V>;
  static Read<Map> text(TextReader& r) {
    if (r.peek_ws() != '{') return std::unexpected(r.invalid_type_here("a map"));
    if (auto d = r.enter(); !d) return std::unexpected(d.error());
    r.bump();
    Map out;
    bool first = true;
    std::string_view key;
    for (;;) {
      auto more = r.map_next_key(first, key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto k = desktop::decimal_key(key);
      if (!k) return std::unexpected(r.fix(ReadError{k.error()}));
      if (auto colon = r.map_colon(); !colon) return std::unexpected(colon.error());
      auto v = Wire<V>::text(r);
      if (!v) return std::unexpected(r.exit_with(std::move(v.error()), '}'));
      out.entries.insert_or_assign(*k, std::move(*v));
    }
    r.bump();
    r.leave();
    return out;
  }
  static Read<Map> value(const Value& v) {
    if (!v.is_object()) return fail(invalid_type(describe(v), "a map"));
    Map out;
    for (const auto& [key, item] : v.as_object()) {
      auto k = desktop::decimal_key(key);
      if (!k) return fail(k.error());
      auto x = Wire<V>::value(item);
      if (!x) return std::unexpected(x.error());
      out.entries.insert_or_assign(*k, std::move(*x));
    }
    return out;
  }
};

template <>
struct RecordInfo<desktop::LegacyGroup> {
  static constexpr std::string_view name = "LegacyGroup";
  static constexpr auto fields = std::tuple{field("id", &desktop::LegacyGroup::id)};
};
template <>
struct RecordInfo<desktop::LegacyFile> {
  using T = desktop::LegacyFile;
  static constexpr std::string_view name = "LegacyFile";
  static constexpr auto fields = std::tuple{field("version", &T::version), field("device", &T::device),
                                            field("mls", &T::mls), field("groups", &T::groups),
                                            field("plaintext", &T::plaintext)};
};
}  // namespace korvane::wire

namespace korvane::desktop {
namespace {

namespace fs = std::filesystem;

// The file's content in the store's types, so that verify can compare it directly with a
// StoredDevice.
struct Legacy {
  std::uint32_t version = 0;
  DeviceId device;
  e2ee::Bytes mls;
  std::map<ChannelId, e2ee::Bytes> groups;
  std::map<MessageId, std::string> plaintext;
};

// Accepts any version number; the caller must check for 1 before using the result.
std::expected<Legacy, std::string> parse_legacy(std::string_view text) {
  auto file = wire::read_text<LegacyFile>(text);
  if (!file) return std::unexpected(file.error().text());
  Legacy out{file->version, DeviceId(file->device), e2ee::Bytes(file->mls.begin(), file->mls.end()), {}, {}};
  for (auto& [id, group] : file->groups.entries) out.groups.emplace(ChannelId(id), e2ee::Bytes(group.id.begin(), group.id.end()));
  for (auto& [id, t] : file->plaintext.entries) out.plaintext.emplace(MessageId(id), std::move(t));
  return out;
}

// Whether the store now holds exactly what the file holds.
std::expected<bool, std::string> verify(DmStore& store, const Legacy& legacy) {
  // Reads through the store's public calls, so sealed values are opened again and the comparison
  // covers the whole round trip.
  auto loaded = store.load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(std::string("Gerät fehlt nach dem Schreiben"));
  const StoredDevice& d = **loaded;
  // Groups must match exactly, because a write replaces the account's whole set. Texts are checked
  // in one direction only: the store may hold more than the file.
  if (d.device != legacy.device || d.mls != legacy.mls || d.groups != legacy.groups) return false;
  for (const auto& [message, text] : legacy.plaintext) {
    auto cached = store.cached_plaintext(message);
    // A failed lookup, a missing text and a different text all count as not equal.
    if (!cached || !*cached || **cached != text) return false;
  }
  return true;
}

std::expected<void, std::string> remove_file(const fs::path& legacy) {
  std::error_code ec;
  // fs::remove returns false without setting ec when the file does not exist; that case is
  // reported as ENOENT.
  if (!fs::remove(legacy, ec) || ec) return std::unexpected(os_error_text(ec ? ec.value() : ENOENT));
  return {};
}

}  // namespace

// Runs at the end of DmStore::open, once schema and key are ready. An error returned here fails
// that open.
std::expected<void, std::string> import_legacy_device(DmStore& store, const fs::path& legacy) {
  std::ifstream in(legacy, std::ios::binary);
  if (!in) {
    // Saved first, since the exists call below may overwrite errno.
    const int error = errno;
    std::error_code ec;
    // No file is the normal case and counts as success. If its existence cannot be determined, the
    // open error is reported.
    if (!fs::exists(legacy, ec) && !ec) return {};
    return std::unexpected(os_error_text(error));
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::unexpected(os_error_text(errno));
  in.close();
  const std::string text = std::move(content).str();

  auto existing = store.load();
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    // A file that holds nothing but what is stored already (the device, exactly its groups, and
    // every one of its texts) only keeps private keys lying around in the clear: it goes. A file
    // with anything more stays.
    auto parsed = parse_legacy(text);
    // A file that does not parse or has another version counts as different, so it is kept.
    auto same = parsed && parsed->version == 1 ? verify(store, *parsed) : std::expected<bool, std::string>(false);
    // A failed deletion only leads to the warning below, as the stored device is usable anyway.
    if (same && *same && remove_file(legacy)) {
      log_info(kTargetDmStore, "Gerätedatei {} gleicht der Datenbank und ist gelöscht", legacy.string());
      return {};
    }
    log_warn(kTargetDmStore, "{} wird nicht gelesen, das Gerät liegt schon in der Datenbank", legacy.string());
    return {};
  }
  auto parsed = parse_legacy(text);
  if (!parsed) {
    log_warn(kTargetDmStore, "Gerätedatei unlesbar: {}", parsed.error());
    log_warn(kTargetDmStore, "Gerätedatei {} unlesbar, wird nicht übernommen", legacy.string());
    return {};
  }
  if (parsed->version != 1) {
    log_warn(kTargetDmStore, "Gerätedatei {} unlesbar, wird nicht übernommen", legacy.string());
    return {};
  }
  // The write is a single transaction: if it fails, the file is still there for the next open to
  // import.
  if (auto written = store.write(parsed->device, parsed->mls, parsed->groups, parsed->plaintext); !written) {
    return written;
  }
  auto complete = verify(store, *parsed);
  if (!complete) return std::unexpected(complete.error());
  if (!*complete) return std::unexpected(legacy.string() + " nicht vollständig übernommen");
  // The rows are already committed here. If the deletion fails, the next open finds the device,
  // compares again and retries the deletion.
  if (auto removed = remove_file(legacy); !removed) return removed;
  log_info(kTargetDmStore, "Gerätedatei {} in die Datenbank übernommen", legacy.string());
  return {};
}

}  // namespace korvane::desktop
