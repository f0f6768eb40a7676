#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvane/sdk/http.hpp"
#include "korvane/wire/json_value.hpp"

namespace korvane::desktop {

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  // The minisign public key (base64 of the key file, or the file's text).
  std::string pubkey;
  std::string current_version;
  std::string target = "linux-x86_64";

  // From the "updater" extension settings.
  static UpdaterConfig from_plugins(const wire::Value& plugins, std::string current_version);
};

struct UpdateInfo {
  std::string version;
  std::string url;
  // The minisign signature file's text.
  std::string signature;
  std::optional<std::string> notes;
};

// Newer when a.b.c (an optional leading "v", pre-release parts ignored) is greater.
bool version_newer(std::string_view candidate, std::string_view current);

// Fetches the manifest (latest.json) over HTTPS, and downloads a package only when its
// minisign signature verifies against the configured key.
class Updater {
 public:
  Updater(UpdaterConfig config, sdk::HttpClient http) : config_(std::move(config)), http_(std::move(http)) {}

  // Nothing when the manifest names no newer version for this target.
  boost::asio::awaitable<std::expected<std::optional<UpdateInfo>, std::string>> check() const;
  // How a download goes: `started` once the answer's body begins (with its length when the
  // server gave one), then `chunk` for every piece received.
  struct Progress {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::uint64_t chunk_length)> chunk;
  };
  // The package's bytes, verified. They are written to a temporary file as they arrive, which
  // is gone once the download ends.
  boost::asio::awaitable<std::expected<std::string, std::string>> download(const UpdateInfo& update,
                                                                           Progress progress = {}) const;

 private:
  UpdaterConfig config_;
  sdk::HttpClient http_;
};

}  // namespace korvane::desktop
