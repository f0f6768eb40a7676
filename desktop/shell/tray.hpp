#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "korvane/desktop/platform.hpp"

typedef struct _GtkWidget GtkWidget;

namespace korvane::desktop::shell {

// The tray icon "main" (tooltip "Korvane") with the menu "show" / "quit". The indicator
// library is loaded at run time; without it the icon and menu still exist but show nowhere.
class Tray : public TrayIcon {
 public:
  explicit Tray(std::function<void(std::string_view id)> on_menu);
  ~Tray() override;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  std::expected<void, std::string> set_visible(bool visible) override;
  std::expected<void, std::string> set_menu_text(const std::string& id, const std::string& text) override;
  bool visible() const { return visible_; }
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
