/*
 * Obtains a screen cast from the desktop portal over D-Bus and holds the resulting PipeWire node
 * and descriptor in a session object. open_screencast_session connects, looks up the portal's
 * unique name and runs obtain_grant, which calls CreateSession, SelectSources, Start and
 * OpenPipeWireRemote in that order. Method calls are started on one worker thread, while the
 * thread that asked blocks on a future. The first three of those methods answer twice, with a
 * request path and later with a Response signal, so ResponseSubscription is set up before the call
 * goes out.
 */
#include "korvane/capture/portal.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "gio_util.hpp"

namespace korvane::capture {
namespace {
class Runtime;
}

// Owns the connection and a descriptor not yet taken. Destroying it closes the descriptor but
// sends no Close to the portal, so close_screencast_session has to run while this object still
// exists.
struct ScreenCastSession::State {
  Runtime* rt;
  gio::Connection connection;
  std::string session;
  int fd = -1;
  std::uint32_t node = 0;

  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequestPrefix = "/org/freedesktop/portal/desktop/request/";

// The text for a request the portal ended without saying why (response code 2 and others).
constexpr const char* kRequestFailed = "das Desktop-Portal hat die Anfrage ohne weitere Angabe beendet";
constexpr const char* kPortalGone = "das Desktop-Portal hat den Bus verlassen";

// A main context served by one thread, "korvane-portal": D-Bus replies and signals of every
// portal call arrive there. Built once, never shut down.
class Runtime {
 public:
  // The static is initialised once, even with several threads calling, and a failed build is kept
  // too: later calls get the same error and no second attempt is made.
  static const std::expected<Runtime*, std::string>& get() {
    static const std::expected<Runtime*, std::string> cell = build();
    return cell;
  }

  // Runs `fn` on the worker thread.
  void post(std::function<void()> fn) {
    // From another thread this queues the function as a one-shot source, and the last argument
    // frees the heap copy afterwards.
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Starts an operation on the worker and waits until it hands over its result. Never from the
  // worker itself.
  template <typename T>
  T block_on(const std::function<void(std::function<void(T)>)>& start) {
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    post([&start, promise] { start([promise](T value) { promise->set_value(std::move(value)); }); });
    // On the worker this would wait for ever, because the loop that delivers the reply could not
    // turn.
    return result.get();
  }

 private:
  explicit Runtime(GMainContext* context) : context_(context) {}

  // The context is complete before the thread exists, so work posted before the loop turns waits
  // in its queue.
  static std::expected<Runtime*, std::string> build() {
    GMainContext* context = g_main_context_new();
    try {
      std::thread worker([context] {
        pthread_setname_np(pthread_self(), "korvane-portal");
        // GIO delivers async replies and signals to the context that is thread-default where the
        // operation was started. Without this push they would go to the global default context,
        // which nothing here runs, and block_on would not return.
        g_main_context_push_thread_default(context);
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        g_main_loop_run(loop);
      });
      worker.detach();
    } catch (const std::system_error& e) {
      g_main_context_unref(context);
      return std::unexpected(std::string("Portal-Laufzeit: ") + e.code().message());
    }
    return new Runtime(context);
  }

  GMainContext* context_;
};

struct Reply {
  gio::Variant value;
  gio::Object<GUnixFDList> fds;
};

// One method call, started on the runtime; the calling thread waits for the reply.
std::expected<Reply, std::string> call(Runtime& rt, GDBusConnection* connection, const char* destination,
                                       const std::string& path, const char* interface, const char* method,
                                       GVariant* args, const char* reply_type) {
  const gio::Variant params(g_variant_ref_sink(args));
  using Result = std::expected<Reply, std::string>;
  using Done = std::function<void(Result)>;
  // GIO checks the reply against reply_type and turns a mismatch into an error, so callers can
  // unpack a successful reply with the matching format string without testing it again. The
  // timeout of -1 is GIO's default and covers this reply alone, not the time the user spends in
  // the picker.
  return rt.block_on<Result>([&](Done done) {
    g_dbus_connection_call_with_unix_fd_list(
        connection, destination, path.c_str(), interface, method, params.get(), G_VARIANT_TYPE(reply_type),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          const std::unique_ptr<Done> finish(static_cast<Done*>(data));
          GUnixFDList* fds = nullptr;
          GError* error = nullptr;
          GVariant* value = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, res, &error);
          if (value == nullptr) {
            (*finish)(std::unexpected(gio::take_error_text(error)));
          } else {
            (*finish)(Reply{gio::Variant(value), gio::Object<GUnixFDList>(fds)});
          }
        },
        new Done(std::move(done)));
  });
}

std::expected<gio::Connection, std::string> connect(const PortalBus& bus) {
  GError* error = nullptr;
  std::string address = bus.address;
  if (address.empty()) {
    gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (session == nullptr) return std::unexpected(gio::take_error_text(error));
    address = session;
    g_free(session);
  }
  // MESSAGE_BUS_CONNECTION makes GIO register with the bus, which assigns the unique name that
  // request_sender reads later.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) return std::unexpected(gio::take_error_text(error));
  return gio::Connection(connection);
}

// Gives nothing both when the call fails and when the property is not a uint32, so callers cannot
// tell an unreachable portal from one without the property.
std::optional<std::uint32_t> read_u32_property(Runtime& rt, GDBusConnection* connection, const char* name) {
  auto reply = call(rt, connection, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kScreenCast, name), "(v)");
  if (!reply) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply->value.get(), "(v)", &inner);
  const gio::Variant value(inner);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(value.get());
}

// A fresh random token, usable as an element of an object path.
std::string new_token() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token = "korvane_";
  // Takes four bits at a time, lowest first: bits ending in 0x3a give a3 as the first two digits.
  // Sixteen steps use up all 64 bits.
  for (std::uint64_t bits = rng(), i = 0; i < 16; ++i, bits >>= 4) token += kHex[bits & 15];
  return token;
}

// The Response of one portal request. Only a signal from the portal's own unique bus name on
// the exact request path counts: another client on the bus cannot answer in its place. The
// portal leaving the bus (its unique name gone) ends the wait as well: no Response can come.
class ResponseSubscription {
 public:
  // Also built locally with code 2 when no usable signal came. request() treats 0 as success, 1 as
  // a cancel and the rest as failure.
  struct Response {
    std::uint32_t code;
    gio::Variant results;  // a{sv}
    bool portal_gone = false;
  };

  ResponseSubscription(Runtime& rt, GDBusConnection* connection, std::string owner, std::string path)
      : connection_(connection), state_(std::make_shared<State>(std::move(owner), std::move(path))) {
    answer_ = state_->promise.get_future();
    // Subscribed on the worker, so that the signals are delivered there.
    const auto ids = rt.block_on<std::pair<guint, guint>>([&](std::function<void(std::pair<guint, guint>)> done) {
      // Each subscription gets its own shared_ptr to the state, which GIO frees through release
      // once it is done with the subscription. A callback still under way when the destructor runs
      // therefore finds the state alive.
      const auto data = [&] { return new std::shared_ptr<State>(state_); };
      const auto release = [](gpointer d) { delete static_cast<std::shared_ptr<State>*>(d); };
      const guint response = g_dbus_connection_signal_subscribe(
          connection_, state_->owner.c_str(), "org.freedesktop.portal.Request", "Response", state_->path.c_str(),
          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_signal, data(), release);
      const guint gone = g_dbus_connection_signal_subscribe(
          connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
          state_->owner.c_str(), G_DBUS_SIGNAL_FLAGS_NONE, &on_owner_changed, data(), release);
      done({response, gone});
    });
    id_ = ids.first;
    gone_id_ = ids.second;
  }

  ~ResponseSubscription() {
    g_dbus_connection_signal_unsubscribe(connection_, id_);
    g_dbus_connection_signal_unsubscribe(connection_, gone_id_);
  }
  ResponseSubscription(const ResponseSubscription&) = delete;
  ResponseSubscription& operator=(const ResponseSubscription&) = delete;

  // Waits, with no time limit: the picker may stay open as long as the user likes.
  Response wait() { return answer_.get(); }
  // Looks without taking the value. Only valid before wait(), because get() leaves the future
  // empty.
  bool answered() const { return answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  struct State {
    State(std::string o, std::string p) : owner(std::move(o)), path(std::move(p)) {}
    const std::string owner, path;
    std::promise<Response> promise;
    // Both callbacks can fire for one request, and a second set_value on the promise would throw.
    // The first to arrive sets this and the other returns.
    bool answered = false;  // touched on the worker only
  };

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                        GVariant* params, gpointer data) {
    State& state = **static_cast<std::shared_ptr<State>*>(data);
    if (state.answered || sender == nullptr || state.owner != sender || state.path != path) return;
    state.answered = true;
    // A Response of the wrong shape still ends the wait, as a failure with an empty result
    // dictionary; ignoring it would leave the caller blocked.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) {
      state.promise.set_value({2, gio::Variant(g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)))});
      return;
    }
    std::uint32_t code = 0;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &code, &results);
    state.promise.set_value({code, gio::Variant(results)});
  }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* params, gpointer data) {
    State& state = **static_cast<std::shared_ptr<State>*>(data);
    if (state.answered || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
    const gchar* name = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, nullptr, &new_owner);
    // An empty new owner is how the bus says that a name is gone; other ownership changes do not
    // end the wait.
    if (state.owner != name || *new_owner != '\0') return;
    state.answered = true;
    state.promise.set_value({2, gio::Variant(g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0))), true});
  }

  GDBusConnection* connection_;
  std::shared_ptr<State> state_;
  std::future<Response> answer_;
  guint id_ = 0;
  guint gone_id_ = 0;
};

// One portal conversation: the connection, the portal's unique name and the session once made.
struct Conversation {
  Runtime& rt;
  gio::Connection connection;
  std::string owner;
  std::string sender;  // our unique name as request paths spell it
  std::string session;

  // Calls a request method and waits for its Response: the results on success.
  std::expected<gio::Variant, CaptureError> request(const char* method, GVariantBuilder* options,
                                                    GVariant* (*args)(const std::string&, GVariantBuilder*)) {
    // Choosing the token here makes the request path known before the call. For the unique name
    // :1.42 it ends in request/1_42/korvane_ and 16 hex digits, so the subscription can be in
    // place before the portal sends anything to it.
    const std::string token = new_token();
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    const std::string path = kRequestPrefix + sender + "/" + token;
    ResponseSubscription subscription(rt, connection.get(), owner, path);
    auto handle = call(rt, connection.get(), kPortalName, kPortalPath, kScreenCast, method, args(session, options), "(o)");
    if (!handle) return std::unexpected(CaptureError::capture(std::string(method) + ": " + handle.error()));
    const gchar* returned = nullptr;
    g_variant_get(handle->value.get(), "(&o)", &returned);
    // The subscription listens on the predicted path alone, so a Response sent on another path
    // would not be seen.
    if (path != returned) {
      return std::unexpected(CaptureError::capture(std::string(method) + ": unerwarteter Anfragepfad " + returned));
    }
    // The portal may have left before the subscription saw it go.
    auto present = call(rt, connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "NameHasOwner", g_variant_new("(s)", owner.c_str()), "(b)");
    gboolean has_owner = TRUE;
    if (present) g_variant_get(present->value.get(), "(b)", &has_owner);
    // The answer is looked at before giving up: a portal may respond and then leave, and its
    // Response still counts. A name that vanishes after the query is caught by the
    // NameOwnerChanged subscription.
    auto response = has_owner || subscription.answered() ? subscription.wait()
                                                         : ResponseSubscription::Response{2, gio::Variant(), true};
    if (response.portal_gone) return std::unexpected(CaptureError::capture(std::string(method) + ": " + kPortalGone));
    if (response.code == 1) return std::unexpected(CaptureError::cancelled());
    if (response.code != 0) return std::unexpected(CaptureError::capture(kRequestFailed));
    return std::move(response.results);
  }

  // Best effort: the outcome of Close is ignored and the path is cleared either way. Without a
  // session it does nothing, so the caller need not know how far the sequence got.
  void close_session() {
    if (session.empty()) return;
    (void)call(rt, connection.get(), kPortalName, session, "org.freedesktop.portal.Session", "Close",
               g_variant_new("()"), "()");
    session.clear();
  }
};

// Turns :1.42 into 1_42, the spelling used in request paths: the leading colon goes and dots
// become underscores, since an object path element allows neither.
std::string request_sender(GDBusConnection* connection) {
  std::string name = g_dbus_connection_get_unique_name(connection);
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

// These three functions share one signature, so request() can take each as a plain function
// pointer. Passing the GVariantBuilder for a{sv} ends and clears it, so it must be initialised
// again before the next use.
GVariant* options_only(const std::string&, GVariantBuilder* options) { return g_variant_new("(a{sv})", options); }
GVariant* session_and_options(const std::string& session, GVariantBuilder* options) {
  return g_variant_new("(oa{sv})", session.c_str(), options);
}
GVariant* session_window_and_options(const std::string& session, GVariantBuilder* options) {
  return g_variant_new("(osa{sv})", session.c_str(), "", options);
}

// The grant: the node of the first stream and the PipeWire connection's descriptor.
struct Grant {
  std::uint32_t node;
  int fd;
};

// Leaves c.session set when a step after CreateSession fails, so that the caller can close it.
std::expected<Grant, CaptureError> obtain_grant(Conversation& c, std::uint32_t source_type, std::uint32_t cursor_mode) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(new_token().c_str()));
  auto created = c.request("CreateSession", &options, options_only);
  if (!created) return std::unexpected(created.error());
  // The null type accepts a value of either kind, which the test below narrows to a string or an
  // object path. The syntax is checked as well, because g_variant_new demands a valid path for the
  // o in the later calls.
  const gio::Variant handle(g_variant_lookup_value(created->get(), "session_handle", nullptr));
  if (!handle ||
      !(g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH)) ||
      !g_variant_is_object_path(g_variant_get_string(handle.get(), nullptr))) {
    return std::unexpected(CaptureError::capture("CreateSession: keine gültige Sitzung in der Antwort"));
  }
  c.session = g_variant_get_string(handle.get(), nullptr);

  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(source_type));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(cursor_mode));
  g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(0));
  if (auto selected = c.request("SelectSources", &options, session_and_options); !selected) {
    return std::unexpected(selected.error());
  }

  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  auto started = c.request("Start", &options, session_window_and_options);
  if (!started) return std::unexpected(started.error());
  const gio::Variant streams(g_variant_lookup_value(started->get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
  // No stream granted is as good as a cancel.
  if (!streams || g_variant_n_children(streams.get()) == 0) return std::unexpected(CaptureError::cancelled());
  std::uint32_t node = 0;
  {
    const gio::Variant first(g_variant_get_child_value(streams.get(), 0));
    g_variant_get_child(first.get(), 0, "u", &node);
  }

  // OpenPipeWireRemote answers in its method reply and has no Response signal, so it goes through
  // call() directly and needs no handle_token.
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  auto remote = call(c.rt, c.connection.get(), kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
                     session_and_options(c.session, &options), "(h)");
  if (!remote) return std::unexpected(CaptureError::capture("OpenPipeWireRemote: " + remote.error()));
  gint32 index = -1;
  g_variant_get(remote->value.get(), "(h)", &index);
  GError* error = nullptr;
  // The h in the reply is an index into the list, not a descriptor. g_unix_fd_list_get returns a
  // duplicate that belongs to the caller, so it stays open when the reply and its list are
  // released. error remains null when there was no list, which selects the fixed text below.
  const int fd = remote->fds ? g_unix_fd_list_get(remote->fds.get(), index, &error) : -1;
  if (fd < 0) {
    const std::string why = error != nullptr ? gio::take_error_text(error) : "kein Dateideskriptor";
    return std::unexpected(CaptureError::capture("OpenPipeWireRemote: " + why));
  }
  return Grant{node, fd};
}

}  // namespace

std::expected<void, std::string> portal_runtime_ready() {
  const auto& rt = Runtime::get();
  if (!rt) return std::unexpected(rt.error());
  return {};
}

bool check_native_capture(const PortalBus& bus) {
  const auto& rt = Runtime::get();
  if (!rt) return false;
  auto connection = connect(bus);
  if (!connection) return false;
  // A value of 3 passes the test below; 0, 8 and an unreadable property do not.
  const auto types = read_u32_property(**rt, connection->get(), "AvailableSourceTypes");
  // Only the three known bits (monitor, window, virtual) make a valid answer.
  return types && *types != 0 && *types < 8;
}

bool native_capture_available(const PortalBus& bus) {
  // The first call's bus decides the answer for the rest of the process; later calls return it
  // whatever bus they pass.
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [&] {
    // Its own thread: the check blocks on the portal runtime, which no runtime worker may do.
    try {
      std::thread([&] {
        try {
          available = check_native_capture(bus);
        } catch (...) {
          available = false;
        }
      }).join();
    } catch (const std::system_error&) {
      available = false;
    }
  });
  return available;
}

ScreenCastSession::ScreenCastSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
ScreenCastSession::~ScreenCastSession() = default;
ScreenCastSession::ScreenCastSession(ScreenCastSession&&) noexcept = default;
ScreenCastSession& ScreenCastSession::operator=(ScreenCastSession&&) noexcept = default;

std::uint32_t ScreenCastSession::node_id() const { return state_->node; }

// Ownership passes to the caller. A second call returns -1, and the destructor then has nothing
// left to close.
int ScreenCastSession::take_pipewire_fd() { return std::exchange(state_->fd, -1); }

// Blocks until the user has answered the picker, so it must not run on the portal worker. The
// cursor property is read before GetNameOwner because that query does not start a service by
// itself and would fail for a portal not yet running.
std::expected<ScreenCastSession, CaptureError> open_screencast_session(const PortalBus& bus, bool window) {
  const auto& rt = Runtime::get();
  if (!rt) return std::unexpected(CaptureError::capture(rt.error()));
  auto connection = connect(bus);
  if (!connection) return std::unexpected(CaptureError::capture("Sitzungsbus: " + connection.error()));
  // Reading a property starts the portal if it is not running yet (D-Bus activation).
  const auto cursor_modes = read_u32_property(**rt, connection->get(), "AvailableCursorModes");
  // Only the portal's unique name may answer our requests.
  auto owner = call(**rt, connection->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetNameOwner", g_variant_new("(s)", kPortalName), "(s)");
  if (!owner) return std::unexpected(CaptureError::capture("Desktop-Portal: " + owner.error()));
  const gchar* owner_name = nullptr;
  g_variant_get(owner->value.get(), "(&s)", &owner_name);

  Conversation c{**rt, std::move(*connection), owner_name, {}, {}};
  c.sender = request_sender(c.connection.get());
  // The cursor drawn into the picture when the portal can (interface version 2 and later).
  const std::uint32_t cursor_mode = cursor_modes && (*cursor_modes & 2) != 0 ? 2 : 1;
  // Source type 1 is a monitor and 2 a window. The cursor choice above is a bit test: available
  // modes 7 give 2, while 1 or an unreadable property gives 1.
  auto grant = obtain_grant(c, window ? 2 : 1, cursor_mode);
  if (!grant) {
    // A session made before a later step failed is closed all the same.
    c.close_session();
    return std::unexpected(grant.error());
  }
  // The connection moves along with the session, so the later Close comes from the same bus name
  // that created it.
  return ScreenCastSession(std::unique_ptr<ScreenCastSession::State>(
      new ScreenCastSession::State{*rt, std::move(c.connection), std::move(c.session), grant->fd, grant->node}));
}

// Blocks for the portal's reply, so it is not for the worker thread either. The session must not
// be moved from; its descriptor is left as it is.
void close_screencast_session(ScreenCastSession& session) {
  ScreenCastSession::State& s = *session.state_;
  if (s.session.empty()) return;
  (void)call(*s.rt, s.connection.get(), kPortalName, s.session, "org.freedesktop.portal.Session", "Close",
             g_variant_new("()"), "()");
  s.session.clear();
}

}  // namespace korvane::capture
