#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/e2ee/bytes.hpp"

namespace korvane::desktop {

// Where the session tokens of saved sign-ins are kept: one item per sign-in, found by its
// server URL and user name. Errors are texts for the log; they never hold the token.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Stores the token, replacing the item of the same sign-in.
  virtual std::expected<void, std::string> store(std::string_view server_url, std::string_view username,
                                                 std::string_view token) = 0;
  // The sign-in's token; none when there is no item.
  virtual std::expected<std::optional<std::string>, std::string> lookup(std::string_view server_url,
                                                                        std::string_view username) = 0;
  // Removes the sign-in's item; no item is no error.
  virtual std::expected<void, std::string> remove(std::string_view server_url, std::string_view username) = 0;
};

// The desktop's Secret Service (org.freedesktop.secrets on the session bus) through libsecret.
// Nothing ever prompts: a locked keyring is an error. Every call gives up after `limit`.
std::unique_ptr<SecretStore> secret_service_store(std::chrono::milliseconds limit = std::chrono::seconds(5));

// Where the storage key of a conversation database (state.db) lives. Errors are texts for the
// log; they never hold the key.
struct StorageKeyError {
  std::string text;
  // No secret store can be reached at all (as opposed to a locked or failing one).
  bool absent = false;
};

class StorageKeys {
 public:
  virtual ~StorageKeys() = default;
  // The key kept for the database file; none when the secret store holds none.
  virtual std::expected<std::optional<e2ee::Bytes>, StorageKeyError> lookup(std::string_view database) = 0;
  virtual std::expected<void, StorageKeyError> store(std::string_view database, e2ee::ByteView key) = 0;
};

// The desktop's Secret Service. Nothing ever prompts: a locked keyring is an error.
std::unique_ptr<StorageKeys> secret_service_storage_keys();

}  // namespace korvane::desktop
