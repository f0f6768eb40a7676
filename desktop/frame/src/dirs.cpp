/*
 * Works out where the application keeps its files, from environment variables with the user
 * database as a fallback for the home directory. The base directories are computed once for an
 * identifier, and the accessors then add the run profile and the file or folder name. A directory
 * that cannot be determined stays empty all the way through, and nothing is created on disk here.
 */
#include "korvane/desktop/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace korvane::desktop {

namespace fs = std::filesystem;

namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> xdg(const std::function<const char*(const char*)>& getenv, const char* name) {
  const char* v = getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

// With the profile "test", /base becomes /base/profiles/test; without a profile the base is used
// unchanged.
std::optional<fs::path> with_profile(const std::optional<fs::path>& base, const std::optional<std::string>& profile) {
  if (!base) return std::nullopt;
  if (!profile) return base;
  return *base / "profiles" / *profile;
}

}  // namespace

std::optional<fs::path> home_dir(const std::function<const char*(const char*)>& getenv) {
  if (const char* home = getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* result = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so the result pointer has to be checked
  // as well. The strings it points to live in the buffer, and the path copies them before that is
  // gone.
  if (getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return fs::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> config_home(const std::function<const char*(const char*)>& getenv) {
  if (auto config = xdg(getenv, "XDG_CONFIG_HOME")) return config;
  if (auto home = home_dir(getenv)) return *home / ".config";
  return std::nullopt;
}

BaseDirs BaseDirs::from_env(std::string_view identifier, const std::function<const char*(const char*)>& getenv) {
  BaseDirs dirs;
  const auto home = home_dir(getenv);
  const std::optional<fs::path> config = config_home(getenv);
  std::optional<fs::path> data = xdg(getenv, "XDG_DATA_HOME");
  if (!data && home) data = *home / ".local" / "share";
  // With HOME=/home/u, no XDG variables and the identifier "app", this gives /home/u/.config/app,
  // the data directory /home/u/.local/share/app and its logs folder below that.
  if (config) dirs.config = *config / std::string(identifier);
  if (data) {
    dirs.data = *data / std::string(identifier);
    dirs.log = *dirs.data / "logs";
  }
  return dirs;
}

BaseDirs BaseDirs::from_process(std::string_view identifier) {
  return from_env(identifier, [](const char* name) -> const char* { return std::getenv(name); });
}

// Built on the configuration base, not on the data base, which serves the webview and the logs.
std::optional<fs::path> Dirs::data_dir() const { return with_profile(base.config, profile); }
std::optional<fs::path> Dirs::log_dir() const { return with_profile(base.log, profile); }

std::optional<fs::path> Dirs::debug_log_path() const {
  auto dir = log_dir();
  if (!dir) return std::nullopt;
  return *dir / "debug.log";
}

std::optional<fs::path> Dirs::webview_data_dir() const {
  auto dir = with_profile(base.data, profile);
  if (!dir) return std::nullopt;
  return *dir / "webview";
}

}  // namespace korvane::desktop
