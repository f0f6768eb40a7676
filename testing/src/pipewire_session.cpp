/*
 * Runs a private PipeWire session for tests, with its own D-Bus daemon, WirePlumber and temporary
 * directory, and puts video sources on it. PipeWireSession starts the three processes in order of
 * dependence, and env() points its children at the same directories and bus. Its queries go
 * through globals(), which opens a fresh connection per call. TestVideoSource keeps one connection
 * on a thread loop: the format callback settles the buffers, the streaming state arms a timer, and
 * the timer drives the callback that fills frames. Calls from other threads take the loop lock
 * before touching the stream.
 */
#include "korvane/testing/pipewire_session.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace korvane::testing {

using namespace std::chrono_literals;

namespace {

// globals() and TestVideoSource both come through here, possibly on different threads, so
// call_once keeps pw_init to a single run per process.
void init_pipewire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Throwing form of connect_unix_socket. Its callers pass the descriptor straight to
// pw_context_connect_fd, which takes it over and closes it with the connection.
int connect_unix(const std::string& path) {
  const int fd = connect_unix_socket(path);
  if (fd < 0) throw std::runtime_error("cannot connect to " + path);
  return fd;
}

// Lists the daemon's globals over a connection of its own, with one round trip.
struct RegistryProbe {
  pw_main_loop* loop = nullptr;
  // Sequence number returned by pw_core_sync; on_done compares against it to recognise the end of
  // the listing.
  int pending = 0;
  std::vector<PipeWireGlobal> globals;

  static void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                        const spa_dict* props) {
    // A global without properties keeps an empty map; if a key occurs twice, the later value
    // replaces the earlier one.
    PipeWireGlobal g{id, type, {}};
    if (props != nullptr) {
      const spa_dict_item* item;
      spa_dict_for_each(item, props) g.props[item->key] = item->value;
    }
    static_cast<RegistryProbe*>(data)->globals.push_back(std::move(g));
  }
  // The server answers requests in order, so the done event of the sync follows the globals that
  // the registry request produced. Checking id and seq keeps an unrelated done event from ending
  // the loop early.
  static void on_done(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<RegistryProbe*>(data);
    if (id == PW_ID_CORE && seq == self->pending) pw_main_loop_quit(self->loop);
  }
  // An error ends the loop too, since the awaited done event may then not come and
  // pw_main_loop_run would keep blocking. globals() returns what was collected by then.
  static void on_error(void* data, std::uint32_t, int, int, const char*) {
    pw_main_loop_quit(static_cast<RegistryProbe*>(data)->loop);
  }
};

}  // namespace

// Returns a connected descriptor that the caller owns, or -1. A failed socket() needs no branch of
// its own: connect fails on descriptor -1 and takes the same exit.
int connect_unix_socket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and the copy stops one byte short of the array, so sun_path stays
  // null-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The configuration goes through a temporary stream that is flushed and closed at the end of its
// statement, so the daemon started next reads a complete file. The socket file appearing is taken
// as the sign that the daemon is up.
PrivateBus::PrivateBus(const std::filesystem::path& dir) {
  const auto socket = dir / "bus";
  const auto config = dir / "bus.conf";
  // A session bus that activates nothing: only what the test starts is on it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << socket.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  // With --nofork the daemon stays in the process that daemon_ holds instead of detaching into the
  // background.
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"},
      std::map<std::string, std::string>{{"PATH", "/usr/local/bin:/usr/bin:/bin"}}, dir / "dbus.log");
  if (!wait_until([&] { return std::filesystem::exists(socket); }, 20s)) {
    throw std::runtime_error("dbus-daemon did not start");
  }
  address_ = "unix:path=" + socket.string();
}

// Order matters: the directories and the bus come first because env() refers to them, PipeWire
// must have its socket before WirePlumber connects to it, and globals() can be asked only once
// that socket exists. Each wait is limited to 20 seconds and throws when it runs out.
PipeWireSession::PipeWireSession() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/korvane-pw-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  for (const char* d : {"home", "config", "state", "data"}) std::filesystem::create_directories(dir_ / d);
  bus_ = std::make_unique<PrivateBus>(dir_);
  pipewire_ = std::make_unique<ChildProcess>(std::vector<std::string>{"pipewire"}, env(), dir_ / "pipewire.log");
  if (!wait_until([&] { return std::filesystem::exists(socket_path()); }, 20s)) {
    throw std::runtime_error("pipewire did not start");
  }
  wireplumber_ = std::make_unique<ChildProcess>(std::vector<std::string>{"wireplumber"}, env(), dir_ / "wireplumber.log");
  // WirePlumber links streams once it exports its own objects.
  const bool serving = wait_until(
      [&] {
        for (const auto& g : globals()) {
          if (g.props.contains("application.name") && g.props.at("application.name") == "WirePlumber [export]") {
            return true;
          }
        }
        return false;
      },
      20s);
  if (!serving) throw std::runtime_error("wireplumber did not start");
}

// Tears down in reverse order of start, clients before the servers they use. The directory goes
// last because it holds the sockets and logs; the error_code overload keeps a failed removal from
// throwing out of the destructor.
PipeWireSession::~PipeWireSession() {
  wireplumber_.reset();
  pipewire_.reset();
  bus_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// PipeWire places and looks up its socket under XDG_RUNTIME_DIR, so setting it to dir_ makes the
// children meet this session's daemon and not one belonging to the user.
std::map<std::string, std::string> PipeWireSession::env() const {
  return {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
          {"LANG", "C.UTF-8"},
          {"HOME", (dir_ / "home").string()},
          {"XDG_RUNTIME_DIR", dir_.string()},
          {"XDG_CONFIG_HOME", (dir_ / "config").string()},
          {"XDG_STATE_HOME", (dir_ / "state").string()},
          {"XDG_DATA_HOME", (dir_ / "data").string()},
          {"DBUS_SESSION_BUS_ADDRESS", bus_address()}};
}

// Takes a snapshot: binding the registry makes the server announce its existing globals, and the
// loop runs until the sync sent after it is answered. Events are dispatched only inside
// pw_main_loop_run, so the listeners and probe.pending are in place before the first one arrives.
std::vector<PipeWireGlobal> PipeWireSession::globals() const {
  init_pipewire();
  RegistryProbe probe;
  probe.loop = pw_main_loop_new(nullptr);
  pw_context* context = pw_context_new(pw_main_loop_get_loop(probe.loop), nullptr, 0);
  pw_core* core = pw_context_connect_fd(context, connect_unix(socket_path()), nullptr, 0);
  if (core == nullptr) throw std::runtime_error("cannot reach pipewire");
  pw_registry* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  // Static because a listener keeps a pointer to its event table and does not copy it.
  static const pw_registry_events registry_events{.version = PW_VERSION_REGISTRY_EVENTS,
                                                  .global = &RegistryProbe::on_global,
                                                  .global_remove = nullptr};
  static const pw_core_events core_events{.version = PW_VERSION_CORE_EVENTS,
                                          .info = nullptr,
                                          .done = &RegistryProbe::on_done,
                                          .ping = nullptr,
                                          .error = &RegistryProbe::on_error,
                                          .remove_id = nullptr,
                                          .bound_id = nullptr,
                                          .add_mem = nullptr,
                                          .remove_mem = nullptr};
  spa_hook registry_listener{}, core_listener{};
  pw_registry_add_listener(registry, &registry_listener, &registry_events, &probe);
  pw_core_add_listener(core, &core_listener, &core_events, &probe);
  probe.pending = pw_core_sync(core, PW_ID_CORE, 0);
  pw_main_loop_run(probe.loop);
  // The hooks are unlinked while the registry and core still exist, since both sit in lists those
  // objects own. The context goes before the loop it runs on.
  spa_hook_remove(&registry_listener);
  spa_hook_remove(&core_listener);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(probe.loop);
  return probe.globals;
}

// Lists the globals anew at each check until a node has this name, and returns its global id, or
// nullopt after 20 seconds. If several nodes in one listing share the name, the last one wins.
std::optional<std::uint32_t> PipeWireSession::wait_for_node(const std::string& name) const {
  std::optional<std::uint32_t> id;
  wait_until(
      [&] {
        for (const auto& g : globals()) {
          if (g.type == PW_TYPE_INTERFACE_Node && g.props.contains("node.name") && g.props.at("node.name") == name) {
            id = g.id;
          }
        }
        return id.has_value();
      },
      20s);
  return id;
}

// Does not wait for the node to appear; wait_for_node with the same name does that. The caller
// owns the child process.
std::unique_ptr<ChildProcess> PipeWireSession::start_test_picture(const std::string& name, std::uint32_t width,
                                                                  std::uint32_t height, std::uint32_t fps) const {
  // For 640, 480 and 30 this gives video/x-raw,format=BGRx,width=640,height=480,framerate=30/1.
  const std::string caps = "video/x-raw,format=BGRx,width=" + std::to_string(width) +
                           ",height=" + std::to_string(height) + ",framerate=" + std::to_string(fps) + "/1";
  // mode=provide makes the sink offer a node that consumers connect to. The inner quotes are for
  // the gst-launch parser, and the leading p is the name a serialized GstStructure has to begin
  // with.
  auto child = std::make_unique<ChildProcess>(
      std::vector<std::string>{"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!", caps, "!", "pipewiresink",
                               "mode=provide",
                               "stream-properties=\"p,media.class=Video/Source,node.name=" + name + "\""},
      env(), dir_ / "gstreamer.log");
  return child;
}

// The own video source: a pw_stream on a thread loop of its own.
struct TestVideoSource::Impl {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_source* timer = nullptr;
  // Written under the loop lock, as the callbacks on the loop thread read it.
  Picture picture{};
  std::uint32_t fps = 30;
  // The format agreed with the consumer, set by on_param_changed; on_process sizes its frames by
  // this and not by picture.
  spa_video_info_raw format{};

  // Offers single values instead of ranges, so a consumer can only accept this exact format, size
  // and rate. The pod starts at the front of the buffer, which lets callers cast data() to a pod;
  // the buffer is then cut to the pod's size.
  std::vector<std::uint8_t> enum_format(std::uint32_t rate) const {
    std::vector<std::uint8_t> buffer(1024);
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    auto size = SPA_RECTANGLE(picture.width, picture.height);
    auto framerate = SPA_FRACTION(rate, 1);
    auto* pod = static_cast<spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(picture.spa_format), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&framerate)));
    buffer.resize(SPA_POD_SIZE(pod));
    return buffer;
  }

  // A null param means the format was cleared, which leaves nothing to size buffers for.
  static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    spa_format_video_raw_parse(param, &self->format);
    // Four bytes a pixel: a 640x480 format gives a stride of 2560 and a buffer size of 1228800
    // bytes.
    const std::uint32_t stride = 4 * self->format.size.width;
    std::uint8_t buffer[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1];
    // Asks for 4 buffers and accepts 2 to 8, each with one block that holds a whole frame.
    params[0] = static_cast<spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(static_cast<int>(stride * self->format.size.height)), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(static_cast<int>(stride))));
    pw_stream_update_params(self->stream, params, 1);
  }

  // Frames are paced only while the stream is streaming; any other state disarms the timer through
  // the null times.
  static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<Impl*>(data);
    pw_loop* loop = pw_thread_loop_get_loop(self->loop);
    // The first expiry is 1 ns because a zero value would disarm the timer. At 30 fps the interval
    // is 33333333 ns.
    timespec first{0, 1}, interval{0, static_cast<long>(1'000'000'000 / self->fps)};
    if (state == PW_STREAM_STATE_STREAMING) {
      pw_loop_update_timer(loop, self->timer, &first, &interval, false);
    } else {
      pw_loop_update_timer(loop, self->timer, nullptr, nullptr, false);
    }
  }

  // Fills a buffer with the picture. The chunk says stride 0 (four bytes a pixel) and an offset
  // one block size too far, which a consumer takes modulo the block size.
  static void on_process(void* data) {
    auto* self = static_cast<Impl*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data != nullptr) {
      const std::uint32_t bytes = 4 * self->format.size.width * self->format.size.height;
      // Bounded by the mapped size, so a block smaller than the frame is filled partly and not
      // overrun; the loop writes whole pixels only.
      const std::uint32_t n = std::min(bytes, d.maxsize);
      auto* out = static_cast<std::uint8_t*>(d.data);
      for (std::uint32_t i = 0; i + 4 <= n; i += 4) std::memcpy(out + i, self->picture.bytes, 4);
      // maxsize modulo maxsize is 0, so the consumer ends up at the start of the block, where the
      // pixels are.
      d.chunk->offset = d.maxsize;
      d.chunk->size = n;
      d.chunk->stride = 0;
    }
    // Queued even if there was no memory to fill, so the buffer returns to circulation.
    pw_stream_queue_buffer(self->stream, b);
  }

  // The stream drives the graph, so each tick starts a cycle, and that cycle calls on_process.
  static void on_timeout(void* data, std::uint64_t) { pw_stream_trigger_process(static_cast<Impl*>(data)->stream); }
};

TestVideoSource::TestVideoSource(const PipeWireSession& session, const std::string& name, Picture picture,
                                 std::uint32_t fps)
    : impl_(std::make_unique<Impl>()) {
  init_pipewire();
  Impl& s = *impl_;
  s.picture = picture;
  s.fps = fps;
  s.loop = pw_thread_loop_new("test-video-source", nullptr);
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  // Locked before the thread starts, so no callback runs until the stream, listener and timer are
  // set up.
  pw_thread_loop_lock(s.loop);
  pw_thread_loop_start(s.loop);
  s.core = pw_context_connect_fd(s.context, connect_unix(session.socket_path()), nullptr, 0);
  s.stream = pw_stream_new(s.core, name.c_str(),
                           pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, name.c_str(),
                                             PW_KEY_MEDIA_TYPE, "Video", nullptr));
  static const pw_stream_events events{.version = PW_VERSION_STREAM_EVENTS,
                                       .destroy = nullptr,
                                       .state_changed = &Impl::on_state_changed,
                                       .control_info = nullptr,
                                       .io_changed = nullptr,
                                       .param_changed = &Impl::on_param_changed,
                                       .add_buffer = nullptr,
                                       .remove_buffer = nullptr,
                                       .process = &Impl::on_process,
                                       .drained = nullptr,
                                       .command = nullptr,
                                       .trigger_done = nullptr};
  pw_stream_add_listener(s.stream, &s.listener, &events, &s);
  // Has to exist before pw_stream_connect, whose state changes reach on_state_changed, which uses
  // the timer.
  s.timer = pw_loop_add_timer(pw_thread_loop_get_loop(s.loop), &Impl::on_timeout, &s);
  const auto offer = s.enum_format(fps);
  const spa_pod* params[1] = {reinterpret_cast<const spa_pod*>(offer.data())};
  pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  pw_thread_loop_unlock(s.loop);
}

// Timer, stream and core are destroyed under the lock, so no callback can be using them.
TestVideoSource::~TestVideoSource() {
  Impl& s = *impl_;
  pw_thread_loop_lock(s.loop);
  pw_loop_destroy_source(pw_thread_loop_get_loop(s.loop), s.timer);
  pw_stream_destroy(s.stream);
  pw_core_disconnect(s.core);
  // Released before the stop, which joins the loop thread; that thread needs the lock to finish.
  // Context and loop go once it has ended.
  pw_thread_loop_unlock(s.loop);
  pw_thread_loop_stop(s.loop);
  pw_context_destroy(s.context);
  pw_thread_loop_destroy(s.loop);
}

// The id stays SPA_ID_INVALID until the server has bound the node. The lock is dropped between
// checks so that the loop thread can process that answer; nullopt after 20 seconds.
std::optional<std::uint32_t> TestVideoSource::node_id() {
  std::optional<std::uint32_t> id;
  wait_until(
      [&] {
        pw_thread_loop_lock(impl_->loop);
        const std::uint32_t node = pw_stream_get_node_id(impl_->stream);
        pw_thread_loop_unlock(impl_->loop);
        if (node != SPA_ID_INVALID) id = node;
        return id.has_value();
      },
      20s);
  return id;
}

// Offers the new picture's format in place of the old one. The new pixel bytes apply from the next
// frame, while the frame size follows once on_param_changed reports the newly agreed format.
void TestVideoSource::change(Picture picture) {
  pw_thread_loop_lock(impl_->loop);
  impl_->picture = picture;
  const auto offer = impl_->enum_format(impl_->fps);
  const spa_pod* params[1] = {reinterpret_cast<const spa_pod*>(offer.data())};
  pw_stream_update_params(impl_->stream, params, 1);
  pw_thread_loop_unlock(impl_->loop);
}

}  // namespace korvane::testing
