#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::desktop::shell::testing {

// A stand-in desktop service on the session's private bus: owns `name` and serves one
// interface at `path` on a thread of its own. Calls reach `on_call`, which answers the
// invocation; property reads reach `on_property`.
class BusService {
 public:
  using Call = std::function<void(GDBusConnection* bus, const char* sender, const char* method, GVariant* params,
                                  GDBusMethodInvocation* invocation)>;
  using Property = std::function<GVariant*(const char* property)>;

  BusService(const std::string& address, const std::string& name, const std::string& path, const std::string& xml,
             Call on_call, Property on_property = {});
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Calls a method of another peer on the bus from the service's connection (blocking).
  GVariant* call(const std::string& peer, const std::string& path, const std::string& interface,
                 const std::string& method, GVariant* params);

 private:
  static void dispatch(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* get_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                GError**, gpointer self);

  Call on_call_;
  Property on_property_;
  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
};

// org.freedesktop.Notifications, recording Notify calls.
class FakeNotifications {
 public:
  explicit FakeNotifications(const std::string& address);
  struct Shown {
    std::string app, summary, body;
  };
  std::vector<Shown> shown();

 private:
  std::mutex mutex_;
  std::vector<Shown> shown_;
  BusService service_;
};

// org.freedesktop.FileManager1, recording the URIs that ShowItems was asked to reveal.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address);
  std::vector<std::string> shown();

 private:
  std::mutex mutex_;
  std::vector<std::string> shown_;
  BusService service_;
};

// org.kde.StatusNotifierWatcher with a host registered: the tray of a desktop panel. Records
// the items that register.
class FakeTrayWatcher {
 public:
  explicit FakeTrayWatcher(const std::string& address);
  struct Item {
    std::string service, path;
  };
  std::vector<Item> items();
  // A string property of a registered item, read over the bus.
  std::string item_property(const Item& item, const std::string& property);
  // Calls a method of the item's object at `path` (blocking); the reply, or nullptr.
  GVariant* call_item(const Item& item, const std::string& path, const std::string& interface,
                      const std::string& method, GVariant* params);

 private:
  std::mutex mutex_;
  std::vector<Item> items_;
  BusService service_;
};

}  // namespace korvane::desktop::shell::testing
