#pragma once

// A voice session on its own single-threaded context with everything a join would give it: a
// gateway queue the caller reads and answers as the server would, a capture queue to feed, the
// playback ring to drain, and the status, key-frame and video sinks recorded. Shared by the session
// tests and the voice benchmark.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "korvane/desktop/voice_session.hpp"
#include "korvane/testing/media_relay.hpp"

namespace korvane::desktop {

// For readable test failures: "failed UiError { code: VoiceFailed, detail: ... }".
inline void PrintTo(const SessionEnd& end, std::ostream* os) {
  constexpr std::array<const char*, 3> kinds = {"left", "replaced", "failed"};
  *os << kinds[static_cast<std::size_t>(end.kind)];
  if (end.error) *os << " " << end.error->debug();
}

}  // namespace korvane::desktop

namespace korvane::desktop::testing {

inline constexpr ChannelId kRoom{9};
inline constexpr auto kRigLimit = std::chrono::seconds(20);

using Ticket = std::array<std::uint8_t, 16>;

inline Ticket ticket_of(std::uint8_t n) {
  Ticket t{};
  t.fill(n);
  return t;
}

inline VoiceCommand event(VoiceEvent e) { return VoiceCommand{VoiceCommand::Event{std::move(e)}}; }

// The room's ready event for the relay, with the ticket filled with `ticket` (cut to `ticket_size`
// bytes).
inline VoiceCommand ready(const korvane::testing::MediaRelay &relay, std::uint8_t ticket, std::uint32_t participant,
                          bool create, std::size_t ticket_size = 16) {
  const Ticket t = ticket_of(ticket);
  return event(VoiceEvent{
      VoiceEvent::Ready{kRoom, relay.address(),
                        wire::OpaqueBytes{wire::Bytes(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(ticket_size))},
                        participant, create}});
}

// "join_voice", "voice_commit", ...
inline std::string kind_of(const sdk::ClientMessage &m) {
  const std::string json = m.to_json();
  const auto at = json.find("\"op\":\"") + 6;
  return json.substr(at, json.find('"', at) - at);
}

class SessionRig {
 public:
  struct Video {
    std::uint64_t user;
    VideoSource source;
    std::vector<std::uint8_t> data;
  };

  explicit SessionRig(std::uint64_t user, VoiceSessionStart overrides = {})
      : guard_(boost::asio::make_work_guard(io_)) {
    namespace asio = boost::asio;
    auto [gateway, outbox] = sdk::GatewayOutbox::make(io_.get_executor());
    outbox_.emplace(std::move(outbox));
    auto [capture_tx, capture_rx] = media::make_capture_queue();
    capture = std::move(capture_tx);
    auto [command_tx, command_rx] = make_command_queue();
    commands = std::move(command_tx);
    auto [ring, consumer] = media::PlaybackRing::create(48000);
    played = std::move(consumer);

    VoiceSessionStart start = std::move(overrides);
    start.instance = 3;
    start.channel = kRoom;
    start.user = UserId{user};
    start.gateway = std::move(gateway);
    start.playback = std::make_shared<media::PlaybackHandle>(std::move(ring));
    start.capture = std::move(capture_rx);
    start.commands = std::move(command_rx);
    start.status_sink = [this](const VoiceStatus &s) { record([&] { statuses.push_back(s); }); };
    start.keyframe_sink = [this](VideoSource s) { record([&] { keyframes.push_back(s); }); };
    start.video_sink = [this](UserId u, VideoSource s, const media::VideoFrame &f) {
      record([&] { videos.push_back({u.value, s, f.data}); });
    };
    end_ = asio::co_spawn(asio::make_strand(io_), run_voice_session(std::move(start)), asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SessionRig() {
    if (commands) (void)commands.push(VoiceCommand{VoiceCommand::Leave{}});
    if (end_.valid()) end_.wait_for(kRigLimit);
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  SessionRig(const SessionRig &) = delete;
  SessionRig &operator=(const SessionRig &) = delete;

  bool send(VoiceCommand c) { return commands.push(std::move(c)) == media::PushResult::ok; }

  // The next gateway message the session sent, waited for.
  std::optional<sdk::ClientMessage> next_message() {
    auto f = boost::asio::co_spawn(io_, outbox_->next(), boost::asio::use_future);
    if (f.wait_for(kRigLimit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  std::string next_json() {
    auto m = next_message();
    return m ? m->to_json() : "(nothing)";
  }
  // Whether a message waits now.
  bool message_waiting() {
    return on_io([this] { return outbox_->try_next().has_value(); });
  }
  // The gateway connection goes: later sends fail.
  void close_gateway() {
    on_io([this] {
      outbox_->close();
      return true;
    });
  }

  // How the session ended, waited for.
  std::optional<SessionEnd> end() {
    if (end_.wait_for(kRigLimit) != std::future_status::ready) return std::nullopt;
    return end_.get();
  }

  // Waits until the recorded state satisfies `done` (read under the lock).
  bool wait(const std::function<bool()> &done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kRigLimit, done);
  }
  // Whether any status so far satisfies `f`, waited for.
  bool ever(const std::function<bool(const VoiceStatus &)> &f) {
    return wait([&] { return std::any_of(statuses.begin(), statuses.end(), f); });
  }
  std::optional<VoiceStatus> last_status() {
    std::lock_guard lock(mutex_);
    if (statuses.empty()) return std::nullopt;
    return statuses.back();
  }
  bool connected() {
    return wait([&] { return !statuses.empty() && statuses.back().connected; });
  }

  // Drains the playback ring until a sample louder than `level` comes out, or `samples` were played
  // without one.
  bool hears(float level, std::size_t samples = 48000 * 10) {
    std::vector<float> block(960);
    const auto until = std::chrono::steady_clock::now() + kRigLimit;
    std::size_t heard = 0;
    while (heard < samples && std::chrono::steady_clock::now() < until) {
      const std::size_t n = played.pop(block);
      for (std::size_t i = 0; i < n; ++i) {
        if (std::abs(block[i]) > level) return true;
      }
      heard += n;
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  media::CaptureSender capture;
  CommandSender commands;
  // The output device's end of the playback ring.
  media::RingConsumer played;
  // Written on the session's thread; read under the lock (wait, ever) or once waited for.
  std::vector<VoiceStatus> statuses;
  std::vector<VideoSource> keyframes;
  std::vector<Video> videos;

 private:
  template <class F>
  void record(F f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }
  template <class F>
  bool on_io(F f) {
    return boost::asio::co_spawn(
               io_, [f]() -> boost::asio::awaitable<bool> { co_return f(); }, boost::asio::use_future)
        .get();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::optional<sdk::GatewayOutbox> outbox_;
  std::future<SessionEnd> end_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Two sessions on one relay that admits tickets 1 and 2 as participants 41 and 42, each one's
// join_voice read already (`joined`: both sent it first).
struct TwoSessions {
  TwoSessions(std::uint64_t first, std::uint64_t second) : a(first), b(second) {
    relay.admit(ticket_of(1), 41);
    relay.admit(ticket_of(2), 42);
    const auto first_join = a.next_message();
    const auto second_join = b.next_message();
    joined = first_join && second_join && kind_of(*first_join) == "join_voice" && kind_of(*second_join) == "join_voice";
  }
  korvane::testing::MediaRelay relay;
  SessionRig a;
  SessionRig b;
  bool joined = false;
};

// The room server's part for two members (ticket 1 and participant 41 for the creator, ticket 2 and
// 42 for the joiner): the joiner's key package becomes the creator's add_member, whose commit
// brings the joiner in with the Welcome. Whether each step came.
inline bool form_room(SessionRig &creator, std::uint64_t joiner_user, SessionRig &joiner,
                      const korvane::testing::MediaRelay &relay) {
  creator.send(ready(relay, 1, 41, true));
  joiner.send(ready(relay, 2, 42, false));
  auto key_package = joiner.next_message();
  if (!key_package || kind_of(*key_package) != "voice_key_package") return false;
  const auto &kp = std::get<sdk::ClientMessage::VoiceKeyPackage>(key_package->v);
  creator.send(event(VoiceEvent{VoiceEvent::AddMember{kRoom, UserId{joiner_user}, wire::OpaqueBytes{kp.key_package}}}));
  auto commit = creator.next_message();
  if (!commit || kind_of(*commit) != "voice_commit") return false;
  const auto &welcome = std::get<sdk::ClientMessage::VoiceCommit>(commit->v).welcome;
  if (!welcome || welcome->user != UserId{joiner_user}) return false;
  joiner.send(event(VoiceEvent{VoiceEvent::Welcome{kRoom, wire::OpaqueBytes{welcome->welcome}}}));
  return true;
}

// A sine of `amplitude` at 440 Hz, frame `n` of a continuous tone.
inline media::CaptureFrame tone(std::size_t n, float amplitude = 0.14f) {
  media::CaptureFrame f(960);
  for (std::size_t i = 0; i < f.size(); ++i) {
    f[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * double(n * 960 + i) / 48000.0));
  }
  return f;
}

}  // namespace korvane::desktop::testing
