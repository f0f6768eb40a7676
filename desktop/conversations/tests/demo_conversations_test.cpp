// Direct conversations on the demo community: anna's and ben's devices, each beside its own
// signed-in gateway connection, create a conversation, write in it and leave it, and every
// change reaches the connections of the conversation's members as the event a real server
// sends, and only theirs.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "dm_test_support.hpp"
#include "korvane/desktop/dm.hpp"
#include "korvane/sdk/gateway.hpp"
#include "korvane/testing/demo_community.hpp"

namespace korvane::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using E = DomainEvent;
using korvane::testing::DemoCommunity;
using testing::text_of;

// A generous limit for what takes milliseconds: only a broken server reaches it.
constexpr auto kWait = 10s;

struct Member {
  sdk::ApiClient client;
  sdk::Gateway gateway;
  std::unique_ptr<ConversationDevice> device;
  UserId id;
  std::optional<Snapshot> snapshot;
};

// The runtime on its own thread, so the connections stay served between the test's steps.
class DemoConversationsTest : public ::testing::Test {
 protected:
  DemoConversationsTest() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~DemoConversationsTest() override {
    members_.clear();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  template <class T>
  T await(asio::awaitable<T> op) {
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    if (f.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish";
      std::abort();
    }
    return f.get();
  }

  // A member signed in with the demo password, with its gateway connection and a device.
  Member& sign_in(const std::string& name) {
    sdk::HttpConfig http;
    http.proxy_from_environment = false;
    auto client = sdk::ApiClient::create(demo_.origin(), http).value();
    auto in = await(client.login(name, korvane::testing::kDemoPassword));
    EXPECT_TRUE(in) << in.error().text();
    auto gateway = await(sdk::Gateway::connect(client, 511));
    EXPECT_TRUE(gateway) << gateway.error().text();
    auto store = DmStore::open_in_memory().value();
    auto device = await(ConversationDevice::load_or_register(std::move(store), client, gateway->user()));
    EXPECT_TRUE(device) << device.error().text;
    const UserId id = gateway->user();
    auto snapshot = gateway->take_snapshot();
    members_.push_back(std::make_unique<Member>(
        Member{std::move(client), std::move(*gateway), std::move(*device), id, std::move(snapshot)}));
    return *members_.back();
  }

  // The next domain event on a member's connection.
  DomainEvent next(Member& m) {
    auto event = await(m.gateway.next_event());
    auto* e = event ? std::get_if<sdk::GatewayEvent::Event>(&event->v) : nullptr;
    if (e == nullptr) {
      ADD_FAILURE() << "no event";
      return DomainEvent{E::MemberJoined{}};
    }
    return e->event;
  }

  template <class T>
  T next_as(Member& m) {
    const DomainEvent e = next(m);
    const T* t = std::get_if<T>(&e.v);
    EXPECT_TRUE(t) << "another event, index " << e.v.index();
    return t ? *t : T{};
  }

  DemoCommunity demo_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::vector<std::unique_ptr<Member>> members_;
};

TEST_F(DemoConversationsTest, MembersHearTheirConversationsChanges) {
  Member& anna = sign_in("anna");
  Member& ben = sign_in("ben");
  auto made = await(anna.device->create_conversation(anna.client, {ben.id}, std::nullopt));
  ASSERT_TRUE(made) << made.error().text;

  // Both members hear of it; ben's device joins from what anna's left on the server.
  const auto created = next_as<E::ConversationCreated>(ben);
  EXPECT_EQ(created.actor, anna.id);
  EXPECT_EQ(created.conversation.id, *made);
  EXPECT_EQ(created.conversation.members, (std::vector<UserId>{ben.id, anna.id}));
  EXPECT_EQ(next_as<E::ConversationCreated>(anna).conversation, created.conversation);
  auto joined = await(ben.device->sync_conversation(ben.client, created.conversation));
  ASSERT_TRUE(joined) << joined.error().text;
  ASSERT_TRUE(ben.device->groups().contains(*made));

  // Anna writes; the message comes to ben as ciphertext, which his device reads.
  auto sealed = anna.device->encrypt_message(*made, "Hallo Ben, wie geht's?");
  ASSERT_TRUE(sealed) << sealed.error().text;
  auto sent = await(anna.client.send_message(*made, sdk::NewMessage{std::string(), std::move(*sealed), {}}));
  ASSERT_TRUE(sent) << sent.error().text();
  const auto m = next_as<E::MessageCreated>(ben);
  EXPECT_EQ(m.message, *sent);
  EXPECT_EQ(m.channel, *made);
  EXPECT_EQ(m.author, anna.id);
  core::Message message{m.message, m.channel, m.author, m.body, m.attachments, m.timestamp_ms, m.mentions, m.mention_everyone, {}};
  ben.device->decrypt_messages(std::span(&message, 1));
  EXPECT_EQ(text_of(message), "Hallo Ben, wie geht's?");
  EXPECT_EQ(next_as<E::MessageCreated>(anna).message, *sent);

  // Ben leaves: both hear it. Anna's device then removes his leaf with a commit, which only
  // she hears of; ben's next event is the one everybody gets.
  ASSERT_TRUE(await(ben.client.leave_conversation(*made)));
  for (Member* member : {&ben, &anna}) {
    const auto left = next_as<E::ConversationLeft>(*member);
    EXPECT_EQ(left.conversation, *made);
    EXPECT_EQ(left.user, ben.id);
  }
  Conversation rest{*made, {anna.id}, std::nullopt, 1};
  ASSERT_TRUE(await(anna.device->sync_conversation(anna.client, rest)));
  const auto committed = next_as<E::ConversationCommitted>(anna);
  EXPECT_EQ(committed.conversation, *made);
  EXPECT_EQ(committed.sender, anna.id);
  EXPECT_EQ(committed.device, anna.device->device_id());
  EXPECT_EQ(committed.epoch, 1u);
  ASSERT_TRUE(await(ben.client.send_message(ChannelId(10), sdk::NewMessage{"Tschüss"})));
  EXPECT_EQ(next_as<E::MessageCreated>(ben).channel, ChannelId(10));

  // A new connection finds the conversations of its user in its snapshot.
  rest.epoch = 2;
  EXPECT_EQ(sign_in("anna").snapshot->conversations, std::vector<Conversation>{rest});
  EXPECT_EQ(sign_in("ben").snapshot->conversations, std::vector<Conversation>{});
}

}  // namespace
}  // namespace korvane::desktop
