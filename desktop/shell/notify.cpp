/*
 * Shows a desktop notification through the session bus, using blocking calls with a five-second
 * limit each. Before sending, it asks the notification server whether it reads markup in the body,
 * and escapes the body only then, so that other servers don't display the escapes literally. Bus
 * and call failures come back as GLib's message.
 */
#include "notify.hpp"

#include <gio/gio.h>

#include "gerror.hpp"

namespace korvane::desktop::shell {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kTimeoutMs = 5000;
constexpr std::string_view kUnknownError = "unbekannter Fehler";

bool reads_markup(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kName, kPath, kName, "GetCapabilities", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return true;  // unknown: escaping is the safe side
  }
  GVariantIter* iter = nullptr;
  const char* cap = nullptr;
  bool markup = false;
  g_variant_get(reply, "(as)", &iter);
  // The format "&s" lends a pointer into the reply, so cap must not be used once the reply is
  // released.
  while (g_variant_iter_next(iter, "&s", &cap)) {
    if (std::string_view(cap) == "body-markup") markup = true;
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return markup;
}

}  // namespace

// Works in a single pass over the input, so the ampersands it writes itself are not escaped again.
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::expected<void, std::string> show_notification(const std::string& title, const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return std::unexpected(take_error(error, kUnknownError));
  const std::string text = reads_markup(bus) ? escape_markup(body) : body;
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Building the arguments consumes both builders, and the call takes over the floating tuple, so
  // neither needs freeing here. The 0 replaces no earlier notification, and -1 leaves the display
  // time to the server.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kName, kPath, kName, "Notify",
      g_variant_new("(susssasa{sv}i)", "Korvane", 0u, "", title.c_str(), text.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) return std::unexpected(take_error(error, kUnknownError));
  g_variant_unref(reply);
  return {};
}

}  // namespace korvane::desktop::shell
