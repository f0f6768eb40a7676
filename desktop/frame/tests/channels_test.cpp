/*
 * Tests the byte queue between a sending thread and a reader, and the table that hands out such
 * queues by id. The queue tests count wake calls against non-empty takes and fill the queue to its
 * exact limit; the table tests cover reuse, the maximum number and closing, and the parsing of a
 * command's channel argument.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "korvane/desktop/channels.hpp"

namespace korvane::desktop {
namespace {

std::string message(std::uint32_t i) {
  // The index, then (i % 97) bytes of a pattern that depends on it.
  std::string m(4 + i % 97, '\0');
  // The index is stored with its high byte first. For i = 300 the message has 4 + 9 = 13 bytes and
  // begins with 0, 0, 1, 44, so a lost, cut or swapped message shows up in the comparison.
  for (int b = 0; b < 4; ++b) m[static_cast<std::size_t>(b)] = static_cast<char>(i >> (24 - 8 * b));
  for (std::size_t j = 4; j < m.size(); ++j) m[j] = static_cast<char>(i + j);
  return m;
}

TEST(ByteChannel, MessagesFromAnotherThreadArriveWholeAndInOrder) {
  ByteChannel channel(1);
  std::atomic<int> wakes = 0;
  channel.set_wake([&] { ++wakes; });
  constexpr std::uint32_t kCount = 20000;
  std::thread sender([&] {
    // The messages add up to about 1 MB, so a slow reader drops nothing as long as the queue limit
    // is above that.
    for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(channel.send(message(i)));
  });
  std::uint32_t next = 0;
  int batches = 0;  // takes that emptied a queue holding something
  while (next < kCount) {
    auto taken = channel.take();
    if (!taken.empty()) ++batches;
    for (auto& m : taken) {
      ASSERT_EQ(m, message(next)) << "message " << next;
      ++next;
    }
  }
  sender.join();
  EXPECT_TRUE(channel.take().empty());
  // The reader is woken only when a message lands in an empty queue: once before each batch.
  EXPECT_EQ(wakes, batches);
  EXPECT_EQ(channel.dropped(), 0u);
}

TEST(ByteChannel, DropsBeyondItsLimitAndAfterClosing) {
  ByteChannel channel(1);
  int wakes = 0;
  channel.set_wake([&] { ++wakes; });
  EXPECT_TRUE(channel.send(std::string(kChannelQueueLimit - 10, 'a')));
  // This fills the queue to exactly its limit, (limit - 10) + 10, which is still accepted; one
  // more byte is refused. Refused sends count as dropped and wake nobody.
  EXPECT_TRUE(channel.send(std::string(10, 'b')));
  EXPECT_FALSE(channel.send("c"));
  EXPECT_FALSE(channel.send(std::string(kChannelQueueLimit + 1, 'd')));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(channel.dropped(), 2u);
  auto taken = channel.take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1], std::string(10, 'b'));
  // Taking frees the room; an empty message is a message too.
  EXPECT_TRUE(channel.send(""));
  EXPECT_EQ(wakes, 2);
  channel.close();
  EXPECT_TRUE(channel.closed());
  // Closing discards the empty message that was still waiting.
  EXPECT_TRUE(channel.take().empty());
  EXPECT_FALSE(channel.send("late"));
  EXPECT_EQ(wakes, 2);
}

TEST(ByteChannels, OpenOnFirstUseUpToTheLimitAndCloseWithThePage) {
  ByteChannels channels;
  EXPECT_EQ(channels.attach(0), nullptr);
  auto first = channels.attach(7);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(channels.attach(7), first);
  // Together with id 7 this makes kMaxChannels open channels, so the next new id is refused.
  for (std::uint64_t id = 100; id < 100 + kMaxChannels - 1; ++id) EXPECT_NE(channels.attach(id), nullptr);
  EXPECT_EQ(channels.attach(1), nullptr);
  channels.close_all();
  EXPECT_TRUE(first->closed());
  auto again = channels.attach(7);
  ASSERT_NE(again, nullptr);
  // close_all() also forgets the ids, so 7 gets a fresh channel while the old one, still held
  // here, stays closed.
  EXPECT_NE(again, first);
  EXPECT_FALSE(again->closed());
}

TEST(ByteChannels, ChannelArgument) {
  ByteChannels channels;
  auto read = [&](std::string_view json) -> std::string {
    auto r = channel_arg(Args("video_subscribe", wire::parse(json).value()), "channel", channels);
    return r ? "channel " + std::to_string((*r)->id()) : r.error();
  };
  EXPECT_EQ(read(R"({"channel":{"id":3}})"), "channel 3");
  EXPECT_EQ(channels.attach(3)->id(), 3u);
  const std::string bad = "invalid args `channel` for command `video_subscribe`: expected a channel of the shell";
  for (const char* json : {R"({"channel":3})", R"({"channel":{"id":-1}})",
                           R"({"channel":{}})", R"({"channel":{"id":"3"}})"}) {
    EXPECT_EQ(read(json), bad) << json;
  }
  // Id 0 has the right shape and fails later, when the channel is attached, hence the different
  // message.
  EXPECT_EQ(read(R"({"channel":{"id":0}})"), "invalid args `channel` for command `video_subscribe`: channel 0 cannot be opened");
  EXPECT_NE(read("{}").find("missing required key channel"), std::string::npos) << read("{}");
  // The first 48 characters are compared, which leaves the reason that follows open.
  EXPECT_EQ(read(R"({"channel":null})").substr(0, 48), "invalid args `channel` for command `video_subscr");
}

}  // namespace
}  // namespace korvane::desktop
