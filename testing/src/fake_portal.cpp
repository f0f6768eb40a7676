/*
 * Plays the ScreenCast portal on a D-Bus bus, with results dictated by a script that a test can
 * swap at run time. A private thread owns a GLib main context, connects to the bus, takes the
 * portal's name and serves calls through on_method and on_get_property. Most methods return a
 * request path at once and deliver their outcome later as a Response signal through respond_later.
 * Script, call log and open sessions are shared with the test's thread under one mutex, and a
 * condition variable announces new log entries. The constructor waits until the serving thread
 * reports success or a failure text.
 */
#include "korvane/testing/fake_portal.hpp"

#include "korvane/testing/pipewire.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace korvane::testing {
namespace {

constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// GDBus uses this to match calls and their argument types. The order of the interfaces matters, as
// they are taken by index: 0 is ScreenCast, 1 is Session.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="OpenPipeWireRemote">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)";

// Turns a unique bus name into the form used in portal object paths: ":1.42" becomes "1_42".
std::string path_element(const char* unique_name) {
  std::string s = unique_name[0] == ':' ? unique_name + 1 : unique_name;
  for (char& c : s) {
    if (c == '.') c = '_';
  }
  return s;
}

std::string option_string(GVariant* options, const char* key) {
  // "&s" borrows the text from the variant, so it is copied into the returned string. A missing
  // key or a value of another type gives an empty string.
  const gchar* value = nullptr;
  return g_variant_lookup(options, key, "&s", &value) ? value : "";
}

}  // namespace

// Holds the state of the portal. The GLib objects are used by the serving thread while it runs;
// the destructor releases them after the join.
struct FakeScreenCastPortal::Impl {
  explicit Impl(PortalScript s) : script(std::move(s)) {}

  // Guards script, calls and sessions.
  mutable std::mutex mutex;
  std::condition_variable changed;
  PortalScript script;
  std::vector<std::string> calls;
  std::set<std::string> sessions;
  std::map<std::string, guint> session_objects;  // touched on the portal's thread only

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* portal = nullptr;  // owns the name
  GDBusConnection* forger = nullptr;  // another client on the same bus
  GDBusNodeInfo* info = nullptr;
  std::thread thread;

  // Also wakes the threads in wait_for_call, which look through the log again.
  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
  }

  // Returns a copy, so a call is answered from one consistent script even if set_script runs
  // meanwhile.
  PortalScript current() {
    std::lock_guard lock(mutex);
    return script;
  }

  // Answers a request after its method reply has gone out, as the real portal does.
  void respond_later(std::string client, std::string request_path, std::uint32_t code, GVariant* results) {
    // Takes over the floating reference, so the results live until the job has sent them and drops
    // it.
    g_variant_ref_sink(results);
    const bool forge = current().forge_responses;
    auto* job = new std::function<void()>([=, this] {
      // The forged answer claims success (code 0) with a session and stream of its own. It comes
      // from another connection, so its sender name is not the portal's, and a client that checks
      // the sender can tell it apart.
      if (forge) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string("/forged/session"));
        g_variant_builder_add(&b, "{sv}", "streams", g_variant_new_parsed("[(uint32 999, @a{sv} {})]"));
        // Sinking keeps the variant alive for both emissions; a floating one would be consumed by
        // the first.
        GVariant* forged = g_variant_ref_sink(g_variant_new("(ua{sv})", 0u, &b));
        // Sent once to the client directly and once as a broadcast, as a client's match rules may
        // treat the two differently.
        for (const char* destination : {client.c_str(), static_cast<const char*>(nullptr)}) {
          g_dbus_connection_emit_signal(forger, destination, request_path.c_str(), "org.freedesktop.portal.Request",
                                        "Response", forged, nullptr);
        }
        g_variant_unref(forged);
        // Flushed so that the forged signals leave before the genuine one is emitted.
        g_dbus_connection_flush_sync(forger, nullptr, nullptr);
      }
      g_dbus_connection_emit_signal(portal, nullptr, request_path.c_str(), "org.freedesktop.portal.Request",
                                    "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
      g_variant_unref(results);
    });
    // GLib calls the job directly if the current thread already owns the context, as it does
    // inside on_method. The low priority therefore gives no delay there: reply before signal holds
    // because the callers return the method's value before they call this.
    g_main_context_invoke_full(
        context, G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          // The job runs once; the destroy callback then frees the function object.
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Serves both the portal object and the session objects. Runs on the serving thread, so one call
  // is finished before the next begins.
  static void on_method(GDBusConnection* connection, const gchar* sender, const gchar* object_path, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    gchar* printed = g_variant_print(params, TRUE);
    // Handled before the options are read below, because Close has no arguments and so no last
    // child to fetch.
    if (std::strcmp(method, "Close") == 0) {
      self->record(std::string("Close ") + object_path);
      {
        std::lock_guard lock(self->mutex);
        self->sessions.erase(object_path);
      }
      // After this the path no longer leads to on_method, so a second Close of the same session is
      // not logged.
      if (auto it = self->session_objects.find(object_path); it != self->session_objects.end()) {
        g_dbus_connection_unregister_object(connection, it->second);
        self->session_objects.erase(it);
      }
      g_free(printed);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    // Logged as the method name, a space and the printed arguments, so wait_for_call can be given
    // just "Start".
    self->record(std::string(method) + " " + printed);
    g_free(printed);
    const PortalScript script = self->current();
    const std::string client = sender;
    // The options are the last argument of the four ScreenCast methods. The child comes with its
    // own reference, dropped at the end.
    GVariant* options = g_variant_get_child_value(params, g_variant_n_children(params) - 1);
    // The client can work out this path before it calls, and so subscribe to the Response in time.
    // Sender ":1.42" with token "t1" gives a path ending in "request/1_42/t1".
    const std::string request_path =
        "/org/freedesktop/portal/desktop/request/" + path_element(sender) + "/" + option_string(options, "handle_token");

    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (std::strcmp(method, "CreateSession") == 0) {
      const std::string session = "/org/freedesktop/portal/desktop/session/" + path_element(sender) + "/" +
                                  option_string(options, "session_handle_token");
      // A refused session gets no object and is not counted as open, though its handle is still
      // put in the results.
      if (script.create_response == 0) {
        static const GDBusInterfaceVTable vtable{&on_method, nullptr, nullptr, {}};
        // Registered before the method returns, so the client can call Close as soon as it knows
        // the handle.
        self->session_objects[session] = g_dbus_connection_register_object(
            connection, session.c_str(), self->info->interfaces[1], &vtable, self, nullptr, nullptr);
        std::lock_guard lock(self->mutex);
        self->sessions.insert(session);
      }
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request_path.c_str()));
      self->respond_later(client, request_path, script.create_response, g_variant_builder_end(&results));
    } else if (std::strcmp(method, "SelectSources") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request_path.c_str()));
      if (script.picker_stays_open) {
        // No Response will carry the results, so the floating variant is sunk and released here.
        g_variant_unref(g_variant_ref_sink(g_variant_builder_end(&results)));
        // The reply is flushed before the log entry, so a test that waits for "Picker open" knows
        // the call has been answered and the request is pending.
        g_dbus_connection_flush_sync(connection, nullptr, nullptr);
        self->record("Picker open");
      } else {
        self->respond_later(client, request_path, script.select_response, g_variant_builder_end(&results));
      }
    } else if (std::strcmp(method, "Start") == 0) {
      GVariantBuilder streams;
      g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
      // Streams {42, 43} become two entries with these node ids, in that order; an empty list
      // gives an empty array.
      for (const std::uint32_t node : script.streams) {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&props, "{sv}", "source_type", g_variant_new_uint32(1));
        g_variant_builder_add(&streams, "(ua{sv})", node, &props);
      }
      g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request_path.c_str()));
      self->respond_later(client, request_path, script.start_response, g_variant_builder_end(&results));
    } else if (std::strcmp(method, "OpenPipeWireRemote") == 0) {
      // This method answers directly, without a Response signal, so the unused builder is cleared
      // to free it.
      g_variant_builder_clear(&results);
      int fd = -1;
      // A scripted failure leaves fd at -1 and takes the same path as a connection that could not
      // be made.
      if (!script.fail_open_remote) fd = open_remote(script.pipewire_socket);
      if (fd < 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed",
                                                   "PipeWire ist nicht verfügbar");
      } else {
        // The list takes over the descriptor, so it is not closed here. The "h" value is an index
        // into the list, not the descriptor itself.
        GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
        g_object_unref(fds);
      }
    }
    g_variant_unref(options);
  }

  static int open_remote(const std::string& socket_path) {
    // Without a socket path the client gets a real descriptor whose peer is already closed: it can
    // be passed on, but a read meets the end of the stream.
    if (socket_path.empty()) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
      ::close(pair[1]);
      return pair[0];
    }
    return connect_unix_socket(socket_path);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->record(std::string("Get ") + name);
    const PortalScript script = self->current();
    std::optional<std::uint32_t> value;
    if (std::strcmp(name, "AvailableSourceTypes") == 0) value = script.source_types;
    if (std::strcmp(name, "AvailableCursorModes") == 0) value = script.cursor_modes;
    // The version follows the cursor modes: 4 if they are set, otherwise 1.
    if (std::strcmp(name, "version") == 0) value = script.cursor_modes ? 4 : 1;
    // A value still empty becomes a D-Bus error for the reader.
    if (!value) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No such property “%s”", name);
      return nullptr;
    }
    return g_variant_new_uint32(*value);
  }

  void serve(const std::string& address, std::promise<std::string>& ready) {
    // Must come before the connections and objects are made: GDBus delivers an object's calls to
    // the context that was the thread's default at registration.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    portal = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    // The second connection has its own unique name, which is what marks its signals as not the
    // portal's.
    if (portal != nullptr) forger = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    if (portal == nullptr || forger == nullptr) {
      ready.set_value(error->message);
      g_error_free(error);
      return;
    }
    info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&on_method, &on_get_property, nullptr, {}};
    // The object is in place before the name is requested, so a client that sees the name can call
    // at once.
    g_dbus_connection_register_object(portal, kPath, info->interfaces[0], &vtable, this, nullptr, nullptr);
    // Flag 4 asks the bus not to queue for a name that is taken; a result of 1 means this
    // connection now owns it.
    GVariant* reply = g_dbus_connection_call_sync(portal, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kName, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      ready.set_value(error->message);
      g_error_free(error);
      return;
    }
    std::uint32_t result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    ready.set_value(result == 1 ? "" : "the portal's name is taken");
    g_main_loop_run(loop);
  }
};

FakeScreenCastPortal::FakeScreenCastPortal(const std::string& bus_address, PortalScript script)
    : impl_(std::make_unique<Impl>(std::move(script))) {
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  // The promise is on this stack and the thread holds a reference to it. Waiting on the future
  // keeps it alive until serve has set it, and serve does not use it afterwards.
  std::promise<std::string> ready;
  auto started = ready.get_future();
  impl_->thread = std::thread([this, bus_address, &ready] { impl_->serve(bus_address, ready); });
  if (const std::string failure = started.get(); !failure.empty()) {
    impl_->thread.join();
    throw std::runtime_error("fake portal: " + failure);
  }
}

FakeScreenCastPortal::~FakeScreenCastPortal() {
  // Told from inside the loop: a quit that came before the serving thread entered the loop
  // would be forgotten there, and the join would wait for ever.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  // The context now holds its own reference to the source, so the local one can go.
  g_source_attach(quit, impl_->context);
  g_source_unref(quit);
  impl_->thread.join();
  // The thread has ended, so nothing else uses the connections when they are closed.
  for (GDBusConnection* c : {impl_->portal, impl_->forger}) {
    if (c == nullptr) continue;
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
  if (impl_->info != nullptr) g_dbus_node_info_unref(impl_->info);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

// Calls that have already copied their script go on with the old one.
void FakeScreenCastPortal::set_script(PortalScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

std::vector<std::string> FakeScreenCastPortal::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

void FakeScreenCastPortal::clear_calls() {
  std::lock_guard lock(impl_->mutex);
  impl_->calls.clear();
}

// Looks at the whole log, so a matching call made earlier returns true at once; use clear_calls
// first to wait for a new one. False means the timeout passed without a match.
bool FakeScreenCastPortal::wait_for_call(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    for (const auto& c : impl_->calls) {
      if (c.starts_with(prefix)) return true;
    }
    return false;
  });
}

// Counts sessions created with success and not yet ended by Close. A client that just leaves the
// bus does not lower the number.
std::size_t FakeScreenCastPortal::open_sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

}  // namespace korvane::testing
