// Instance sessions through the dispatcher, against the local instance server on loopback:
// connect, the session task's events, reconnection, restore, disconnect, get_state and the
// account commands.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "fakes.hpp"
#include "korvane/desktop/app.hpp"
#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/instances.hpp"
#include "korvane/desktop/runtime.hpp"
#include "korvane/desktop/session.hpp"
#include "korvane/desktop/voice_manager.hpp"
#include "korvane/sdk/log.hpp"
#include "korvane/testing/instance_server.hpp"
#include "test_support.hpp"
#include "voice_support.hpp"

namespace korvane::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korvane::testing::GatewayConnection;
using korvane::testing::LocalInstanceServer;
using korvane::testing::RecordedRequest;
using korvane::testing::Reply;

// Upper limit for the blocking waits below: an answer to a command, the next gateway connection,
// the end of a connection and the shutdown of the sessions. A wait ends as soon as its result is
// there, so the large value costs time only in a failing run. It lies above the 10 s handshake
// limit set in the fixture.
constexpr auto kWait = 20s;

using testing::json;

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor is closed when the function returns, so
  // a later connect to that number finds no listener and is refused.
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// "ok <json>" or "err <json>".
std::string text_of(const desktop::Reply& r) {
  // The reply is written out as desktop::Reply because the plain name Reply means the test
  // server's type here. On success the payload must be a wire::Value: std::get throws for another
  // alternative, which fails the test.
  if (!r) return "err " + wire::to_json(r.error());
  return "ok " + wire::to_json(std::get<wire::Value>(*r));
}

// A member of the payload, as JSON text.
std::string member_of(const std::string& payload, std::string_view key) {
  // The two words keep failures apart from real values: a member that is null gives "null", a
  // missing one "absent". Strings keep their quotes, and an object comes back as text that can be
  // passed in again, as in member_of(member_of(x, "info"), "id").
  auto v = wire::parse(payload);
  if (!v) return "unreadable";
  const wire::Value* m = v->find(key);
  return m ? wire::to_json(*m) : "absent";
}

// The username is "neu" whatever the id, so a test can look for the id and this name together in
// the resulting view.
std::string member_joined(std::uint64_t user) {
  return R"({"type":"member_joined","user":)" + std::to_string(user) + R"(,"profile":{"username":"neu","bot":false}})";
}

// The id is also put into the text, so message 77 carries "m77" and an event can be matched to its
// message by either.
std::string message_created(std::uint64_t id) {
  return R"({"type":"message_created","message":)" + std::to_string(id) +
         R"(,"channel":10,"author":1,"body":{"kind":"plaintext","data":"m)" + std::to_string(id) +
         R"("},"attachments":[],"timestamp_ms":5,"mentions":[],"mention_everyone":false})";
}

// An instance server with accounts: each sign-in or registration gives a fresh token for user
// 4 (or 1 for "anna"), and the gateway takes only tokens it gave out and did not end.
class Server {
 public:
  // Both handlers capture this and run on the server's thread. They can be installed here because
  // raw, the last member, is constructed after the state they use.
  Server() {
    raw.set_rest_handler([this](const RecordedRequest& r) { return rest(r); });
    raw.set_script({.hello = LocalInstanceServer::hello(60000),
                    .ready = std::nullopt,
                    .ack_heartbeats = true,
                    .on_identify = [this](const std::string& identify) { return identified(identify); }});
  }

  std::string origin() const { return raw.origin(); }
  std::shared_ptr<GatewayConnection> connection() { return raw.next_connection(kWait); }

  // Replaces the answers to some requests.
  void answer(std::function<std::optional<Reply>(const RecordedRequest&)> handler) {
    // rest() calls the handler while holding the same mutex, so once this returns the old handler
    // is no longer running. For the same reason a handler must not call answer(), allow() or
    // logouts(), which would lock the mutex a second time. A null handler brings back the standard
    // answers.
    std::lock_guard lock(mutex_);
    special_ = std::move(handler);
  }
  // Messages sent right after every later ready.
  void after_ready(std::vector<std::string> messages) {
    // The whole script is replaced, so it is built again with the token check; later connections
    // are still accepted or refused by identified().
    auto script = script_with(std::move(messages));
    raw.set_script(std::move(script));
  }
  std::vector<std::string> logouts() const {
    std::lock_guard lock(mutex_);
    return logouts_;
  }
  std::vector<RecordedRequest> requests(std::string_view target) const {
    // Exact match on the target, including the /api/v1 prefix. The order of the recorded requests
    // is kept, so back() is the latest one.
    std::vector<RecordedRequest> out;
    for (auto& r : raw.rest_requests()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }
  // A token of an earlier run that the server still takes.
  void allow(const std::string& token, std::uint64_t user) {
    // identified() accepts only what is in this map, so a token that a test puts into the secret
    // store or the accounts file by hand has to be entered here before a session uses it.
    std::lock_guard lock(mutex_);
    tokens_[token] = user;
  }

 private:
  // The script of the constructor plus the messages to send after ready. The hello and the token
  // check must stay the same in both, or connections would behave differently once after_ready()
  // has been called.
  korvane::testing::GatewayScript script_with(std::vector<std::string> after) {
    return {.hello = LocalInstanceServer::hello(60000),
            .ready = std::nullopt,
            .ack_heartbeats = true,
            .on_identify = [this](const std::string& identify) { return identified(identify); },
            .after_ready = std::move(after)};
  }

  // Answers an identify by looking up its token: "tok-bert-1" gives a ready for user 4, an unknown
  // or logged-out token gives an invalid session whose reason the tests find again in the error
  // detail. Every user gets the same snapshot; only the user id differs.
  std::optional<std::string> identified(const std::string& identify) {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(LocalInstanceServer::identify_token(identify));
    if (it == tokens_.end()) return LocalInstanceServer::invalid_session(R"("Sitzung unbekannt")");
    return LocalInstanceServer::ready(it->second, LocalInstanceServer::snapshot());
  }

  // Answers REST requests in a fixed order: the test's own handler first, then sign-in and
  // registration, then logout, and 404 for everything else. It holds the mutex throughout, since
  // it runs on the server's thread while the test reads the logouts or swaps the handler.
  Reply rest(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    if (special_) {
      // A handler that returns nullopt passes the request on to the standard answers, so a test
      // needs to handle only the targets it cares about.
      if (auto reply = special_(r)) return *reply;
    }
    if (r.method == "POST" && (r.target == "/api/v1/auth/login" || r.target == "/api/v1/auth/register")) {
      auto body = wire::parse(r.body);
      const wire::Value* user = body ? body->find("username") : nullptr;
      // A body that can't be read, or one without a username string, counts as the empty name and
      // still gets a token. The password isn't checked; a test that wants a refusal has to install
      // its own handler.
      const std::string name = user && user->is_string() ? user->as_string() : "";
      const std::uint64_t id = name == "anna" ? 1 : 4;
      // The counter runs over all users, so two sign-ins of "bert" give tok-bert-1 and tok-bert-2.
      // That lets a test tell which of the two sessions was logged out.
      const std::string token = "tok-" + name + "-" + std::to_string(++issued_);
      tokens_[token] = id;
      return Reply::json(200, R"({"token":")" + token + R"(","user":)" + std::to_string(id) + "}");
    }
    if (r.method == "POST" && r.target == "/api/v1/auth/logout") {
      const std::string* auth = r.header("authorization");
      // Drops the seven characters of "Bearer ". The token is recorded even if the server never
      // gave it out, which is how a test sees the logout of its made-up token.
      const std::string token = auth ? auth->substr(7) : "";
      logouts_.push_back(token);
      tokens_.erase(token);
      return Reply::empty(204);
    }
    return Reply::json(404, R"({"code":"not_found","message":"unbekannt"})");
  }

  // Guards the four members below, which both the server's thread and the test thread use. It is
  // mutable so that the const logouts() can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> tokens_;
  std::vector<std::string> logouts_;
  std::function<std::optional<Reply>(const RecordedRequest&)> special_;
  int issued_ = 0;

 public:
  // Declared last, so it is destroyed first: its thread, which runs the handlers above, has
  // stopped before the state they use goes.
  LocalInstanceServer raw;
};

// Fixture that wires the app as the commands see it: sessions are set up on the runtime, the
// commands are registered with the dispatcher, and the app's events go into a log. A test sends a
// command through call(), drives the other side through a Server, and then compares events, the
// accounts file, the secret store and the debug log. The server is a local of the test, so it is
// gone before the fixture's destructor ends the remaining sessions.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    app.dirs.base = BaseDirs{dir / "cfg", dir / "data", dir / "data/logs"};
    // The debug log goes into the test's own directory, and the sdk's debug texts are led into the
    // same log, so a search for leaked tokens covers both.
    debug_log_apply(capture.debug_log(), dir.path() / "debug.log", true);
    sdk::set_debug_sink([](std::string_view target, std::string_view text) { log_event(Level::debug, target, text); });
    SessionOptions options;
    // A proxy configured on the machine would otherwise take the requests meant for the loopback
    // server.
    options.http.proxy_from_environment = false;
    options.gateway.handshake_limit = 10s;
    // Replaces the pause between reconnection attempts: the length is noted and the attempt
    // follows at once. The back-off can therefore be checked up to 30 s without waiting for it.
    options.wait = [this](std::chrono::milliseconds d) { return record_wait(d); };
    // Must come before the registration below, which takes app.sessions() as the target of its
    // commands.
    setup_sessions(app, runtime.executor(), &secrets, std::move(options));
    register_session_commands(dispatcher, app.sessions());
  }
  ~SessionTest() override {
    // Every task ends before the runtime stops: none may be left holding its requests.
    EXPECT_TRUE(app.instances->shutdown(kWait));
    // The order matters: with the runtime stopped, its tasks no longer log, so the sink can be
    // taken away and the log file closed. The sink is set through a free function and would
    // outlive the fixture if it were left in place.
    runtime.stop();
    sdk::set_debug_sink(nullptr);
    capture.debug_log().close();
  }

  // The lock is released when the coroutine ends, and there is no suspension in between, so it is
  // never held across one. The length is cut to whole seconds, which fits the delays of 1 s and
  // more that are recorded here.
  asio::awaitable<void> record_wait(std::chrono::milliseconds d) {
    std::lock_guard lock(waits_mutex);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    co_return;
  }
  std::vector<long> recorded_waits() {
    std::lock_guard lock(waits_mutex);
    return waits;
  }

  // Runs a command as the UI would and blocks the test thread until its reply. The result is
  // text_of() of the reply, "unknown" if the dispatcher doesn't take the name, or "unanswered"
  // after kWait.
  std::string call(std::string_view name, std::string_view args = "{}") {
    // The callback shares the promise, because a reply may still arrive after this function has
    // given up waiting; a promise on the stack would be gone by then.
    auto done = std::make_shared<std::promise<desktop::Reply>>();
    auto reply = done->get_future();
    if (!dispatcher.invoke(name, Args(name, json(args)), [done](desktop::Reply r) { done->set_value(std::move(r)); })) {
      return "unknown";
    }
    if (reply.wait_for(kWait) != std::future_status::ready) return "unanswered";
    return text_of(reply.get());
  }

  // Signs in with a fixed password. The user name is put into the JSON as it is, so it must not
  // contain quotes or backslashes.
  std::string connect(const Server& server, std::string_view user = "bert", bool remember = true) {
    return call("connect", R"({"serverUrl":")" + server.origin() + R"(","username":")" + std::string(user) +
                               R"(","password":"pw","register":false,"remember":)" + (remember ? "true" : "false") + "}");
  }

  std::string accounts() const { return testing::read_file(dir / "cfg" / "accounts.json"); }
  std::string debug_log() const { return testing::read_file(dir / "debug.log"); }
  // Whether a session task still holds the instance's community.
  std::shared_ptr<CommunitySlot> slot(InstanceId id) { return app.instances->community_for(id).value(); }
  bool task_finished(InstanceId id) {
    // The map may be looked at only inside locked(). at() throws for an id that isn't registered,
    // so ask before the instance is disconnected.
    return app.instances->locked([&](Instances::Map& map) { return map.at(id).task.finished(); });
  }

  // Members are destroyed from the bottom up: the app and the dispatcher go before the runtime,
  // and the secret store, the log capture and the directory outlive all of them. setup_sessions is
  // given a pointer to the secret store, so it must stay above the app.
  testing::TempDir dir;
  testing::LogCapture capture;
  testing::FakeSecrets secrets;
  Runtime runtime{2};
  App app;
  Dispatcher dispatcher{runtime};
  testing::EventLog events{app.events};
  // Guards waits, which session tasks on the runtime append to while the test thread reads copies
  // of it.
  std::mutex waits_mutex;
  std::vector<long> waits;
};

// Builds the expected view from the server's snapshot with the app's own build_view. Comparing
// with it shows that the right snapshot and user were used, not that build_view itself is right.
std::string view_of_test_snapshot(std::uint64_t me) {
  auto snapshot = wire::read_text<Snapshot>(LocalInstanceServer::snapshot());
  return build_view(core::Community::from_snapshot(std::move(*snapshot)), UserId(me)).to_json();
}

// Follows one account from sign-in through live events to a second sign-in, then checks which
// changes make it a different account.
TEST_F(SessionTest, ConnectAnswersAtOnceAndTheSessionCarriesOn) {
  Server server;
  const std::string answer = connect(server);
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  EXPECT_EQ(answer, "ok {\"info\":{\"id\":1,\"server_url\":\"" + server.origin() +
                        "\",\"username\":\"bert\",\"name\":\"Hafen\",\"remembered\":true},\"view\":" +
                        view_of_test_snapshot(4) + "}");
  // Saved at once, without its token, which went into the secret store.
  EXPECT_EQ(accounts(), write_sign_ins({{server.origin(), "bert", std::nullopt, "Hafen"}}));
  // The first token the server issued. The number tells it from the one the second sign-in gets
  // further down.
  EXPECT_EQ(secrets.token(server.origin(), "bert"), "tok-bert-1");
  auto conn = server.connection();
  ASSERT_TRUE(conn);

  // Events of the live connection: a join changes the state, then sounds; a message and a
  // reaction only report.
  conn->send_text(LocalInstanceServer::dispatch(1, member_joined(9)));
  conn->send_text(LocalInstanceServer::dispatch(2, message_created(77)));
  conn->send_text(LocalInstanceServer::dispatch(
      3, R"({"type":"reaction_added","message":77,"channel":10,"user":1,"emoji":"custom:5"})"));
  // The reaction was sent last and events are handled in order, so once it is there the three
  // before it have been handled too and the full list below can be compared without another wait.
  // nth counts from 0.
  ASSERT_TRUE(events.nth("korvane://reaction", 0));
  auto state = events.nth("korvane://state", 0);
  ASSERT_TRUE(state);
  EXPECT_EQ(member_of(*state, "instance"), "1");
  EXPECT_NE(member_of(*state, "view").find(R"({"user":9,"username":"neu")"), std::string::npos);
  // The exact list also shows what must not appear: no second state event for the message or the
  // reaction, and no sound for either of them.
  EXPECT_EQ(events.all(),
            (std::vector<std::string>{
                "korvane://state " + *state,
                R"(korvane://sound {"instance":1,"event":"member_join"})",
                R"(korvane://message {"instance":1,"message":{"id":77,"channel":10,"author":1,"body":{"kind":"plaintext",)"
                R"("data":"m77"},"timestamp_ms":5}})",
                R"(korvane://reaction {"instance":1,"channel":10,"message":77,"user":1,"emoji":"custom:5","added":true})",
            }));
  // get_state reads the community as the session keeps it, so it must equal the view last sent to
  // the UI, with member 9 in it.
  EXPECT_EQ(call("get_state", R"({"instance":1})"), "ok " + member_of(*state, "view"));

  // The same account again: the same id, the old session ends and its token is logged out.
  ASSERT_TRUE(connect(server).starts_with("ok {\"info\":{\"id\":1,"));
  // The old session ends after connect has answered, so its closing and its logout are waited for.
  // Only tok-bert-1 may be logged out; the token of the second sign-in is the one now in use.
  EXPECT_TRUE(conn->wait_gone(kWait));
  EXPECT_TRUE(testing::eventually([&] { return server.logouts() == std::vector<std::string>{"tok-bert-1"}; }));
  EXPECT_EQ(call("restore"), "ok [{\"id\":1,\"server_url\":\"" + server.origin() +
                                 "\",\"username\":\"bert\",\"name\":\"Hafen\",\"remembered\":true}]");
  // Another user name, or another address of the same server, is another account.
  ASSERT_TRUE(connect(server, "Bert").starts_with("ok {\"info\":{\"id\":2,"));
  // Same port, but the address is compared as text and not by where it leads. Likewise "Bert" and
  // "bert" are two accounts.
  const std::string other = "http://localhost:" + std::to_string(server.raw.port());
  ASSERT_TRUE(call("connect", R"({"serverUrl":")" + other +
                                  R"(","username":"bert","password":"pw","register":false,"remember":false})")
                  .starts_with("ok {\"info\":{\"id\":3,"));
  // Nothing was emitted for the new instances; no token reached a log.
  EXPECT_EQ(events.count("korvane://connection"), 0u);
  for (const auto& line : capture.console()) EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
  EXPECT_EQ(debug_log().find("tok-"), std::string::npos);
  // Shows that the log was being written at all; without this the search for tokens above would
  // also pass on an empty file.
  EXPECT_NE(debug_log().find("Anmeldung bei " + server.origin()), std::string::npos);
}

// Each case must leave the accounts file and the registry as they were, wherever connect fails: in
// the arguments, in the address, at sign-in or at the gateway.
TEST_F(SessionTest, FailedConnectLeavesNothingBehind) {
  Server server;
  // An entry of some other account is put into the file beforehand, so an attempt that rewrites or
  // empties the file is noticed.
  const std::string saved = write_sign_ins({{"https://elsewhere", "x", std::nullopt, std::nullopt}});
  std::filesystem::create_directories(dir / "cfg");
  testing::write_file(dir / "cfg" / "accounts.json", saved);
  struct Case {
    std::string name;
    std::string args;
    std::function<std::optional<Reply>(const RecordedRequest&)> server;
    std::string expected;
  };
  // The rest of the arguments after the address. It starts with the quote that closes the address,
  // so each case only has to put its own address in front.
  const std::string creds = R"(","username":"bert","password":"pw","register":false,"remember":true})";
  const std::vector<Case> cases = {
      {"wrong password", R"({"serverUrl":")" + server.origin() + creds,
       [](const RecordedRequest&) { return Reply::json(400, R"({"code":"password_wrong","message":"Passwort falsch"})"); },
       R"(err {"code":"password_wrong","detail":"Passwort falsch"})"},
      {"sign-in answered without body", R"({"serverUrl":")" + server.origin() + creds,
       [](const RecordedRequest&) { return Reply::empty(204); },
       R"(err {"code":"protocol","detail":"unerwartete Antwort vom Server: leere Antwort"})"},
      {"gateway refuses the new session", R"({"serverUrl":")" + server.origin() + creds,
       [&](const RecordedRequest& r) -> std::optional<Reply> {
         // The sign-in succeeds, but "fremd" was never entered in the server's tokens, so the
         // identify that follows is refused. This is the one case in which a session already
         // exists at the server and has to be logged out.
         if (r.target != "/api/v1/auth/login") return std::nullopt;
         return Reply::json(200, R"({"token":"fremd","user":4})");
       },
       R"(err {"code":"session_rejected","detail":"Gateway hat die Sitzung abgelehnt: Sitzung unbekannt"})"},
      {"no address scheme", R"({"serverUrl":"ftp://x)" + creds, nullptr,
       R"(err {"code":"invalid_url","detail":"ungültige Server-Adresse ftp://x, erwartet http:// oder https://"})"},
      {"argument missing", R"({"serverUrl":"x"})", nullptr,
       R"(err "invalid args `username` for command `connect`: command connect missing required key username")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.answer(c.server);
    EXPECT_EQ(call("connect", c.args), c.expected);
    EXPECT_EQ(accounts(), saved);
    EXPECT_EQ(app.instances->list().size(), 0u);
  }
  // The session opened before the gateway refused is ended at the server.
  EXPECT_TRUE(testing::eventually([&] { return server.logouts() == std::vector<std::string>{"fremd"}; }));
  // Back to the standard answers. The id is 1, so the failed attempts have used up none.
  server.answer(nullptr);
  EXPECT_TRUE(connect(server).starts_with("ok {\"info\":{\"id\":1,"));
}

// Checks the registration body as sent, because the server's answer would be the same for wrong
// optional fields.
TEST_F(SessionTest, RegisterBodyTrimsTokensButNotThePassword) {
  Server server;
  struct Case {
    std::string args;
    std::string body;
  };
  // Setup token and invite are trimmed, including the no-break space, and left out if nothing
  // remains: "   " disappears. The server password keeps its spaces, since they may belong to it,
  // and is left out only when empty. Null counts as not given.
  const Case cases[] = {
      {R"("setupToken":" ab\u00a0","invite":"   ","serverPassword":" pw ")",
       R"({"username":"bert","password":"pw","setup_token":"ab","server_password":" pw "})"},
      {R"("setupToken":null,"invite":" x ","serverPassword":"")", R"({"username":"bert","password":"pw","invite":"x"})"},
      {"", R"({"username":"bert","password":"pw"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The optional part is joined with a comma only if there is one; the last case shows that no
    // empty fields are added by themselves.
    const std::string args = R"({"serverUrl":")" + server.origin() +
                             R"(","username":"bert","password":"pw","register":true,"remember":false)" +
                             (c.args.empty() ? "" : "," + c.args) + "}";
    ASSERT_TRUE(call("connect", args).starts_with("ok "));
    EXPECT_EQ(server.requests("/api/v1/auth/register").back().body, c.body);
  }
  // With register set, the registration answer already carries the token, so no sign-in follows
  // it.
  EXPECT_TRUE(server.requests("/api/v1/auth/login").empty());
  // Not remembered: the file holds no entry.
  EXPECT_EQ(accounts(), write_sign_ins({}));
}

// How a closed connection reaches the UI, and whether the session goes on.
TEST_F(SessionTest, CloseCodesBecomeConnectionEvents) {
  // One way of closing the connection, the status the UI must get, and whether the session ends
  // there or reconnects by itself.
  struct Case {
    std::string name;
    std::function<void(GatewayConnection&)> close;
    std::string status;
    bool ends;
  };
  // User 4 is the account's own id, since the server gives it to every name but "anna". The kick
  // therefore concerns this session, and its reason arrives before the close that follows it.
  const std::string kick_me = LocalInstanceServer::dispatch(
      1, R"({"type":"member_kicked","actor":1,"user":4,"reason":"Spam","timestamp_ms":1})");
  // An empty reason must come out as null in the status, not as an empty string and not as the
  // text of the close.
  const std::string kick_me_quietly = LocalInstanceServer::dispatch(
      1, R"({"type":"member_kicked","actor":1,"user":4,"reason":"","timestamp_ms":1})");
  // 4001, 4007 and 4008 end the session; the others and a lost stream lead to reconnection. The
  // text of the close becomes the detail, or null if it is empty. 4007 is the exception: its
  // detail comes from the kick event, so "weg" never shows up.
  const std::vector<Case> cases = {
      {"4001", [](auto& c) { c.send_close(4001, "abgelaufen"); },
       R"({"state":"disconnected","reason":{"code":"session_rejected","detail":"abgelaufen"}})", true},
      {"4007 after the own kick", [&](auto& c) { c.send_text(kick_me); c.send_close(4007, "weg"); },
       R"({"state":"disconnected","reason":{"code":"kicked","detail":"Spam"}})", true},
      {"4007 after a kick without reason", [&](auto& c) { c.send_text(kick_me_quietly); c.send_close(4007, "weg"); },
       R"({"state":"disconnected","reason":{"code":"kicked","detail":null}})", true},
      {"4007 alone", [](auto& c) { c.send_close(4007, "weg"); },
       R"({"state":"disconnected","reason":{"code":"kicked","detail":null}})", true},
      {"4008", [](auto& c) { c.send_close(4008, "gebannt"); },
       R"({"state":"disconnected","reason":{"code":"banned","detail":"gebannt"}})", true},
      {"4002", [](auto& c) { c.send_close(4002, "alt"); },
       R"({"state":"reconnecting","reason":{"code":"unsupported_version","detail":"alt"}})", false},
      {"4003 without reason", [](auto& c) { c.send_close(4003, ""); },
       R"({"state":"reconnecting","reason":{"code":"timeout","detail":null}})", false},
      {"4005", [](auto& c) { c.send_close(4005, "neu"); },
       R"({"state":"reconnecting","reason":{"code":"resync_required","detail":"neu"}})", false},
      {"4006", [](auto& c) { c.send_close(4006, "kaputt"); },
       R"({"state":"reconnecting","reason":{"code":"protocol","detail":"kaputt"}})", false},
      {"4009", [](auto& c) { c.send_close(4009, "x"); },
       R"({"state":"reconnecting","reason":{"code":"connection_lost","detail":"x"}})", false},
      {"1011", [](auto& c) { c.send_close(1011, ""); },
       R"({"state":"reconnecting","reason":{"code":"connection_lost","detail":null}})", false},
      {"no code", [](auto& c) { c.send_close_without_payload(); },
       R"({"state":"reconnecting","reason":{"code":"connection_lost","detail":null}})", false},
      {"stream cut", [](auto& c) { c.reset(); },
       R"({"state":"reconnecting","reason":{"code":"connection_lost","detail":"Connection reset by peer"}})", false},
  };
  Server server;
  InstanceId id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The event log runs on over all cases, so each case looks for its events from the count it
    // started with.
    const std::size_t before = events.count("korvane://connection");
    // connect hands its view over in the answer, without a state event. A reconnecting case must
    // therefore add exactly one, from the snapshot of the new connection.
    const std::size_t states = events.count("korvane://state");
    // A name of its own makes each case a new account with a new instance id, so no event of an
    // earlier case can be taken for one of this.
    const std::string answer = connect(server, "u" + c.name);
    ASSERT_TRUE(answer.starts_with("ok "));
    // The first three characters are "ok "; the rest is the JSON from which the instance id is
    // read.
    id = static_cast<InstanceId>(std::stoul(member_of(member_of(answer.substr(3), "info"), "id")));
    auto conn = server.connection();
    ASSERT_TRUE(conn);
    c.close(*conn);
    auto status = events.nth("korvane://connection", before);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, R"({"instance":)" + std::to_string(id) + R"(,"status":)" + c.status + "}");
    if (c.ends) {
      EXPECT_TRUE(testing::eventually([&] { return task_finished(id); }));
      // The instance stays, with its last community.
      EXPECT_TRUE(call("get_state", R"({"instance":)" + std::to_string(id) + "}").starts_with("ok {\"me\":4,"));
    } else {
      // Reconnected: the new connection's state, then connected.
      ASSERT_TRUE(server.connection());
      auto connected = events.nth("korvane://connection", before + 1);
      ASSERT_TRUE(connected);
      EXPECT_EQ(*connected, R"({"instance":)" + std::to_string(id) + R"(,"status":{"state":"connected"}})");
      EXPECT_EQ(events.count("korvane://state"), states + (c.name.starts_with("4007") ? 0 : 1));
    }
    // Ends the reconnected session too, so the next connection the server hands out belongs to the
    // next case.
    EXPECT_EQ(call("disconnect", R"({"instance":)" + std::to_string(id) + "}"), "ok null");
  }
  // Each loss was waited for from 1 s on.
  for (long w : recorded_waits()) EXPECT_EQ(w, 1);
  // The log shows the code and the text of a close, and also the case where the peer gave no code
  // at all.
  EXPECT_NE(debug_log().find("Gateway getrennt (Code Some(4009)): x"), std::string::npos);
  EXPECT_NE(debug_log().find("Gateway getrennt (Code None): "), std::string::npos);
}

// The session starts from a saved sign-in because connect would simply fail here; a restored
// instance is registered first and keeps trying.
TEST_F(SessionTest, ReconnectionBacksOffFromOneToThirtySeconds) {
  // A saved sign-in of a server that does not listen.
  const std::string address = "http://127.0.0.1:" + std::to_string(closed_port());
  std::filesystem::create_directories(dir / "cfg");
  testing::write_file(dir / "cfg" / "accounts.json", write_sign_ins({{address, "bert", std::nullopt, "Alt"}}));
  // Without a token in the secret store the entry would be skipped and no attempt made.
  secrets.put(address, "bert", "t");
  EXPECT_EQ(call("restore"), R"(ok [{"id":1,"server_url":")" + address +
                                 R"(","username":"bert","name":"Alt","remembered":true}])");
  // The waits return at once, so eight attempts take little time. The session goes on trying until
  // it is disconnected, so more than eight may be recorded.
  ASSERT_TRUE(testing::eventually([&] { return recorded_waits().size() >= 8; }));
  // Null, not an error: the instance is registered but has not had a community yet.
  EXPECT_EQ(call("get_state", R"({"instance":1})"), "ok null");
  EXPECT_EQ(call("disconnect", R"({"instance":1})"), "ok null");
  const auto w = recorded_waits();
  // Only the first eight are compared. The delay doubles from 1 s to 16 s; the next would be 32 s
  // and is capped at 30 s, where it stays.
  EXPECT_EQ(std::vector<long>(w.begin(), w.begin() + 8), (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
  const std::string log = debug_log();
  for (const char* s : {"1", "2", "4", "8", "16", "30"}) {
    EXPECT_NE(log.find(std::string("Instanz 1: Neuverbindung fehlgeschlagen, nächster Versuch in ") + s + " s: "),
              std::string::npos)
        << s;
  }
  auto first = events.nth("korvane://connection", 0);
  ASSERT_TRUE(first);
  // Only the beginning is compared, because the detail text comes from the failed connection and
  // may differ.
  EXPECT_TRUE(first->starts_with(R"({"instance":1,"status":{"state":"reconnecting","reason":{"code":"unreachable",)"))
      << *first;
  EXPECT_EQ(events.count("korvane://state"), 0u);
}

// The order of events is the point here: messages that arrive while the new snapshot is being
// taken in must be neither lost nor reported before the state they belong to.
TEST_F(SessionTest, ServerRestartMidSessionLosesNoEvent) {
  Server server;
  ASSERT_TRUE(connect(server).starts_with("ok "));
  ASSERT_TRUE(server.connection());
  // The restarted server sends its events right after ready, while the session is still
  // taking in the new snapshot.
  std::vector<std::string> burst;
  // Number and message id both run from 1 to 40, so a gap or a swap is visible in the ids alone.
  for (std::uint64_t i = 1; i <= 40; ++i) burst.push_back(LocalInstanceServer::dispatch(i, message_created(i)));
  // Set only after the first connection was made, so the burst comes with the reconnection. The
  // tokens are kept in Server and survive the restart, so the session can identify with its old
  // one.
  server.after_ready(burst);
  server.raw.restart();
  auto lost = events.nth("korvane://connection", 0);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->starts_with(R"({"instance":1,"status":{"state":"reconnecting","reason":{"code":"connection_lost")"));
  // Counted from 0, so this is the fortieth and last message; after it the list is complete.
  ASSERT_TRUE(events.nth("korvane://message", 39));
  std::vector<std::string> order;
  for (const auto& e : events.all()) {
    if (e.starts_with("korvane://message")) order.push_back(member_of(member_of(e.substr(18), "message"), "id"));
    else order.push_back(e.substr(0, e.find(' ')));
  }
  // First the loss, then the new state, then connected, and only after that the messages in the
  // order they were sent.
  std::vector<std::string> expected = {"korvane://connection", "korvane://state", "korvane://connection"};
  for (int i = 1; i <= 40; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(order, expected);
}

// Four saved entries, of which two can be used. The test follows the file through a connect before
// restore, restore itself, and a restore after the file was changed from outside.
TEST_F(SessionTest, RestoreSkipsUnusableEntriesAndKeepsThem) {
  Server server;
  std::filesystem::create_directories(dir / "cfg");
  // anna's token is in the secret store, carl's nowhere, bert's still in the file of an earlier
  // version; "host" has no scheme. The server knows both tokens from an earlier run.
  const std::string o = server.origin();
  // anna's address ends in a slash, and her secret is stored under the address in that form. It
  // has to be found that way, although the restored instance lists the address without the slash.
  testing::write_file(dir / "cfg" / "accounts.json",
                      R"({"version":1,"accounts":[{"server_url":")" + o + R"(/","username":"anna"},)"
                      R"({"server_url":"host","username":"bad","name":null},)"
                      R"({"server_url":")" + o + R"(","username":"carl","name":"C"},)"
                      R"({"server_url":")" + o + R"(","username":"bert","token":"legacy-tok","name":"Alt"}]})");
  secrets.put(server.origin() + "/", "anna", "anna-tok");
  server.allow("anna-tok", 1);
  server.allow("legacy-tok", 4);

  // A connect before restore keeps the saved sign-ins.
  ASSERT_TRUE(connect(server, "dora").starts_with("ok {\"info\":{\"id\":1,"));
  // The new instance comes first, then the entries not restored yet, in the order of the file and
  // with their addresses untouched. bert's token is already gone from the file.
  EXPECT_EQ(accounts(), write_sign_ins({{server.origin(), "dora", {}, "Hafen"}, {server.origin() + "/", "anna", {}, {}},
                                       {"host", "bad", {}, {}}, {server.origin(), "carl", {}, "C"},
                                       {server.origin(), "bert", {}, "Alt"}}));

  // The list with anna's and bert's names: the saved ones (none, "Alt") until their restored
  // sessions have read the community's, which may happen before restore answers.
  const auto listed = [&](const std::string& anna, const std::string& bert) {
    // Ids 2 and 3 go to anna and bert: the skipped entries between them use up no id.
    return "ok [{\"id\":1,\"server_url\":\"" + server.origin() +
           "\",\"username\":\"dora\",\"name\":\"Hafen\",\"remembered\":true},"
           "{\"id\":2,\"server_url\":\"" + server.origin() + "\",\"username\":\"anna\",\"name\":" + anna +
           ",\"remembered\":true},"
           "{\"id\":3,\"server_url\":\"" + server.origin() + "\",\"username\":\"bert\",\"name\":" + bert +
           ",\"remembered\":true}]";
  };
  const std::string hafen = "\"Hafen\"";
  // The two sessions connect independently of each other and of the answer, so each name may or
  // may not be replaced by then: two times two possible lists.
  EXPECT_THAT(call("restore"), ::testing::AnyOf(listed("null", "\"Alt\""), listed(hafen, "\"Alt\""),
                                                listed("null", hafen), listed(hafen, hafen)));
  // One warning for each skipped entry, in the order of the file, and nothing else on the console.
  EXPECT_EQ(capture.console().size(), 2u);
  EXPECT_NE(capture.console()[0].find("Gespeicherte Anmeldung mit ungültiger Adresse übersprungen"), std::string::npos);
  EXPECT_NE(capture.console()[1].find("Gespeicherte Anmeldung ohne Sitzungsschlüssel übersprungen (kein Eintrag im "
                                      "Schlüsselbund), neue Anmeldung nötig"),
            std::string::npos);
  EXPECT_NE(debug_log().find("4 gespeicherte Anmeldung(en) gefunden"), std::string::npos);
  // Both restored sessions connect by themselves: their state first, then connected.
  ASSERT_TRUE(events.nth("korvane://connection", 1));
  // Which of the two sessions connects first is open, so all connection events are checked: none
  // may report a loss on the way.
  for (const auto& e : events.all()) {
    if (e.starts_with("korvane://connection")) {
      EXPECT_NE(e.find("\"connected\""), std::string::npos) << e;
    }
  }
  // The names seen on connecting are saved; the skipped entries stay after the instances;
  // bert's token moved into the secret store.
  EXPECT_TRUE(testing::eventually([&] {
    return accounts() == write_sign_ins({{server.origin(), "dora", {}, "Hafen"}, {server.origin(), "anna", {}, "Hafen"},
                                         {server.origin(), "bert", {}, "Hafen"}, {"host", "bad", {}, {}},
                                         {server.origin(), "carl", {}, "C"}});
  }));
  EXPECT_EQ(secrets.token(server.origin(), "bert"), "legacy-tok");
  // All tokens used here contain "tok", so this search covers the old entry as well as those from
  // connecting.
  EXPECT_EQ(accounts().find("tok"), std::string::npos);

  // A later restore reads nothing again and lists the registry as it is now.
  testing::write_file(dir / "cfg" / "accounts.json", write_sign_ins({{server.origin(), "zoe", "z", {}}}));
  ASSERT_TRUE(connect(server, "erik", false).starts_with("ok {\"info\":{\"id\":4,"));
  const std::string now = listed(hafen, hafen);
  // The closing bracket is cut off to append the fourth instance, which wasn't remembered but is
  // listed all the same.
  EXPECT_EQ(call("restore"), now.substr(0, now.size() - 1) + ",{\"id\":4,\"server_url\":\"" + server.origin() +
                                 "\",\"username\":\"erik\",\"name\":\"Hafen\",\"remembered\":false}]");
}

// A refusal for good differs from a lost connection: one disconnected event, no further attempt,
// yet the instance stays in the list so that the user can start it again.
TEST_F(SessionTest, RestoredSessionRefusedForGoodStaysListed) {
  Server server;
  std::filesystem::create_directories(dir / "cfg");
  testing::write_file(dir / "cfg" / "accounts.json", write_sign_ins({{server.origin(), "anna", std::nullopt, "A"}}));
  // The token is unknown to the server at first, so the gateway refuses it with an invalid
  // session.
  secrets.put(server.origin(), "anna", "abgelaufen");
  EXPECT_TRUE(call("restore").starts_with("ok [{\"id\":1,"));
  auto status = events.nth("korvane://connection", 0);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, R"({"instance":1,"status":{"state":"disconnected","reason":{"code":"session_rejected",)"
                     R"("detail":"Gateway hat die Sitzung abgelehnt: Sitzung unbekannt"}}})");
  // Only with the task finished does the count below prove anything: a running session could still
  // report a reconnection later.
  EXPECT_TRUE(testing::eventually([&] { return task_finished(1); }));
  EXPECT_EQ(events.count("korvane://connection"), 1u);
  EXPECT_EQ(call("get_state", R"({"instance":1})"), "ok null");
  EXPECT_TRUE(call("restore").starts_with("ok [{\"id\":1,"));
  // reconnect_instance starts over at once; with a valid token it connects.
  server.allow("abgelaufen", 1);
  EXPECT_EQ(call("reconnect_instance", R"({"instance":1})"), "ok null");
  auto connected = events.nth("korvane://connection", 1);
  ASSERT_TRUE(connected);
  EXPECT_EQ(*connected, R"({"instance":1,"status":{"state":"connected"}})");
  EXPECT_EQ(events.count("korvane://state"), 1u);
  // Neither the refusal nor reconnect_instance goes through the back-off.
  EXPECT_TRUE(recorded_waits().empty());
  EXPECT_EQ(call("reconnect_instance", R"({"instance":7})"), R"(err {"code":"not_connected","detail":null})");
}

// A conversation device that asks the server for its devices when it is readied; the server
// never answers.
struct HangingDevices : DmDevices {
  // Atomic because the session sets them on the runtime while the test thread reads them.
  std::atomic<bool> asked{false};
  std::atomic<bool> returned{false};
  asio::awaitable<std::expected<std::unique_ptr<DmDevice>, DmError>> ready(const DmLocation&,
                                                                          const sdk::ApiClient& client, UserId) override {
    asked = true;
    // Suspends until the session is ended. returned is set only if the request comes back, here
    // with an error; a coroutine that was merely dropped would leave it false.
    auto r = co_await client.send_empty("GET", "/users/@me/devices");
    returned = true;
    co_return std::unexpected(DmError{r ? "" : r.error().text()});
  }
};

TEST_F(SessionTest, DisconnectEndsTheSessionAndWhatItHasInFlight) {
  Server server;
  // Holds this one request open and leaves the rest to the standard answers, so sign-in and logout
  // still work.
  server.answer([](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.target == "/api/v1/users/@me/devices") return Reply::never();
    return std::nullopt;
  });
  HangingDevices devices;
  app.dm_devices = &devices;
  ASSERT_TRUE(connect(server).starts_with("ok "));
  auto conn = server.connection();
  ASSERT_TRUE(conn);
  // Disconnecting earlier might find no request under way, and the test would then show nothing
  // about ending one.
  ASSERT_TRUE(testing::eventually([&] { return !server.requests("/api/v1/users/@me/devices").empty(); }));
  EXPECT_FALSE(devices.returned);
  // A weak pointer, so the test doesn't keep the community alive itself. It expires once the
  // session and the registry have both let go.
  std::weak_ptr<CommunitySlot> community = slot(1);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("disconnect", R"({"instance":1})"), "ok null");
  // Far below kWait: disconnect must not wait for an answer that will never come.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The request ended with the session, which let go of everything it held.
  EXPECT_TRUE(testing::eventually([&] { return devices.returned.load() && community.expired(); }));
  EXPECT_TRUE(conn->wait_gone(kWait));
  EXPECT_TRUE(testing::eventually([&] { return server.logouts().size() == 1; }));
  // The file is still there but holds no entry, and the token is gone from the secret store as
  // well.
  EXPECT_EQ(accounts(), write_sign_ins({}));
  EXPECT_TRUE(secrets.all().empty());
  // An end the user asked for is not reported as a loss.
  EXPECT_EQ(events.count("korvane://connection"), 0u);

  // Once more: nothing to remove, no logout, the file is written again.
  std::filesystem::remove(dir / "cfg" / "accounts.json");
  EXPECT_EQ(call("disconnect", R"({"instance":1})"), "ok null");
  EXPECT_EQ(accounts(), write_sign_ins({}));
  EXPECT_EQ(server.logouts().size(), 1u);
  EXPECT_EQ(call("get_state", R"({"instance":1})"), R"(err {"code":"not_connected","detail":null})");
  // Ids are not given again.
  ASSERT_TRUE(connect(server).starts_with("ok {\"info\":{\"id\":2,"));
}

// Two instances are connected but only the second has a voice session, so signalling or a loss
// that went to the wrong instance would show up among the commands it receives.
TEST_F(SessionTest, VoiceSignallingGoesToTheInstancesVoiceSession) {
  Server server;
  ASSERT_TRUE(connect(server, "bert").starts_with("ok "));
  auto first = server.connection();
  ASSERT_TRUE(connect(server, "carl").starts_with("ok "));
  auto second = server.connection();
  ASSERT_TRUE(first && second);
  // A voice session of the second instance.
  auto session = testing::start_test_session(runtime, *app.voice, 2);
  // Runs the query on the runtime and waits for its result, since the voice manager is asked
  // asynchronously.
  auto has_gateway = [&](InstanceId id) { return testing::run(runtime, app.voice->gateway(id)).has_value(); };
  const std::string voice = R"({"op":"voice","d":{"kind":"create_group","channel":11}})";
  first->send_text(voice);
  second->send_text(voice);
  // Events are handled in order: a state event after the voice event shows it was passed on.
  second->send_text(LocalInstanceServer::dispatch(1, member_joined(9)));
  ASSERT_TRUE(events.nth("korvane://state", 0));
  EXPECT_TRUE(has_gateway(1) && has_gateway(2));
  EXPECT_EQ(call("disconnect", R"({"instance":1})"), "ok null");
  EXPECT_FALSE(has_gateway(1));
  EXPECT_EQ(call("disconnect", R"({"instance":2})"), "ok null");
  EXPECT_FALSE(has_gateway(2));
  // Exactly two: the signalling of instance 2 and the loss of its gateway on disconnect. A third
  // would mean that something of instance 1 had come through.
  const auto seen = testing::drain(session.commands);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("Event ")) << seen[0];
  EXPECT_EQ(seen[1], "GatewayLost");
}

// Checks both ends of each account command: the answer to the UI and the request that the server
// got.
TEST_F(SessionTest, AccountCommands) {
  Server server;
  ASSERT_TRUE(connect(server).starts_with("ok "));
  server.answer([](const RecordedRequest& r) -> std::optional<Reply> {
    // The order of the checks matters, since the general rule at the end matches these targets
    // too. The list gives one session as an object with an extra field and one as an array; both
    // must be read, and "ip" must not reach the UI.
    if (r.target == "/api/v1/users/@me/sessions" && r.method == "GET")
      return Reply::json(200, R"([{"id":3,"created_ms":1700,"current":true,"ip":"x"},[4,1800,false]])");
    if (r.target == "/api/v1/users/@me" && r.body.find("falsch") != std::string::npos)
      return Reply::json(403, R"({"code":"password_wrong","message":"Passwort falsch"})");
    if (r.target.starts_with("/api/v1/users/@me")) return Reply::empty(204);
    return std::nullopt;
  });
  struct Case {
    std::string command;
    std::string args;
    std::string answer;
    std::string request;  // method, target and body
  };
  // Passwords go out unchanged, with spaces or empty, so that the server decides about them.
  // 18446744073709551615 is the largest 64-bit id; it would be rounded if it passed through a
  // floating-point number.
  const std::vector<Case> cases = {
      {"account_change_password", R"({"instance":1,"current":" alt ","new":""})", "ok null",
       R"(PUT /api/v1/users/@me/password {"current":" alt ","new":""})"},
      {"account_sessions", R"({"instance":1})",
       R"(ok [{"id":3,"created_ms":1700,"current":true},{"id":4,"created_ms":1800,"current":false}])",
       "GET /api/v1/users/@me/sessions "},
      {"account_end_session", R"({"instance":1,"id":18446744073709551615})", "ok null",
       "DELETE /api/v1/users/@me/sessions/18446744073709551615 "},
      {"account_delete", R"({"instance":1,"password":"falsch"})",
       R"(err {"code":"password_wrong","detail":"Passwort falsch"})", R"(DELETE /api/v1/users/@me {"password":"falsch"})"},
      {"account_delete", R"({"instance":1,"password":"gut"})", "ok null", R"(DELETE /api/v1/users/@me {"password":"gut"})"},
      {"account_sessions", R"({"instance":2})", R"(err {"code":"not_connected","detail":null})", ""},
      {"account_end_session", R"({"instance":2})",
       R"(err "invalid args `id` for command `account_end_session`: command account_end_session missing required key id")",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    const std::size_t before = server.raw.rest_requests().size();
    EXPECT_EQ(call(c.command, c.args), c.answer);
    const auto requests = server.raw.rest_requests();
    if (c.request.empty()) {
      // An unknown instance or a missing argument has to fail before anything is sent.
      EXPECT_EQ(requests.size(), before);
      continue;
    }
    // One command, one request: a refused password must not be tried again.
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method + " " + r.target + " " + r.body, c.request);
    ASSERT_TRUE(r.header("authorization"));
    EXPECT_EQ(*r.header("authorization"), "Bearer tok-bert-1");
  }
  // The failed call left one WARN line with the server's message.
  ASSERT_EQ(capture.console().size(), 1u);
  EXPECT_NE(capture.console()[0].find("korvane_client_lib: Passwort falsch"), std::string::npos);
  // A deleted account stays registered until it is disconnected.
  EXPECT_EQ(app.instances->list().size(), 1u);
}

// Tests the choice of sound without a session. The community holds the state before the event, and
// sound_cue compares the two, so it has to be asked before the event is applied.
TEST(SessionRules, SoundCues) {
  auto snapshot = wire::read_text<Snapshot>(LocalInstanceServer::snapshot());
  core::Community c = core::Community::from_snapshot(std::move(*snapshot));
  // Member 4 is the own user; member 1 is in voice room 11 with it in some cases.
  const UserId me(4);
  // No channel becomes null, which means that the user is not in voice.
  auto voice = [](std::uint64_t user, std::optional<std::uint64_t> channel, bool muted, bool deafened) {
    const std::string room = channel ? std::to_string(*channel) : "null";
    return R"({"type":"voice_state_changed","user":)" + std::to_string(user) + R"(,"channel":)" + room +
           R"(,"self_muted":)" + (muted ? "true" : "false") + R"(,"self_deafened":)" + (deafened ? "true" : "false") + "}";
  };
  struct Case {
    std::string name;
    // Who is in which voice room before the event, by user id; a user not listed is in none.
    std::map<std::uint64_t, VoiceState> voice_states;
    std::string event;
    std::optional<SoundEvent> cue;
  };
  // After the room come muted and deafened, the two flags the own cues depend on.
  const VoiceState in11{ChannelId(11), false, false, false, false};
  const VoiceState in12{ChannelId(12), false, false, false, false};
  // At most one sound per event. Deafening that also mutes gives only deafen, and undeafening
  // gives undeafen even if the mute stays. Moving to another room counts as connected. For others
  // only coming to or going from the own room matters, so 12 to 11 is a join and 11 to 12 a leave
  // when the own user is in 11.
  const std::vector<Case> cases = {
      {"someone new joins", {}, member_joined(9), SoundEvent::member_join},
      {"a member joins again", {}, member_joined(1), std::nullopt},
      {"the own join", {}, member_joined(4), std::nullopt},
      {"a kick of anyone", {}, R"({"type":"member_kicked","actor":1,"user":9,"reason":null,"timestamp_ms":1})",
       SoundEvent::kick},
      {"a ban", {}, R"({"type":"member_banned","actor":1,"ban":{"user":9,"username":"x","actor":1,"reason":null,"created_ms":1}})",
       SoundEvent::ban},
      {"I join voice", {}, voice(4, 11, false, false), SoundEvent::connected},
      {"I stay out of voice", {}, voice(4, std::nullopt, false, false), std::nullopt},
      {"I move rooms", {{4, in11}}, voice(4, 12, false, false), SoundEvent::connected},
      {"I leave voice", {{4, in11}}, voice(4, std::nullopt, false, false), SoundEvent::disconnected},
      {"I deafen and mute at once", {{4, in11}}, voice(4, 11, true, true), SoundEvent::deafen},
      {"I undeafen", {{4, VoiceState{ChannelId(11), true, true, false, false}}}, voice(4, 11, true, false),
       SoundEvent::undeafen},
      {"I mute", {{4, in11}}, voice(4, 11, true, false), SoundEvent::mute},
      {"I unmute", {{4, VoiceState{ChannelId(11), true, false, false, false}}}, voice(4, 11, false, false),
       SoundEvent::unmute},
      {"nothing of mine changes", {{4, in11}}, voice(4, 11, false, false), std::nullopt},
      {"someone joins my room", {{4, in11}}, voice(1, 11, false, false), SoundEvent::voice_join},
      {"someone comes over to my room", {{4, in11}, {1, in12}}, voice(1, 11, false, false), SoundEvent::voice_join},
      {"someone leaves my room", {{4, in11}, {1, in11}}, voice(1, std::nullopt, false, false), SoundEvent::voice_leave},
      {"someone moves out of my room", {{4, in11}, {1, in11}}, voice(1, 12, false, false), SoundEvent::voice_leave},
      {"someone mutes in my room", {{4, in11}, {1, in11}}, voice(1, 11, true, false), std::nullopt},
      {"someone joins another room", {{4, in11}}, voice(1, 12, false, false), std::nullopt},
      {"someone joins while I am out", {}, voice(1, 11, false, false), std::nullopt},
      {"a message", {}, message_created(1), std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The community is shared by all cases, so the voice states of the case before, and at first
    // those of the snapshot, have to go.
    c.voice_states.clear();
    for (const auto& [user, state] : tc.voice_states) c.voice_states[UserId(user)] = state;
    auto event = wire::read_text<DomainEvent>(tc.event);
    // A misspelt event in the table stops the test here with the parser's text instead of passing
    // as "no sound".
    ASSERT_TRUE(event) << event.error().text();
    EXPECT_EQ(sound_cue(c, me, *event), tc.cue);
  }
}

TEST(SessionRules, BackOffAndClosesForGood) {
  std::vector<long> waits;
  std::chrono::milliseconds d = 0ms;
  for (int i = 0; i < 8; ++i) {
    // Each delay is worked out from the one before, starting from 0, which stands for no wait yet
    // and gives 1 s. The last three stay at 30 s because 32 s and 60 s are above the limit.
    d = next_delay(d);
    waits.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(next_delay(500ms), 1s);
  // The same three codes that end the session in CloseCodesBecomeConnectionEvents. A code added to
  // one side must be added to the other.
  for (std::uint16_t code : {4001, 4007, 4008}) EXPECT_TRUE(ends_session(code)) << code;
  for (std::uint16_t code : {1000, 1001, 1011, 4000, 4002, 4003, 4004, 4005, 4006, 4009}) EXPECT_FALSE(ends_session(code)) << code;
  // A connection that breaks without a close code counts as a loss, so the session tries again.
  EXPECT_FALSE(ends_session(std::nullopt));
}

}  // namespace
}  // namespace korvane::desktop
