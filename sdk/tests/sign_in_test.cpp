// Sign-in, logout, instance information and discovery against loopback servers.
#include "korvane/sdk/api_client.hpp"
#include "korvane/testing/http_server.hpp"
#include "test_support.hpp"

namespace korvane::sdk {
namespace {

using korvane::testing::Reply;
using korvane::testing::TestHttpServer;
using korvane::testing::Tls;
using test::test_config;

// The defaults match an answer that leaves out setup_required and invite, so a case names them
// only when its text does.
InstanceInfo info(std::string name, JoinPolicy policy, std::uint16_t version, bool setup = false,
                  std::optional<InviteStatus> invite = std::nullopt) {
  return InstanceInfo{std::move(name), policy, version, setup, invite};
}

// The optional members stay unset, so a test adds just the ones whose keys it wants to see in the
// request body.
RegisterRequest registration(std::string username, std::string password) {
  RegisterRequest r;
  r.username = std::move(username);
  r.password = std::move(password);
  return r;
}

// Each test gets its own server and client. The server has to be declared first, because members
// are initialised in declaration order and the client's initialiser asks it for its origin.
class SignInTest : public test::AsyncTest {
 protected:
  TestHttpServer server_{Tls::good};
  ApiClient client_ = *ApiClient::create(server_.origin(), test_config());
};

TEST_F(SignInTest, LoginKeepsTokenAndUser) {
  // A pushed reply answers one request, so each sign-in below needs its own.
  server_.push(Reply::json(200, R"({"user":42,"token":"tok-1","extra":[1]})"));
  // Taken before the sign-in to show that client copies do not share token or user.
  ApiClient before = client_;
  // The quote in the password checks the JSON escaping; it must arrive as \" in the body below.
  ASSERT_TRUE(run(client_.login("anna", "geheim\"")));
  EXPECT_EQ(client_.token, "tok-1");
  EXPECT_EQ(client_.user, UserId(42));
  EXPECT_FALSE(before.token);  // copies taken earlier keep their state

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/auth/login");
  EXPECT_EQ(reqs[0].body, R"({"username":"anna","password":"geheim\""})");
  EXPECT_EQ(reqs[0].header("authorization"), nullptr);

  // A second sign-in replaces both and carries the current token.
  server_.push(Reply::json(200, R"(["tok-2",7])"));
  ASSERT_TRUE(run(client_.login("anna", "x")));
  // The array form of the answer lists the token first and the user second.
  EXPECT_EQ(client_.token, "tok-2");
  EXPECT_EQ(client_.user, UserId(7));
  EXPECT_EQ(*server_.requests()[1].header("authorization"), "Bearer tok-1");
}

TEST_F(SignInTest, FailedSignInLeavesTheClientUnchanged) {
  client_.token = "old";
  client_.user = UserId(1);
  // The first three answers contain a readable token t but no usable user: it is missing, a
  // string, or given twice. If the token were stored before the whole answer is read, the client
  // would be left with t next to user 1. A 200 that cannot be decoded is reported as unreachable,
  // a 204 as an unexpected response, and only the 401 carries the server's own code and message.
  const std::pair<Reply, SdkError> cases[] = {
      {Reply::json(200, R"({"token":"t"})"), SdkError::unreachable("error decoding response body")},
      {Reply::json(200, R"({"token":"t","user":"5"})"), SdkError::unreachable("error decoding response body")},
      {Reply::json(200, R"({"token":"t","user":5,"user":6})"), SdkError::unreachable("error decoding response body")},
      {Reply::empty(204), SdkError::unexpected_response("leere Antwort")},
      {Reply::json(401, R"({"code":"password_wrong","message":"Falsches Passwort"})"),
       SdkError::api("Falsches Passwort", ApiErrorCode::password_wrong, 401)},
  };
  // The same client runs through all cases, so its old state has to survive each of them in turn.
  for (const auto& [reply, error] : cases) {
    server_.push(reply);
    auto r = run(client_.login("a", "b"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
    EXPECT_EQ(client_.token, "old");
    EXPECT_EQ(client_.user, UserId(1));
  }
}

TEST_F(SignInTest, RegistrationWritesOnlyPresentKeysInOrder) {
  server_.set_handler([](const auto&) { return Reply::json(200, R"({"token":"t","user":3})"); });
  RegisterRequest plain = registration("bob", "pw");
  ASSERT_TRUE(run(client_.register_account(plain)));
  RegisterRequest invite = registration("bob", "pw");
  invite.invite = "abc";
  ASSERT_TRUE(run(client_.register_account(invite)));
  // The initialisers follow the member order: username, password, setup token, invite, server
  // password, bot token. The body is written in that same order.
  RegisterRequest all{"bob", "pw", "setup", "inv", "server pw", "bot"};
  ASSERT_TRUE(run(client_.register_account(all)));

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/v1/auth/register");
  // Unset members leave no key behind, not even one with null.
  EXPECT_EQ(reqs[0].body, R"({"username":"bob","password":"pw"})");
  EXPECT_EQ(reqs[1].body, R"({"username":"bob","password":"pw","invite":"abc"})");
  EXPECT_EQ(reqs[2].body,
            R"({"username":"bob","password":"pw","setup_token":"setup","invite":"inv","server_password":"server pw","bot_token":"bot"})");
  EXPECT_EQ(client_.token, "t");
  EXPECT_EQ(client_.user, UserId(3));
}

TEST_F(SignInTest, Logout) {
  // Without a token nothing is sent.
  client_.user = UserId(9);
  ASSERT_TRUE(run(client_.logout()));
  // The user is cleared even though no request was made.
  EXPECT_FALSE(client_.user);
  EXPECT_TRUE(server_.requests().empty());

  client_.token = "tok";
  client_.user = UserId(9);
  server_.push(Reply::json(401, R"({"code":"unauthorized","message":"abgelaufen"})"));
  // A refused logout keeps token and user, even when the server answers that the token has
  // expired. State is dropped only after the server accepts, so the second attempt below can send
  // the same token again.
  auto refused = run(client_.logout());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SdkError::api("abgelaufen", ApiErrorCode::unauthorized, 401));
  EXPECT_EQ(client_.token, "tok");
  EXPECT_EQ(client_.user, UserId(9));

  server_.push(Reply::empty(204));
  ASSERT_TRUE(run(client_.logout()));
  EXPECT_FALSE(client_.token);
  EXPECT_FALSE(client_.user);

  // A further request shows that the token is really gone from what is sent, not just from the
  // client's member.
  server_.push(Reply::json(200, "{}"));
  ASSERT_TRUE(run(client_.send_empty("GET", "/instance")));
  auto reqs = server_.requests();
  // Three requests: the refused logout, the accepted one and the instance query. The logout
  // without a token at the top left no trace.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].target, "/api/v1/auth/logout");
  EXPECT_EQ(*reqs[1].header("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[2].header("authorization"), nullptr);
}

TEST_F(SignInTest, InstanceInformation) {
  struct Case {
    const char* body;
    std::optional<InstanceInfo> info;  // none: Unreachable (decoding)
  };
  // The version has to fit 16 bits: 65535 is read, while 70000, -1 and 1.5 are refused. Policy and
  // invite status are matched with exact case, so Open and Valid fail. A null invite counts as
  // missing, but a null setup_required is an error. The array form may stop after the version, yet
  // a sixth element is refused.
  const Case cases[] = {
      {R"({"name":"Kreis","join_policy":"open","protocol_version":3})", info("Kreis", JoinPolicy::open, 3)},
      {R"({"invite":null,"name":"K","protocol_version":65535,"join_policy":"invite","setup_required":true})",
       info("K", JoinPolicy::invite, 65535, true)},
      {R"(["K","password",1,false,"expired"])", info("K", JoinPolicy::password, 1, false, InviteStatus::expired)},
      {R"(["K","password",1])", info("K", JoinPolicy::password, 1)},
      {R"({"name":"K","join_policy":"Open","protocol_version":3})", std::nullopt},
      {R"({"name":"K","join_policy":"open","protocol_version":70000})", std::nullopt},
      {R"({"name":"K","join_policy":"open","protocol_version":-1})", std::nullopt},
      {R"({"name":"K","join_policy":"open","protocol_version":1.5})", std::nullopt},
      {R"({"name":"K","join_policy":"open","setup_required":true,"invite":"valid"})", std::nullopt},
      {R"({"name":"K","join_policy":"open","protocol_version":1,"invite":"Valid"})", std::nullopt},
      {R"({"name":"K","join_policy":"open","protocol_version":1,"setup_required":null})", std::nullopt},
      {R"({"name":"K","name":"L","join_policy":"open","protocol_version":1})", std::nullopt},
      {R"(["K","open",1,false,null,"extra"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_.push(Reply::json(200, c.body));
    auto r = run(client_.instance_info());
    if (c.info) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.info);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), SdkError::unreachable("error decoding response body"));
    }
  }
  // The table has used up its pushed replies, so a handler now answers the remaining requests.
  server_.set_handler([](const auto&) { return Reply::json(200, R"({"name":"K","join_policy":"open","protocol_version":1})"); });
  ASSERT_TRUE(run(client_.instance_info("a b&c*-._~ä/+")));
  // An empty invite is still sent as invite= and so differs from calling without an argument,
  // which adds no query at all.
  ASSERT_TRUE(run(client_.instance_info("")));
  auto reqs = server_.requests();
  EXPECT_EQ(reqs[0].target, "/api/v1/instance");
  // The query uses form encoding, unlike the reaction paths: a blank becomes +, a real plus %2B
  // and the tilde %7E, while * stays as it is. Counting from the end keeps the index right when
  // the table above grows.
  EXPECT_EQ(reqs[reqs.size() - 2].target, "/api/v1/instance?invite=a+b%26c*-._%7E%C3%A4%2F%2B");
  EXPECT_EQ(reqs.back().target, "/api/v1/instance?invite=");
  EXPECT_EQ(reqs.back().method, "GET");
  EXPECT_EQ(reqs.back().body, "");
}

TEST(InstanceInfoForm, WritesTheUiForm) {
  auto form = [](const InstanceInfo& info) {
    wire::JsonWriter w;
    info.serialize(w);
    return w.take();
  };
  // A missing invite status leaves its key out, whereas setup_required is written even when it is
  // false.
  EXPECT_EQ(form(info("K\"", JoinPolicy::invite, 2)),
            R"({"name":"K\"","join_policy":"invite","protocol_version":2,"setup_required":false})");
  EXPECT_EQ(form(info("K", JoinPolicy::password, 2, true, InviteStatus::expired)),
            R"({"name":"K","join_policy":"password","protocol_version":2,"setup_required":true,"invite":"expired"})");
}

// Discovery over several candidates: the SRV stub names hosts within test.example, which
// the client resolves to loopback ports of the test's choosing.
class DiscoverTest : public test::AsyncTest {
 protected:
  DiscoverOptions options(std::vector<std::pair<std::string, std::uint16_t>> targets) {
    DiscoverOptions o;
    o.http = test_config();
    std::vector<SrvTarget> srv;
    for (const auto& [host, port] : targets) {
      srv.push_back({host, port});
      o.http.resolve.push_back(host + ":" + std::to_string(port) + ":127.0.0.1");
    }
    // The typed address itself (port 443) goes to a closed port.
    o.http.resolve.push_back("test.example:443:127.0.0.1");
    // The lambda is a coroutine, so the captured list lives in the closure and not in the
    // coroutine's frame. The function stored in srv has to stay alive until the awaitable has
    // finished.
    o.srv = [srv](std::string) -> boost::asio::awaitable<std::vector<SrvTarget>> { co_return srv; };
    return o;
  }

  // Skipped candidates do not show in the result of discover, so the tests follow them through the
  // log.
  test::LogCapture log_;
  TestHttpServer first_{Tls::good};
  TestHttpServer second_{Tls::good};
};

TEST_F(DiscoverTest, AddressWithSchemeIsTakenWithoutRequest) {
  auto r = run(ApiClient::discover(" https://127.0.0.1:1/base/ ", options({})));
  ASSERT_TRUE(r);
  // The blanks around the address and the trailing slash are gone, while the path /base is kept.
  EXPECT_EQ(r->base_url, "https://127.0.0.1:1/base");
  EXPECT_FALSE(r->token);
  auto bad = run(ApiClient::discover("ftp://x", options({})));
  EXPECT_EQ(bad.error(), SdkError::invalid_address("ftp://x"));
}

TEST_F(DiscoverTest, RefusedCandidateIsSkippedAndLogged) {
  // Nothing listens on this port, so the first candidate fails on connecting and the second one
  // has to be tried.
  std::uint16_t closed = test::closed_port();
  second_.set_handler([](const auto&) { return Reply::json(200, R"({"name":"K","join_policy":"open","protocol_version":1})"); });
  auto r = run(ApiClient::discover("test.example", options({{"a.test.example", closed}, {"b.test.example", second_.port()}})));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->base_url, "https://b.test.example:" + std::to_string(second_.port()));
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared, because the rest of the line is the connection error's own
  // wording.
  EXPECT_TRUE(lines[0].starts_with("korvane_sdk: https://a.test.example:" + std::to_string(closed) +
                                   " antwortet nicht: Server nicht erreichbar: "))
      << lines[0];
  // The chosen client keeps the pool its probe used.
  ASSERT_TRUE(run(r->send_empty("GET", "/instance")));
  // The probe and the request after it share one connection; a client with a fresh pool would have
  // opened a second.
  EXPECT_EQ(second_.connections(), 1u);
}

// A 503 proves that a server is there, even with an HTML body. The first candidate is taken, the
// second is never asked and nothing is logged.
TEST_F(DiscoverTest, ServerErrorCountsAsAnAnswer) {
  first_.push(Reply::text(503, "text/html", "<h1>Wartung</h1>"));
  auto r = run(ApiClient::discover("test.example", options({{"a.test.example", first_.port()}, {"b.test.example", second_.port()}})));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->base_url, "https://a.test.example:" + std::to_string(first_.port()));
  EXPECT_EQ(second_.requests().size(), 0u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(DiscoverTest, LastErrorWinsWhenNobodyAnswers) {
  // Neither reply counts as an answer: a 404 page means the endpoint is unknown, and a 204 has no
  // content to read. The typed address is tried last, after both SRV targets, and its error is the
  // one returned.
  first_.push(Reply::text(404, "text/html", "<h1>nix</h1>"));
  second_.push(Reply::empty(204));
  auto r = run(ApiClient::discover("test.example", options({{"a.test.example", first_.port()}, {"b.test.example", second_.port()}})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SdkError::Kind::Unreachable);  // the typed address on a closed port
  auto lines = log_.lines();
  // One line per failed candidate, in the order they were tried.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "korvane_sdk: https://a.test.example:" + std::to_string(first_.port()) +
                          " antwortet nicht: Server kennt /api/v1/instance nicht, ist er älter als der Client?");
  EXPECT_EQ(lines[1], "korvane_sdk: https://b.test.example:" + std::to_string(second_.port()) +
                          " antwortet nicht: unerwartete Antwort vom Server: leere Antwort");
  // The typed address is logged without a port, since 443 is the default for https.
  EXPECT_TRUE(lines[2].starts_with("korvane_sdk: https://test.example antwortet nicht: Server nicht erreichbar: "));
}

TEST_F(DiscoverTest, LoopbackNameFallsBackToPlainHttp) {
  TestHttpServer plain;
  plain.set_handler([](const auto&) { return Reply::json(200, R"({"name":"K","join_policy":"open","protocol_version":1})"); });
  // The https probe meets a plain server, which drops the TLS handshake.
  auto r = run(ApiClient::discover("127.0.0.1:" + std::to_string(plain.port()), options({})));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->base_url, "http://127.0.0.1:" + std::to_string(plain.port()));
  // The failed handshake never became an HTTP request, so only the plain probe is counted.
  EXPECT_EQ(plain.requests().size(), 1u);
  // The one line belongs to the https attempt, which is logged like any other failed candidate
  // before http is tried.
  ASSERT_EQ(log_.lines().size(), 1u);
}

}  // namespace
}  // namespace korvane::sdk
