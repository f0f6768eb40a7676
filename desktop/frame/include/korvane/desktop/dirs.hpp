#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::desktop {

// The home folder: HOME, else the user database's entry.
std::optional<std::filesystem::path> home_dir(const std::function<const char*(const char*)>& getenv);
// The user's XDG configuration folder: XDG_CONFIG_HOME when absolute, else <home>/.config.
std::optional<std::filesystem::path> config_home(const std::function<const char*(const char*)>& getenv);

// The program's folders inside the XDG base directories.
struct BaseDirs {
  std::optional<std::filesystem::path> config;  // $XDG_CONFIG_HOME/<id> or <home>/.config/<id>
  std::optional<std::filesystem::path> data;    // $XDG_DATA_HOME/<id> or <home>/.local/share/<id>
  std::optional<std::filesystem::path> log;     // <data>/logs

  // `getenv` answers a variable's value or nullptr; the home folder comes from HOME, else
  // from the user database.
  static BaseDirs from_env(std::string_view identifier,
                           const std::function<const char*(const char*)>& getenv);
  static BaseDirs from_process(std::string_view identifier);
};

// The profile-aware folders: with profile P each gets profiles/P below it.
struct Dirs {
  BaseDirs base;
  std::optional<std::string> profile;

  // settings.json, accounts.json, state.db, sounds/
  std::optional<std::filesystem::path> data_dir() const;
  std::optional<std::filesystem::path> log_dir() const;
  std::optional<std::filesystem::path> debug_log_path() const;
  // The web view's data, with its cache in cache/ below it.
  std::optional<std::filesystem::path> webview_data_dir() const;
};

}  // namespace korvane::desktop
