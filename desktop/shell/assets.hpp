#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::desktop::shell {

// One file of the web UI: its request path and its brotli-compressed bytes.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view brotli;
};

// The generated table (one record per file of the UI build) and the inline scripts' hashes
// in the form 'sha256-…' (quotes included).
std::span<const EmbeddedAsset> embedded_assets();
std::span<const std::string_view> script_hashes();

// The scheme and origin the page is served from.
inline constexpr std::string_view kAppScheme = "korvane-app";
inline constexpr std::string_view kAppOrigin = "korvane-app://localhost";

struct Served {
  int status = 200;
  std::string content_type;
  std::string body;
};

// The content type by file extension; unknown ones are application/octet-stream.
std::string_view content_type(std::string_view path);

// The policy sent with every page response: scripts only from the app itself and the given
// inline script hashes, no frames, no plugins, no other origins.
std::string content_security_policy(std::span<const std::string_view> hashes);

// Answers page requests from a table. Lookup is by exact path ("/" is "/index.html"); an
// unknown path without an extension gets index.html (a reload on a client route), any other
// unknown path 404. Decompressed files are kept.
class AssetServer {
 public:
  explicit AssetServer(std::span<const EmbeddedAsset> assets) : assets_(assets) {}
  Served serve(std::string_view path);

 private:
  std::optional<std::string> decompressed(std::string_view path);

  std::span<const EmbeddedAsset> assets_;
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> cache_;
};

// Brotli decompression; nothing for broken input.
std::optional<std::string> brotli_decompress(std::string_view data);

}  // namespace korvane::desktop::shell
