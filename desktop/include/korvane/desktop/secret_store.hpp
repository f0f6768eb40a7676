#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace korvane::desktop
