#include "korvane/capture/pipewire_capture.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/param.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvane/capture/stream_format.hpp"

namespace korvane::capture {

void RunState::set(pw_main_loop* loop) {
  std::lock_guard lock(mutex_);
  loop_ = loop;
}

void RunState::quit() {
  // Under the lock: the capture thread clears the loop before destroying it.
  std::lock_guard lock(mutex_);
  if (loop_ != nullptr) pw_main_loop_quit(loop_);
}

void RunState::mark_finished() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  finished_changed_.notify_all();
}

void RunState::wait_finished() {
  std::unique_lock lock(mutex_);
  finished_changed_.wait(lock, [&] { return finished_; });
}

namespace {

// The listener's user data, owned by the capture thread for the stream's life; touched only on
// that thread, inside the main loop.
struct StreamContext {
  std::function<bool(const CapturedFrame&)> on_frame;
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  std::function<void()> on_end;  // empty once called or released
  StreamFormat format;
  std::vector<std::uint8_t> conversion;
};

void on_stream_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto& ctx = *static_cast<StreamContext*>(data);
  if (state != PW_STREAM_STATE_UNCONNECTED && state != PW_STREAM_STATE_ERROR) return;
  if (auto end = std::exchange(ctx.on_end, nullptr)) {
    try {
      end();
    } catch (...) {
    }
  }
  pw_main_loop_quit(ctx.loop);
}

void on_stream_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
  auto& ctx = *static_cast<StreamContext*>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  ctx.format = read_format({reinterpret_cast<const std::uint8_t*>(param), SPA_POD_SIZE(param)});
}

void on_stream_process(void* data) {
  auto& ctx = *static_cast<StreamContext*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(ctx.stream);
  if (buffer == nullptr) return;
  bool go_on = true;
  const spa_buffer* b = buffer->buffer;
  if (ctx.format.format != PixelFormat::None && b->n_datas > 0) {
    const spa_data& d = b->datas[0];
    const BufferBlock block{.data = static_cast<const std::uint8_t*>(d.data),
                           .maxsize = d.maxsize,
                           .has_chunk = d.chunk != nullptr,
                           .offset = d.chunk != nullptr ? d.chunk->offset : 0,
                           .size = d.chunk != nullptr ? d.chunk->size : 0,
                           .stride = d.chunk != nullptr ? d.chunk->stride : 0};
    // Nothing may escape into PipeWire's C code: a failure loses this frame only.
    try {
      if (auto frame = frame_from_block(ctx.format, block, ctx.conversion)) go_on = ctx.on_frame(*frame);
    } catch (...) {
    }
  }
  // The buffer goes back before the loop is told to end.
  pw_stream_queue_buffer(ctx.stream, buffer);
  if (!go_on) pw_main_loop_quit(ctx.loop);
}

constexpr pw_stream_events kStreamEvents{.version = 2,
                                         .destroy = nullptr,
                                         .state_changed = &on_stream_state_changed,
                                         .control_info = nullptr,
                                         .io_changed = nullptr,
                                         .param_changed = &on_stream_param_changed,
                                         .add_buffer = nullptr,
                                         .remove_buffer = nullptr,
                                         .process = &on_stream_process,
                                         .drained = nullptr,
                                         .command = nullptr,
                                         .trigger_done = nullptr};

// Connects to PipeWire over the portal's descriptor and runs the stream until the capture
// ends. Reports the start itself; gives the failed piece when there was no start.
std::optional<std::string> run_stream(CaptureThreadInputs& in, int fd, std::uint32_t node) {
  pw_init(nullptr, nullptr);
  pw_main_loop* loop = pw_main_loop_new(nullptr);
  if (loop == nullptr) {
    ::close(fd);
    return "Hauptschleife";
  }
  pw_context* context = pw_context_new(pw_main_loop_get_loop(loop), nullptr, 0);
  if (context == nullptr) {
    pw_main_loop_destroy(loop);
    ::close(fd);
    return "Kontext";
  }
  // From here on the descriptor belongs to PipeWire.
  pw_core* core = pw_context_connect_fd(context, fd, nullptr, 0);
  if (core == nullptr) {
    pw_context_destroy(context);
    pw_main_loop_destroy(loop);
    return "Verbindung";
  }
  // The session manager must never move the stream to another source: when the shared screen
  // goes, the stream ends (and with it the share) instead.
  pw_stream* stream = pw_stream_new(core, "korvane-screen",
                                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                      PW_KEY_MEDIA_ROLE, "Screen", PW_KEY_NODE_DONT_RECONNECT, "true",
                                                      nullptr));
  if (stream == nullptr) {
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(loop);
    return "Strom";
  }
  StreamContext ctx{.on_frame = std::move(in.on_frame),
                    .loop = loop,
                    .stream = stream,
                    .on_end = std::move(in.on_end),
                    .format = {},
                    .conversion = {}};
  spa_hook listener{};
  pw_stream_add_listener(stream, &listener, &kStreamEvents, &ctx);
  const PodWords offer = build_enum_format(in.fps);
  const spa_pod* params[1] = {reinterpret_cast<const spa_pod*>(offer.data())};
  std::optional<std::string> failure;
  if (pw_stream_connect(stream, PW_DIRECTION_INPUT, node,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
                        1) < 0) {
    failure = "Verbinden des Stroms";
  } else {
    // The loop is in the run state before the start is reported: a stop that follows finds it.
    in.run_state->set(loop);
    in.report({});
    pw_main_loop_run(loop);
    in.run_state->set(nullptr);
  }
  // No state change from here on (the disconnect's included) reaches the end callback.
  ctx.on_end = nullptr;
  pw_stream_disconnect(stream);
  pw_stream_destroy(stream);
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(loop);
  return failure;
}

}  // namespace

void run_pipewire_capture(CaptureThreadInputs in) {
  struct Finish {
    RunState& state;
    ~Finish() { state.mark_finished(); }
  } finish{*in.run_state};
  if (auto ready = portal_runtime_ready(); !ready) {
    in.report(std::unexpected(CaptureError::capture(ready.error())));
    return;
  }
  auto session = open_screencast_session(in.portal, in.window);
  if (!session) {
    in.report(std::unexpected(session.error()));
    return;
  }
  const std::uint32_t node = session->node_id();
  if (auto failed = run_stream(in, session->take_pipewire_fd(), node)) {
    // Reported once every PipeWire object is gone, before the portal session ends.
    in.report(std::unexpected(CaptureError::capture("PipeWire: " + *failed)));
  }
  close_screencast_session(*session);
}

void stop_capture(RunState& state, std::thread& thread) {
  state.quit();
  if (thread.joinable()) thread.join();
}

}  // namespace korvane::capture
