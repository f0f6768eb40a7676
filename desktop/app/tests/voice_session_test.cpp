// Voice sessions against the loopback media relay, with a gateway queue that the test reads and
// answers as the server would.

#include <cmath>
#include <condition_variable>
#include <future>
#include <numbers>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvane/desktop/events.hpp"
#include "korvane/testing/run_task.hpp"
#include "test_support.hpp"
#include "voice_session_rig.hpp"
#include "voice_support.hpp"

namespace korvane::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korvane::testing::MediaRelay;
using testing::event;
using testing::kind_of;
using testing::kRoom;
using testing::ready;
using Session = testing::SessionRig;

constexpr auto kLimit = 20s;

std::string voice_state(bool muted, bool deafened, bool stream, bool video) {
  return fmt::format(
      R"({{"op":"update_voice_state","d":{{"self_muted":{},"self_deafened":{},"self_stream":{},"self_video":{}}}}})",
      muted, deafened, stream, video);
}

const std::string kJoin = R"({"op":"join_voice","d":{"channel":9,"self_muted":false,"self_deafened":false}})";

TEST(VoiceSession, RegistersSendsWhatWaitedAndReportsItsLink) {
  testing::LogCapture log;
  MediaRelay relay;
  relay.admit(testing::ticket_of(1), 41);
  Session s(1001);
  EXPECT_EQ(s.next_json(), kJoin);
  ASSERT_TRUE(s.wait([&] { return !s.statuses.empty(); }));
  {
    const auto first = *s.last_status();
    EXPECT_FALSE(first.connected);
    EXPECT_EQ(
        voice_event_payload(3, &first, nullptr),
        R"({"instance":3,"status":{"instance":3,"channel":9,"phase":"connecting","mode":"voice_activity",)"
        R"("muted":false,"deafened":false,"speaking":[],"transmitting":false,"group_code":null,"rtt_ms":null,)"
        R"("network":{"loss_percent":null,"jitter_ms":null,"send_kbps":null,"receive_kbps":null}},"error":null})");
  }
  // Before the transport exists: the camera is announced, a watch only remembered.
  s.send(VoiceCommand{VoiceCommand::SetVideo{false, true}});
  s.send(VoiceCommand{VoiceCommand::WatchVideo{UserId{7}, VideoSource::screen, true}});
  s.send(ready(relay, 1, 41, true));
  EXPECT_EQ(s.next_json(), voice_state(false, false, false, true));
  // The ready repeats the announcement, then the registration sends the remembered watch.
  EXPECT_EQ(s.next_json(), voice_state(false, false, false, true));
  EXPECT_EQ(s.next_json(), R"({"op":"watch_video","d":{"user":7,"source":"screen","watching":true}})");
  ASSERT_TRUE(s.connected());
  {
    const auto status = *s.last_status();
    ASSERT_TRUE(status.group_code);
    EXPECT_EQ(status.group_code->size(), 23u);
  }
  // A captured frame of the wrong length is dropped with a warning; the session goes on.
  ASSERT_EQ(s.capture.push(media::CaptureFrame(480)), media::PushResult::ok);
  const auto warned = [&] {
    for (const auto& line : log.console()) {
      if (line.find("korvane_client_lib::voice::session: Voice senden: Frame hat 480 statt 960 Samples") !=
          std::string::npos) {
        return true;
      }
    }
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (!warned() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(warned());
  // The new camera stream asked its encoder for a key frame, once.
  EXPECT_TRUE(s.wait([&] { return s.keyframes == std::vector<VideoSource>{VideoSource::camera}; }));
  // Pings come back as round-trip times, and the statistics tick gives rates.
  ASSERT_TRUE(
      s.wait([&] { return s.statuses.back().rtt_ms.has_value() && s.statuses.back().network.send_kbps.has_value(); }));
  EXPECT_GE(relay.counts().pings, 1u);
  // A watch that changes nothing sends nothing. A move drops the transport and the group and
  // joins the new room with the flags last announced.
  s.send(VoiceCommand{VoiceCommand::WatchVideo{UserId{7}, VideoSource::screen, true}});
  s.send(event(VoiceEvent{VoiceEvent::Moved{kRoom, ChannelId{10}}}));
  EXPECT_EQ(s.next_json(), R"({"op":"join_voice","d":{"channel":10,"self_muted":false,"self_deafened":false}})");
  EXPECT_TRUE(s.wait([&] {
    const auto& last = s.statuses.back();
    return last.channel == 10 && !last.connected && !last.group_code && !last.rtt_ms && !last.network.send_kbps;
  }));
  // Events of the old room are no longer acted on; leaving sends leave_voice.
  s.send(event(VoiceEvent{VoiceEvent::Removed{kRoom}}));
  s.send(VoiceCommand{VoiceCommand::Leave{}});
  EXPECT_EQ(s.next_json(), R"({"op":"leave_voice"})");
  EXPECT_EQ(s.end(), std::optional(SessionEnd::left()));
}

TEST(VoiceSession, CommandsQueuedDuringRegistrationFollowInOrder) {
  MediaRelay relay;
  relay.admit(testing::ticket_of(1), 41);
  relay.set_reply(MediaRelay::Reply::held);
  Session s(1001);
  EXPECT_EQ(s.next_json(), kJoin);
  s.send(ready(relay, 1, 41, true));
  s.send(VoiceCommand{VoiceCommand::SetMuted{true}});
  s.send(VoiceCommand{VoiceCommand::SetDeafened{true}});
  s.send(VoiceCommand{VoiceCommand::SetMuted{false}});
  ASSERT_TRUE(relay.wait_for([](const MediaRelay::Counts &c) { return c.registrations == 1; }));
  EXPECT_FALSE(s.message_waiting());
  relay.release_held();
  EXPECT_EQ(s.next_json(), voice_state(true, false, false, false));
  EXPECT_EQ(s.next_json(), voice_state(true, true, false, false));
  // Unmuting while deafened ends the deafen too.
  EXPECT_EQ(s.next_json(), voice_state(false, false, false, false));
  EXPECT_TRUE(s.connected());
}

// Every way a session ends: its result and whether it told the gateway.
TEST(VoiceSession, EveryEndHasItsErrorAndLeaves) {
  MediaRelay closed;
  closed.admit(testing::ticket_of(1), 41);
  closed.close();
  MediaRelay wrong;
  wrong.admit(testing::ticket_of(1), 41);
  wrong.set_reply(MediaRelay::Reply::wrong_participant);
  MediaRelay garbage;
  garbage.admit(testing::ticket_of(1), 41);
  garbage.set_reply(MediaRelay::Reply::garbage);

  const auto failed = [](ErrorCode code, std::optional<std::string> detail = std::nullopt) {
    UiError e(code);
    e.detail = std::move(detail);
    return SessionEnd::failed(e);
  };
  const SessionEnd unexpected = failed(ErrorCode::voice_failed, "unerwartete Antwort der SFU");
  struct Case {
    std::string name;
    std::function<void(Session &)> act;
    SessionEnd end;
    bool leaves = true;
  };
  const std::vector<Case> cases = {
      {"leave", [](Session &s) { s.send(VoiceCommand{VoiceCommand::Leave{}}); }, SessionEnd::left()},
      {"queue closed", [](Session &s) { s.commands = {}; }, SessionEnd::left()},
      {"replaced", [](Session &s) { s.send(VoiceCommand{VoiceCommand::Replaced{}}); }, SessionEnd::replaced(), false},
      {"gateway lost", [](Session &s) { s.send(VoiceCommand{VoiceCommand::GatewayLost{}}); },
       failed(ErrorCode::connection_lost)},
      {"event queue overflow", [](Session &s) { s.send(VoiceCommand{VoiceCommand::Overflow{}}); },
       failed(ErrorCode::voice_failed, "Befehlswarteschlange voll: 1024 Befehle warten")},
      {"rejected",
       [](Session &s) {
         s.send(event(VoiceEvent{VoiceEvent::Rejected{kRoom, "Raum ist voll"}}));
       },
       failed(ErrorCode::voice_rejected, "Raum ist voll")},
      {"rejected without reason",
       [](Session &s) {
         s.send(event(VoiceEvent{VoiceEvent::Rejected{kRoom, ""}}));
       },
       failed(ErrorCode::voice_rejected)},
      {"removed", [](Session &s) { s.send(event(VoiceEvent{VoiceEvent::Removed{kRoom}})); },
       failed(ErrorCode::voice_removed)},
      {"ticket of 15 bytes", [&](Session &s) { s.send(ready(wrong, 1, 41, true, 15)); }, unexpected},
      {"wrong participant", [&](Session &s) { s.send(ready(wrong, 1, 41, true)); }, unexpected},
      {"garbage reply", [&](Session &s) { s.send(ready(garbage, 1, 41, true)); }, unexpected},
      {"closed port", [&](Session &s) { s.send(ready(closed, 1, 41, true)); },
       failed(ErrorCode::voice_failed, "SFU: Connection refused")},
      {"gateway gone mid-session",
       [](Session &s) {
         s.close_gateway();
         s.send(VoiceCommand{VoiceCommand::SetMuted{true}});
       },
       failed(ErrorCode::voice_failed, "unerwartete Antwort vom Server: Verbindung geschlossen"), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Session s(1001);
    EXPECT_EQ(s.next_json(), kJoin);
    // Events of another room are not acted on.
    s.send(event(VoiceEvent{VoiceEvent::Removed{ChannelId{99}}}));
    c.act(s);
    EXPECT_EQ(s.end(), std::optional(c.end));
    if (c.leaves)
      EXPECT_EQ(s.next_json(), R"({"op":"leave_voice"})");
    else
      EXPECT_FALSE(s.message_waiting());
  }
}

TEST(VoiceSession, AJoinThatCannotBeSentLosesTheConnection) {
  asio::io_context io;
  auto [gateway, outbox] = sdk::GatewayOutbox::make(io.get_executor());
  outbox.close();
  auto [capture_tx, capture_rx] = media::make_capture_queue();
  auto [command_tx, command_rx] = make_command_queue();
  VoiceSessionStart start;
  start.channel = kRoom;
  start.gateway = std::move(gateway);
  start.capture = std::move(capture_rx);
  start.commands = std::move(command_rx);
  auto end = asio::co_spawn(io, run_voice_session(std::move(start)), asio::use_future);
  io.run();
  UiError lost(ErrorCode::connection_lost, "unerwartete Antwort vom Server: Verbindung geschlossen");
  EXPECT_EQ(end.get(), SessionEnd::failed(lost));
}

TEST(VoiceSession, TwoSessionsThroughTheRelayHearAndSeeEachOther) {
  testing::TwoSessions two(1001, 1002);
  ASSERT_TRUE(two.joined);
  MediaRelay &relay = two.relay;
  Session &a = two.a, &b = two.b;
  ASSERT_TRUE(testing::form_room(a, 1002, b, relay));
  ASSERT_TRUE(a.connected());
  ASSERT_TRUE(b.connected());
  // Both see the same verification code once both are in the same epoch.
  ASSERT_TRUE(b.wait([&] { return b.statuses.back().group_code.has_value(); }));
  ASSERT_TRUE(a.wait([&] { return a.statuses.back().group_code == b.last_status()->group_code; }));

  // Silence, then a tone into the first one's capture: the second plays it and lists the first as
  // speaking.
  EXPECT_FALSE(b.hears(0.01f, 4800));
  for (std::size_t i = 0; i < 25; ++i) ASSERT_EQ(a.capture.push(testing::tone(i)), media::PushResult::ok);
  EXPECT_TRUE(b.hears(0.05f));
  EXPECT_TRUE(b.ever([](const VoiceStatus &s) { return s.speaking == std::vector<std::uint64_t>{1001}; }));
  EXPECT_TRUE(a.ever([](const VoiceStatus &s) { return s.transmitting; }));

  // Deafened, the second still decodes the first (and lists it as speaking) but plays silence.
  b.send(VoiceCommand{VoiceCommand::SetDeafened{true}});
  ASSERT_TRUE(b.wait([&] { return b.statuses.back().deafened; }));
  (void)b.hears(1.0f, 48000 / 2);  // what was played before
  for (std::size_t i = 0; i < 25; ++i) ASSERT_EQ(a.capture.push(testing::tone(i)), media::PushResult::ok);
  EXPECT_TRUE(b.ever([](const VoiceStatus &s) {
    return s.deafened && s.speaking == std::vector<std::uint64_t>{1001};
  }));
  EXPECT_FALSE(b.hears(0.01f, 48000));

  // A camera frame from the first reaches the second's video tap whole.
  a.send(VoiceCommand{VoiceCommand::SetVideo{false, true}});
  std::vector<std::uint8_t> picture(5000);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 7);
  a.send(VoiceCommand{VoiceCommand::VideoFrame{VideoSource::camera, {"avc1.42e033", picture, 9000, 640, 480, true}}});
  ASSERT_TRUE(b.wait([&] { return !b.videos.empty(); }));
  EXPECT_EQ(b.videos[0].user, 1001u);
  EXPECT_EQ(b.videos[0].source, VideoSource::camera);
  EXPECT_EQ(b.videos[0].data, picture);
}

// A Welcome is taken only into the room's own group: one made for another room ends the session
// that waits for it, whatever channel the event names.
TEST(VoiceSession, AWelcomeIntoAnotherRoomsGroupIsRefused) {
  testing::TwoSessions two(1001, 1002);
  ASSERT_TRUE(two.joined);
  MediaRelay &relay = two.relay;
  Session &a = two.a, &b = two.b;
  // The first is moved to room 10 and creates that room's group.
  a.send(event(VoiceEvent{VoiceEvent::Moved{kRoom, ChannelId{10}}}));
  EXPECT_EQ(kind_of(*a.next_message()), "join_voice");
  const auto ticket = testing::ticket_of(1);
  a.send(event(VoiceEvent{VoiceEvent::Ready{ChannelId{10}, relay.address(),
                                            wire::OpaqueBytes{wire::Bytes(ticket.begin(), ticket.end())}, 41, true}}));
  ASSERT_TRUE(a.connected());
  // The second waits in room 9; the first adds its key package to room 10's group.
  b.send(ready(relay, 2, 42, false));
  auto key_package = b.next_message();
  ASSERT_TRUE(key_package && kind_of(*key_package) == "voice_key_package");
  a.send(event(VoiceEvent{VoiceEvent::AddMember{
      ChannelId{10}, UserId{1002},
      wire::OpaqueBytes{std::get<sdk::ClientMessage::VoiceKeyPackage>(key_package->v).key_package}}}));
  auto commit = a.next_message();
  ASSERT_TRUE(commit && kind_of(*commit) == "voice_commit");
  const auto &welcome = std::get<sdk::ClientMessage::VoiceCommit>(commit->v).welcome;
  ASSERT_TRUE(welcome);
  b.send(event(VoiceEvent{VoiceEvent::Welcome{kRoom, wire::OpaqueBytes{welcome->welcome}}}));
  EXPECT_EQ(b.end(), std::optional(SessionEnd::failed(
                         UiError(ErrorCode::voice_failed, "Verschlüsselung: MLS: Welcome is for another group"))));
  EXPECT_EQ(b.next_json(), R"({"op":"leave_voice"})");
}

// The receive loop on its own: a connected socket, queues with small bounds.
class ReceiveTask : public ::testing::Test {
 protected:
  ReceiveTask() {
    server.open(asio::ip::udp::v4());
    server.bind({asio::ip::make_address("127.0.0.1"), 0});
    client->open(asio::ip::udp::v4());
    client->connect(server.local_endpoint());
    client->send(asio::buffer(std::string("hello")));  // lets the server learn the client's port
    server.receive_from(asio::buffer(scratch), client_at);
  }
  void serve(const std::vector<std::uint8_t> &bytes) { server.send_to(asio::buffer(bytes), client_at); }
  // Runs handlers until `done` holds; false if nothing more happens within the limit.
  bool run_until(const std::function<bool()> &done) {
    while (!done()) {
      if (io.run_one_for(kLimit) == 0) return false;
    }
    return true;
  }

  asio::io_context io;
  asio::ip::udp::socket server{io};
  std::shared_ptr<asio::ip::udp::socket> client = std::make_shared<asio::ip::udp::socket>(io);
  asio::ip::udp::endpoint client_at;
  std::array<std::uint8_t, 64> scratch{};
  std::shared_ptr<ReceiveState> state = std::make_shared<ReceiveState>();
};

std::vector<std::uint8_t> pong(std::uint32_t n) { return media::VoicePacket{media::VoicePacket::Pong{n, 0}}.encode(); }

TEST_F(ReceiveTask, BoundedQueuesCountTheirDrops) {
  auto [audio_tx, audio_rx] = media::make_queue<Datagram>({.items = 3});
  auto [other_tx, other_rx] = media::make_queue<Datagram>({.items = 3});
  asio::co_spawn(io, udp_receive_task(client, audio_tx, other_tx, state), asio::detached);
  for (std::uint32_t n = 1; n <= 5; ++n) serve(pong(n));
  for (std::uint8_t n = 1; n <= 5; ++n) serve({0x46, n});  // "F" and unparseable bytes alike go to the other queue
  ASSERT_TRUE(run_until([&] { return state->audio_dropped + state->other_dropped == 4; }));
  // Audio keeps the newest, the rest the oldest.
  EXPECT_EQ(*audio_rx.try_receive(), pong(3));
  EXPECT_EQ(*other_rx.try_receive(), (std::vector<std::uint8_t>{0x46, 1}));
  EXPECT_EQ(state->audio_dropped, 2u);
  EXPECT_EQ(state->other_dropped, 2u);
}

TEST_F(ReceiveTask, IcmpReportsDoNotEndReceivingAndAClosedQueueDoes) {
  auto [audio_tx, audio_rx] = media::make_queue<Datagram>({});
  auto [other_tx, other_rx] = media::make_queue<Datagram>({});
  bool ended = false;
  asio::co_spawn(io, udp_receive_task(client, audio_tx, other_tx, state), [&](std::exception_ptr) { ended = true; });
  // The server's port closes; a datagram to it brings ICMP port unreachable back.
  const auto port = server.local_endpoint();
  server.close();
  client->send(asio::buffer(std::string("anyone?")));
  ASSERT_TRUE(run_until([&] { return state->transient_errors > 0; }));
  server.open(asio::ip::udp::v4());
  server.bind(port);
  serve(pong(1));
  std::optional<Datagram> got;
  ASSERT_TRUE(run_until([&] { return (got = audio_rx.try_receive()).has_value(); }));
  EXPECT_EQ(*got, pong(1));
  EXPECT_FALSE(ended);
  // With the session's end of the queues gone, the next datagram ends the task.
  audio_rx.close();
  other_rx.close();
  serve(pong(2));
  ASSERT_TRUE(run_until([&] { return ended; }));
  EXPECT_FALSE(state->failure);
}

TEST(VoiceStatusPayload, GroupCodeAndTheFinalEvent) {
  const std::array<std::uint8_t, 8> digest = {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x7A, 0x69};
  EXPECT_EQ(format_group_code(digest), "00001 65535 00000 31337");
  UiError rejected(ErrorCode::voice_rejected, "voll");
  EXPECT_EQ(voice_event_payload(2, nullptr, &rejected),
            R"({"instance":2,"status":null,"error":{"code":"voice_rejected","detail":"voll"}})");
  VoiceStatus status;
  status.connected = true;
  status.mode = VoiceMode::push_to_talk;
  status.speaking = {4, 9};
  status.rtt_ms = 20.5;
  status.network.loss_percent = std::numeric_limits<double>::quiet_NaN();
  status.network.send_kbps = 1000.0;
  const std::string json = voice_event_payload(2, &status, nullptr);
  EXPECT_NE(json.find(R"("phase":"connected","mode":"push_to_talk")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("speaking":[4,9])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("rtt_ms":20.5)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("loss_percent":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("send_kbps":1000)"), std::string::npos) << json;
}

// The task around a session: the slot is freed only while it holds this session's generation; a
// replaced session leaves no trace, a failed one a WARN line and its error.
TEST(VoiceSessionTask, FreesItsSlotAndTellsThePageUnlessReplaced) {
  struct Case {
    VoiceCommand last;
    bool newer_join;  // a later join already holds the slot
    bool slot_after;
    std::vector<std::string> emitted;
    std::string warn;
  };
  const std::vector<Case> cases = {
      {VoiceCommand{VoiceCommand::Leave{}}, false, false, {R"({"instance":4,"status":null,"error":null})"}, ""},
      {VoiceCommand{VoiceCommand::GatewayLost{}}, false, false,
       {R"({"instance":4,"status":null,"error":{"code":"connection_lost","detail":null}})"},
       "korvane_client_lib::voice: Voice-Sitzung beendet: UiError { code: ConnectionLost, detail: None }"},
      {VoiceCommand{VoiceCommand::Leave{}}, true, true, {R"({"instance":4,"status":null,"error":null})"}, ""},
      {VoiceCommand{VoiceCommand::Replaced{}}, false, true, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::describe(c.last));
    testing::LogCapture log;
    asio::io_context io;
    auto voice = std::make_shared<VoiceManager>();
    Events events;
    std::vector<std::string> emitted;
    events.listen(std::string(kEventVoice), [&](std::string_view p) { emitted.emplace_back(p); });
    auto [gateway, outbox] = sdk::GatewayOutbox::make(io.get_executor());
    auto [capture_tx, capture_rx] = media::make_capture_queue();
    auto [command_tx, command_rx] = make_command_queue();
    const std::uint64_t generation = voice->next_generation();
    const std::uint64_t in_slot = c.newer_join ? voice->next_generation() : generation;
    korvane::testing::run(io, [&]() -> asio::awaitable<void> {
      auto slot = co_await voice->lock_session();
      slot->emplace(SessionSlot{command_tx, in_slot, 4});
    }());
    VoiceSessionStart start;
    start.instance = 4;
    start.channel = kRoom;
    start.gateway = std::move(gateway);
    start.capture = std::move(capture_rx);
    start.commands = std::move(command_rx);
    start.playback = std::make_shared<media::PlaybackHandle>(media::PlaybackRing::create(48000).first);
    (void)command_tx.push(c.last);
    korvane::testing::run(io, voice_session_task(std::move(start), voice, events, generation, {}));
    const bool filled = korvane::testing::run(
        io, [&]() -> asio::awaitable<bool> { co_return (co_await voice->lock_session())->has_value(); }());
    EXPECT_EQ(filled, c.slot_after);
    EXPECT_EQ(emitted, c.emitted);
    const auto lines = log.console();
    if (c.warn.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.warn), std::string::npos) << lines[0];
    }
  }
}

}  // namespace
}  // namespace korvane::desktop
