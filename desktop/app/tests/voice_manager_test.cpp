#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "voice_support.hpp"

namespace korvane::desktop {
namespace {

namespace asio = boost::asio;
using testing::drain;
using testing::run;

class VoiceManagerTest : public ::testing::Test {
 protected:
  std::string send(VoiceCommand command) {
    auto sent = run(runtime, voice.send(std::move(command)));
    return sent ? "ok" : sent.error().to_json();
  }
  bool has_session() {
    return run(runtime, [](VoiceManager& v) -> asio::awaitable<bool> {
      auto slot = co_await v.lock_session();
      co_return slot->has_value();
    }(voice));
  }

  Runtime runtime{2};
  VoiceManager voice;
};

VoiceCommand mute(bool m) { return VoiceCommand{VoiceCommand::SetMuted{m}}; }
VoiceEvent removed(std::uint64_t channel) { return VoiceEvent{VoiceEvent::Removed{ChannelId(channel)}}; }

TEST_F(VoiceManagerTest, SendNeedsARunningSessionThatTakesCommands) {
  const std::string no_session = R"({"code":"no_voice_session","detail":null})";
  EXPECT_EQ(send(mute(true)), no_session);

  auto s = testing::start_test_session(runtime, voice, 1);
  EXPECT_EQ(send(mute(true)), "ok");
  EXPECT_EQ(drain(s.commands), std::vector<std::string>{"SetMuted true"});

  // A session that stopped taking commands is bounded: its queue refuses what is beyond the limit.
  for (std::size_t i = 0; i < kCommandQueueLimits.items; ++i) ASSERT_EQ(send(mute(false)), "ok");
  EXPECT_EQ(send(mute(true)), R"({"code":"voice_failed","detail":null})");
  drain(s.commands);
  VoiceCommand big{VoiceCommand::VideoFrame{VideoSource::camera, media::VideoFrame{"avc1", std::vector<std::uint8_t>(kCommandQueueLimits.weight / 2), 0, 0, 0, true}}};
  EXPECT_EQ(send(big), "ok");
  EXPECT_EQ(send(big), R"({"code":"voice_failed","detail":null})");
  drain(s.commands);

  // A session that ended released its receiving end: the slot is still filled, but the queue
  // is closed until the session's task clears it.
  s.commands.close();
  EXPECT_TRUE(has_session());
  EXPECT_EQ(send(mute(true)), no_session);
}

TEST_F(VoiceManagerTest, ForwardReachesOnlyTheSessionOfThatInstance) {
  // Without a session nothing happens and nothing fails.
  run(runtime, voice.voice_event(1, removed(5)));
  run(runtime, voice.gateway_lost(1));
  run(runtime, voice.remove_instance(7));

  auto s = testing::start_test_session(runtime, voice, 1);
  run(runtime, voice.voice_event(2, removed(5)));
  run(runtime, voice.gateway_lost(2));
  EXPECT_TRUE(drain(s.commands).empty());

  run(runtime, voice.voice_event(1, removed(5)));
  run(runtime, voice.gateway_lost(1));
  VoiceCommand leave{VoiceCommand::Leave{}};
  run(runtime, voice.forward(1, std::move(leave)));
  EXPECT_EQ(drain(s.commands), (std::vector<std::string>{"Event removed", "GatewayLost", "Leave"}));
}

TEST_F(VoiceManagerTest, AnEventThatFindsTheQueueFullEndsTheSessionInsteadOfVanishing) {
  // The session stopped taking commands; a commit and the gateway's loss then find no room.
  auto s = testing::start_test_session(runtime, voice, 1);
  for (std::size_t i = 0; i < kCommandQueueLimits.items; ++i) ASSERT_EQ(send(mute(false)), "ok");
  VoiceEvent commit{VoiceEvent::Commit{ChannelId(5), UserId(2), wire::OpaqueBytes{}}};
  run(runtime, voice.voice_event(1, commit));
  // What waited is dropped for the overflow, which the session takes next and ends on.
  EXPECT_EQ(drain(s.commands), std::vector<std::string>{"Overflow"});

  for (std::size_t i = 0; i < kCommandQueueLimits.items; ++i) ASSERT_EQ(send(mute(false)), "ok");
  run(runtime, voice.gateway_lost(1));
  EXPECT_EQ(drain(s.commands), std::vector<std::string>{"Overflow"});

  // With room the event is queued as it is.
  run(runtime, voice.voice_event(1, commit));
  EXPECT_EQ(drain(s.commands), std::vector<std::string>{"Event commit"});
}

TEST_F(VoiceManagerTest, GatewaysLiveFromTheirConnectionToRemoval) {
  auto present = [&](std::uint32_t id) { return run(runtime, voice.gateway(id)).has_value(); };
  EXPECT_FALSE(present(3));
  run(runtime, voice.set_gateway(3, sdk::GatewaySender()));
  run(runtime, voice.set_gateway(3, sdk::GatewaySender()));
  run(runtime, voice.set_gateway(4, sdk::GatewaySender()));
  EXPECT_TRUE(present(3));

  // Removing an instance first tells its session the gateway is lost, then drops its sender.
  auto s = testing::start_test_session(runtime, voice, 3);
  run(runtime, voice.remove_instance(3));
  EXPECT_FALSE(present(3));
  EXPECT_TRUE(present(4));
  EXPECT_EQ(drain(s.commands), std::vector<std::string>{"GatewayLost"});
  // A lost connection alone leaves the entry in place.
  run(runtime, voice.gateway_lost(4));
  EXPECT_TRUE(present(4));
}

TEST_F(VoiceManagerTest, OnlyTheSessionStillInTheSlotClearsIt) {
  auto first = testing::start_test_session(runtime, voice, 1);
  auto second = testing::start_test_session(runtime, voice, 2);
  EXPECT_EQ(first.generation, 0u);
  EXPECT_EQ(second.generation, 1u);

  // The first session ends after the second took its place: the slot stays with the second.
  EXPECT_FALSE(run(runtime, voice.end_session(first.generation)));
  EXPECT_EQ(send(mute(true)), "ok");
  EXPECT_EQ(drain(second.commands), std::vector<std::string>{"SetMuted true"});

  EXPECT_TRUE(run(runtime, voice.end_session(second.generation)));
  EXPECT_FALSE(has_session());
  EXPECT_FALSE(run(runtime, voice.end_session(second.generation)));
  EXPECT_EQ(send(mute(true)), R"({"code":"no_voice_session","detail":null})");
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> order;
  auto task = [&](std::string name) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    order.push_back(name + " in");
    // Yield while holding the lock: the others must keep waiting.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    order.push_back(name + " out");
  };
  for (const char* name : {"a", "b", "c"}) asio::co_spawn(io, task(name), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
}

}  // namespace
}  // namespace korvane::desktop
