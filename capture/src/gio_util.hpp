#pragma once

// Owning handles for the GLib and GIO objects the portal client uses.

#include <gio/gio.h>

#include <memory>
#include <string>

namespace korvane::capture::gio {

struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantFree>;

struct ObjectFree {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using Object = std::unique_ptr<T, ObjectFree>;

// A bus connection of our own: closed when it goes, which also ends what the peer keeps for it.
struct ConnectionFree {
  void operator()(GDBusConnection* c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionFree>;

// The message of a failure, without GDBus's prefix naming the remote error.
inline std::string take_error_text(GError* error) {
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

}  // namespace korvane::capture::gio
