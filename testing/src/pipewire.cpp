#include "korvane/testing/pipewire.hpp"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace korvane::testing {

using namespace std::chrono_literals;

namespace {

// How long a service may take to come up on a loaded machine before the test gives up.
constexpr auto kPatience = 30s;

void init_pipewire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

int connect_unix(const std::string& path) {
  const int fd = connect_unix_socket(path);
  if (fd < 0) throw std::runtime_error("cannot connect to " + path);
  return fd;
}

// Lists the daemon's globals over a connection of its own, with one round trip.
struct RegistryProbe {
  pw_main_loop* loop = nullptr;
  int pending = 0;
  std::vector<PipeWireGlobal> globals;

  static void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                        const spa_dict* props) {
    PipeWireGlobal g{id, type, {}};
    if (props != nullptr) {
      const spa_dict_item* item;
      spa_dict_for_each(item, props) g.props[item->key] = item->value;
    }
    static_cast<RegistryProbe*>(data)->globals.push_back(std::move(g));
  }
  static void on_done(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<RegistryProbe*>(data);
    if (id == PW_ID_CORE && seq == self->pending) pw_main_loop_quit(self->loop);
  }
  static void on_error(void* data, std::uint32_t, int, int, const char*) {
    pw_main_loop_quit(static_cast<RegistryProbe*>(data)->loop);
  }
};

}  // namespace

int connect_unix_socket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"},
      std::map<std::string, std::string>{{"PATH", "/usr/local/bin:/usr/bin:/bin"}}, dir / "dbus.log");
  if (!wait_until([&] { return std::filesystem::exists(socket); }, kPatience)) {
    throw std::runtime_error("dbus-daemon did not start");
  }
  address_ = "unix:path=" + socket.string();
}

std::expected<std::unique_ptr<PipeWireSession>, std::string> PipeWireSession::start() {
  std::unique_ptr<PipeWireSession> s(new PipeWireSession());
  char tmpl[] = "/tmp/korvane-pw-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return std::unexpected(std::string("mkdtemp"));
  s->dir_ = tmpl;
  for (const char* d : {"home", "config", "state", "data"}) std::filesystem::create_directories(s->dir_ / d);
  try {
    s->bus_ = std::make_unique<PrivateBus>(s->dir_);
    s->pipewire_ = std::make_unique<ChildProcess>(std::vector<std::string>{"pipewire"}, s->env(), s->dir_ / "pipewire.log");
    if (!wait_until([&] { return std::filesystem::exists(s->socket_path()) || !s->pipewire_->running(); }, kPatience) ||
        !s->pipewire_->running()) {
      return std::unexpected(std::string("pipewire did not start"));
    }
    s->wireplumber_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{"wireplumber"}, s->env(), s->dir_ / "wireplumber.log");
  } catch (const std::runtime_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  // WirePlumber serves once it exports its own objects and has published the "default"
  // metadata that default devices are set in.
  const bool serving = wait_until(
      [&] {
        if (!s->wireplumber_->running()) return true;
        bool exported = false, metadata = false;
        for (const auto& g : s->globals()) {
          const auto has = [&](const char* key, const char* value) {
            const auto it = g.props.find(key);
            return it != g.props.end() && it->second == value;
          };
          exported = exported || has("application.name", "WirePlumber [export]");
          metadata = metadata || (g.type == PW_TYPE_INTERFACE_Metadata && has("metadata.name", "default"));
        }
        return exported && metadata;
      },
      kPatience);
  if (!serving || !s->wireplumber_->running()) return std::unexpected(std::string("wireplumber did not start"));
  s->point_environment();
  return s;
}

void PipeWireSession::point_environment() {
  for (const char* name : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"}) {
    const char* v = std::getenv(name);
    saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address().c_str(), 1);
  ::unsetenv("PIPEWIRE_REMOTE");
  ::unsetenv("PIPEWIRE_RUNTIME_DIR");
}

PipeWireSession::~PipeWireSession() {
  // Helpers first (the newest first), then the services.
  while (!helpers_.empty()) helpers_.pop_back();
  wireplumber_.reset();
  pipewire_.reset();
  bus_.reset();
  for (const auto& [name, value] : saved_env_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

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

pid_t PipeWireSession::spawn(const std::vector<std::string>& argv) {
  try {
    const auto log = dir_ / (std::filesystem::path(argv.at(0)).filename().string() + ".log");
    helpers_.push_back(std::make_unique<ChildProcess>(argv, env(), log));
    return helpers_.back()->pid();
  } catch (const std::runtime_error&) {
    return -1;
  }
}

void PipeWireSession::stop(pid_t pid) {
  std::erase_if(helpers_, [pid](const auto& h) { return h->pid() == pid; });
}

std::expected<std::string, std::string> PipeWireSession::run(const std::vector<std::string>& argv) const {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  const std::string log = (dir_ / "tools.log").string();
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> lines;
  for (const auto& [k, v] : env()) lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& l : lines) envp.push_back(l.data());
  envp.push_back(nullptr);
  // posix_spawnp looks the program up on this process's PATH.
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  std::string out;
  if (spawned == 0) {
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  if (spawned != 0) return std::unexpected(argv[0] + " could not be started");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(argv[0] + " failed");
  return out;
}

bool PipeWireSession::create_null_node(std::string_view name, std::string_view media_class) {
  const std::string props = "{ factory.name=support.null-audio-sink node.name=" + std::string(name) +
                            " media.class=" + std::string(media_class) +
                            " object.linger=true audio.position=[MONO] audio.rate=48000 }";
  return run({"pw-cli", "create-node", "adapter", props}) && wait_for_node(std::string(name));
}

bool PipeWireSession::create_loopback(std::string_view sink, std::string_view source) {
  spawn({"pw-loopback", "--capture-props=media.class=Audio/Sink node.name=" + std::string(sink) + " audio.position=[MONO]",
         "--playback-props=media.class=Audio/Source node.name=" + std::string(source) + " audio.position=[MONO]"});
  return wait_for_node(std::string(sink)) && wait_for_node(std::string(source));
}

bool PipeWireSession::set_default(std::string_view kind, std::string_view name) {
  const std::string value = "{ \"name\": \"" + std::string(name) + "\" }";
  if (!run({"pw-metadata", "0", "default.configured.audio." + std::string(kind), value, "Spa:String:JSON"})) return false;
  const std::string effective = "default.audio." + std::string(kind) + "' value:'{\"name\":\"" + std::string(name) + "\"}'";
  return wait_until(
      [&] {
        auto out = run({"pw-metadata", "0"});
        return out && out->find(effective) != std::string::npos;
      },
      kPatience);
}

std::filesystem::path PipeWireSession::write_tone(double hz, double amplitude, double seconds) {
  const auto path = dir_ / "tone.wav";
  const std::uint32_t frames = static_cast<std::uint32_t>(seconds * 48000);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + frames * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(48000);
  u32(96000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto s = static_cast<std::int16_t>(std::lround(amplitude * 32767 * std::sin(2 * M_PI * hz * i / 48000)));
    u16(static_cast<std::uint16_t>(s));
  }
  return path;
}

std::vector<PipeWireGlobal> PipeWireSession::globals() const {
  init_pipewire();
  RegistryProbe probe;
  probe.loop = pw_main_loop_new(nullptr);
  pw_context* context = pw_context_new(pw_main_loop_get_loop(probe.loop), nullptr, 0);
  pw_core* core = pw_context_connect_fd(context, connect_unix(socket_path()), nullptr, 0);
  if (core == nullptr) throw std::runtime_error("cannot reach pipewire");
  pw_registry* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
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
  spa_hook_remove(&registry_listener);
  spa_hook_remove(&core_listener);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(probe.loop);
  return probe.globals;
}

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
      kPatience);
  return id;
}

std::unique_ptr<ChildProcess> PipeWireSession::start_test_picture(const std::string& name, std::uint32_t width,
                                                                  std::uint32_t height, std::uint32_t fps) const {
  const std::string caps = "video/x-raw,format=BGRx,width=" + std::to_string(width) +
                           ",height=" + std::to_string(height) + ",framerate=" + std::to_string(fps) + "/1";
  // GStreamer's plugin registry is kept in the user's cache, not in the session's fresh home:
  // rebuilt for every session, it loads every installed plugin first, which on a loaded
  // machine takes longer than the node is waited for.
  auto child_env = env();
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const std::filesystem::path cache_dir = cache != nullptr && *cache != '\0' ? std::filesystem::path(cache)
                                          : home != nullptr && *home != '\0' ? std::filesystem::path(home) / ".cache"
                                                                             : dir_;
  std::error_code ignored;
  std::filesystem::create_directories(cache_dir / "korvane-tests", ignored);
  child_env["GST_REGISTRY_1_0"] = (cache_dir / "korvane-tests" / "gstreamer-registry.bin").string();
  // Not the graph's driver (no mode=provide): a driver that triggers only when it has a new
  // picture stalls for good once one cycle goes unfinished on a loaded machine (its buffers are
  // never given back, so no further picture, so no further cycle). Driven by the session's
  // timer, a late cycle is only late.
  auto child = std::make_unique<ChildProcess>(
      std::vector<std::string>{"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!", caps, "!", "pipewiresink",
                               "stream-properties=\"p,media.class=Video/Source,node.name=" + name + "\""},
      child_env, dir_ / "gstreamer.log");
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
  Picture picture{};
  std::uint32_t fps = 30;
  spa_video_info_raw format{};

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

  static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    spa_format_video_raw_parse(param, &self->format);
    const std::uint32_t stride = 4 * self->format.size.width;
    std::uint8_t buffer[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1];
    params[0] = static_cast<spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(static_cast<int>(stride * self->format.size.height)), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(static_cast<int>(stride))));
    pw_stream_update_params(self->stream, params, 1);
  }

  static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<Impl*>(data);
    pw_loop* loop = pw_thread_loop_get_loop(self->loop);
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
      const std::uint32_t n = std::min(bytes, d.maxsize);
      auto* out = static_cast<std::uint8_t*>(d.data);
      for (std::uint32_t i = 0; i + 4 <= n; i += 4) std::memcpy(out + i, self->picture.bytes, 4);
      d.chunk->offset = d.maxsize;
      d.chunk->size = n;
      d.chunk->stride = 0;
    }
    pw_stream_queue_buffer(self->stream, b);
  }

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
  s.timer = pw_loop_add_timer(pw_thread_loop_get_loop(s.loop), &Impl::on_timeout, &s);
  const auto offer = s.enum_format(fps);
  const spa_pod* params[1] = {reinterpret_cast<const spa_pod*>(offer.data())};
  pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  pw_thread_loop_unlock(s.loop);
}

TestVideoSource::~TestVideoSource() {
  Impl& s = *impl_;
  pw_thread_loop_lock(s.loop);
  pw_loop_destroy_source(pw_thread_loop_get_loop(s.loop), s.timer);
  pw_stream_destroy(s.stream);
  pw_core_disconnect(s.core);
  pw_thread_loop_unlock(s.loop);
  pw_thread_loop_stop(s.loop);
  pw_context_destroy(s.context);
  pw_thread_loop_destroy(s.loop);
}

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
      kPatience);
  return id;
}

void TestVideoSource::change(Picture picture) {
  pw_thread_loop_lock(impl_->loop);
  impl_->picture = picture;
  const auto offer = impl_->enum_format(impl_->fps);
  const spa_pod* params[1] = {reinterpret_cast<const spa_pod*>(offer.data())};
  pw_stream_update_params(impl_->stream, params, 1);
  pw_thread_loop_unlock(impl_->loop);
}


namespace {

constexpr std::size_t kWindow = 2400;  // 50 ms

struct Window {
  double hz;  // from the rising zero crossings
  double rms;
};

std::vector<Window> windows(const std::vector<float>& samples) {
  std::vector<Window> out;
  for (std::size_t w = 0; w + kWindow <= samples.size(); w += kWindow) {
    int rising = 0;
    double sum = 0;
    for (std::size_t i = w; i < w + kWindow; ++i) {
      if (i > w && samples[i - 1] < 0 && samples[i] >= 0) ++rising;
      sum += static_cast<double>(samples[i]) * samples[i];
    }
    out.push_back({rising * 48000.0 / kWindow, std::sqrt(sum / kWindow)});
  }
  return out;
}

}  // namespace

std::size_t tone_windows(const std::vector<float>& samples, double hz, double min_rms, double max_rms) {
  std::size_t held = 0;
  for (const auto& w : windows(samples)) {
    held += std::abs(w.hz - hz) <= 48000.0 / kWindow + 0.1 && w.rms >= min_rms && w.rms <= max_rms ? 1 : 0;
  }
  return held;
}

}  // namespace korvane::testing
