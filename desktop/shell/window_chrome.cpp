#include "window_chrome.hpp"

#include <gtk/gtk.h>

#include <cmath>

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

// The last press of the first button in the window: where on the screen and when.
struct Press {
  bool seen = false;
  int x_root = 0, y_root = 0;
  guint32 time = 0;
};

constexpr const char* kPressKey = "korvane-press";

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
    *static_cast<Press*>(data) = {true, static_cast<int>(std::lround(event->x_root)),
                                  static_cast<int>(std::lround(event->y_root)), event->time};
  }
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
    // It begins where and when that press was: the call comes a while after it, and a pointer
    // that moved on meanwhile would otherwise leave the window lagging behind it.
    const auto* press = static_cast<const Press*>(g_object_get_data(G_OBJECT(window), kPressKey));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window))));
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
    if ((mask & GDK_BUTTON1_MASK) == 0 || press == nullptr || !press->seen) return wire::Value(false);
    gtk_window_begin_move_drag(window, 1, press->x_root, press->y_root, press->time);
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

void remember_presses(GtkWindow* window) {
  auto* press = new Press{};
  g_object_set_data_full(G_OBJECT(window), kPressKey, press, +[](gpointer p) { delete static_cast<Press*>(p); });
  // Before the web view's own handling, which takes the press.
  if (GtkWidget* view = gtk_bin_get_child(GTK_BIN(window))) {
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), press);
  }
}

}  // namespace korvane::desktop::shell
