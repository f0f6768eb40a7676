#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets.hpp"
#include "korvane/wire/json_value.hpp"

namespace korvane::desktop::shell {

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  bool visible = true;
};

// The application configuration compiled into the program.
struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
  // Extension settings by name ("deep-link", "updater").
  wire::Value plugins;
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> script_hashes;

  const WindowConfig* window(std::string_view label) const;
  // The link schemes of plugins["deep-link"]["desktop"]["schemes"].
  std::vector<std::string> link_schemes() const;
};

// The configuration of this build: the update endpoint and public key are build settings
// (empty when the build has none, which turns update checks off).
AppContext build_context(std::span<const EmbeddedAsset> assets, std::span<const std::string_view> hashes);

// The shell's extensions by name in registration order; registering a name again replaces
// the earlier one and moves it to the end. Each is started in this order.
class Extensions {
 public:
  void add(std::string name, std::function<void()> start);
  std::vector<std::string> names() const;
  void start_all() const;

 private:
  std::vector<std::pair<std::string, std::function<void()>>> list_;
};

}  // namespace korvane::desktop::shell
