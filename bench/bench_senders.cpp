/*
 * Encodes a short synthetic H.264 clip and plays it in a loop as the camera of a client that runs
 * inside the benchmark process. The constructor signs in, joins a voice room and turns the camera
 * on, all through the same dispatcher that later takes the frames. A failed step leaves its reason
 * in a string, so callers check ok() before start(). A thread of its own then sends frames at a
 * fixed rate and counts them as sent or refused until stop() joins it.
 */
#include "bench_senders.hpp"

#include <chrono>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvane/capture/encoder.hpp"
#include "korvane/desktop/app.hpp"
#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/instances.hpp"
#include "korvane/desktop/runtime.hpp"
#include "korvane/desktop/voice_manager.hpp"
#include "korvane/desktop/voice_session.hpp"
#include "korvane/testing/demo_community.hpp"
#include "korvane/testing/fake_audio_host.hpp"
#include "korvane/testing/voice_rooms.hpp"
#include "korvane/wire/reader.hpp"

namespace korvane::desktop::shell::testing {

using namespace std::chrono_literals;

EncodedClip encode_clip(std::uint16_t width, std::uint16_t height, int count) {
  capture::H264Encoder encoder(30, 2'500'000);
  capture::I420Planes planes;
  planes.allocate({width, height});
  EncodedClip clip{capture::kH264Codec, width, height, {}};
  for (int i = 0; i < count; ++i) {
    // A shade that changes with the frame and a square that moves across.
    for (std::uint32_t row = 0; row < height; ++row) {
      for (std::uint32_t col = 0; col < width; ++col) {
        // The square moves 15 pixels per frame: columns 100 to 299 at frame 0, 250 to 449 at frame
        // 10. Its luma of 235 stands out, as the background stays within 16 to 215.
        const bool square = col >= 100u + 15u * i && col < 300u + 15u * i && row >= 300 && row < 500;
        planes.y[row * width + col] = square ? 235 : static_cast<std::uint8_t>(16 + (col / 8 + row / 8 + 3 * i) % 200);
      }
    }
    for (auto& c : planes.u) c = static_cast<std::uint8_t>(64 + 2 * i);
    // Frames 0, 45, 90 and so on are forced to be key frames, so a looped clip restarts on one.
    // The 64-bit factor matters: as int, the product would overflow from frame 65 on.
    auto out = encoder.encode(planes.picture(), i % 45 == 0, std::chrono::nanoseconds(std::int64_t{i} * 33'333'333));
    // A frame without output is skipped, so the clip can hold fewer than count frames.
    if (out && *out) clip.frames.emplace_back((*out)->keyframe, std::string((*out)->data.begin(), (*out)->data.end()));
  }
  return clip;
}

// The runtime is declared before the dispatcher, which is built on it. The mutex guards connected,
// which the event listener sets while the constructor polls it.
struct CameraSender::Impl {
  std::shared_ptr<korvane::testing::FakeHost> host = std::make_shared<korvane::testing::FakeHost>();
  Runtime runtime{1};
  App app;
  Dispatcher dispatcher{runtime};
  std::mutex mutex;
  bool connected = false;
  std::string failure;
  int number = 0;

  // Turns the dispatcher's callback into a blocking call. The promise is shared with the callback,
  // so a reply arriving after the 30 s wait still has somewhere to go. An empty result means the
  // command was not taken or not answered in time.
  std::optional<Reply> invoke(std::string_view name, Args args) {
    auto done = std::make_shared<std::promise<Reply>>();
    auto reply = done->get_future();
    if (!dispatcher.invoke(name, std::move(args), [done](Reply r) { done->set_value(std::move(r)); })) return std::nullopt;
    if (reply.wait_for(30s) != std::future_status::ready) return std::nullopt;
    return reply.get();
  }
  bool call(std::string_view name, const std::string& json) {
    auto r = invoke(name, Args(name, wire::parse(json).value()));
    if (r && *r) return true;
    failure = std::string(name) + ": " + (!r ? "unanswered" : wire::to_json(r->error()));
    return false;
  }
};

CameraSender::CameraSender(const std::filesystem::path& dir, korvane::testing::DemoCommunity& community,
                           korvane::testing::VoiceRooms& rooms, const std::string& name, std::uint64_t room, int number)
    : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  s.number = number;
  s.app.dirs.base = BaseDirs{dir / "cfg", dir / "data", dir / "data/logs"};
  s.app.voice = std::make_shared<VoiceManager>(s.host);
  SessionOptions options;
  options.http.proxy_from_environment = false;
  setup_sessions(s.app, s.runtime.executor(), nullptr, std::move(options));
  register_session_commands(s.dispatcher, s.app.sessions());
  register_voice_commands(s.dispatcher, s.app.voice_commands());
  // Listens before voice_join is sent, so the connected event cannot slip by unseen.
  s.app.events.listen(std::string(kEventVoice), [&s](std::string_view payload) {
    std::lock_guard lock(s.mutex);
    if (payload.find(R"("phase":"connected")") != std::string_view::npos) s.connected = true;
  });
  if (!s.call("connect", R"({"serverUrl":")" + community.origin() + R"(","username":")" + name + R"(","password":")" +
                             korvane::testing::kDemoPassword + R"(","register":true,"remember":false})")) {
    return;
  }
  auto connection = community.server().next_connection(20s);
  if (!connection) {
    s.failure = "no gateway connection";
    return;
  }
  // The room server gets the connection before the loop below waits for the client's gateway.
  rooms.serve(connection, community.user(name).value_or(0));
  // One 20 s deadline covers both waits, for the gateway and for the voice room.
  const auto end = std::chrono::steady_clock::now() + 20s;
  auto gateway = [&] {
    return boost::asio::co_spawn(s.runtime.executor(), s.app.voice->gateway(1), boost::asio::use_future).get().has_value();
  };
  while (!gateway()) {
    if (std::chrono::steady_clock::now() > end) {
      s.failure = "gateway not ready";
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (!s.call("voice_join", R"({"args":{"instance":1,"channel":)" + std::to_string(room) +
                                R"(,"mode":"voice_activity","threshold":-70,"noiseSuppression":false,"autoGain":false,)"
                                R"("input":null,"output":null,"muted":true,"deafened":true}})")) {
    return;
  }
  while (true) {
    {
      std::lock_guard lock(s.mutex);
      if (s.connected) break;
    }
    if (std::chrono::steady_clock::now() > end) {
      s.failure = "not connected to the voice room";
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  s.call("video_set", R"({"screen":false,"camera":true})");
}

// The sending thread ends first because it uses the dispatcher; the runtime stops last because
// leaving and shutdown still need it.
CameraSender::~CameraSender() {
  stop();
  auto& s = *impl_;
  s.call("voice_leave", "{}");
  (void)s.app.instances->shutdown(20s);
  s.runtime.stop();
}

bool CameraSender::ok() const { return impl_->failure.empty(); }
const std::string& CameraSender::failure() const { return impl_->failure; }

// The clip is captured by reference and must outlive the thread; it needs at least one frame, and
// fps must not be zero.
void CameraSender::start(const EncodedClip& clip, int fps) {
  thread_ = std::thread([this, &clip, fps] {
    const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
    auto next = std::chrono::steady_clock::now();
    // Advancing next by the period, not from the current time, lets late frames catch up and keeps
    // the average rate.
    for (std::size_t i = 0; !stop_; ++i, next += period) {
      std::this_thread::sleep_until(next);
      const auto& [key, data] = clip.frames[i % clip.frames.size()];
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      // Milliseconds times 90 give a 90 kHz clock, cut to 32 bits; 1000 ms with number 3 gives
      // 90,003.
      const auto stamp = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms) * 90 + static_cast<std::uint64_t>(impl_->number));
      std::string body;
      // The 11 fixed bytes are source, key flag, four of timestamp, four of size and the codec's
      // length. Numbers go high byte first: a width of 1280 becomes 5, 0.
      body.reserve(11 + clip.codec.size() + data.size());
      body += static_cast<char>(2);  // camera
      body += static_cast<char>(key ? 1 : 0);
      for (int shift : {24, 16, 8, 0}) body += static_cast<char>((stamp >> shift) & 0xff);
      for (std::uint16_t v : {clip.width, clip.height}) {
        body += static_cast<char>(v >> 8);
        body += static_cast<char>(v & 0xff);
      }
      body += static_cast<char>(clip.codec.size());
      body += clip.codec;
      body += data;
      auto r = impl_->invoke("video_frame", Args("video_frame", RawBody{std::move(body), {}}));
      ++(r && *r ? sent_ : refused_);
    }
  });
}

void CameraSender::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvane::desktop::shell::testing
