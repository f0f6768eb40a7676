#pragma once

#include <expected>
#include <string>

namespace korvane::desktop {

// What the backend needs of the desktop shell. The shell provides the real ones; each
// operation answers success or an error text.

class Opener {
 public:
  virtual ~Opener() = default;
  // Shows the file (an absolute path with links resolved) in the file manager.
  virtual std::expected<void, std::string> reveal(const std::string& path) = 0;
  // Opens the path with the desktop's default application for it.
  virtual std::expected<void, std::string> open(const std::string& path) = 0;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
  virtual std::expected<bool, std::string> is_enabled() = 0;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::expected<void, std::string> set_visible(bool visible) = 0;
  // The text of a menu entry by its id ("show", "quit").
  virtual std::expected<void, std::string> set_menu_text(const std::string& id, const std::string& text) = 0;
};

}  // namespace korvane::desktop
