// The community commands through the dispatcher, against the local instance server on
// loopback: each command's request and answer, the argument readers and their refusals, the
// server's refusals, changes coming back only through the session, and the encrypted path of
// direct conversations with a conversation device of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "korvane/desktop/app.hpp"
#include "korvane/desktop/community_commands.hpp"
#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/dm.hpp"
#include "korvane/desktop/dm_blob.hpp"
#include "korvane/desktop/instances.hpp"
#include "korvane/desktop/runtime.hpp"
#include "korvane/desktop/session.hpp"
#include "dm_peer_group.hpp"
#include "dm_test_support.hpp"
#include "korvane/e2ee/group_operations.hpp"
#include "korvane/e2ee/key_package.hpp"
#include "korvane/testing/conversation_server.hpp"
#include "korvane/testing/device_endpoints.hpp"
#include "korvane/testing/instance_server.hpp"
#include "korvane/wire/base64.hpp"
#include "test_support.hpp"

namespace korvane::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korvane::testing::GatewayConnection;
using korvane::testing::LocalInstanceServer;
using korvane::testing::RecordedRequest;
using korvane::testing::Reply;

constexpr auto kWait = 20s;

// The test server's community with a direct conversation, 20, of users 1 and 4.
std::string snapshot_with_conversation() {
  std::string s = LocalInstanceServer::snapshot();
  s.pop_back();
  return s + R"(,"conversations":[{"id":20,"members":[1,4]}]})";
}

std::string message_created(std::uint64_t id, std::uint64_t channel, std::string_view body) {
  return R"({"type":"message_created","message":)" + std::to_string(id) + R"(,"channel":)" + std::to_string(channel) +
         R"(,"author":4,"body":)" + std::string(body) + R"(,"timestamp_ms":5})";
}

wire::Bytes text_bytes(std::string_view s) { return wire::Bytes(s.begin(), s.end()); }

// A conversation device that encrypts "x" as the bytes "mls:x" in the groups it holds, reads
// back only what it remembers, and fails where a test tells it to.
class FakeDevice : public DmDevice {
 public:
  std::mutex mutex;
  std::set<ChannelId> groups;
  bool fail_encryption = false;
  std::set<int> failing_saves;  // by number, from 1
  int saves = 0;
  int encrypted = 0;
  std::map<MessageId, std::string> remembered;
  std::atomic<bool> synced{false};
  std::vector<Conversation> conversations;  // as sync_conversation got them

  DeviceId device_id() const override { return DeviceId(3); }
  bool remove_group(ChannelId) override { return false; }
  asio::awaitable<void> sync_all(const sdk::ApiClient&, const core::Community&) override {
    synced = true;
    co_return;
  }
  asio::awaitable<std::expected<void, DmError>> sync_conversation(const sdk::ApiClient&,
                                                                  const Conversation& conversation) override {
    std::lock_guard lock(mutex);
    conversations.push_back(conversation);
    co_return std::expected<void, DmError>();
  }
  asio::awaitable<std::expected<void, DmError>> catch_up(const sdk::ApiClient&, const Conversation&) override {
    co_return std::expected<void, DmError>();
  }
  asio::awaitable<std::expected<ChannelId, DmError>> create_conversation(const sdk::ApiClient&, std::vector<UserId>,
                                                                         std::optional<std::string>) override {
    co_return std::unexpected(DmError::crypto("nicht in diesem Test"));
  }
  void decrypt_messages(std::span<core::Message> messages) override {
    std::lock_guard lock(mutex);
    for (auto& m : messages) {
      auto it = remembered.find(m.id);
      if (std::holds_alternative<MessageBody::MlsCiphertext>(m.body.v) && it != remembered.end()) {
        m.body = MessageBody::Plaintext{it->second};
      }
    }
  }
  std::expected<void, DmError> save() override {
    std::lock_guard lock(mutex);
    if (failing_saves.contains(++saves)) return std::unexpected(DmError::store("Datenträger voll"));
    return {};
  }
  std::expected<wire::Bytes, DmError> encrypt_message(ChannelId conversation, std::string_view text) override {
    std::lock_guard lock(mutex);
    if (!groups.contains(conversation)) return std::unexpected(DmError::not_in_conversation());
    if (fail_encryption) return std::unexpected(DmError::crypto("Gruppe nicht lesbar"));
    ++encrypted;
    return text_bytes("mls:" + std::string(text));
  }
  void remember_plaintext(MessageId message, std::string text) override {
    std::lock_guard lock(mutex);
    remembered[message] = std::move(text);
  }
};

// Hands the one test device to the session.
struct FakeDevices : DmDevices {
  std::unique_ptr<FakeDevice> device = std::make_unique<FakeDevice>();
  FakeDevice* raw = device.get();
  asio::awaitable<std::expected<std::unique_ptr<DmDevice>, DmError>> ready(const DmLocation&, const sdk::ApiClient&,
                                                                          UserId) override {
    if (!device) co_return std::unexpected(DmError::store("schon vergeben"));
    co_return std::unique_ptr<DmDevice>(std::move(device));
  }
};

struct Case {
  std::string command;
  std::string args;
  std::string request;  // "METHOD target body"; empty: no request may be made
  std::string answer;
  Reply reply = Reply::empty(204);
  // WARN lines the call writes; none: one exactly when a request was made and failed.
  std::optional<std::size_t> warnings{};
};

// One signed-in instance (id 1) of the community's owner, user 1 on the local instance server. Every REST request is
// recorded; the test chooses the answers.
class CommunityTest : public ::testing::Test {
 protected:
  CommunityTest() {
    app.dirs.base = BaseDirs{dir / "cfg", dir / "data", dir / "data/logs"};
    server.set_script({.hello = LocalInstanceServer::hello(60000),
                       .ready = LocalInstanceServer::ready(1, snapshot_with_conversation()),
                       .ack_heartbeats = true});
    server.set_rest_handler([this](const RecordedRequest& r) {
      if (r.target == "/api/v1/auth/login") return Reply::json(200, R"({"token":"tok-1","user":1})");
      std::lock_guard lock(mutex);
      return reply(r);
    });
    SessionOptions options;
    options.http.proxy_from_environment = false;
    options.gateway.handshake_limit = 10s;
    setup_sessions(app, runtime.executor(), nullptr, std::move(options));
    register_session_commands(dispatcher, app.sessions());
    register_community_commands(dispatcher, *app.instances);
  }
  ~CommunityTest() override {
    // Every task ends before the runtime stops: none may be left holding its requests.
    EXPECT_TRUE(app.instances->shutdown(std::chrono::seconds(20)));
    runtime.stop();
  }

  // Signs in; the gateway connection of the new session.
  std::shared_ptr<GatewayConnection> sign_in() {
    const std::string answer = call("connect", R"({"serverUrl":")" + server.origin() +
                                                   R"(","username":"anna","password":"pw","register":false,"remember":false})");
    EXPECT_TRUE(answer.starts_with("ok {\"info\":{\"id\":1,")) << answer;
    return server.next_connection(kWait);
  }

  // Signs in with the fake conversation device, once the session has brought it in step; none
  // when either failed.
  std::shared_ptr<GatewayConnection> sign_in_with_device() {
    app.dm_devices = &devices;
    auto conn = sign_in();
    if (conn && !testing::eventually([&] { return devices.raw->synced.load(); })) conn.reset();
    return conn;
  }

  void answer_with(std::function<Reply(const RecordedRequest&)> f) {
    std::lock_guard lock(mutex);
    reply = std::move(f);
  }

  // "ok <json>", "err <json>" or "err <text>" for the bridge's rejection text.
  std::string call(std::string_view name, std::string_view args) {
    auto done = std::make_shared<std::promise<desktop::Reply>>();
    auto answer = done->get_future();
    auto parsed = wire::parse(args);
    if (!parsed) return "unparsable arguments";
    if (!dispatcher.invoke(name, Args(name, std::move(*parsed)), [done](desktop::Reply r) { done->set_value(std::move(r)); })) {
      return "unknown";
    }
    if (answer.wait_for(kWait) != std::future_status::ready) return "unanswered";
    auto r = answer.get();
    if (!r) return "err " + (r.error().is_string() ? r.error().as_string() : wire::to_json(r.error()));
    return "ok " + wire::to_json(std::get<wire::Value>(*r));
  }

  // The requests after the sign-in, as "METHOD target body".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server.rest_requests()) {
      if (r.target != "/api/v1/auth/login") out.push_back(r.method + " " + r.target + " " + r.body);
    }
    return out;
  }

  // Each case on its own answer: the one request it makes, its answer, and one WARN line
  // exactly when a request failed.
  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command + " " + c.args);
      answer_with([r = c.reply](const RecordedRequest&) { return r; });
      const std::size_t made = requests().size();
      const std::size_t warned = capture.console().size();
      EXPECT_EQ(call(c.command, c.args), c.answer);
      const auto after = requests();
      if (c.request.empty()) {
        EXPECT_EQ(after.size(), made);
      } else if (after.size() == made + 1) {
        EXPECT_EQ(after.back(), c.request);
      } else {
        ADD_FAILURE() << "requests made: " << after.size() - made;
      }
      const bool failed_request = !c.request.empty() && c.answer.starts_with("err ");
      EXPECT_EQ(capture.console().size() - warned, c.warnings.value_or(failed_request ? 1u : 0u))
          << ::testing::PrintToString(capture.console());
    }
  }

  testing::TempDir dir;
  testing::LogCapture capture;
  FakeDevices devices;  // the session's, when a test sets app.dm_devices
  std::mutex mutex;
  std::function<Reply(const RecordedRequest&)> reply = [](const RecordedRequest&) { return Reply::empty(204); };
  LocalInstanceServer server;
  Runtime runtime{2};
  App app;
  Dispatcher dispatcher{runtime};
  testing::EventLog events{app.events};
};


const std::string kNull = "ok null";

std::string refusal(std::string_view code, std::string_view detail) {
  return "err {\"code\":\"" + std::string(code) + "\",\"detail\":\"" + std::string(detail) + "\"}";
}
const std::string kNotConnected = R"(err {"code":"not_connected","detail":null})";
const std::string kEmptyAnswer = refusal("protocol", "unerwartete Antwort vom Server: leere Antwort");

TEST_F(CommunityTest, EachCommandMakesItsRequestAndAnswers) {
  ASSERT_TRUE(sign_in());
  const std::string page =
      R"([{"id":9,"channel":10,"author":1,"body":{"kind":"plaintext","data":"neu"},)"
      R"("attachments":[{"id":5,"name":"a.png","content_type":"image/png","size":3}],"timestamp_ms":9,"mentions":[4],)"
      R"("mention_everyone":true,"reactions":[{"emoji":"custom:007","users":[1]}]},)"
      R"({"id":3,"channel":10,"author":4,"body":{"kind":"plaintext","data":"alt"},"timestamp_ms":3,"mentions":[],)"
      R"("mention_everyone":false,"reactions":[]}])";
  const std::string forbidden = R"({"code":"forbidden","message":"Keine Rechte"})";
  run({
      // The own profile: both texts as given, empty ones included.
      {"update_profile", R"({"instance":1,"displayName":"","about":" über "})",
       R"(PATCH /api/v1/users/@me {"display_name":"","about":" über "})", kNull},
      {"update_profile", R"({"instance":1,"displayName":"Ben","about":""})",
       R"(PATCH /api/v1/users/@me {"display_name":"Ben","about":""})", kNull, Reply::json(200, "[1]")},
      {"update_profile", R"({"instance":1,"displayName":"Ben","about":""})",
       R"(PATCH /api/v1/users/@me {"display_name":"Ben","about":""})",
       refusal("unreachable", "Server nicht erreichbar: error decoding response body"),
       Reply::json(200, "")},
      // Reactions: PUT adds, DELETE takes back, on the same path.
      {"react", R"({"instance":1,"channel":10,"message":77,"emoji":"👍","add":true})",
       "PUT /api/v1/channels/10/messages/77/reactions/%F0%9F%91%8D ", kNull},
      {"react", R"({"instance":1,"channel":10,"message":77,"emoji":"👍","add":false})",
       "DELETE /api/v1/channels/10/messages/77/reactions/%F0%9F%91%8D ", kNull, Reply::json(200, "{}")},
      // Role assignment: POST gives, DELETE takes with the same body.
      {"set_member_role", R"({"instance":1,"user":4,"role":2,"assigned":true})",
       R"(POST /api/v1/members/4/roles {"role":2,"scope":{"type":"server"}})", kNull},
      {"set_member_role", R"({"instance":1,"user":4,"role":2,"assigned":false,"scope":{"type":"channel","id":17}})",
       R"(DELETE /api/v1/members/4/roles {"role":2,"scope":{"type":"channel","id":17}})", kNull},
      // Channels.
      {"create_channel", R"({"instance":1,"name":"neu","kind":"voice"})",
       R"(POST /api/v1/channels {"name":"neu","kind":"voice","category":null})", "ok 12",
       Reply::json(201, R"({"id":12,"name":"neu"})")},
      {"create_channel", R"({"instance":1,"name":" x ","kind":{"text":null},"category":1,"overrides":[]})",
       R"(POST /api/v1/channels {"name":" x ","kind":"text","category":1})", "ok 13", Reply::json(200, "[13]")},
      {"create_channel",
       R"({"instance":1,"name":"x","kind":"text","category":null,"overrides":[[{"type":"role","id":1},4294967295,0]]})",
       R"(POST /api/v1/channels {"name":"x","kind":"text","category":null,)"
       R"("overrides":[{"target":{"type":"role","id":1},"allow":4194303,"deny":0}]})",
       kEmptyAnswer, Reply::empty(204)},
      {"create_channel", R"({"instance":1,"name":"x","kind":"text"})",
       R"(POST /api/v1/channels {"name":"x","kind":"text","category":null})",
       refusal("unreachable", "Server nicht erreichbar: error decoding response body"),
       Reply::json(201, R"({"name":"x"})")},
      {"rename_channel", R"({"instance":1,"channel":10,"name":"  a b  "})",
       R"(PATCH /api/v1/channels/10 {"name":"  a b  "})", kNull},
      {"delete_channel", R"({"instance":1,"channel":10})", "DELETE /api/v1/channels/10 ", kNull},
      {"move_channel", R"({"instance":1,"channel":10})", R"(POST /api/v1/channels/10/move {"category":null,"before":null})",
       kNull},
      {"move_channel", R"({"instance":1,"channel":10,"category":1,"before":11})",
       R"(POST /api/v1/channels/10/move {"category":1,"before":11})", kNull},
      // Categories.
      {"create_category", R"({"instance":1,"name":"Neu"})", R"(POST /api/v1/categories {"name":"Neu"})", "ok 5",
       Reply::json(201, R"({"id":5,"position":2})")},
      {"create_category", R"({"instance":1,"name":"Neu"})", R"(POST /api/v1/categories {"name":"Neu"})", kEmptyAnswer,
       Reply::empty(204)},
      {"rename_category", R"({"instance":1,"category":1,"name":""})", R"(PATCH /api/v1/categories/1 {"name":""})", kNull},
      {"delete_category", R"({"instance":1,"category":1})", "DELETE /api/v1/categories/1 ", kNull, Reply::json(200, "{}")},
      {"delete_category", R"({"instance":1,"category":1})", "DELETE /api/v1/categories/1 ",
       refusal("unreachable", "Server nicht erreichbar: error decoding response body"),
       Reply::json(200, "")},
      {"move_category", R"({"instance":1,"category":1,"before":null})",
       R"(POST /api/v1/categories/1/move {"before":null})", kNull},
      {"move_category", R"({"instance":1,"category":1,"before":2})", R"(POST /api/v1/categories/1/move {"before":2})",
       kNull},
      // Overrides: the channel's list when both places are given; an empty list empties it.
      {"set_overrides",
       R"({"instance":1,"channel":5,"category":9,"overrides":[{"target":{"type":"everyone"},"allow":1,"deny":2}]})",
       R"(PUT /api/v1/channels/5/overrides {"overrides":[{"target":{"type":"everyone"},"allow":1,"deny":2}]})", kNull},
      {"set_overrides", R"({"instance":1,"channel":null,"category":9,"overrides":[]})",
       R"(PUT /api/v1/categories/9/overrides {"overrides":[]})", kNull},
      {"set_overrides", R"({"instance":1,"overrides":[]})", "",
       refusal("invalid_input", "channel oder category erwartet")},
      // Roles: colours in lower case, permissions cut to the defined bits, no position on update.
      {"create_role", R"({"instance":1,"name":"Mod","color":"#00FF7f","position":0,"permissions":4294967295})",
       R"(POST /api/v1/roles {"name":"Mod","color":"#00ff7f","position":0,"permissions":4194303})", "ok 3",
       Reply::json(201, R"({"id":3})")},
      {"create_role", R"({"instance":1,"name":"Gast","color":null,"position":4294967295,"permissions":0})",
       R"(POST /api/v1/roles {"name":"Gast","color":null,"position":4294967295,"permissions":0})", "ok 4",
       Reply::json(201, R"({"id":4})")},
      {"update_role", R"({"instance":1,"role":3,"name":" ","permissions":1})",
       R"(PATCH /api/v1/roles/3 {"name":" ","color":null,"permissions":1})", kNull},
      {"update_role", R"({"instance":1,"role":3,"name":"Mod","color":"#ABCDEF","position":7,"permissions":4194304})",
       R"(PATCH /api/v1/roles/3 {"name":"Mod","color":"#abcdef","permissions":0})", kNull},
      {"move_role", R"({"instance":1,"role":3})", R"(POST /api/v1/roles/3/move {"before":null})", kNull},
      {"move_role", R"({"instance":1,"role":3,"before":1})", R"(POST /api/v1/roles/3/move {"before":1})", kNull},
      {"delete_role", R"({"instance":1,"role":3})", "DELETE /api/v1/roles/3 ", kNull},
      // History: a page of 50, newest or before a message, in the server's order.
      {"fetch_messages", R"({"instance":1,"channel":10})", "GET /api/v1/channels/10/messages?limit=50 ", "ok []",
       Reply::json(200, "[]")},
      {"fetch_messages", R"({"instance":1,"channel":10,"before":null})", "GET /api/v1/channels/10/messages?limit=50 ",
       "ok []", Reply::json(200, "[]")},
      {"fetch_messages", R"({"instance":1,"channel":10,"before":0})",
       "GET /api/v1/channels/10/messages?before=0&limit=50 ", kEmptyAnswer, Reply::empty(204)},
      {"fetch_messages", R"({"instance":1,"channel":10,"before":4711})",
       "GET /api/v1/channels/10/messages?before=4711&limit=50 ",
       R"(ok [{"id":9,"channel":10,"author":1,"body":{"kind":"plaintext","data":"neu"},)"
       R"("attachments":[{"id":5,"name":"a.png","content_type":"image/png","size":3}],"timestamp_ms":9,"mentions":[4],)"
       R"("mention_everyone":true,"reactions":[{"emoji":"custom:7","users":[1]}]},)"
       R"({"id":3,"channel":10,"author":4,"body":{"kind":"plaintext","data":"alt"},"timestamp_ms":3}])",
       Reply::json(200, page)},
      {"fetch_messages", R"({"instance":1,"channel":10})", "GET /api/v1/channels/10/messages?limit=50 ",
       refusal("unreachable", "Server nicht erreichbar: error decoding response body"),
       Reply::json(200, "{}")},
      // Sending in a text channel: the text as given, attachments only when there are some.
      {"send_message", R"({"instance":1,"channel":10,"content":" hallo "})",
       R"(POST /api/v1/channels/10/messages {"content":" hallo "})", kNull, Reply::json(201, R"({"id":90})")},
      {"send_message", R"({"instance":1,"channel":10,"content":"","attachments":null})",
       R"(POST /api/v1/channels/10/messages {"content":""})", kNull, Reply::json(201, R"({"id":91})")},
      {"send_message", R"({"instance":1,"channel":10,"content":"x","attachments":[]})",
       R"(POST /api/v1/channels/10/messages {"content":"x"})", kNull, Reply::json(201, R"({"id":92})")},
      {"send_message", R"({"instance":1,"channel":10,"content":"x","attachments":[5,7]})",
       R"(POST /api/v1/channels/10/messages {"content":"x","attachments":[5,7]})", kNull,
       Reply::json(201, R"({"id":93})")},
      {"send_message", R"({"instance":1,"channel":10,"content":"x"})", R"(POST /api/v1/channels/10/messages {"content":"x"})",
       kEmptyAnswer, Reply::empty(204)},
      {"send_message", R"({"instance":1,"channel":10,"content":"x"})", R"(POST /api/v1/channels/10/messages {"content":"x"})",
       refusal("unreachable", "Server nicht erreichbar: error decoding response body"),
       Reply::json(200, R"({"ok":true})")},
      // The server's refusals and unreadable error answers.
      {"delete_channel", R"({"instance":1,"channel":10})", "DELETE /api/v1/channels/10 ", refusal("forbidden", "Keine Rechte"),
       Reply::json(403, forbidden)},
      {"rename_category", R"({"instance":1,"category":8,"name":"x"})", R"(PATCH /api/v1/categories/8 {"name":"x"})",
       refusal("not_found", "Kategorie unbekannt"),
       Reply::json(404, R"({"code":"not_found","message":"Kategorie unbekannt"})")},
      {"create_role", R"({"instance":1,"name":"Mod","position":1,"permissions":0})",
       R"(POST /api/v1/roles {"name":"Mod","color":null,"position":1,"permissions":0})",
       R"(err {"code":"conflict","detail":null})", Reply::json(409, R"({"code":"conflict","message":""})")},
      {"move_role", R"({"instance":1,"role":3})", R"(POST /api/v1/roles/3/move {"before":null})",
       refusal("unsupported_version", "Server kennt /api/v1/roles/3/move nicht, ist er älter als der Client?"),
       Reply::text(404, "text/plain", "nope")},
      {"react", R"({"instance":1,"channel":10,"message":77,"emoji":"custom:42","add":true})",
       "PUT /api/v1/channels/10/messages/77/reactions/custom%3A42 ", refusal("internal", "HTTP 500 Internal Server Error"),
       Reply::text(500, "text/plain", "kaputt")},
      {"fetch_messages", R"({"instance":1,"channel":10})", "GET /api/v1/channels/10/messages?limit=50 ",
       refusal("forbidden", "Keine Rechte"), Reply::json(403, forbidden)},
  });
  // Each failed request left its line: the error's text at WARN.
  EXPECT_NE(::testing::PrintToString(capture.console()).find("korvane_client_lib: Keine Rechte"), std::string::npos);
}

// Arguments are read in their declared order before anything else: the first that fails
// answers the bridge's text, and no instance is looked up.
TEST_F(CommunityTest, ArgumentErrorsComeFirst) {
  ASSERT_TRUE(sign_in());
  auto invalid = [](std::string_view key, std::string_view command, std::string_view reason) {
    return "err invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
  };
  run({
      {"update_profile", R"({"displayName":"x"})", "",
       invalid("instance", "update_profile", "command update_profile missing required key instance")},
      {"update_profile", R"({"instance":1,"displayName":"x"})", "",
       invalid("about", "update_profile", "command update_profile missing required key about")},
      {"update_profile", R"({"instance":1,"displayName":"x","about":null})", "",
       invalid("about", "update_profile", "invalid type: null, expected a string")},
      {"update_profile", R"({"instance":-1,"displayName":"x","about":""})", "",
       invalid("instance", "update_profile", "invalid value: integer `-1`, expected u32")},
      {"update_profile", R"({"instance":4294967296,"displayName":"x","about":""})", "",
       invalid("instance", "update_profile", "invalid value: integer `4294967296`, expected u32")},
      {"update_profile", R"({"instance":1.5,"displayName":"x","about":""})", "",
       invalid("instance", "update_profile", "invalid type: floating point `1.5`, expected u32")},
      {"fetch_messages", R"({"instance":1,"channel":"10"})", "",
       invalid("channel", "fetch_messages", R"(invalid type: string "10", expected u64)")},
      {"send_message", R"({"instance":1,"channel":10,"content":"x","attachments":[18446744073709551616]})", "",
       invalid("attachments", "send_message", "invalid type: floating point `1.8446744073709552e19`, expected u64")},
      {"create_channel", R"({"instance":9,"name":"x","kind":"Text"})", "",
       invalid("kind", "create_channel", "unknown variant `Text`, expected `text` or `voice`")},
      {"create_channel", R"({"instance":9,"name":"x","kind":{"text":1}})", "",
       invalid("kind", "create_channel", "invalid type: integer `1`, expected unit")},
      {"create_channel", R"({"instance":9,"name":"x","kind":null})", "",
       invalid("kind", "create_channel", "invalid type: null, expected string or map")},
      {"create_channel", R"({"instance":1,"name":null,"kind":"text"})", "",
       invalid("name", "create_channel", "invalid type: null, expected a string")},
      {"set_overrides", R"({"instance":1,"channel":5})", "",
       invalid("overrides", "set_overrides", "command set_overrides missing required key overrides")},
      {"set_overrides", R"({"instance":1,"channel":5,"overrides":null})", "",
       invalid("overrides", "set_overrides", "invalid type: null, expected a sequence")},
      {"set_overrides", R"({"instance":1,"channel":-5,"overrides":[]})", "",
       invalid("channel", "set_overrides", "invalid value: integer `-5`, expected u64")},
      {"create_role", R"({"instance":9,"name":"x","color":"#0f0","position":0,"permissions":0})", "",
       invalid("color", "create_role", "ungültige Farbe #0f0, erwartet #rrggbb")},
      {"create_role", R"({"instance":9,"name":"x","color":"#ff8800 ","position":0,"permissions":0})", "",
       invalid("color", "create_role", "ungültige Farbe #ff8800 , erwartet #rrggbb")},
      {"update_role", R"({"instance":9,"role":1,"name":"x","color":5,"permissions":0})", "",
       invalid("color", "update_role", "invalid type: integer `5`, expected a string")},
      {"create_role", R"({"instance":1,"name":"x","position":4294967296,"permissions":0})", "",
       invalid("position", "create_role", "invalid value: integer `4294967296`, expected u32")},
      {"create_role", R"({"instance":1,"name":"x","position":0,"permissions":-1})", "",
       invalid("permissions", "create_role", "invalid value: integer `-1`, expected u64")},
      {"update_role", R"({"instance":1,"role":3,"name":"x"})", "",
       invalid("permissions", "update_role", "command update_role missing required key permissions")},
      {"update_role", R"({"instance":1,"role":3,"name":null,"permissions":0})", "",
       invalid("name", "update_role", "invalid type: null, expected a string")},
      // The emoji check comes after every argument is read and before the lookup.
      {"react", R"({"instance":9,"channel":10,"message":77,"emoji":"a","add":true})", "",
       refusal("invalid_input", "kein gültiges Emoji")},
      {"react", R"({"instance":9,"channel":10,"message":77,"emoji":"a"})", "",
       invalid("add", "react", "command react missing required key add")},
  });
}

TEST_F(CommunityTest, UnknownInstanceIsNotConnectedWithoutALogLine) {
  ASSERT_TRUE(sign_in());
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"fetch_messages", R"({"channel":10})"},
      {"send_message", R"({"channel":10,"content":"x"})"},
      {"send_message", R"({"channel":20,"content":"x"})"},
      {"react", R"({"channel":10,"message":1,"emoji":"👍","add":true})"},
      {"set_member_role", R"({"user":4,"role":1,"assigned":true})"},
      {"update_profile", R"({"displayName":"x","about":"y"})"},
      {"create_channel", R"({"name":"x","kind":"text"})"},
      {"rename_channel", R"({"channel":10,"name":"x"})"},
      {"delete_channel", R"({"channel":10})"},
      {"move_channel", R"({"channel":10})"},
      {"create_category", R"({"name":"x"})"},
      {"rename_category", R"({"category":1,"name":"x"})"},
      {"delete_category", R"({"category":1})"},
      {"move_category", R"({"category":1})"},
      {"set_overrides", R"({"overrides":[]})"},
      {"create_role", R"({"name":"x","position":0,"permissions":0})"},
      {"update_role", R"({"role":1,"name":"x","permissions":0})"},
      {"move_role", R"({"role":1})"},
      {"delete_role", R"({"role":1})"},
  };
  std::vector<Case> cases;
  for (const auto& [command, rest] : calls) cases.push_back({command, R"({"instance":9,)" + rest.substr(1), "", kNotConnected});
  run(cases);
}

// Emoji reach the path as their text form, every byte but the unreserved ones percent-encoded;
// what the parser refuses is answered without a request.
TEST_F(CommunityTest, EmojiPaths) {
  ASSERT_TRUE(sign_in());
  const std::string prefix = "PUT /api/v1/channels/10/messages/77/reactions/";
  const std::string bad = refusal("invalid_input", "kein gültiges Emoji");
  auto times = [](std::string_view text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  const std::vector<std::pair<std::string, std::string>> emoji = {  // text, path segment (none: refused)
      {"👍", "%F0%9F%91%8D"},
      {"👍🏽", "%F0%9F%91%8D%F0%9F%8F%BD"},                                          // skin tone
      {"👩‍👩‍👧", "%F0%9F%91%A9%E2%80%8D%F0%9F%91%A9%E2%80%8D%F0%9F%91%A7"},  // joined by ZWJ
      {"🇩🇪", "%F0%9F%87%A9%F0%9F%87%AA"},
      {"1️⃣", "1%EF%B8%8F%E2%83%A3"},
      {"é", "%C3%A9"},
      {times("😀", 16), times("%F0%9F%98%80", 16)},
      {"custom:42", "custom%3A42"},
      {"custom:007", "custom%3A7"},
      {"custom:18446744073709551615", "custom%3A18446744073709551615"},
      {"custom:", ""},
      {"custom:-5", ""},
      {"custom:+42", ""},
      {"custom:abc", ""},
      {"custom:18446744073709551616", ""},
      {"Custom:1", ""},
      {"", ""},
      {times("😀", 17), ""},
      {"👍 ", ""},
      {"👍\u00a0", ""},
      {"a", ""},
      {"1", ""},
      {"a\u20e3", ""},
  };
  std::vector<Case> cases;
  for (const auto& [text, segment] : emoji) {
    const std::string args = R"({"instance":1,"channel":10,"message":77,"emoji":")" + text + R"(","add":true})";
    if (segment.empty()) cases.push_back({"react", args, "", bad});
    else cases.push_back({"react", args, prefix + segment + " ", kNull});
  }
  run(cases);
}

// The scope of a role assignment: the record in either key order or as [tag, content], the
// tag also as {"tag": null}; anything else is the argument error naming `scope`.
TEST_F(CommunityTest, ScopeForms) {
  ASSERT_TRUE(sign_in());
  auto with = [](std::string_view scope) {
    return R"({"instance":1,"user":4,"role":2,"assigned":true)" + std::string(scope) + "}";
  };
  auto sent = [](std::string_view scope) {
    return R"(POST /api/v1/members/4/roles {"role":2,"scope":)" + std::string(scope) + "}";
  };
  auto refused = [](std::string_view reason) {
    return "err invalid args `scope` for command `set_member_role`: " + std::string(reason);
  };
  const std::string whole = R"({"type":"server"})";
  const std::string channel = R"({"type":"channel","id":17})";
  run({
      {"set_member_role", with(""), sent(whole), kNull},
      {"set_member_role", with(R"(,"scope":null)"), sent(whole), kNull},
      {"set_member_role", with(R"(,"scope":{"type":"server"})"), sent(whole), kNull},
      {"set_member_role", with(R"(,"scope":{"type":"server","id":null})"), sent(whole), kNull},
      {"set_member_role", with(R"(,"scope":["server",null])"), sent(whole), kNull},
      {"set_member_role", with(R"(,"scope":{"id":17,"type":"channel"})"), sent(channel), kNull},
      {"set_member_role", with(R"(,"scope":{"type":"channel","note":1,"id":17})"), sent(channel), kNull},
      {"set_member_role", with(R"(,"scope":["channel",17])"), sent(channel), kNull},
      {"set_member_role", with(R"(,"scope":{"type":{"category":null},"id":4})"), sent(R"({"type":"category","id":4})"),
       kNull},
      {"set_member_role", with(R"(,"scope":{"type":"channel"})"), "", refused("missing field `id`")},
      {"set_member_role", with(R"(,"scope":{"type":"channel","id":-3})"), "",
       refused("invalid value: integer `-3`, expected u64")},
      {"set_member_role", with(R"(,"scope":{"type":"category","id":1.5})"), "",
       refused("invalid type: floating point `1.5`, expected u64")},
      {"set_member_role", with(R"(,"scope":{"type":"server","id":5})"), "",
       refused("invalid type: integer `5`, expected unit variant Scope::Server")},
      {"set_member_role", with(R"(,"scope":{"type":"group","id":1})"), "",
       refused("unknown variant `group`, expected one of `server`, `channel`, `category`")},
      {"set_member_role", with(R"(,"scope":{"id":1})"), "", refused("missing field `type`")},
      {"set_member_role", with(R"(,"scope":"server")"), "",
       refused(R"(invalid type: string "server", expected adjacently tagged enum Scope)")},
      {"set_member_role", with(R"(,"scope":["channel"])"), "",
       refused("invalid length 1, expected adjacently tagged enum Scope")},
      {"set_member_role", with(R"(,"scope":["channel",1,2])"), "",
       refused("invalid length 3, expected 2 elements in sequence")},
  });
}

// The override list of set_overrides and create_channel: objects in any key order or
// [target, allow, deny]; unknown keys dropped; bits cut to the defined ones; order and
// duplicates kept. Anything else is the argument error naming `overrides`.
TEST_F(CommunityTest, OverrideLists) {
  ASSERT_TRUE(sign_in());
  auto with = [](std::string_view list) {
    return R"({"instance":1,"channel":5,"overrides":)" + std::string(list) + "}";
  };
  auto sent = [](std::string_view list) {
    return R"(PUT /api/v1/channels/5/overrides {"overrides":)" + std::string(list) + "}";
  };
  auto refused = [](std::string_view reason) {
    return "err invalid args `overrides` for command `set_overrides`: " + std::string(reason);
  };
  run({
      {"set_overrides", with(R"([{"deny":2,"x":[1,{}],"allow":1,"target":{"id":3,"y":null,"type":"role"}}])"),
       sent(R"([{"target":{"type":"role","id":3},"allow":1,"deny":2}])"), kNull},
      {"set_overrides", with(R"([[["member",8],0,18446744073709551615]])"),
       sent(R"([{"target":{"type":"member","id":8},"allow":0,"deny":4194303}])"), kNull},
      {"set_overrides", with(R"([{"target":{"type":"everyone","id":null},"allow":4294967295,"deny":0}])"),
       sent(R"([{"target":{"type":"everyone"},"allow":4194303,"deny":0}])"), kNull},
      {"set_overrides",
       with(R"([{"target":{"type":{"role":null},"id":1},"allow":1,"deny":0},{"target":["role",1],"allow":2,"deny":0}])"),
       sent(R"([{"target":{"type":"role","id":1},"allow":1,"deny":0},{"target":{"type":"role","id":1},"allow":2,"deny":0}])"),
       kNull},
      {"set_overrides", with(R"([{"target":{"type":"everyone"},"allow":-1,"deny":0}])"), "",
       refused("invalid value: integer `-1`, expected u64")},
      {"set_overrides", with(R"([{"target":{"type":"everyone"},"allow":1.5,"deny":0}])"), "",
       refused("invalid type: floating point `1.5`, expected u64")},
      {"set_overrides", with(R"([{"target":{"type":"role"},"allow":0,"deny":0}])"), "", refused("missing field `id`")},
      {"set_overrides", with(R"([{"target":{"type":"everyone","id":3},"allow":0,"deny":0}])"), "",
       refused("invalid type: integer `3`, expected unit variant OverrideTarget::Everyone")},
      {"set_overrides", with(R"([{"target":{"type":"group","id":1},"allow":0,"deny":0}])"), "",
       refused("unknown variant `group`, expected one of `everyone`, `role`, `member`")},
      {"set_overrides", with(R"([{"target":{"id":1},"allow":0,"deny":0}])"), "", refused("missing field `type`")},
      {"set_overrides", with(R"([{"target":{"type":"role","id":1,"id":2},"allow":0,"deny":0}])"), "",
       refused("duplicate field `id`")},
      {"set_overrides", with(R"([{"allow":0,"deny":0}])"), "", refused("missing field `target`")},
      {"set_overrides", with(R"([{"target":{"type":"everyone"},"deny":0}])"), "", refused("missing field `allow`")},
      {"set_overrides", with(R"([{"target":{"type":"everyone"},"allow":0,"allow":1,"deny":0}])"), "",
       refused("duplicate field `allow`")},
      {"set_overrides", with(R"([[{"type":"everyone"},0]])"), "",
       refused("invalid length 2, expected struct Override with 3 elements")},
      {"set_overrides", with(R"([[{"type":"everyone"},0,0,0]])"), "",
       refused("invalid length 4, expected 3 elements in sequence")},
      {"set_overrides", with(R"(["everyone"])"), "", refused(R"(invalid type: string "everyone", expected struct Override)")},
      {"set_overrides", with(R"({"target":{"type":"everyone"},"allow":0,"deny":0})"), "",
       refused("invalid type: map, expected a sequence")},
      // create_channel reads its list the same way.
      {"create_channel", R"({"instance":1,"name":"x","kind":"text","overrides":[{"target":{"type":"role"},"allow":0,"deny":0}]})",
       "", "err invalid args `overrides` for command `create_channel`: missing field `id`"},
  });
}

// Nothing a command changes reaches the UI from the command: the new message and the new
// channel come back as the session's events.
TEST_F(CommunityTest, ChangesComeBackThroughTheSession) {
  auto conn = sign_in();
  ASSERT_TRUE(conn);
  answer_with([](const RecordedRequest& r) {
    if (r.target == "/api/v1/channels/10/messages") return Reply::json(201, R"({"id":77})");
    if (r.target == "/api/v1/channels") return Reply::json(201, R"({"id":12})");
    return Reply::empty(404);
  });
  EXPECT_EQ(call("send_message", R"({"instance":1,"channel":10,"content":"hallo"})"), kNull);
  EXPECT_EQ(call("create_channel", R"({"instance":1,"name":"neu","kind":"text","category":1})"), "ok 12");
  EXPECT_TRUE(events.all().empty());

  conn->send_text(LocalInstanceServer::dispatch(1, message_created(77, 10, R"({"kind":"plaintext","data":"hallo"})")));
  conn->send_text(LocalInstanceServer::dispatch(
      2, R"({"type":"channel_created","channel":12,"category":1,"name":"neu","kind":"text","overrides":[]})"));
  auto state = events.nth("korvane://state", 0);
  ASSERT_TRUE(state);
  const std::string channel = R"({"id":12,"name":"neu","kind":"text")";
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find(channel); at != std::string::npos; at = text.find(channel, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(*state), 1u);
  EXPECT_EQ(count(call("get_state", R"({"instance":1})")), 1u);
  EXPECT_EQ(events.all(),
            (std::vector<std::string>{
                R"(korvane://message {"instance":1,"message":{"id":77,"channel":10,"author":4,"body":{"kind":"plaintext",)"
                R"("data":"hallo"},"timestamp_ms":5}})",
                "korvane://state " + *state}));
}

// Without a conversation device a direct conversation can neither be written to nor read:
// its history comes back as the ciphertext it is.
TEST_F(CommunityTest, ConversationWithoutDevice) {
  ASSERT_TRUE(sign_in());
  const std::string page = R"([{"id":78,"channel":20,"author":1,"body":{"kind":"mls_ciphertext","data":"bWxzOmhp"},)"
                           R"("timestamp_ms":8}])";
  run({
      {"send_message", R"({"instance":1,"channel":20,"content":"hi"})", "",
       R"(err {"code":"conversation_not_ready","detail":null})"},
      {"fetch_messages", R"({"instance":1,"channel":20})", "GET /api/v1/channels/20/messages?limit=50 ", "ok " + page,
       Reply::json(200, page)},
      // A channel the community does not know as a conversation takes the plain road.
      {"send_message", R"({"instance":1,"channel":21,"content":"hi","attachments":[5]})",
       R"(POST /api/v1/channels/21/messages {"content":"hi","attachments":[5]})", kNull, Reply::json(201, R"({"id":79})")},
      // A conversation is made only by a device; leaving needs none.
      {"conversation_create", R"({"instance":1,"members":[4],"title":null})", "",
       R"(err {"code":"conversation_not_ready","detail":null})"},
      {"conversation_create", R"({"instance":9,"members":[4],"title":null})", "",
       R"(err {"code":"not_connected","detail":null})"},
      {"conversation_leave", R"({"instance":1,"conversation":20})", "DELETE /api/v1/conversations/20/members/me ", kNull},
      {"conversation_leave", R"({"instance":1,"conversation":20})", "DELETE /api/v1/conversations/20/members/me ",
       R"(err {"code":"forbidden","detail":"nein"})", Reply::json(403, R"({"code":"forbidden","message":"nein"})")},
  });
}

TEST_F(CommunityTest, EncryptedSending) {
  FakeDevice& device = *devices.raw;
  auto conn = sign_in_with_device();
  ASSERT_TRUE(conn);
  auto state = [&](auto&& f) {
    std::lock_guard lock(device.mutex);
    return f();
  };
  const std::string send = R"({"instance":1,"channel":20,"content":"hallo"})";
  const std::string post = R"(POST /api/v1/channels/20/messages {"content":"","ciphertext":"bWxzOmhhbGxv"})";

  // Not yet in the conversation's group.
  run({{"send_message", send, "", R"(err {"code":"conversation_not_ready","detail":null})", Reply::empty(204), 1}});
  EXPECT_NE(capture.console().back().find("korvane_client_lib::dm: Gerät noch nicht in der Unterhaltung"), std::string::npos);
  state([&] { return device.groups.insert(ChannelId(20)); });

  // Attachments are refused before anything is encrypted; failures of the encryption and of
  // the first save stop the call before anything is sent.
  run({{"send_message", R"({"instance":1,"channel":20,"content":"hallo","attachments":[5]})", "",
        refusal("invalid_input", "Anhänge sind in verschlüsselten Unterhaltungen nicht möglich")}});
  EXPECT_EQ(state([&] { return device.encrypted + device.saves; }), 0);
  state([&] { return device.fail_encryption = true; });
  run({{"send_message", send, "", refusal("encryption", "Verschlüsselung: Gruppe nicht lesbar"), Reply::empty(204), 1}});
  state([&] {
    device.fail_encryption = false;
    return device.failing_saves.insert(1);
  });
  run({{"send_message", send, "", refusal("encryption", "Gerätezustand nicht gespeichert: Datenträger voll"),
        Reply::empty(204), 1}});
  EXPECT_EQ(state([&] { return device.saves; }), 1);

  // Sent: only the ciphertext leaves; the text is remembered under the server's id and saved.
  run({{"send_message", send, post, kNull, Reply::json(201, R"({"id":78})")}});
  EXPECT_EQ(state([&] { return device.saves; }), 3);
  EXPECT_EQ(state([&] { return device.remembered; }), (std::map<MessageId, std::string>{{MessageId(78), "hallo"}}));

  // A refused request is the server's error, logged once under the device's target.
  run({{"send_message", send, post, refusal("forbidden", "Keine Rechte"),
        Reply::json(403, R"({"code":"forbidden","message":"Keine Rechte"})")}});
  EXPECT_NE(capture.console().back().find("korvane_client_lib::dm: Keine Rechte"), std::string::npos);

  // Posted, but the text could not be stored: the message exists, so the call succeeds and
  // says what failed.
  state([&] { return device.failing_saves.insert(device.saves + 2); });
  run({{"send_message", send, post, kNull, Reply::json(201, R"({"id":79})"), 1}});
  EXPECT_NE(capture.console().back().find(
                "korvane_client_lib::dm: Nachricht 79 gesendet, ihr Klartext ist nicht gespeichert: "
                "Gerätezustand nicht gespeichert: Datenträger voll"),
            std::string::npos);
  EXPECT_EQ(state([&] { return device.remembered.size(); }), 2u);

  // The own message comes back through the session as the text; the history reads it too,
  // and leaves what the device cannot read as it is.
  conn->send_text(LocalInstanceServer::dispatch(
      1, message_created(78, 20, R"({"kind":"mls_ciphertext","data":"bWxzOmhhbGxv"})")));
  auto message = events.nth("korvane://message", 0);
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, R"({"instance":1,"message":{"id":78,"channel":20,"author":4,"body":{"kind":"plaintext",)"
                      R"("data":"hallo"},"timestamp_ms":5}})");
  const std::string page = R"([{"id":80,"channel":20,"author":1,"body":{"kind":"mls_ciphertext","data":"bWxzOng="},)"
                           R"("timestamp_ms":9},{"id":79,"channel":20,"author":4,"body":{"kind":"mls_ciphertext",)"
                           R"("data":"bWxzOmhhbGxv"},"timestamp_ms":8}])";
  run({{"fetch_messages", R"({"instance":1,"channel":20,"before":81})",
        "GET /api/v1/channels/20/messages?before=81&limit=50 ",
        R"(ok [{"id":80,"channel":20,"author":1,"body":{"kind":"mls_ciphertext","data":"bWxzOng="},"timestamp_ms":9},)"
        R"({"id":79,"channel":20,"author":4,"body":{"kind":"plaintext","data":"hallo"},"timestamp_ms":8}])",
        Reply::json(200, page)}});
}

// A conversation created or left by another member reaches the device as the community holds it
// after the event.
TEST_F(CommunityTest, ConversationEventsReachTheDevice) {
  FakeDevice& device = *devices.raw;
  auto conn = sign_in_with_device();
  ASSERT_TRUE(conn);
  conn->send_text(LocalInstanceServer::dispatch(
      1, R"({"type":"conversation_created","actor":4,"conversation":{"id":30,"members":[4,1],"title":"t"}})"));
  conn->send_text(LocalInstanceServer::dispatch(2, R"({"type":"conversation_left","conversation":20,"user":4})"));
  auto synced = [&] {
    std::lock_guard lock(device.mutex);
    return device.conversations;
  };
  ASSERT_TRUE(testing::eventually([&] { return synced().size() == 2; }));
  EXPECT_EQ(synced(), (std::vector<Conversation>{Conversation{ChannelId(30), {UserId(4), UserId(1)}, "t", 0},
                                                 Conversation{ChannelId(20), {UserId(1)}, std::nullopt, 0}}));
}

// The program's own conversation device: readied by the session from state.db, it decrypts a
// history page and encrypts what is sent, so that the other member reads it.
TEST_F(CommunityTest, TheRealDeviceReadsAndWritesConversations) {
  testing::MemoryKeys keys;
  ConversationDevices real(keys);
  app.dm_devices = &real;
  // User 4 made conversation 20's group and added a device of user 1, stored before this run.
  auto peer = e2ee::MlsIdentity::generate("4").value();
  auto me = e2ee::MlsIdentity::generate("1").value();
  const e2ee::Bytes group_id = testing::bytes_of("korvane-dm:4:7:1");
  ASSERT_TRUE(testing::join_peer_group(peer, me, group_id));
  const DmLocation location = dm_location(app.dirs.data_dir(), server.origin(), UserId(1));
  {
    auto store = DmStore::open(*location.database, location.account_key, std::nullopt, keys);
    ASSERT_TRUE(store);
    auto blob = write_device_state(testing::bytes_of("1"), me.key_pair().public_key, me.key_store()).value();
    ASSERT_TRUE(store->write(DeviceId(7), blob, {{ChannelId(20), group_id}}, {}));
  }
  korvane::testing::DeviceEndpoints endpoints(1);
  const auto& pk = me.key_pair().public_key;
  endpoints.add_device({7, 1, wire::base64_encode(pk.data(), pk.size()), 20});
  const auto from_peer = e2ee::encrypt_message(peer, group_id, testing::bytes_of("hallo von vier")).value();
  const std::string page = R"([{"id":91,"channel":20,"author":4,"body":{"kind":"mls_ciphertext","data":")" +
                           wire::base64_encode(from_peer.data(), from_peer.size()) + R"("},"timestamp_ms":9}])";
  std::string posted;
  answer_with([&](const RecordedRequest& r) {
    if (auto a = endpoints.handle(r)) return *a;
    if (r.method == "POST") {
      posted = r.body;
      return Reply::json(201, R"({"id":92})");
    }
    // The conversation's log has nothing new, and its members have no device the group lacks.
    if (r.target.starts_with("/api/v1/conversations/20/commits")) return Reply::json(200, "[]");
    if (r.target == "/api/v1/members/1/devices") {
      RecordedRequest own = r;
      own.target = "/api/v1/devices";
      return endpoints.handle(own).value();
    }
    if (r.target == "/api/v1/members/4/devices") return Reply::json(200, "[]");
    return Reply::json(200, page);
  });
  ASSERT_TRUE(sign_in());
  // The session holds the device's lock from its request for the device list on: the
  // commands below wait for the device.
  ASSERT_TRUE(testing::eventually([&] { return !requests().empty(); }));
  EXPECT_EQ(requests()[0], "GET /api/v1/devices ");
  EXPECT_EQ(call("fetch_messages", R"({"instance":1,"channel":20})"),
            R"(ok [{"id":91,"channel":20,"author":4,"body":{"kind":"plaintext","data":"hallo von vier"},"timestamp_ms":9}])");
  EXPECT_EQ(call("send_message", R"({"instance":1,"channel":20,"content":"antwort"})"), kNull);
  // Only the ciphertext left, and the other member reads it as user 1's.
  auto body = wire::parse(posted);
  ASSERT_TRUE(body);
  EXPECT_EQ(posted.find("antwort"), std::string::npos);
  const auto& fields = body->as_object();
  ASSERT_EQ(fields.size(), 2u);
  auto ciphertext = wire::base64_decode(fields[1].second.as_string());
  ASSERT_TRUE(ciphertext);
  auto read = e2ee::process_message(peer, group_id, *ciphertext).value();
  const auto& message = std::get<e2ee::ProcessedMessage::Message>(read.result);
  EXPECT_EQ(message.sender, testing::bytes_of("1"));
  EXPECT_EQ(message.plaintext, testing::bytes_of("antwort"));
  // The stored device was used: nothing was registered. At the connection it caught up and
  // looked for missing member devices, and found nothing to do.
  EXPECT_EQ(endpoints.devices().size(), 1u);
  // The history's request goes out before the page waits for the device: only the device's own
  // requests keep their order.
  std::vector<std::string> device_requests, channel_requests;
  for (const auto& r : requests()) (r.find("/channels/") != std::string::npos ? channel_requests : device_requests).push_back(r);
  EXPECT_EQ(device_requests, (std::vector<std::string>{"GET /api/v1/devices ", "GET /api/v1/conversations/20/commits?from=1 ",
                                                       "GET /api/v1/members/1/devices ", "GET /api/v1/members/4/devices "}));
  EXPECT_EQ(channel_requests, (std::vector<std::string>{"GET /api/v1/channels/20/messages?limit=50 ",
                                                        "POST /api/v1/channels/20/messages " + posted}));
  EXPECT_TRUE(capture.console().empty()) << ::testing::PrintToString(capture.console());
}

// The commands the conversation list calls, on the program's own device against the server's
// conversation endpoints: a new conversation with the other member's device in its group, then
// leaving it.
TEST_F(CommunityTest, TheRealDeviceCreatesAndLeavesConversations) {
  testing::MemoryKeys keys;
  ConversationDevices real(keys);
  app.dm_devices = &real;
  korvane::testing::ConversationServer conversations;
  conversations.add_user("tok-1", 1);
  conversations.add_conversation({20, {1, 4}});
  auto peer = e2ee::MlsIdentity::generate("4").value();
  const auto& key = peer.key_pair().public_key;
  const auto package = e2ee::create_key_package(peer).value();
  conversations.add_device({40, 4, wire::base64_encode(key.data(), key.size()), {wire::base64_encode(package.data(), package.size())}});
  answer_with([&](const RecordedRequest& r) {
    return conversations.handle(r).value_or(Reply::json(404, R"({"code":"not_found","message":"unbekannt"})"));
  });
  auto gateway = sign_in();
  ASSERT_TRUE(gateway);
  // Registered and in step with conversation 20 before the commands run.
  ASSERT_TRUE(testing::eventually([&] { return !conversations.requests().empty(); }));

  EXPECT_EQ(call("conversation_create", R"({"instance":1,"members":[4],"title":"  Team "})"), "ok 500");
  const auto made = conversations.conversation(500);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->title, "Team");
  ASSERT_EQ(made->log.size(), 1u);
  EXPECT_EQ(made->log[0].added, std::vector<std::uint64_t>{40});
  // The other member's device joins from the Welcome the server got.
  auto welcome = e2ee::parse_mls_message(wire::base64_decode(*made->log[0].welcome).value()).value();
  auto joined = e2ee::join_group(peer, e2ee::GroupConfig::conversation(), welcome);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->members().size(), 2u);

  // The server announces the conversation, then a commit of this device (nothing to do) and one
  // of the other member's device, which the session applies from the log before the message
  // below is encrypted.
  auto moved = joined->commit({}, {});
  ASSERT_TRUE(moved);
  joined->merge_pending_commit();
  const std::string commit = wire::base64_encode(moved->commit.data(), moved->commit.size());
  conversations.append(500, {1, 4, 40, commit});
  const auto listed = conversations.devices();
  const std::string mine = std::to_string(std::ranges::find(listed, 1u, &korvane::testing::ConversationServer::Device::user)->id);
  gateway->send_text(LocalInstanceServer::dispatch(
      1, R"({"type":"conversation_created","actor":1,"conversation":{"id":500,"members":[4,1],"title":"Team"}})"));
  gateway->send_text(LocalInstanceServer::dispatch(
      2, R"({"type":"conversation_committed","conversation":500,"sender":1,"device":)" + mine + R"(,"epoch":0,"commit":"AAE="})"));
  gateway->send_text(LocalInstanceServer::dispatch(
      3, R"({"type":"conversation_committed","conversation":500,"sender":4,"device":40,"epoch":1,"commit":")" + commit + R"("})"));
  // The conversation's synchronisation applies the commit already; the other member's event
  // reads the log once more from the new epoch.
  auto log_reads = [&] {
    std::vector<std::string> out;
    for (const auto& r : conversations.requests()) {
      if (r.starts_with("GET /api/v1/conversations/500/commits")) out.push_back(r);
    }
    return out;
  };
  const std::vector<std::string> expected = {"GET /api/v1/conversations/500/commits?from=1",
                                             "GET /api/v1/conversations/500/commits?from=2"};
  ASSERT_TRUE(testing::eventually([&] { return log_reads().size() == 2; }));
  EXPECT_EQ(call("send_message", R"({"instance":1,"channel":500,"content":"nach dem Commit"})"), kNull);
  EXPECT_EQ(log_reads(), expected);  // the own commit made no request
  auto sent = wire::parse(conversations.bodies().back()).value();
  auto ciphertext = wire::base64_decode(sent.find("ciphertext")->as_string()).value();
  auto read = joined->process(e2ee::parse_mls_message(ciphertext).value(), e2ee::unix_now());
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<e2ee::ProcessedMessage::Message>(read->result).plaintext, testing::bytes_of("nach dem Commit"));

  EXPECT_EQ(call("conversation_leave", R"({"instance":1,"conversation":500})"), kNull);
  EXPECT_EQ(conversations.conversation(500)->members, std::vector<std::uint64_t>{4});
  // The server refuses a second leave: the answer says so, with one warning.
  const auto warned = capture.console().size();
  EXPECT_EQ(call("conversation_leave", R"({"instance":1,"conversation":500})"),
            R"(err {"code":"not_found","detail":"Unterhaltung unbekannt"})");
  EXPECT_EQ(capture.console().size(), warned + 1);
  // The server outlives this test's endpoints: it answers without them from here on.
  answer_with([](const RecordedRequest&) { return Reply::empty(204); });
}

}  // namespace
}  // namespace korvane::desktop
