/*
 * Shows a file in the desktop's file manager or opens it with the default application; both first
 * turn the path into a file: URI and fail if that fails. Revealing asks the D-Bus service first
 * and launches the containing folder only when the bus or the call fails. GLib errors come back as
 * the text of the returned unexpected value.
 */
#include "opener.hpp"

#include <gio/gio.h>

#include <filesystem>

#include "gerror.hpp"

namespace korvane::desktop::shell {

namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr int kCallTimeoutMs = 5000;

// The file: URI of a local path; nothing when it cannot be written as one.
std::expected<std::string, std::string> file_uri(const std::string& path) {
  GError* error = nullptr;
  // Fails for a relative path, so callers pass an absolute one; the returned string belongs to
  // this function and is freed once copied.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) return std::unexpected(take_error(error));
  std::string out(uri);
  g_free(uri);
  return out;
}

std::expected<void, std::string> launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::unexpected(take_error(error));
  return {};
}

}  // namespace

std::expected<void, std::string> DesktopOpener::reveal(const std::string& path) {
  auto uri = file_uri(path);
  if (!uri) return std::unexpected(uri.error());
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    // The null entry ends the list, as ^as reads the array up to it.
    const char* uris[] = {uri->c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(bus, kFileManager, kFileManagerPath, kFileManager, "ShowItems",
                                                  g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return {};
    }
  }
  // No file manager on the bus: the folder opens in the desktop's handler for folders.
  const std::string service_error = take_error(error);
  // For /home/a/x.txt this is the URI of /home/a, so the file itself is not selected.
  auto folder = file_uri(std::filesystem::path(path).parent_path().string());
  if (!folder) return std::unexpected(service_error);
  if (auto opened = launch_default(*folder); !opened) {
    // The service's error comes before the launcher's, as it tells why the first way failed.
    return std::unexpected(service_error.empty() ? opened.error() : service_error);
  }
  return {};
}

std::expected<void, std::string> DesktopOpener::open(const std::string& path) {
  auto uri = file_uri(path);
  if (!uri) return std::unexpected(uri.error());
  return launch_default(*uri);
}

}  // namespace korvane::desktop::shell
