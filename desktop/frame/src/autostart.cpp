/*
 * Switches a program's start at login on and off through a desktop entry file in the XDG layout.
 * Enabling writes the entry with an escaped Exec line, disabling removes the file, and the query
 * reads the same file back.
 */
#include "korvane/desktop/autostart.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "korvane/desktop/os_error.hpp"

namespace korvane::desktop {

// For example /opt/a$b%c becomes "/opt/a\\$b%%c" in quotes: the first pass adds one backslash
// before $, the second doubles it and doubles the percent sign. The arguments are appended
// unescaped, so they must already be valid Exec text.
std::string desktop_exec_value(const std::string& program, std::string_view arguments) {
  // Quoted argument: ", `, $ and \ get a backslash; the value as a whole then escapes
  // backslashes once more, and % becomes %% (field codes).
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  out += ' ';
  out += arguments;
  return out;
}

std::filesystem::path XdgAutostart::config_home_from_env() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".config";
}

std::expected<void, std::string> XdgAutostart::enable() {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return std::unexpected(ec.message());
  // The entry is written beside its target, so that the rename replaces it in one step and no
  // reader sees half a file.
  const auto tmp = file().string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" << name_ << "\nComment=" << name_
        << " startup script\nExec=" << desktop_exec_value(exe_.string(), "--autostart")
        << "\nStartupNotify=false\nTerminal=false\n";
    // Flushing here brings out a write error before the rename could replace a good entry.
    if (!out.flush()) return std::unexpected(std::string("Autostart-Eintrag ließ sich nicht schreiben"));
  }
  std::filesystem::rename(tmp, file(), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> XdgAutostart::disable() {
  std::error_code ec;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  std::filesystem::remove(file(), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
  std::error_code ec;
  if (!std::filesystem::exists(file(), ec)) {
    if (ec) return std::unexpected(ec.message());
    return false;
  }
  std::ifstream in(file());
  if (!in) return std::unexpected(std::string("Autostart-Eintrag ist nicht lesbar"));
  std::string line;
  while (std::getline(in, line)) {
    // An entry can exist and still be switched off by this exact line.
    if (line == "Hidden=true") return false;
  }
  return true;
}

}  // namespace korvane::desktop
