#include "tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <cstdio>

#include <gio/gio.h>

#include "gerror.hpp"
#include "icon.hpp"
#include "korvane/desktop/log.hpp"

// Last: Xlib's macros would clash with the names above.
#include <gdk/gdkx.h>

namespace korvane::desktop::shell {

namespace {

using IndicatorNew = void* (*)(const char* id, const char* icon, int category);
using IndicatorSetStatus = void (*)(void* indicator, int status);
using IndicatorSetMenu = void (*)(void* indicator, GtkMenu* menu);
using IndicatorSetTitle = void (*)(void* indicator, const char* title);
using IndicatorSetThemePath = void (*)(void* indicator, const char* path);
using GetSelectionOwner = unsigned long (*)(void* display, unsigned long atom);

constexpr std::string_view kTrayTarget = "korvane_client_lib::tray";

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

template <class F>
F symbol(void* library, const char* name) {
  return reinterpret_cast<F>(dlsym(library, name));
}

// Writes the default icon as <folder>/<name>.png, replacing an earlier copy atomically.
std::expected<void, std::string> install_icon(const std::filesystem::path& folder, const std::string& name) {
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return std::unexpected(std::string(g_strerror(errno)));
  const auto& icon = default_icon_rgba();
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
  const std::string target = (folder / (name + ".png")).string();
  const std::string tmp = target + ".tmp";
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, tmp.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::unexpected(take_error(error));
  if (std::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(std::string(g_strerror(errno)));
  return {};
}

// A status-notifier host: the watcher on the session bus says one is registered.
bool status_notifier_host() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

// An X system tray (the indicator's fallback shows there): the screen's tray selection has an owner.
bool x_system_tray() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  // libX11 is loaded with GDK's X11 backend.
  auto owner = reinterpret_cast<GetSelectionOwner>(dlsym(RTLD_DEFAULT, "XGetSelectionOwner"));
  if (owner == nullptr) return false;
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  return owner(gdk_x11_display_get_xdisplay(display),
               gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != 0;
}

}  // namespace

Tray::Tray(std::function<void(std::string_view)> on_menu, const std::string& icon_name,
           const std::filesystem::path& icon_base)
    : on_menu_(std::move(on_menu)) {
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  show_ = gtk_menu_item_new_with_label("Korvane öffnen");
  quit_ = gtk_menu_item_new_with_label("Beenden");
  for (GtkWidget* item : {show_, quit_}) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* i, gpointer self) {
                       auto* tray = static_cast<Tray*>(self);
                       tray->activate(GTK_WIDGET(i) == tray->show_ ? "show" : "quit");
                     }),
                     this);
  }
  gtk_widget_show_all(menu_);

  library_ = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    log_warn(kTrayTarget, "Tray-Bibliothek fehlt: {}", dlerror());
    return;
  }
  auto create = symbol<IndicatorNew>(library_, "app_indicator_new");
  auto set_menu = symbol<IndicatorSetMenu>(library_, "app_indicator_set_menu");
  auto set_title = symbol<IndicatorSetTitle>(library_, "app_indicator_set_title");
  auto set_theme_path = symbol<IndicatorSetThemePath>(library_, "app_indicator_set_icon_theme_path");
  if (create == nullptr || set_menu == nullptr) return;
  // The hosts look the name up in the icon theme; the folder itself is also handed over for
  // hosts that search it directly.
  const std::filesystem::path folder = icon_base / "hicolor/32x32/apps";
  if (auto installed = install_icon(folder, icon_name); !installed) {
    log_warn(kTrayTarget, "Tray-Symbol ließ sich nicht ablegen: {}", installed.error());
  }
  indicator_ = create("main", icon_name.c_str(), kCategoryApplicationStatus);
  if (indicator_ == nullptr) return;
  if (set_theme_path) set_theme_path(indicator_, folder.c_str());
  set_menu(indicator_, GTK_MENU(menu_));
  if (set_title) set_title(indicator_, "Korvane");
}

bool Tray::shown() const {
  return visible_ && indicator_ != nullptr && (status_notifier_host() || x_system_tray());
}

Tray::~Tray() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) g_object_unref(menu_);
  // The library stays loaded: GLib types it registered cannot be unloaded.
}

std::expected<void, std::string> Tray::set_visible(bool visible) {
  visible_ = visible;
  if (indicator_ != nullptr) {
    if (auto set_status = symbol<IndicatorSetStatus>(library_, "app_indicator_set_status")) {
      set_status(indicator_, visible ? kStatusActive : kStatusPassive);
    }
  }
  return {};
}

std::expected<void, std::string> Tray::set_menu_text(const std::string& id, const std::string& text) {
  GtkWidget* item = id == "show" ? show_ : id == "quit" ? quit_ : nullptr;
  if (item == nullptr) return std::unexpected("kein Menüeintrag " + id);
  gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
  return {};
}

std::string Tray::menu_text(std::string_view id) const {
  GtkWidget* item = id == "show" ? show_ : id == "quit" ? quit_ : nullptr;
  return item ? gtk_menu_item_get_label(GTK_MENU_ITEM(item)) : "";
}

void Tray::activate(std::string_view id) {
  if (on_menu_) on_menu_(id);
}

}  // namespace korvane::desktop::shell
