#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "korvane/desktop/platform.hpp"

typedef struct _GtkWidget GtkWidget;

namespace korvane::desktop::shell {

// The tray icon "main" (tooltip "Korvane") with the menu "show" / "quit". The indicator
// library is loaded at run time; without it, or without a tray on the desktop, the icon and
// menu still exist but show nowhere, which shown() tells.
class Tray : public TrayIcon {
 public:
  // The program's icon is installed as `icon_name` into the user's icon theme below
  // `icon_base` (…/icons), where every tray host finds it.
  Tray(std::function<void(std::string_view id)> on_menu, const std::string& icon_name,
       const std::filesystem::path& icon_base);
  ~Tray() override;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  std::expected<void, std::string> set_visible(bool visible) override;
  std::expected<void, std::string> set_menu_text(const std::string& id, const std::string& text) override;
  bool visible() const { return visible_; }
  // Whether the icon is on screen: switched on, and a status-notifier host or a system tray
  // on the desktop to show it. Asked anew each time, since a panel may come or go.
  bool shown() const;
  std::string menu_text(std::string_view id) const;
  // Runs the handler of a menu entry as a click on it would.
  void activate(std::string_view id);

 private:
  std::function<void(std::string_view)> on_menu_;
  GtkWidget* menu_ = nullptr;
  GtkWidget* show_ = nullptr;
  GtkWidget* quit_ = nullptr;
  void* library_ = nullptr;
  void* indicator_ = nullptr;
  bool visible_ = false;
};

}  // namespace korvane::desktop::shell
