#pragma once

// The inside of a DmStore, shared by the store and its import of legacy device files.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "korvane/desktop/dm_store.hpp"
#include "korvane/desktop/sqlite.hpp"

namespace korvane::desktop {

struct DmStore::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  // The file as the process's list of open stores names it; empty in memory.
  std::string open_file;
  // Every use of the connection holds it.
  std::mutex mutex;
  sqlite::Database db;
  std::string account;
  // The storage key; none in memory, where nothing is sealed.
  std::optional<e2ee::Bytes> key;

  std::expected<e2ee::Bytes, std::string> seal_state(e2ee::ByteView blob) const;
  e2ee::Bytes open_state(e2ee::ByteView stored) const;
  std::expected<std::string, std::string> seal_text(MessageId message, std::string_view text) const;
  std::optional<std::string> open_text(MessageId message, std::string_view stored) const;

  // These expect the mutex held.
  std::expected<std::optional<StoredDevice>, std::string> load_locked();
  std::expected<std::optional<std::string>, std::string> cached_locked(MessageId message);
  std::expected<void, std::string> write_locked(DeviceId device, e2ee::ByteView mls,
                                                const std::map<ChannelId, e2ee::Bytes>& groups,
                                                const std::map<MessageId, std::string>& plaintexts);
};

// The one-time import of the account's device file of earlier versions into the store.
std::expected<void, std::string> import_legacy_device(DmStore& store, const std::filesystem::path& legacy);

}  // namespace korvane::desktop
