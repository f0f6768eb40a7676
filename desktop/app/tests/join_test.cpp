// join_take, join_resolve, join_preview and join_check_setup through the dispatcher, against
// the local instance server on loopback (over TLS with SRV records from a loopback DNS
// responder where the resolution chooses among candidates).
#include <fstream>

#include "command_test.hpp"
#include "korvane/desktop/invite_link.hpp"
#include "korvane/testing/dns_server.hpp"
#include "korvane/testing/instance_server.hpp"
#include "korvane/testing/test_certs.hpp"

namespace korvane::desktop {
namespace {

using korvane::testing::DnsRecord;
using korvane::testing::LocalInstanceServer;
using korvane::testing::RecordedRequest;
using korvane::testing::Reply;
using korvane::testing::TestDnsServer;
using korvane::testing::Tls;

// Differs from kInfoForm on purpose: the command has to drop the unknown "x", put the fields in
// its own order and fill in the missing setup_required with false.
constexpr const char* kInfo = R"({"protocol_version":1,"x":[1],"join_policy":"invite","name":"Hafen","invite":"valid"})";
constexpr const char* kInfoForm =
    R"({"name":"Hafen","join_policy":"invite","protocol_version":1,"setup_required":false,"invite":"valid"})";

// A server that answers every request with `reply`.
std::unique_ptr<LocalInstanceServer> server_answering(Reply reply, Tls tls = Tls::none) {
  auto s = std::make_unique<LocalInstanceServer>(tls);
  // The reply is captured by value, because the handler lives on after this function has returned.
  s->set_rest_handler([reply](const RecordedRequest&) { return reply; });
  return s;
}

class JoinTest : public testing::CommandTest {
 protected:
  // SRV records of test.example name the servers as a.test.example and b.test.example; every
  // name of test.example reaches loopback, the typed name itself on port 443 (closed).
  void resolve_through_srv(const std::vector<std::uint16_t>& ports) {
    std::vector<DnsRecord> records;
    SessionOptions options;
    options.http.extra_ca_pem = korvane::testing::test_certs().ca.cert_pem;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      // The index picks the letter, so port 0 of the list belongs to a.test.example and port 1 to
      // b.test.example.
      const std::string host = std::string(1, static_cast<char>('a' + i)) + ".test.example";
      // The second number falls from record to record, 50 and then 49, and the tests rely on the
      // servers being tried in the order of `ports`. The final dot marks the name as complete in
      // DNS; the entries below go without it.
      records.push_back(DnsRecord::srv(10, static_cast<std::uint16_t>(50 - i), host + ".", ports[i]));
      // Connects the name to loopback without a real lookup, while the URL keeps the host name
      // that TLS checks against the certificate.
      options.http.resolve.push_back(host + ":" + std::to_string(ports[i]) + ":127.0.0.1");
    }
    options.http.resolve.push_back("test.example:443:127.0.0.1");
    dns.answer(records);
    // The stream is a temporary, so the file is written and closed before the lookup below is
    // given its path.
    std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:3\n";
    options.srv = sdk::srv_lookup(sdk::DnsConfig{(dir / "resolv.conf").string(), dns.address()});
    use_options(std::move(options));
  }

  TestDnsServer dns;
};

// The same link queued twice comes out twice, and taking empties the queue.
TEST_F(JoinTest, TakeHandsOverTheQueueOnce) {
  queue_links(app.pending_links, app.events, {"korvane://join/a.example/ABCDEFGHJK", "korvane://join/a.example/ABCDEFGHJK"});
  EXPECT_EQ(call("join_take", "{}"), R"(ok ["korvane://join/a.example/ABCDEFGHJK","korvane://join/a.example/ABCDEFGHJK"])");
  EXPECT_EQ(call("join_take", "{}"), "ok []");
}

TEST_F(JoinTest, ResolveGoesOnToTheNextCandidateAfterAFailure) {
  // This server accepts the connection but closes it without an answer, so the failure is one of
  // transport and not an error the server reported.
  auto failing = server_answering(Reply::close_connection(), Tls::good);
  auto answering = server_answering(Reply::json(200, kInfo), Tls::good);
  resolve_through_srv({failing->port(), answering->port()});

  // The code is sent and answered canonical.
  EXPECT_EQ(call("join_resolve", R"({"link":" korvane://join/test.example/abcde-fghjk "})"),
            "ok {\"server_url\":\"https://b.test.example:" + std::to_string(answering->port()) +
                "\",\"code\":\"ABCDEFGHJK\",\"preview\":" + kInfoForm + "}");
  // One SRV question serves the whole resolution; moving on to the second server asks nothing new.
  EXPECT_EQ(dns.queries(), std::vector<std::string>{"_korvane._tcp.test.example."});
  auto asked = answering->rest_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].target, "/api/v1/instance?invite=ABCDEFGHJK");
  // The preview is requested before there is any sign-in, so no token may be sent along.
  EXPECT_EQ(asked[0].header("authorization"), nullptr);
  // One WARN line: the failed first candidate.
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u) << all_logs();
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Server nicht erreichbar: "), std::string::npos) << lines[0];
}

// A refusal and an empty answer do not end the search any more than a broken connection does. With
// all three candidates failing, the last error is returned, so "forbidden" from the first must not
// show up.
TEST_F(JoinTest, ResolveAnswersTheLastCandidatesErrorWhenNoneAnswers) {
  auto forbidden = server_answering(Reply::json(403, R"({"code":"forbidden","message":"gesperrt"})"), Tls::good);
  auto empty = server_answering(Reply::empty(204), Tls::good);
  resolve_through_srv({forbidden->port(), empty->port()});
  // The typed name on port 443 comes last and is refused.
  const std::string answer = call("join_resolve", R"({"link":"korvane://join/test.example/ABCDEFGHJK"})");
  // Only the beginning is compared, since the rest of the detail describes the connection error.
  EXPECT_TRUE(answer.starts_with(R"(err {"code":"unreachable","detail":"Server nicht erreichbar: )")) << answer;
  EXPECT_EQ(forbidden->rest_requests().size(), 1u);
  EXPECT_EQ(empty->rest_requests().size(), 1u);
  // One line for each candidate: the 403, the empty answer and the closed port 443.
  EXPECT_EQ(warnings().size(), 3u) << all_logs();

  // On loopback without SRV: https, then plain http, whose refusal is the answer.
  auto plain = server_answering(Reply::json(403, R"({"code":"forbidden","message":"gesperrt"})"));
  EXPECT_EQ(call("join_resolve", "{\"link\":\"korvane://join/127.0.0.1:" + std::to_string(plain->port()) +
                                     "/ABCDEFGHJK\"}"),
            R"(err {"code":"forbidden","detail":"gesperrt"})");
  // Two more than before: https fails against the server without TLS, then plain http gets the
  // 403.
  EXPECT_EQ(warnings().size(), 5u) << all_logs();
}

TEST_F(JoinTest, ResolveRefusesWhatIsNoInviteLinkWithoutAnyLookup) {
  auto server = server_answering(Reply::json(200, kInfo));
  // DNS and a server are ready although the links must be refused. A lookup or request made by
  // mistake would then show up in the counts below.
  resolve_through_srv({server->port()});
  const std::string port = std::to_string(server->port());
  // In turn: a code without a link, a code one character short, hosts containing #, @ or a percent
  // sequence, and a browser link with an extra folder before "invite".
  for (const std::string link : {"ABCDEFGHJK", "korvane://join/test.example/ABCDEFGHJ", "korvane://join/a#@b/ABCDEFGHJK",
                                 "korvane://join/u@h/ABCDEFGHJK", "korvane://join/%2e/ABCDEFGHJK",
                                 "https://test.example/x/invite/ABCDEFGHJK"}) {
    SCOPED_TRACE(link);
    // The link goes through to_json so that it is quoted properly inside the arguments.
    EXPECT_EQ(call("join_resolve", wire::to_json(wire::Value(wire::Object{{"link", link}}))),
              R"(err {"code":"invite_link_invalid","detail":null})");
  }
  // Plain http to a server abroad is refused with the reason.
  EXPECT_EQ(call("join_resolve", R"({"link":"http://test.example/invite/ABCDEFGHJK"})"),
            R"(err {"code":"invite_link_invalid","detail":")" + std::string(join::kPlainHttpRefusal) + R"("})");
  EXPECT_EQ(call("join_resolve", R"({"link":7})"),
            R"(err "invalid args `link` for command `join_resolve`: invalid type: integer `7`, expected a string")");
  EXPECT_TRUE(dns.queries().empty());
  EXPECT_TRUE(server->rest_requests().empty());
  EXPECT_TRUE(warnings().empty());

  // A browser link pins the one URL of its scheme and host: no SRV, no other candidate.
  EXPECT_EQ(call("join_resolve", R"({"link":"http://127.0.0.1:)" + port + R"(/invite/abcde-fghjk/"})"),
            "ok {\"server_url\":\"http://127.0.0.1:" + port + "\",\"code\":\"ABCDEFGHJK\",\"preview\":" + kInfoForm +
                "}");
  // The queries are still empty from the refusals, so this also covers the browser link above.
  EXPECT_TRUE(dns.queries().empty());
  ASSERT_EQ(server->rest_requests().size(), 1u);
  EXPECT_EQ(server->rest_requests()[0].target, "/api/v1/instance?invite=ABCDEFGHJK");
}

// Unlike join_resolve, this command leaves case and hyphen alone and only trims the ends. A code
// that is blank, null or left out drops the query parameter, and the no-break space U+00A0 counts
// as blank. Inside a code, a space becomes + and & becomes %26.
TEST_F(JoinTest, PreviewSendsTheCodeAsTyped) {
  auto server = server_answering(Reply::json(200, R"({"name":"Hafen","join_policy":"open","protocol_version":1})"));
  const std::string url = server->origin();
  struct Case {
    std::string args;
    std::string target;
  };
  const Case cases[] = {
      {R"({"serverUrl":")" + url + R"(/ ","invite":" abcde-fghjk "})", "/api/v1/instance?invite=abcde-fghjk"},
      {R"({"serverUrl":")" + url + R"(","invite":" \t\u00A0"})", "/api/v1/instance"},
      {R"({"serverUrl":")" + url + R"(","invite":null})", "/api/v1/instance"},
      {R"({"serverUrl":")" + url + R"("})", "/api/v1/instance"},
      {R"({"serverUrl":")" + url + R"(","invite":"a b&c"})", "/api/v1/instance?invite=a+b%26c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The answer is the same for every case, with setup_required added although the server did not
    // send it.
    EXPECT_EQ(call("join_preview", c.args),
              R"(ok {"name":"Hafen","join_policy":"open","protocol_version":1,"setup_required":false})");
    EXPECT_EQ(server->rest_requests().back().target, c.target);
  }
  EXPECT_EQ(server->rest_requests().size(), std::size(cases));
  // The scheme is checked, and the error repeats the address as it was given.
  EXPECT_EQ(call("join_preview", R"({"serverUrl":"ftp://x"})"),
            R"(err {"code":"invalid_url","detail":"ungültige Server-Adresse ftp://x, erwartet http:// oder https://"})");
  EXPECT_EQ(warnings().size(), 1u);
}

// Sends five tokens and pairs each with the reply of the same position. Success may be a 204 or a
// 200 with a JSON body, while a 200 without a body is a decoding error.
TEST_F(JoinTest, SetupCheckSendsTheTrimmedToken) {
  auto server = std::make_unique<LocalInstanceServer>();
  std::vector<Reply> replies = {Reply::empty(204), Reply::json(200, "{}"), Reply::empty(204), Reply::empty(200),
                                Reply::json(400, R"({"code":"setup_token_invalid","message":"Token falsch"})")};
  std::size_t next = 0;
  // Each request takes the next reply. There are exactly as many replies as cases, so a repeated
  // request would read past the end.
  server->set_rest_handler([&](const RecordedRequest&) { return replies[next++]; });
  struct Case {
    std::string token;
    std::string body;
    std::string answer;
  };
  // In the raw strings, \n and \t reach the JSON as escapes and become real whitespace only when
  // it is parsed. A token of nothing but blanks is still sent, as an empty string.
  const Case cases[] = {
      {R"(  setup-secret-1 \n)", R"({"setup_token":"setup-secret-1"})", "ok null"},
      {"setup-secret-2", R"({"setup_token":"setup-secret-2"})", "ok null"},
      {R"( \t )", R"({"setup_token":""})", "ok null"},
      {"setup-secret-3", R"({"setup_token":"setup-secret-3"})",
       R"(err {"code":"unreachable","detail":"Server nicht erreichbar: error decoding response body"})"},
      {"setup-secret-4", R"({"setup_token":"setup-secret-4"})", R"(err {"code":"setup_token_invalid","detail":"Token falsch"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(call("join_check_setup", R"({"serverUrl":")" + server->origin() + R"(","setupToken":")" + c.token + "\"}"),
              c.answer);
    const auto r = server->rest_requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/setup/check");
    EXPECT_EQ(r.body, c.body);
    // header gives a null pointer for a missing header, so this has to stop the test before the
    // dereference below.
    ASSERT_NE(r.header("content-type"), nullptr);
    EXPECT_EQ(*r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("authorization"), nullptr);
  }
  // Only the last two cases fail, and each logs one line.
  EXPECT_EQ(warnings().size(), 2u);
  // The tokens share this beginning, so one search covers them all, including those in the two
  // failed calls.
  expect_logs_without({"setup-secret"});
}

}  // namespace
}  // namespace korvane::desktop
