#pragma once

#include <filesystem>

#include "korvane/desktop/platform.hpp"

namespace korvane::desktop {

// The autostart entry as an XDG desktop entry, autostart/<name>.desktop in the configuration
// base folder, starting the program with the single extra argument --autostart. Enabled when
// the file exists and is not marked Hidden=true.
class XdgAutostart : public Autostart {
 public:
  XdgAutostart(std::filesystem::path config_home, std::string name, std::filesystem::path executable)
      : dir_(std::move(config_home) / "autostart"), name_(std::move(name)), exe_(std::move(executable)) {}

  // $XDG_CONFIG_HOME when absolute, else $HOME/.config.
  static std::filesystem::path config_home_from_env();

  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() override;

  std::filesystem::path file() const { return dir_ / (name_ + ".desktop"); }

 private:
  std::filesystem::path dir_;
  std::string name_;
  std::filesystem::path exe_;
};

// The Exec= value for a program path and arguments, quoted by the Desktop Entry rules.
std::string desktop_exec_value(const std::string& program, std::string_view arguments);

}  // namespace korvane::desktop
