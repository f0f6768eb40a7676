#include "window_chrome.hpp"

#include <gtk/gtk.h>

#include "korvane/desktop/events.hpp"

namespace korvane::desktop::shell {

namespace {

constexpr const char* kPrefix = "plugin:window|";

// The window's last size and state, to tell only real changes.
struct Followed {
  const Events* events;
  int width = 0, height = 0;
  GdkWindowState state{};
};

void resized(Followed& f, int width, int height) {
  f.width = width;
  f.height = height;
  f.events->emit("korvane://window-resized",
                 "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + "}");
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto& f = *static_cast<Followed*>(data);
  if (event->width != f.width || event->height != f.height) resized(f, event->width, event->height);
  return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& f = *static_cast<Followed*>(data);
  constexpr auto kShape = static_cast<GdkWindowState>(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
  if ((event->new_window_state & kShape) != (f.state & kShape)) {
    f.state = event->new_window_state;
    resized(f, f.width, f.height);
  }
  f.state = event->new_window_state;
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto& f = *static_cast<Followed*>(data);
  f.events->emit("korvane://window-focus", event->in ? R"({"focused":true})" : R"({"focused":false})");
  return FALSE;
}

}  // namespace

std::vector<std::string> window_commands() {
  std::vector<std::string> out;
  for (const char* op : {"close", "minimize", "toggle_maximize", "set_fullscreen", "start_dragging", "is_maximized"}) {
    out.push_back(std::string(kPrefix) + op);
  }
  return out;
}

Reply window_operation(GtkWindow* window, const std::string& command, const Args& args) {
  if (window == nullptr) return reject_text("no main window");
  const std::string op = command.starts_with(kPrefix) ? command.substr(std::string_view(kPrefix).size()) : command;
  if (op == "is_maximized") return wire::Value(gtk_window_is_maximized(window) == TRUE);
  if (op == "minimize") {
    gtk_window_iconify(window);
  } else if (op == "toggle_maximize") {
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
  } else if (op == "close") {
    // The same way as the window manager's close: the program's close handling decides.
    gtk_window_close(window);
  } else if (op == "set_fullscreen") {
    auto on = args.required<bool>("fullscreen");
    if (!on) return reject_text(on.error());
    if (*on) gtk_window_fullscreen(window);
    else gtk_window_unfullscreen(window);
  } else if (op == "start_dragging") {
    // A move with the pointer, while its first button is held (the page calls this on a press).
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window))));
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
    if ((mask & GDK_BUTTON1_MASK) == 0) return wire::Value(false);
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    return wire::Value(true);
  } else {
    return reject_text("unknown window operation " + op);
  }
  return wire::Value(nullptr);
}

void follow_window(GtkWindow* window, const Events& events) {
  auto* f = new Followed{&events};
  gtk_window_get_size(window, &f->width, &f->height);
  g_object_set_data_full(G_OBJECT(window), "korvane-followed", f, +[](gpointer p) { delete static_cast<Followed*>(p); });
  gtk_widget_add_events(GTK_WIDGET(window), GDK_STRUCTURE_MASK | GDK_FOCUS_CHANGE_MASK);
  // After GTK's own handlers, so that a question the page asks in answer sees the new state.
  g_signal_connect_after(window, "configure-event", G_CALLBACK(on_configure), f);
  g_signal_connect_after(window, "window-state-event", G_CALLBACK(on_state), f);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), f);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), f);
}

}  // namespace korvane::desktop::shell
