// Voice rooms end to end: programs in one process, each signed in to the local instance server,
// join through voice_join; the server's voice signalling forms the room's group, the loopback
// media relay carries their audio, and the fake audio devices speak and listen.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "korvane/desktop/app.hpp"
#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/instances.hpp"
#include "korvane/desktop/runtime.hpp"
#include "korvane/desktop/voice_manager.hpp"
#include "korvane/desktop/voice_session.hpp"
#include "korvane/testing/fake_audio_host.hpp"
#include "korvane/testing/instance_server.hpp"
#include "korvane/testing/media_relay.hpp"
#include "korvane/testing/voice_rooms.hpp"
#include "test_support.hpp"
#include "voice_support.hpp"

namespace korvane::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korvane::testing::FakeHost;
using korvane::testing::LocalInstanceServer;
using korvane::testing::MediaRelay;
using korvane::testing::RecordedRequest;
using korvane::testing::VoiceRooms;
using media::Direction;

constexpr auto kJoinLimit = 20s;
constexpr std::uint64_t kRoomId = 11;

// An instance server whose accounts are named "u<user id>": signing in as "u1001" is user 1001.
class Accounts {
 public:
  Accounts() {
    server.set_rest_handler([this](const RecordedRequest& r) { return answer(r); });
    server.set_script({.hello = LocalInstanceServer::hello(60000),
                       .ready = std::nullopt,
                       .ack_heartbeats = true,
                       .on_identify = [this](const std::string& identify) -> std::optional<std::string> {
                         std::lock_guard lock(mutex_);
                         auto it = tokens_.find(LocalInstanceServer::identify_token(identify));
                         if (it == tokens_.end()) return LocalInstanceServer::invalid_session(R"("Sitzung unbekannt")");
                         return LocalInstanceServer::ready(it->second, LocalInstanceServer::snapshot());
                       }});
  }

  LocalInstanceServer server;

 private:
  korvane::testing::Reply answer(const RecordedRequest& r) {
    using korvane::testing::Reply;
    if (r.method == "POST" && r.target == "/api/v1/auth/login") {
      const std::string user = VoiceRooms::value_of(r.body, "username").value_or("u0").substr(1);
      std::lock_guard lock(mutex_);
      const std::string token = "tok-" + user;
      tokens_[token] = std::stoull(user);
      return Reply::json(200, R"({"token":")" + token + R"(","user":)" + user + "}");
    }
    if (r.method == "POST" && r.target == "/api/v1/auth/logout") return Reply::empty(204);
    return Reply::json(404, R"({"code":"not_found","message":"unbekannt"})");
  }

  std::mutex mutex_;
  std::map<std::string, std::uint64_t> tokens_;
};

std::size_t count_of(const std::vector<std::string>& ops, const std::string& op) {
  return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), op));
}

// The JSON args of voice_join for a room of instance `instance`.
std::string join_args(std::uint32_t instance, std::uint64_t channel, bool muted = false) {
  return R"({"args":{"instance":)" + std::to_string(instance) + R"(,"channel":)" + std::to_string(channel) +
         R"(,"mode":"voice_activity","threshold":-70,"noiseSuppression":false,"autoGain":false,)"
         R"("input":null,"output":null,"muted":)" +
         (muted ? "true" : "false") + R"(,"deafened":false}})";
}

// A member of a JSON text, as JSON text ("absent" when it is not there).
std::string member(const std::string& json, std::string_view path) {
  auto v = wire::parse(json);
  if (!v) return "unreadable";
  const wire::Value* at = &*v;
  std::size_t from = 0;
  while (at != nullptr && from <= path.size()) {
    const auto dot = path.find('.', from);
    const auto key = path.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    at = at->is_object() ? at->find(key) : nullptr;
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return at ? wire::to_json(*at) : "absent";
}

// One program: signed in to the server's instances as `user`, its voice commands, fake audio
// devices whose output is drained as a sound card would, and its korvane://voice events.
class Program {
 public:
  // `served_as`: the user the server's voice signalling takes this one for, when not itself.
  Program(Accounts& accounts, VoiceRooms& rooms, std::uint64_t user, std::optional<std::uint64_t> served_as = {})
      : user_(user) {
    app.dirs.base = BaseDirs{dir / "cfg", dir / "data", dir / "data/logs"};
    app.voice = std::make_shared<VoiceManager>(host);
    SessionOptions options;
    options.http.proxy_from_environment = false;
    options.gateway.handshake_limit = 10s;
    setup_sessions(app, runtime.executor(), nullptr, std::move(options));
    register_session_commands(dispatcher, app.sessions());
    register_voice_commands(dispatcher, app.voice_commands());
    app.events.listen(std::string(kEventVoice), [this](std::string_view payload) {
      std::lock_guard lock(mutex_);
      voice_events_.emplace_back(payload);
      changed_.notify_all();
    });
    sign_in(accounts, rooms, user, served_as);
    sound_card_ = std::thread([this] { drain_output(); });
  }
  ~Program() {
    stop_ = true;
    sound_card_.join();
    const std::size_t from = events_so_far();
    if (call("voice_leave", "{}") == "ok null") {
      wait_event([](const std::string& e) { return member(e, "status") == "null"; }, from);
    }
    EXPECT_TRUE(app.instances->shutdown(kJoinLimit));
    runtime.stop();
  }

  // Signs in once more as `user`: the next instance id.
  void sign_in(Accounts& accounts, VoiceRooms& rooms, std::uint64_t user,
               std::optional<std::uint64_t> served_as = {}) {
    const std::string reply = call("connect", R"({"serverUrl":")" + accounts.server.origin() + R"(","username":"u)" +
                                                  std::to_string(user) +
                                                  R"(","password":"pw","register":false,"remember":false})");
    ASSERT_TRUE(reply.starts_with("ok ")) << reply;
    auto connection = accounts.server.next_connection(kJoinLimit);
    ASSERT_TRUE(connection);
    rooms.serve(connection, served_as.value_or(user));
    const auto instance = static_cast<std::uint32_t>(++instances_);
    ASSERT_TRUE(testing::eventually([&] { return testing::run(runtime, app.voice->gateway(instance)).has_value(); }));
  }

  std::string call(std::string_view name, std::string_view args) { return testing::call(dispatcher, name, args); }
  std::string join(std::uint32_t instance = 1, std::uint64_t channel = kRoomId) {
    return call("voice_join", join_args(instance, channel));
  }

  // Waits until some korvane://voice payload satisfies `f`; its payload, or none.
  std::optional<std::string> wait_event(const std::function<bool(const std::string&)>& f, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, kJoinLimit, [&] {
      for (std::size_t i = from; i < voice_events_.size(); ++i) {
        if (f(voice_events_[i])) {
          found = voice_events_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t events_so_far() {
    std::lock_guard lock(mutex_);
    return voice_events_.size();
  }
  std::string last_event() {
    std::lock_guard lock(mutex_);
    return voice_events_.empty() ? "" : voice_events_.back();
  }
  // The verification code the page shows now ("null" before a group exists).
  std::string code() { return member(last_event(), "status.group_code"); }
  bool connected_in(std::uint64_t channel) {
    return wait_event([&](const std::string& e) {
             return member(e, "status.phase") == R"("connected")" &&
                    member(e, "status.channel") == std::to_string(channel);
           })
        .has_value();
  }

  // A 440 Hz tone into the microphone, 25 frames of 20 ms at once.
  void speak() {
    auto mic = host->open(Direction::input);
    if (!mic) return;
    std::vector<float> buffer(2 * 960);
    for (std::size_t frame = 0; frame < 25; ++frame) {
      for (std::size_t i = 0; i < 960; ++i) {
        const float s =
            0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * double(frame * 960 + i) / 48000.0));
        buffer[2 * i] = buffer[2 * i + 1] = s;
      }
      mic->data(media::SampleBuffer{media::SampleFormat::f32, buffer.data(), buffer.size()});
    }
  }
  // Whether the speaker is heard here (played loud, and listed as speaking): it speaks again
  // until it is, a bounded number of times.
  bool hears(Program& speaker) {
    const std::size_t from = events_so_far();
    loudest_ = 0.0f;
    for (int round = 0; round < 40; ++round) {
      speaker.speak();
      if (testing::eventually([&] { return loudest_.load() > 0.05f && heard_speaking(speaker.user(), from); }, 300ms))
        return true;
    }
    return false;
  }
  // Whether a korvane://voice payload from event `from` on satisfies `f` now.
  bool any_event(const std::function<bool(const std::string&)>& f, std::size_t from) {
    std::lock_guard lock(mutex_);
    return std::any_of(voice_events_.begin() + static_cast<std::ptrdiff_t>(std::min(from, voice_events_.size())),
                       voice_events_.end(), f);
  }
  // Whether this program's status listed `user` among the speakers, from event `from` on.
  bool heard_speaking(std::uint64_t user, std::size_t from) {
    const std::string id = std::to_string(user);
    return any_event([&](const std::string& e) { return member(e, "status.speaking").find(id) != std::string::npos; },
                     from);
  }

  std::uint64_t user() const { return user_; }

  testing::TempDir dir;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  Runtime runtime{2};
  App app;
  Dispatcher dispatcher{runtime};

 private:
  // 10 ms of stereo output every few milliseconds, as the device's callback would take it.
  void drain_output() {
    std::vector<float> buffer(2 * 480);
    while (!stop_) {
      if (auto out = host->open(Direction::output)) {
        out->data(media::SampleBuffer{media::SampleFormat::f32, buffer.data(), buffer.size()});
        float peak = 0.0f;
        for (float s : buffer) peak = std::max(peak, std::abs(s));
        float seen = loudest_.load();
        while (peak > seen && !loudest_.compare_exchange_weak(seen, peak)) {
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::uint64_t user_;
  int instances_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> voice_events_;
  std::atomic<float> loudest_{0.0f};
  std::atomic<bool> stop_{false};
  std::thread sound_card_;
};

// Whether a console line holding `text` was logged, waited for.
bool logged(const testing::LogCapture& log, std::string_view text) {
  return testing::eventually([&] {
    const auto lines = log.console();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  });
}

// Whether every program shows the same verification code, and not `other_than`.
bool same_code(std::initializer_list<Program*> programs, const std::string& other_than = "null") {
  return testing::eventually([&] {
    const std::string first = (*programs.begin())->code();
    if (first == "null" || first == other_than) return false;
    for (Program* p : programs) {
      if (p->code() != first) return false;
    }
    return true;
  });
}

TEST(VoiceRoom, ThreeFormOneGroupHearEachOtherAndFollowEveryChange) {
  testing::LogCapture log;
  MediaRelay relay;
  Accounts accounts;
  VoiceRooms rooms(relay);
  Program a(accounts, rooms, 1001), b(accounts, rooms, 1002), c(accounts, rooms, 1003);

  // The first creates the group; each later one is added by it.
  ASSERT_EQ(a.join(), "ok null");
  ASSERT_TRUE(a.connected_in(kRoomId));
  ASSERT_EQ(b.join(), "ok null");
  ASSERT_TRUE(b.connected_in(kRoomId));
  ASSERT_EQ(c.join(), "ok null");
  ASSERT_TRUE(c.connected_in(kRoomId));
  EXPECT_EQ(rooms.group(kRoomId), (std::vector<std::uint64_t>{1001, 1002, 1003}));
  ASSERT_TRUE(same_code({&a, &b, &c}));
  const std::string three = a.code();
  EXPECT_EQ(rooms.messages(1002, "join_voice"),
            std::vector<std::string>{R"({"op":"join_voice","d":{"channel":11,"self_muted":false,"self_deafened":false}})"});

  // Each one's microphone is heard by the two others.
  for (Program* speaker : {&a, &b, &c}) {
    for (Program* listener : {&a, &b, &c}) {
      if (listener == speaker) continue;
      SCOPED_TRACE(std::to_string(speaker->user()) + " to " + std::to_string(listener->user()));
      EXPECT_TRUE(listener->hears(*speaker));
    }
  }

  // A key package that names another user than the one to add is refused; the committer stays.
  const std::string b_package = *VoiceRooms::value_of(rooms.messages(1002, "voice_key_package").at(0), "key_package");
  const std::size_t a_commits = rooms.messages(1001, "voice_commit").size();
  rooms.send_event(1001, R"({"kind":"add_member","channel":11,"user":1005,"key_package":")" + b_package + "\"}");

  // The third is taken out without being told: the others move on to a new epoch and code.
  rooms.remove(1003, false);
  ASSERT_TRUE(same_code({&a, &b}, three));
  const std::string two = a.code();
  EXPECT_EQ(c.code(), three);
  EXPECT_EQ(rooms.messages(1001, "voice_commit").size(), a_commits + 1);  // the removal only
  EXPECT_TRUE(logged(log, "Voice: Mitglied 1005 nicht aufgenommen: MLS: key package is not for user 1005"));

  // A fourth joins: the code changes for everyone in the group.
  Program d(accounts, rooms, 1004);
  ASSERT_EQ(d.join(), "ok null");
  ASSERT_TRUE(d.connected_in(kRoomId));
  ASSERT_TRUE(same_code({&a, &b, &d}, two));
  EXPECT_NE(a.code(), three);

  // Two epochs on, the removed one's frames no longer open: what it says before the fourth
  // speaks is never mixed, while the fourth is heard. What it said while still a member (one
  // spurt of continuous timestamps) is played out first.
  ASSERT_TRUE(testing::eventually(
      [&] { return member(a.last_event(), "status.speaking").find("1003") == std::string::npos; }));
  const std::size_t mark = a.events_so_far();
  const auto hops_of_c = [&] {
    const auto hops = relay.audio_hops();
    return std::count_if(hops.begin(), hops.end(), [](const MediaRelay::AudioHop& h) { return h.participant == 3; });
  };
  const auto before = hops_of_c();
  c.speak();
  ASSERT_TRUE(testing::eventually([&] { return hops_of_c() >= before + 20; }));
  EXPECT_TRUE(a.hears(d));
  EXPECT_FALSE(a.heard_speaking(1003, mark));
}

TEST(VoiceRoom, MovedRemovedAndRejected) {
  MediaRelay relay;
  Accounts accounts;
  VoiceRooms rooms(relay);
  Program a(accounts, rooms, 1001), b(accounts, rooms, 1002);
  ASSERT_EQ(a.join(), "ok null");
  ASSERT_TRUE(a.connected_in(kRoomId));
  ASSERT_EQ(b.join(), "ok null");
  ASSERT_TRUE(same_code({&a, &b}));

  // Moved: the join in the new room carries the flags last announced; it forms a group there.
  ASSERT_EQ(b.call("voice_mute", R"({"muted":true})"), "ok null");
  ASSERT_TRUE(rooms.wait_ops(1002, [](const auto& ops) { return count_of(ops, "update_voice_state") == 1; }));
  rooms.move(1002, 12);
  ASSERT_TRUE(b.connected_in(12));
  EXPECT_EQ(rooms.messages(1002, "join_voice").back(),
            R"({"op":"join_voice","d":{"channel":12,"self_muted":true,"self_deafened":false}})");
  EXPECT_TRUE(testing::eventually([&] { return rooms.group(kRoomId) == std::vector<std::uint64_t>{1001}; }));

  // Removed: the session ends with its code, and says it left.
  rooms.remove(1001, true);
  const auto removed = a.wait_event([](const std::string& e) { return member(e, "status") == "null"; });
  ASSERT_TRUE(removed);
  EXPECT_EQ(member(*removed, "error"), R"({"code":"voice_removed","detail":null})");
  EXPECT_TRUE(rooms.wait_ops(1001, [](const auto& ops) { return count_of(ops, "leave_voice") == 1; }));
  EXPECT_EQ(a.call("voice_leave", "{}"), R"(err {"code":"no_voice_session","detail":null})");

  // Rejected: the server's reason.
  rooms.reject_next_join("Raum ist voll");
  const std::size_t from = a.events_so_far();
  ASSERT_EQ(a.join(), "ok null");
  const auto rejected = a.wait_event([](const std::string& e) { return member(e, "status") == "null"; }, from);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(member(*rejected, "error"), R"({"code":"voice_rejected","detail":"Raum ist voll"})");
}

// A member whose key package names another user than the server's is left out: the committer
// warns and goes on, and the room's others still hear each other. A Welcome made by another
// room's group ends the waiting member's session.
TEST(VoiceRoom, AKeyPackageForAnotherUserAndAWelcomeOfAnotherRoomAreRefused) {
  testing::LogCapture log;
  MediaRelay relay;
  Accounts accounts;
  VoiceRooms rooms(relay);
  Program a(accounts, rooms, 1001), b(accounts, rooms, 1002);
  Program x(accounts, rooms, 1003, 1005);  // its key package names 1003; the server adds 1005
  ASSERT_EQ(a.join(), "ok null");
  ASSERT_TRUE(a.connected_in(kRoomId));
  ASSERT_EQ(b.join(), "ok null");
  ASSERT_TRUE(same_code({&a, &b}));
  const std::string code = a.code();
  const std::size_t a_commits = rooms.messages(1001, "voice_commit").size();

  ASSERT_EQ(x.join(), "ok null");
  ASSERT_TRUE(rooms.wait_ops(1005, [](const auto& ops) { return count_of(ops, "voice_key_package") == 1; }));
  EXPECT_TRUE(logged(log, "Voice: Mitglied 1005 nicht aufgenommen: MLS: key package is not for user 1005"));
  EXPECT_EQ(rooms.messages(1001, "voice_commit").size(), a_commits);
  EXPECT_EQ(rooms.group(kRoomId), (std::vector<std::uint64_t>{1001, 1002}));
  EXPECT_EQ(a.code(), code);
  EXPECT_TRUE(a.hears(b));
  EXPECT_TRUE(b.hears(a));

  // The second moves to a room of its own and adds the waiting member's key package there; that
  // Welcome, handed to the waiting member for the first room, is refused.
  rooms.move(1002, 12);
  ASSERT_TRUE(b.connected_in(12));
  const std::string package = *VoiceRooms::value_of(rooms.messages(1005, "voice_key_package").at(0), "key_package");
  const std::size_t b_commits = rooms.messages(1002, "voice_commit").size();
  rooms.send_event(1002, R"({"kind":"add_member","channel":12,"user":1003,"key_package":")" + package + "\"}");
  ASSERT_TRUE(rooms.wait_ops(1002, [&](const auto& ops) { return count_of(ops, "voice_commit") == b_commits + 1; }));
  const auto welcome = VoiceRooms::value_of(rooms.messages(1002, "voice_commit").back(), "welcome");
  ASSERT_TRUE(welcome);
  const std::size_t from = x.events_so_far();
  rooms.send_event(1005, R"({"kind":"welcome","channel":11,"welcome":")" + *welcome + "\"}");
  const auto ended = x.wait_event([](const std::string& e) { return member(e, "status") == "null"; }, from);
  ASSERT_TRUE(ended);
  EXPECT_EQ(member(*ended, "error"),
            R"({"code":"voice_failed","detail":"Verschlüsselung: MLS: Welcome is for another group"})");
  EXPECT_TRUE(rooms.wait_ops(1005, [](const auto& ops) { return count_of(ops, "leave_voice") == 1; }));
  EXPECT_EQ(rooms.group(kRoomId), std::vector<std::uint64_t>{1001});
}

// A join replaces the running session. The replaced one tells its server it left, unless the
// new join started on the same instance's connection; a replaced session sends no final event.
TEST(VoiceJoin, AReplacedSessionLeavesUnlessTheJoinTakesItsPlace) {
  MediaRelay relay;
  Accounts accounts;
  VoiceRooms rooms(relay);
  Program p(accounts, rooms, 1001);
  p.sign_in(accounts, rooms, 2001);  // instance 2
  const auto count = [&](std::uint64_t user, const std::string& op) { return rooms.messages(user, op).size(); };

  ASSERT_EQ(p.join(1), "ok null");
  ASSERT_TRUE(p.connected_in(kRoomId));
  const std::size_t mark = p.events_so_far();
  // Another instance: the first room is left, and the replaced session's status does not end
  // (it sends no null status). The join is to a room of another number: the two instances share
  // this one test server, which would otherwise see the leave and the join in either order.
  ASSERT_EQ(p.join(2, 13), "ok null");
  EXPECT_TRUE(rooms.wait_ops(1001, [](const auto& ops) { return count_of(ops, "leave_voice") == 1; }));
  ASSERT_TRUE(p.connected_in(13));
  EXPECT_EQ(rooms.group(kRoomId), std::vector<std::uint64_t>{});
  EXPECT_EQ(rooms.group(13), std::vector<std::uint64_t>{2001});
  EXPECT_FALSE(p.any_event(
      [](const std::string& e) { return member(e, "instance") == "1" && member(e, "status") == "null"; }, mark));

  // The same instance: its new join takes the place of the old one, which sends nothing.
  ASSERT_EQ(p.join(2, 12), "ok null");
  ASSERT_TRUE(p.connected_in(12));
  EXPECT_EQ(count(2001, "join_voice"), 2u);
  EXPECT_EQ(count(2001, "leave_voice"), 0u);

  // A join that fails on the audio devices leaves no session: the replaced one leaves its room.
  {
    std::lock_guard lock(p.host->mutex);
    p.host->missing.insert("default");
  }
  EXPECT_EQ(p.join(1), R"(err {"code":"audio_device","detail":"Gerät fehlt"})");
  EXPECT_TRUE(rooms.wait_ops(2001, [](const auto& ops) { return count_of(ops, "leave_voice") == 1; }));
  // Leaving stops a screen share (its preview too) even without a session.
  p.app.voice->screen().set_preview(true);
  EXPECT_EQ(p.call("voice_leave", "{}"), R"(err {"code":"no_voice_session","detail":null})");
  EXPECT_FALSE(p.app.voice->screen().preview());

  EXPECT_EQ(p.call("voice_join", join_args(7, kRoomId)), R"(err {"code":"not_connected","detail":null})");
  const std::string missing = p.call("voice_join", R"({"args":{"instance":1,"channel":11}})");
  EXPECT_TRUE(missing.starts_with("err \"invalid args `args` for command `voice_join`")) << missing;
  EXPECT_NE(missing.find("missing field `mode`"), std::string::npos) << missing;
}

}  // namespace
}  // namespace korvane::desktop
