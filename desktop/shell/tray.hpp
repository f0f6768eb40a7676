#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "korvane/desktop/platform.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GVariant GVariant;
typedef struct _GError GError;

namespace korvane::desktop::shell {

// The tray icon "main" (tooltip "Korvane") with the menu "show" / "quit", served on the session
// bus as a status-notifier item with its menu, and registered with the desktop's status-notifier
// watcher whenever one is on the bus. Without a watcher the icon and menu still exist but show
// nowhere, which shown() tells.
class Tray : public TrayIcon {
 public:
  // `on_activate` runs for the icon's primary activation (the left click), `on_menu` for a menu
  // entry. The program's icon is installed as `icon_name` into the user's icon theme below
  // `icon_base` (…/icons), where every tray host finds it.
  Tray(std::function<void()> on_activate, std::function<void(std::string_view id)> on_menu,
       const std::string& icon_name, const std::filesystem::path& icon_base);
  ~Tray() override;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  std::expected<void, std::string> set_visible(bool visible) override;
  std::expected<void, std::string> set_menu_text(const std::string& id, const std::string& text) override;
  bool visible() const { return visible_; }
  // Whether the icon is on screen: switched on, and a status-notifier host on the desktop to
  // show it. Asked anew each time, since a panel may come or go.
  bool shown() const;
  std::string menu_text(std::string_view id) const;
  // Runs the handler of a menu entry as a click on it would.
  void activate(std::string_view id);
  // How often each method of the item was called from the bus (for the tests' view).
  const std::map<std::string, int, std::less<>>& calls() const { return calls_; }

 private:
  static void on_item_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                           GVariant* params, GDBusMethodInvocation* invocation, void* self);
  static GVariant* on_item_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                    GError** error, void* self);
  static void on_menu_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                           GVariant* params, GDBusMethodInvocation* invocation, void* self);
  static GVariant* on_menu_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                    GError** error, void* self);
  void register_with_watcher();
  GVariant* menu_layout() const;
  GVariant* entry_properties(int id) const;
  void emit_item(const char* signal, GVariant* params);

  std::function<void()> on_activate_;
  std::function<void(std::string_view)> on_menu_;
  std::string icon_name_;
  std::string icon_folder_;
  std::string show_text_ = "Korvane öffnen";
  std::string quit_text_ = "Beenden";
  unsigned revision_ = 1;
  GDBusConnection* bus_ = nullptr;
  unsigned item_object_ = 0;
  unsigned menu_object_ = 0;
  unsigned watch_ = 0;
  bool visible_ = false;
  std::map<std::string, int, std::less<>> calls_;
};

}  // namespace korvane::desktop::shell
