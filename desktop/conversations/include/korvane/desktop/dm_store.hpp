#pragma once

// The local database of the conversation devices (state.db): per account its device row (the
// server's device id and the sealed device state), its conversation groups and the texts of
// the messages it has read or sent. All accounts share the file; an account key selects rows.
//
// The device state and the stored texts are sealed (AES-256-GCM) under a storage key that the
// desktop's secret store keeps. The in-memory store seals nothing: nothing of it reaches a disk.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/desktop/secret_store.hpp"
#include "korvane/e2ee/bytes.hpp"
#include "korvane/wire/ids.hpp"

namespace korvane::desktop {

// An account's stored device: its id, the device-state bytes (opened) and its groups.
struct StoredDevice {
  DeviceId device;
  e2ee::Bytes mls;
  std::map<ChannelId, e2ee::Bytes> groups;
};

// Why a store did not open.
struct DmStoreOpenError {
  std::string text;
  // The secret store is absent: the account may run on an in-memory store instead.
  bool no_secret_store = false;
  // The file holds sealed values whose storage key the secret store no longer has: they can
  // never be read again (set_aside_store).
  bool key_lost = false;
};

// Puts a store file that can never be read again out of the way and keeps it: the file and its
// "-wal" and "-shm" files get the name "<file>.unreadable-<UTC time>" (with their suffixes), so
// the kept copy still opens as it was. Fails, and moves nothing, while a store of this process
// has the file open. The kept file's path.
std::expected<std::filesystem::path, std::string> set_aside_store(const std::filesystem::path& database);

class DmStore {
 public:
  // Prepares the file (0600), opens and configures the connection, creates or checks the
  // schema, takes the storage key, then imports the account's legacy device file (when given).
  static std::expected<DmStore, DmStoreOpenError> open(const std::filesystem::path& database, std::string account,
                                                       const std::optional<std::filesystem::path>& legacy,
                                                       StorageKeys& keys);
  // A private in-memory database with the empty account key.
  static std::expected<DmStore, std::string> open_in_memory();

  DmStore(DmStore&&) noexcept;
  DmStore& operator=(DmStore&&) noexcept;
  ~DmStore();

  const std::string& account() const;

  std::expected<std::optional<StoredDevice>, std::string> load();
  // The stored text of a message; none when there is none or it cannot be opened.
  std::expected<std::optional<std::string>, std::string> cached_plaintext(MessageId message);
  std::expected<std::uint32_t, std::string> user_version();

  // Writes the whole device state of the account in one transaction: the device row, the
  // complete group list, and the given texts added or replaced. Nothing is written on failure.
  std::expected<void, std::string> write(DeviceId device, e2ee::ByteView mls,
                                         const std::map<ChannelId, e2ee::Bytes>& groups,
                                         const std::map<MessageId, std::string>& plaintexts);

  struct Impl;

 private:
  explicit DmStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::desktop
