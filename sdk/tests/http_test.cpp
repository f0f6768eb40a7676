// The request family of ApiClient against a real loopback HTTP/HTTPS server.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "korvane/sdk/api_client.hpp"
#include "korvane/testing/http_server.hpp"
#include "test_support.hpp"

namespace korvane::sdk {
namespace {

using korvane::testing::Family;
using korvane::testing::Reply;
using korvane::testing::TestHttpServer;
using korvane::testing::Tls;
using test::test_config;

// Dereferences the result of create unchecked, so the origin must be one that create accepts.
// Unlike client_for in the fixture it needs no test object, which lets plain TEST cases use it.
ApiClient client_for_origin(const std::string& origin) { return *ApiClient::create(origin, test_config()); }

// A coroutine that owns its copy of the client for as long as it runs.
boost::asio::awaitable<SdkResult<wire::Value>> get_on_copy(ApiClient client, std::string path) {
  co_return co_await client.get_json(std::move(path));
}

// Fixture for the tests that drive one coroutine at a time through run(). Tests that need several
// threads use plain TEST with a thread_pool instead.
class HttpTest : public test::AsyncTest {
 protected:
  // The path is appended to the server's origin and becomes part of the base address, so "/base"
  // makes requests go to "/base/api/v1/...". Each call builds a separate client with its own
  // connections; tests that count connections copy one client instead when they want sharing.
  ApiClient client_for(const TestHttpServer& server, std::string path = "", HttpConfig config = test_config()) {
    auto c = ApiClient::create(server.origin() + path, std::move(config));
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so only
    // compile in functions returning void.
    EXPECT_TRUE(c.has_value());
    return *c;
  }
};

TEST(ApiClientCreate, TrimsAndChecksTheScheme) {
  struct Case {
    const char* address;
    const char* base_url;  // nullptr: InvalidAddress with the address as passed
  };
  const Case cases[] = {
      {"  https://host.example/ ", "https://host.example"},
      {"\u00a0https://host.example/base//\u3000", "https://host.example/base"},
      {"http://h///", "http://h"},
      {"http://", nullptr},
      {"https://", nullptr},
      {"https:///", nullptr},
      {"HTTPS://host.example", nullptr},
      {"ftp://host.example", nullptr},
      {"host.example:8080", nullptr},
      {"  ftp://x  ", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = ApiClient::create(c.address);
    if (c.base_url) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->base_url, c.base_url);
      // A fresh client starts signed out: neither token nor user is set until something fills
      // them.
      EXPECT_FALSE(r->token);
      EXPECT_FALSE(r->user);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), SdkError::invalid_address(c.address));
    }
  }
}

TEST_F(HttpTest, SendsExactRequests) {
  TestHttpServer server;
  server.set_handler([](const auto&) { return Reply::json(200, "{}"); });
  ApiClient client = client_for(server, "/base");

  // Sent before the token is set, so this first request is the one that must carry no
  // Authorization header. The order of the four calls fixes the indexes used in the checks below.
  ASSERT_TRUE(run(client.send_empty("DELETE", "/channels/5")));
  client.token = "T0k.en";
  ASSERT_TRUE(run(client.send_empty("POST", "/auth/logout")));
  ASSERT_TRUE(run(client.send_empty("PATCH", "/users/@me", std::string(R"({"name":"ä"})"))));
  ASSERT_TRUE(run(client.send_empty("DELETE", "/users/@me", std::string(R"({"password":null})"))));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].target, "/base/api/v1/channels/5");
  EXPECT_EQ(reqs[0].header("authorization"), nullptr);
  EXPECT_EQ(reqs[0].header("content-type"), nullptr);
  EXPECT_EQ(reqs[0].body, "");

  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/base/api/v1/auth/logout");
  // The header lookup returns a pointer that is null when the header is absent, so its presence is
  // asserted before it is dereferenced.
  ASSERT_NE(reqs[1].header("authorization"), nullptr);
  EXPECT_EQ(*reqs[1].header("authorization"), "Bearer T0k.en");
  EXPECT_EQ(reqs[1].header("content-type"), nullptr);
  EXPECT_EQ(reqs[1].header("expect"), nullptr);
  EXPECT_EQ(reqs[1].body, "");

  // Requests 2 and 3 are the ones with a body, the last of them a DELETE: the content type follows
  // from having a body, not from the method.
  for (std::size_t i : {2u, 3u}) {
    ASSERT_NE(reqs[i].header("content-type"), nullptr);
    EXPECT_EQ(*reqs[i].header("content-type"), "application/json");
    // The length has to count bytes, not characters: in UTF-8 the PATCH body {"name":"ä"} has 12
    // characters but 13 bytes.
    EXPECT_EQ(*reqs[i].header("content-length"), std::to_string(reqs[i].body.size()));
  }
  // Nothing beyond what the request needs: no user agent, no Expect, no form content type.
  auto names = [](const korvane::testing::RecordedRequest& r) {
    // Names are collected in the order received and compared as whole vectors, so an added,
    // missing or reordered header fails the test.
    std::vector<std::string> out;
    for (const auto& [name, value] : r.headers) out.push_back(name);
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(reqs[0]), (Names{"Host", "Accept"}));
  // A POST without a body still sends Content-Length, while the DELETE without a body above sends
  // none.
  EXPECT_EQ(names(reqs[1]), (Names{"Host", "Accept", "Authorization", "Content-Length"}));
  EXPECT_EQ(names(reqs[2]), (Names{"Host", "Accept", "Authorization", "Content-Type", "Content-Length"}));
  EXPECT_EQ(reqs[2].method, "PATCH");
  EXPECT_EQ(reqs[2].body, R"({"name":"ä"})");
  EXPECT_EQ(reqs[3].method, "DELETE");
  EXPECT_EQ(reqs[3].body, R"({"password":null})");
}

TEST_F(HttpTest, TokenWithControlCharacterIsRefusedBeforeSending) {
  TestHttpServer server;
  server.set_handler([](const auto&) { return Reply::json(200, "{}"); });
  // A line break inside the token would end the Authorization header and start a new one, as the
  // first token shows. The others stand for a bare line feed, a low control character and DEL
  // (0x7f).
  for (const char* token : {"abc\r\nX-Injected: 1", "abc\n", "a\x01", "a\x7f"}) {
    ApiClient client = client_for(server);
    client.token = token;
    auto r = run(client.send_empty("GET", "/instance"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SdkError::Kind::Unreachable);
  }
  // A tab is the one control character tried here that passes, since it is permitted inside a
  // header value.
  ApiClient tab = client_for(server);
  tab.token = "a\tb";
  EXPECT_TRUE(run(tab.send_empty("GET", "/instance")));
  // The only request and the only connection belong to the tab token. The four clients before it
  // therefore failed without even connecting.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(HttpTest, AnswersMapToResultsAndErrors) {
  enum class Call { send_empty, get_json, post_json };
  // One scripted answer, the call that receives it and the outcome expected. The call matters
  // because the same 204 is a success for send_empty but an error where a value is awaited.
  struct Case {
    const char* name;
    Call call;
    Reply reply;
    std::optional<SdkError> error;  // none: success
  };
  // Shorthand for the error that an answer from the API itself must give: message, code and HTTP
  // status.
  auto api = [](std::string m, ApiErrorCode c, std::uint16_t s) { return SdkError::api(std::move(m), c, s); };
  auto html = [](std::uint16_t status) { return Reply::text(status, "text/html", "<html>nope</html>"); };
  const std::string decode = "error decoding response body";
  // The rows follow a few rules. A 200 must hold exactly one JSON value. An error status is read
  // as an ApiError, as object or as [code, message], with extra fields ignored. If that reading
  // fails through an unknown code, a duplicate key or trailing text, the result is "HTTP <status>
  // <reason>" with code internal, except that 404 and 405 become unknown_endpoint with the full
  // path, base included.
  std::vector<Case> cases = {
      {"200 {} to a body-less DELETE", Call::send_empty, Reply::json(200, "{}"), std::nullopt},
      {"200 empty body", Call::send_empty, Reply::json(200, ""), SdkError::unreachable(decode)},
      {"204 without reading", Call::send_empty, Reply::empty(204), std::nullopt},
      {"200 with trailing garbage", Call::get_json, Reply::json(200, "{} x"), SdkError::unreachable(decode)},
      {"200 value", Call::get_json, Reply::json(200, " [1] "), std::nullopt},
      {"204 to a record", Call::post_json, Reply::empty(204), SdkError::unexpected_response("leere Antwort")},
      {"204 to a get", Call::get_json, Reply::empty(204), SdkError::unexpected_response("leere Antwort")},
      {"403 ApiError", Call::get_json, Reply::json(403, R"({"message":"Keine Rechte","code":"forbidden","x":1})"),
       api("Keine Rechte", ApiErrorCode::forbidden, 403)},
      {"ApiError as array", Call::get_json, Reply::json(400, R"(["invalid_input","kaputt"])"),
       api("kaputt", ApiErrorCode::invalid_input, 400)},
      {"409 unknown code", Call::get_json, Reply::json(409, R"({"code":"nope","message":"m"})"),
       api("HTTP 409 Conflict", ApiErrorCode::internal, 409)},
      {"409 wrong-case code", Call::get_json, Reply::json(409, R"({"code":"Conflict","message":"m"})"),
       api("HTTP 409 Conflict", ApiErrorCode::internal, 409)},
      {"500 duplicate code", Call::get_json, Reply::json(500, R"({"code":"conflict","code":"conflict","message":"m"})"),
       api("HTTP 500 Internal Server Error", ApiErrorCode::internal, 500)},
      {"500 trailing garbage", Call::get_json, Reply::json(500, R"({"code":"conflict","message":"m"}x)"),
       api("HTTP 500 Internal Server Error", ApiErrorCode::internal, 500)},
      {"502 empty", Call::get_json, Reply::empty(502), api("HTTP 502 Bad Gateway", ApiErrorCode::internal, 502)},
      {"599 unassigned", Call::get_json, Reply::empty(599),
       api("HTTP 599 <unknown status code>", ApiErrorCode::internal, 599)},
      {"404 HTML", Call::get_json, html(404), SdkError::unknown_endpoint("/base/api/v1/setup/check")},
      {"405 empty", Call::post_json, Reply::empty(405), SdkError::unknown_endpoint("/base/api/v1/setup/check")},
      {"404 ApiError", Call::get_json, Reply::json(404, R"({"code":"not_found","message":"weg"})"),
       api("weg", ApiErrorCode::not_found, 404)},
      {"404 ApiError missing message", Call::get_json, Reply::json(404, R"({"code":"not_found"})"),
       SdkError::unknown_endpoint("/base/api/v1/setup/check")},
  };
  // One server and one client serve all the rows, so the connection count at the end shows what
  // each kind of call did with connections left open by earlier rows.
  TestHttpServer server(Tls::good);
  ApiClient client = client_for(server, "/base");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly one reply is queued per call, so a call that sent a second request would throw the
    // following rows out of step or miss its answer.
    server.push(c.reply);
    // The three calls may differ in their success type, so each outcome is reduced to "error or
    // none" and compared in one place.
    std::optional<SdkError> error;
    switch (c.call) {
      case Call::send_empty:
        if (auto r = run(client.send_empty("DELETE", "/setup/check")); !r) error = r.error();
        break;
      case Call::get_json:
        if (auto r = run(client.get_json("/setup/check")); !r) error = r.error();
        break;
      case Call::post_json:
        if (auto r = run(client.post_json("/setup/check", "{}")); !r) error = r.error();
        break;
    }
    EXPECT_EQ(error, c.error);
  }
  // Each DELETE and POST went on a connection of its own; every GET on one already open,
  // whatever answer came on it before.
  const auto changing = std::ranges::count_if(cases, [](const Case& c) { return c.call != Call::get_json; });
  // With this table that is five: three send_empty rows and two post_json rows. It works out only
  // because the first row is a DELETE, which leaves a connection open for the first GET; a table
  // starting with get_json would need one more.
  EXPECT_EQ(server.connections(), static_cast<std::size_t>(changing));
}

// A connection that the server closes after taking a request, before any answer: the request is
// reported as failed, and a request that changes something reached the server once.
TEST_F(HttpTest, ALostAnswerIsNeverSentAgain) {
  for (const std::string method : {"POST", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    TestHttpServer server;
    server.push(Reply::json(200, "{}"));       // opens the connection that is reused
    server.push(Reply::close_connection());    // takes the request, then closes
    // A repeated request would be answered with 204 from here. It would then show twice: the call
    // would succeed and the count below would be 2.
    server.set_handler([](const auto&) { return Reply::empty(204); });
    ApiClient client = client_for(server);
    ASSERT_TRUE(run(client.send_empty("GET", "/instance")));
    auto r = run(client.send_empty(method, "/messages"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SdkError::Kind::Unreachable);
    const auto requests = server.requests();
    // Counting by method leaves out the GET that came first. Exactly 1 rules out both a repeat and
    // a request that never arrived.
    EXPECT_EQ(std::ranges::count_if(requests, [&](const auto& q) { return q.method == method; }), 1);
  }
}

TEST_F(HttpTest, TransportFailuresAreUnreachable) {
  struct Case {
    const char* name;
    std::string origin;
    std::optional<TestHttpServer> server;
  };
  TestHttpServer closing;
  // Takes each request and hangs up, so the client sees the connection end where a status line
  // should come.
  closing.set_handler([](const auto&) { return Reply::close_connection(); });
  TestHttpServer self_signed(Tls::self_signed);
  TestHttpServer wrong_name(Tls::wrong_name);
  TestHttpServer good(Tls::good);
  // The refused port fails at connecting, the closing server after the request was sent, and the
  // two certificates during the TLS handshake. All of them have to end in the same error kind.
  const std::pair<const char*, std::string> cases[] = {
      {"refused port", "http://127.0.0.1:" + std::to_string(test::closed_port())},
      {"close before status", closing.origin()},
      {"self-signed certificate", self_signed.origin()},
      {"certificate for another name", wrong_name.origin()},
  };
  for (const auto& [name, origin] : cases) {
    SCOPED_TRACE(name);
    auto client = ApiClient::create(origin, test_config());
    ASSERT_TRUE(client);
    auto r = run(client->get_json("/instance"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SdkError::Kind::Unreachable);
    // The error must also carry some text. Its wording is not compared, only that there is some.
    EXPECT_FALSE(r.error().payload.empty());
  }
  // The system store alone does not trust the test CA.
  HttpConfig system_only;
  // Keeps a proxy set in the environment out of the way, so that the failure comes from the
  // certificate check and not from a detour.
  system_only.proxy_from_environment = false;
  auto strict = ApiClient::create(good.origin(), system_only);
  auto r = run(strict->get_json("/instance"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SdkError::Kind::Unreachable);
  // The handshake is refused before any HTTP is sent, so the server has recorded no request.
  EXPECT_TRUE(good.requests().empty());
}

TEST_F(HttpTest, CopiesShareOneConnectionPool) {
  TestHttpServer server(Tls::good, Family::v6);
  server.set_handler([](const auto&) { return Reply::json(200, "{}"); });
  ApiClient client = client_for(server);
  for (int i = 0; i < 5; ++i) {
    // Each copy is gone at the end of its turn. The connection stays open for the next one because
    // the original client still holds the shared pool.
    ApiClient copy = client;
    ASSERT_TRUE(run(copy.send_empty("GET", "/instance")));
  }
  EXPECT_EQ(server.connections(), 1u);
  for (int i = 0; i < 3; ++i) {
    // Built anew and not copied, so each of these clients opens a connection of its own: 1 + 3 = 4
    // connections, and 5 + 3 = 8 requests.
    ASSERT_TRUE(run(client_for(server).send_empty("GET", "/instance")));
  }
  EXPECT_EQ(server.connections(), 4u);
  EXPECT_EQ(server.requests().size(), 8u);
}

TEST(HttpParallel, FiftyRequestsOnCopiesFromSeveralThreads) {
  TestHttpServer server(Tls::good);
  // Echoes the request path in the answer, so that each result can be matched to the request it
  // belongs to.
  server.set_handler([](const korvane::testing::RecordedRequest& r) {
    return Reply::json(200, "{\"path\":\"" + r.target + "\"}");
  });
  // The pool outlives every client that ran on it.
  boost::asio::thread_pool pool(4);
  auto client = ApiClient::create(server.origin(), test_config());
  ASSERT_TRUE(client);
  std::vector<std::future<SdkResult<wire::Value>>> results;
  for (int i = 0; i < 50; ++i) {
    // The coroutine takes the client by value, so every request runs on its own copy with all of
    // them sharing one set of connections. The futures are stored in the order of i, whatever
    // order the requests finish in.
    results.push_back(
        boost::asio::co_spawn(pool, get_on_copy(*client, "/items/" + std::to_string(i)), boost::asio::use_future));
  }
  for (int i = 0; i < 50; ++i) {
    // get() blocks until that request is done. Result i must name path i; an answer handed to the
    // wrong coroutine would show up here.
    auto r = results[i].get();
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_NE(r->find("path"), nullptr);
    EXPECT_EQ(r->find("path")->as_string(), "/api/v1/items/" + std::to_string(i));
  }
  pool.join();
  EXPECT_EQ(server.requests().size(), 50u);
  // Only an upper bound, one connection per request: how many get reused depends on how the
  // threads happen to overlap.
  EXPECT_LE(server.connections(), 50u);
}

TEST_F(HttpTest, RedirectsKeepTheTokenAtHomeAndNeverDowngrade) {
  TestHttpServer home(Tls::good);
  TestHttpServer other(Tls::good);
  TestHttpServer plain;
  other.set_handler([](const auto&) { return Reply::json(200, "{}"); });
  plain.set_handler([](const auto&) { return Reply::json(200, "{}"); });
  // This client speaks https, which is what makes the last redirect in this test a downgrade.
  ApiClient client = client_for(home);
  client.token = "secret";

  // Same origin: the final path names the unknown endpoint, and the token goes along.
  home.push(Reply::redirect(307, "/api/v1/moved"));
  // Queued behind the redirect, so this 404 answers the second request, the one for
  // "/api/v1/moved".
  home.push(Reply::empty(404));
  auto moved = run(client.get_json("/old"));
  ASSERT_FALSE(moved);
  // The error names the path reached after the redirect and not "/old", which was asked for.
  EXPECT_EQ(moved.error(), SdkError::unknown_endpoint("/api/v1/moved"));
  auto home_reqs = home.requests();
  ASSERT_EQ(home_reqs.size(), 2u);
  ASSERT_NE(home_reqs[1].header("authorization"), nullptr);

  // Another origin (other port): followed, without the token.
  home.push(Reply::redirect(302, other.origin() + "/api/v1/instance"));
  ASSERT_TRUE(run(client.get_json("/instance")));
  // The server behind the redirect was reached, so the missing header in the next check means the
  // token was held back and not that nothing was sent.
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("authorization"), nullptr);

  // https never turns into http.
  home.push(Reply::redirect(301, plain.origin() + "/api/v1/instance"));
  auto down = run(client.get_json("/instance"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, SdkError::Kind::Unreachable);
  // The redirect is refused before the plain server sees a request, so nothing travels
  // unencrypted.
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(HttpTest, RedirectsStopAfterTenAndReachOnlyWebAddresses) {
  // A plain http client may follow to http and https, nothing else.
  TestHttpServer server;
  // Redirects every request to the same path, so the chain has no end and only the client's own
  // limit can stop it.
  server.set_handler([](const auto&) { return Reply::redirect(302, "/api/v1/again"); });
  ApiClient client = client_for(server);
  auto looped = run(client.get_json("/instance"));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, SdkError::Kind::Unreachable);
  EXPECT_EQ(server.requests().size(), 11u);  // the request and ten redirects

  // The process id in the name keeps test processes running at the same time from using each
  // other's file.
  const std::string secret_file = (std::filesystem::temp_directory_path() /
                                   ("korvane-redirect-" + std::to_string(::getpid()) + ".json")).string();
  // Valid JSON on purpose: if the file redirect were followed, get_json would succeed and the
  // check for failure below would catch it.
  std::ofstream(secret_file) << R"({"secret":true})";
  const std::string port = std::to_string(server.port());
  // Apart from the file, every target points at the test server's own port, so a client that did
  // follow one would leave a trace in the server's counts.
  const std::vector<std::string> targets = {"file://" + secret_file,           "ftp://127.0.0.1:" + port + "/x",
                                            "dict://127.0.0.1:" + port + "/x",  "gopher://127.0.0.1:" + port + "/x",
                                            "ldap://127.0.0.1:" + port + "/x",  "telnet://127.0.0.1:" + port};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    server.set_handler([&](const auto&) { return Reply::redirect(302, target); });
    // Taken anew for each target, because the eleven requests of the loop above and those for
    // earlier targets are already in the totals.
    const auto connections = server.connections();
    const auto requests = server.requests().size();
    auto r = run(client.get_json("/instance"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SdkError::Kind::Unreachable);
    // Only the first request reached the server; the target was never contacted.
    EXPECT_EQ(server.requests().size(), requests + 1);
    // At most one more: the request may reuse an open connection or need a new one, and either is
    // fine. A second new connection would mean the target was contacted.
    EXPECT_LE(server.connections(), connections + 1);
  }
  std::filesystem::remove(secret_file);
}

TEST_F(HttpTest, SilentServerAndOversizedAnswerEndTheRequest) {
  TestHttpServer server;
  HttpConfig config = test_config();
  // Short enough that the silent server ends the request after about a second, without holding up
  // the test run.
  config.idle_timeout = std::chrono::milliseconds(1000);
  config.max_body = 1024;
  ApiClient client = client_for(server, "", config);

  server.push(Reply::never());
  auto silent = run(client.get_json("/instance"));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, SdkError::Kind::Unreachable);

  // 2002 bytes of valid JSON against a limit of 1024, so only the size can be the reason for the
  // failure.
  server.push(Reply::json(200, "[" + std::string(2000, ' ') + "]"));
  auto large = run(client.get_json("/instance"));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), SdkError::unreachable("answer larger than 1024 bytes"));

  // Without a length up front the count of received bytes stops it.
  Reply chunked;
  // The chunk size is hexadecimal: 800 is 2048 bytes, twice the limit. The chunk of size 0 ends
  // the body properly, so the answer is well formed apart from its size.
  chunked.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, ' ') + "\r\n0\r\n\r\n";
  server.push(chunked);
  auto streamed = run(client.get_json("/instance"));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), SdkError::unreachable("answer larger than 1024 bytes"));

  // After a timeout and two answers cut short the same client must still work, so nothing left
  // over from them may reach this request.
  server.push(Reply::json(200, "[1]"));
  EXPECT_TRUE(run(client.get_json("/instance")));
}

TEST_F(HttpTest, UnreadableAnswerLeavesTheReadersMessageInTheDebugLog) {
  TestHttpServer server;
  ApiClient client = client_for(server, "/base");
  // Set up before the first request, so that the lines compared at the end are those of the two
  // calls below.
  test::LogCapture log;
  // The reader stops at the value of "token", a number where a string is expected. On the second
  // line, after the leading space, "token" takes columns 2 to 8, the colon 9 and a space 10, which
  // puts the 1 at column 11.
  server.push(Reply::json(200, "{\n \"token\": 1, \"user\": 4}"));
  auto signed_in = run(client.login("anna", "pw"));
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error(), SdkError::unreachable("error decoding response body"));
  server.push(Reply::json(200, "[1,"));
  EXPECT_FALSE(run(client.get_json("/instance")));
  // The caller only gets the general decoding error; the exact place and the full path, base
  // included, appear in the log alone. The lines are compared whole and in order.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "korvane_sdk: unlesbare Antwort von /base/api/v1/auth/login: invalid type: integer `1`, "
                             "expected a string at line 2 column 11",
                             "korvane_sdk: unlesbare Antwort von /base/api/v1/instance: EOF while parsing a value at "
                             "line 1 column 3",
                         }));
}

// A task that is dropped ends its request at once, long before any time limit.
TEST_F(HttpTest, CancelledRequestEndsAtOnce) {
  TestHttpServer server;
  server.set_handler([](const auto&) { return Reply::never(); });
  ApiClient client = client_for(server);
  boost::asio::cancellation_signal cancel;
  // Empty until the completion handler has run, so it doubles as the sign that the coroutine has
  // ended. The handler writes to it and to aborted by reference, so both have to outlive the
  // request.
  std::optional<SdkResult<wire::Value>> result;
  bool aborted = false;
  boost::asio::co_spawn(io_, get_on_copy(client, "/instance"),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, SdkResult<wire::Value> r) {
                          // Cancelling may end the coroutine in two ways: with an exception,
                          // passed in e, or with an ordinary error result. Both are accepted, and
                          // the flag tells the checks below which one it was.
                          aborted = e != nullptr;
                          result = std::move(r);
                        }));
  // One deadline for both waiting loops. It only keeps a broken run from hanging; a working one
  // leaves the loops much earlier.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.requests().empty() && std::chrono::steady_clock::now() < limit) io_.run_for(std::chrono::milliseconds(10));
  // The request must have arrived before the signal is given. Otherwise the test would cancel
  // something still on its way and not a request waiting for its answer.
  ASSERT_EQ(server.requests().size(), 1u);
  cancel.emit(boost::asio::cancellation_type::terminal);
  while (!result && std::chrono::steady_clock::now() < limit) io_.run_for(std::chrono::milliseconds(10));
  // The server never answers, so a result can only have come from the cancellation, or from a time
  // limit if one ran out first.
  ASSERT_TRUE(result);
  if (!aborted) {
    // Without an exception r holds the request's own outcome, which must be the error for an
    // aborted request.
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), SdkError::unreachable("Anfrage abgebrochen"));
  }
  // The client goes on working.
  server.set_handler([](const auto&) { return Reply::json(200, "[]"); });
  EXPECT_TRUE(run(client.get_json("/instance")));
}

// Clients dropped on other threads while their strand still handles the connections'
// sockets: the state ends on the strand (the sanitizer builds see any overlap).
TEST(HttpTeardown, ClientsDroppedOnOtherThreads) {
  TestHttpServer server;
  server.set_handler([](const auto&) {
    Reply r = Reply::json(200, "[]");
    // Asks for the connection to end after each answer, so that there is a socket closing at about
    // the moment the client is dropped.
    r.headers.emplace_back("Connection", "close");
    return r;
  });
  boost::asio::thread_pool pool(4);
  // Repeated because the overlap between dropping the client and handling the close is a matter of
  // timing and may not occur on a given turn.
  for (int i = 0; i < 50; ++i) {
    auto client = std::make_unique<ApiClient>(client_for_origin(server.origin()));
    auto done = boost::asio::co_spawn(pool, get_on_copy(*client, "/instance"), boost::asio::use_future);
    // The future is ready as soon as the result is there. That does not mean the pool's threads
    // have finished with the connection.
    EXPECT_TRUE(done.get());
    // The last copy goes here, on the test's thread, while the pool may still see the close.
    client.reset();
  }
  // Waits for the cleanup still running on the pool, so that it ends while the server is alive.
  pool.join();
}

TEST_F(HttpTest, BaseUrlThatIsNoUrlFailsBeforeSending) {
  // create accepts all of these, since it only trims and looks at the scheme. What is wrong lies
  // further in: a user part, a space in the host, an unclosed bracket, a query, a fragment, and a
  // port above 65535.
  for (const char* base : {"https://user@127.0.0.1:1", "https://h ost", "http://[::1", "https://127.0.0.1:1/x?q",
                           "https://127.0.0.1:1#f", "https://127.0.0.1:99999"}) {
    SCOPED_TRACE(base);
    auto client = ApiClient::create(base, test_config());
    ASSERT_TRUE(client);
    auto r = run(client->get_json("/instance"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SdkError::Kind::Unreachable);
    // The same address gives a different error here: instance_info reports the address itself as
    // invalid, while get_json reports a plain Unreachable.
    auto info = run(client->instance_info());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), SdkError::invalid_address(base));
  }
}

TEST(Created, ReadsTheId) {
  // The largest unsigned 64-bit value, 2^64 - 1. It must survive exactly, which a detour through a
  // signed integer or a double would not allow. The unknown field x is passed over.
  EXPECT_EQ(ApiClient::read_created(*wire::parse(R"({"x":null,"id":18446744073709551615})")),
            18446744073709551615ull);
  EXPECT_EQ(ApiClient::read_created(*wire::parse("[7]")), 7u);
  // All of these are readable JSON, so the refusal comes from read_created: id missing, negative,
  // fractional, given as a string, given twice, and an array with more than the one element
  // expected.
  for (const char* bad : {"{}", R"({"id":-1})", R"({"id":1.5})", R"({"id":"1"})", R"({"id":1,"id":2})", "[1,2]"}) {
    EXPECT_EQ(ApiClient::read_created(*wire::parse(bad)), std::unexpected(SdkError::unreachable("error decoding response body")))
        << bad;
  }
}

// The trust handed to connections made outside libcurl is the same: system store plus the
// configured extra certificates.
TEST(ConfigureTrust, SameStoreForOtherConnections) {
  // Builds a TLS context, lets configure_trust fill its store and checks the good server
  // certificate against that store directly, with no connection involved.
  auto verifies_good_leaf = [](const HttpConfig& config) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    EXPECT_TRUE(configure_trust(ctx, config));
    // A length of -1 makes OpenSSL read up to the terminating null, so the PEM text has to be
    // null-terminated.
    BIO* bio = BIO_new_mem_buf(korvane::testing::test_certs().good.cert_pem.data(), -1);
    X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    X509_STORE_CTX* check = X509_STORE_CTX_new();
    // The store is only borrowed from the context and goes away with SSL_CTX_free, so it is never
    // freed on its own. The null argument means that no intermediate certificates are supplied.
    X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(ctx), leaf, nullptr);
    // Compared with 1 because X509_verify_cert can also return a negative value on errors, which
    // would count as true in a plain condition.
    bool ok = X509_verify_cert(check) == 1;
    // The extra test certificate alone would make one entry; more than one shows that the system's
    // certificates were loaded as well.
    bool has_system_certs = sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))) > 1;
    // The check refers to both the leaf and the context's store, so it is released before either
    // of them.
    X509_STORE_CTX_free(check);
    X509_free(leaf);
    BIO_free(bio);
    SSL_CTX_free(ctx);
    EXPECT_TRUE(has_system_certs);
    return ok;
  };
  EXPECT_TRUE(verifies_good_leaf(test_config()));
  // With the default configuration the system store is still loaded, as the check inside the
  // lambda demands, but the test's issuer is not in it and the leaf is refused.
  EXPECT_FALSE(verifies_good_leaf(HttpConfig{}));
}

}  // namespace
}  // namespace korvane::sdk
