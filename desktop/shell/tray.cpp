#include "tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include "korvane/desktop/log.hpp"

namespace korvane::desktop::shell {

namespace {

using IndicatorNew = void* (*)(const char* id, const char* icon, int category);
using IndicatorSetStatus = void (*)(void* indicator, int status);
using IndicatorSetMenu = void (*)(void* indicator, GtkMenu* menu);
using IndicatorSetTitle = void (*)(void* indicator, const char* title);

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

template <class F>
F symbol(void* library, const char* name) {
  return reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

Tray::Tray(std::function<void(std::string_view)> on_menu) : on_menu_(std::move(on_menu)) {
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
    log_warn("korvane_client_lib::tray", "Tray-Bibliothek fehlt: {}", dlerror());
    return;
  }
  auto create = symbol<IndicatorNew>(library_, "app_indicator_new");
  auto set_menu = symbol<IndicatorSetMenu>(library_, "app_indicator_set_menu");
  auto set_title = symbol<IndicatorSetTitle>(library_, "app_indicator_set_title");
  if (create == nullptr || set_menu == nullptr) return;
  indicator_ = create("main", "korvane", kCategoryApplicationStatus);
  if (indicator_ == nullptr) return;
  set_menu(indicator_, GTK_MENU(menu_));
  if (set_title) set_title(indicator_, "Korvane");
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
