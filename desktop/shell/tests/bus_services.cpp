/*
 * Plays desktop services on a test bus so that tests can see what the shell sends them. BusService
 * opens its own connection, registers one object, takes the bus name and then runs a main loop on
 * its thread, where method calls and property reads reach the given functions. The fakes record
 * calls there under a mutex, and the test thread reads copies of the records. A record is written
 * before the call is answered, so a client that has its reply can count on finding it.
 */
#include "bus_services.hpp"

#include <future>
#include <stdexcept>

namespace korvane::desktop::shell::testing {

BusService::BusService(const std::string& address, const std::string& name, const std::string& path,
                       const std::string& xml, Call on_call, Property on_property)
    : on_call_(std::move(on_call)), on_property_(std::move(on_property)) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<std::string> ready;
  auto owned = ready.get_future();
  thread_ = std::thread([this, address, name, path, xml, &ready] {
    // Must come before the object is registered: GDBus delivers its calls in the context that is
    // the thread's default at that time. Pushing also acquires the context, which the destructor
    // relies on.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    std::string failure;
    if (bus_ == nullptr) {
      failure = error ? error->message : "no bus";
      g_clear_error(&error);
    } else {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
      static const GDBusInterfaceVTable vtable = {&BusService::dispatch, &BusService::get_property, nullptr, {}};
      g_dbus_connection_register_object(bus_, path.c_str(), info->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      // The name is requested only after the object is registered, so a client that sees the name
      // also finds the object.
      GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name.c_str(), 0u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      if (r == nullptr) {
        failure = error ? error->message : "RequestName failed";
        g_clear_error(&error);
      } else {
        guint32 reply = 0;
        g_variant_get(r, "(u)", &reply);
        g_variant_unref(r);
        // 1 means that this connection is now the primary owner; with flags 0 a taken name would
        // give 2, a place in the queue.
        if (reply != 1) failure = name + " is taken";
      }
    }
    // The last use of ready, which lives in the constructor's frame and may be gone as soon as the
    // constructor wakes.
    ready.set_value(failure);
    if (bus_ != nullptr) g_main_loop_run(loop_);
    if (bus_ != nullptr) g_object_unref(bus_);
    g_main_context_pop_thread_default(context_);
  });
  const std::string failure = owned.get();
  if (!failure.empty()) {
    thread_.join();
    throw std::runtime_error("stand-in " + name + ": " + failure);
  }
}

BusService::~BusService() {
  // Quit runs as a callback in the service's context. Called directly, it would be lost if the
  // thread had not yet entered g_main_loop_run; as the thread holds the context, the callback
  // waits there until the loop runs.
  g_main_context_invoke(
      context_, +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop_);
  // The thread uses loop_ and context_ until it ends, so they are released after the join.
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Runs on the caller's thread, so the service goes on answering meanwhile. Gives null on an error
// or after 10 seconds; otherwise the caller must unref the reply. A floating params is consumed.
GVariant* BusService::call(const std::string& peer, const std::string& path, const std::string& interface,
                           const std::string& method, GVariant* params) {
  return g_dbus_connection_call_sync(bus_, peer.c_str(), path.c_str(), interface.c_str(), method.c_str(), params,
                                     nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
}

// GDBus hands back the this given at registration as self. on_call must answer the invocation on
// every path, or the client waits until its timeout.
void BusService::dispatch(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<BusService*>(self)->on_call_(bus, sender, method, params, invocation);
}

GVariant* BusService::get_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                   GError**, gpointer self) {
  auto* s = static_cast<BusService*>(self);
  // The notification and file-manager fakes declare no properties in their XML and pass no
  // on_property.
  return s->on_property_ ? s->on_property_(property) : nullptr;
}

// As in the other fakes, service_ is the last member, so it is built after the mutex and the
// records and destroyed before them; its thread ends while they still exist.
FakeNotifications::FakeNotifications(const std::string& address)
    : service_(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
               "<node><interface name='org.freedesktop.Notifications'>"
               "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
               "<method name='Notify'><arg type='s'/><arg type='u'/><arg type='s'/><arg type='s'/><arg type='s'/>"
               "<arg type='as'/><arg type='a{sv}'/><arg type='i'/><arg type='u' direction='out'/></method>"
               "</interface></node>",
               [this](GDBusConnection*, const char*, const char* method, GVariant* params, GDBusMethodInvocation* inv) {
                 if (std::string_view(method) == "GetCapabilities") {
                   const char* caps[] = {"body", "body-markup", nullptr};
                   g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
                   return;
                 }
                 const char *app, *icon, *summary, *body;
                 guint32 replaces;
                 // The & formats lend pointers into params, and the nulls skip the actions, hints
                 // and timeout; push_back then copies the texts, which must outlive params.
                 g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                               nullptr, nullptr);
                 {
                   std::lock_guard lock(mutex_);
                   shown_.push_back({app, summary, body});
                 }
                 g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
               }) {}

std::vector<FakeNotifications::Shown> FakeNotifications::shown() {
  std::lock_guard lock(mutex_);
  return shown_;
}

FakeFileManager::FakeFileManager(const std::string& address)
    : service_(address, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
               "<node><interface name='org.freedesktop.FileManager1'>"
               "<method name='ShowItems'><arg type='as'/><arg type='s'/></method>"
               "<method name='ShowFolders'><arg type='as'/><arg type='s'/></method>"
               "</interface></node>",
               [this](GDBusConnection*, const char*, const char* method, GVariant* params, GDBusMethodInvocation* inv) {
                 // ShowFolders gets an answer too but leaves no record.
                 if (std::string_view(method) == "ShowItems") {
                   GVariantIter* iter = nullptr;
                   const char* uri = nullptr;
                   // The iterator is allocated by this call and must be freed; the null skips the
                   // second argument.
                   g_variant_get(params, "(as&s)", &iter, nullptr);
                   std::lock_guard lock(mutex_);
                   while (g_variant_iter_next(iter, "&s", &uri)) shown_.emplace_back(uri);
                   g_variant_iter_free(iter);
                 }
                 g_dbus_method_invocation_return_value(inv, nullptr);
               }) {}

std::vector<std::string> FakeFileManager::shown() {
  std::lock_guard lock(mutex_);
  return shown_;
}

FakeTrayWatcher::FakeTrayWatcher(const std::string& address)
    : service_(address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
               "<node><interface name='org.kde.StatusNotifierWatcher'>"
               "<method name='RegisterStatusNotifierItem'><arg type='s'/></method>"
               "<method name='RegisterStatusNotifierHost'><arg type='s'/></method>"
               "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
               "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
               "<property name='ProtocolVersion' type='i' access='read'/>"
               "</interface></node>",
               [this](GDBusConnection*, const char* sender, const char* method, GVariant* params,
                      GDBusMethodInvocation* inv) {
                 if (std::string_view(method) == "RegisterStatusNotifierItem") {
                   const char* service = nullptr;
                   g_variant_get(params, "(&s)", &service);
                   // An item names its object path (on the caller's connection) or its bus name.
                   std::lock_guard lock(mutex_);
                   // A call from :1.7 with /org/x/Item is stored as :1.7 and /org/x/Item; one with
                   // org.x.Item is stored as org.x.Item and /StatusNotifierItem.
                   if (service[0] == '/') items_.push_back({sender, service});
                   else items_.push_back({service, "/StatusNotifierItem"});
                 }
                 g_dbus_method_invocation_return_value(inv, nullptr);
               },
               [this](const char* property) -> GVariant* {
                 const std::string_view p(property);
                 if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                 if (p == "ProtocolVersion") return g_variant_new_int32(0);
                 GVariantBuilder b;
                 g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
                 std::lock_guard lock(mutex_);
                 // Joined without a separator, as the path brings its own slash: :1.7/org/x/Item.
                 for (const auto& i : items_) g_variant_builder_add(&b, "s", (i.service + i.path).c_str());
                 return g_variant_builder_end(&b);
               }) {}

std::vector<FakeTrayWatcher::Item> FakeTrayWatcher::items() {
  std::lock_guard lock(mutex_);
  return items_;
}

// The call goes out on the watcher's own connection. The path is separate from item.path, so other
// objects of the same peer can be reached; the caller must unref a reply.
GVariant* FakeTrayWatcher::call_item(const Item& item, const std::string& path, const std::string& interface,
                                     const std::string& method, GVariant* params) {
  return service_.call(item.service, path, interface, method, params);
}

std::string FakeTrayWatcher::item_property(const Item& item, const std::string& property) {
  GVariant* r = service_.call(item.service, item.path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()));
  // A failed call gives the same empty text as a property that is no string, so tests cannot tell
  // the two apart.
  if (r == nullptr) return "";
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  // g_variant_get_string lends memory of v, so the copy into out must come before the unrefs.
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

}  // namespace korvane::desktop::shell::testing
