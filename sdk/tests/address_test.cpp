// Address resolution into candidate URLs, and the SRV lookup against a loopback DNS responder.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "korvane/sdk/address.hpp"
#include "korvane/testing/dns_server.hpp"
#include "test_support.hpp"

namespace korvane::sdk {
namespace {

using korvane::testing::DnsRecord;
using korvane::testing::TestDnsServer;
using Strings = std::vector<std::string>;

// Without brackets the text is split at the first colon, so "a:b:c" has the port "b:c" and a bare
// IPv6 address falls apart. The port is not checked here. An empty port is not the same as none:
// "host:" gives "", "host" gives no value.
TEST(SplitHostPort, Forms) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;  // nullptr: none
  };
  const Case cases[] = {
      {"host", "host", nullptr},          {"host:80", "host", "80"},      {"host:", "host", ""},
      {":80", "", "80"},                  {"a:b:c", "a", "b:c"},          {"[::1]", "::1", nullptr},
      {"[::1]:8080", "::1", "8080"},      {"[::1]x", "::1", nullptr},     {"[::1", "::1", nullptr},
      {"[]:1", "", "1"},                  {"fe80::1%eth0", "fe80", ":1%eth0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HostPort hp = split_host_port(c.text);
    EXPECT_EQ(hp.host, c.host);
    if (c.port) {
      // Stops the test before an empty optional would be read.
      ASSERT_TRUE(hp.port);
      EXPECT_EQ(*hp.port, c.port);
    } else {
      EXPECT_FALSE(hp.port);
    }
  }
}

TEST(IsLocalHost, Ranges) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},        {"LOCALHOST:3000", true},     {"a.localhost", true},   {"printer.LOCAL", true},
      {"localhost.", false},      {"x.local.", false},          {"mylocal", false},      {"", false},
      {"10.1.2.3", true},         {"127.0.0.1:80", true},       {"169.254.0.1", true},   {"169.253.0.1", false},
      {"172.15.0.1", false},      {"172.16.0.1", true},         {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.168.1.20", true},     {"192.169.0.1", false},       {"0.0.0.0", false},      {"8.8.8.8", false},
      {"010.0.0.1", false},       {"[::1]", true},              {"[::1]:8080", true},    {"[::]", false},
      {"[fbff::1]", false},       {"[fc00::1]", true},          {"[fdff::1]", true},     {"[fe00::1]", false},
      {"[fe7f::1]", false},       {"[fe80::1]", true},          {"[febf::1]", true},     {"[fec0::1]", false},
      {"[::ffff:127.0.0.1]", false}, {"[::ffff:10.0.0.1]", false}, {"::1", false},
  };
  for (const auto& [text, local] : cases) EXPECT_EQ(is_local_host(text), local) << text;
  EXPECT_TRUE(is_loopback_host("[::1]:1"));
  EXPECT_TRUE(is_loopback_host("127.200.0.1"));
  EXPECT_TRUE(is_loopback_host("x.LOCALHOST"));
  EXPECT_FALSE(is_loopback_host("10.0.0.1"));
  EXPECT_FALSE(is_loopback_host("printer.local"));
  EXPECT_FALSE(is_loopback_host("[fe80::1]"));
}

// Parsing is strict so that one text cannot mean two hosts: some parsers read 010 as octal 8, so a
// leading zero is refused, also in the IPv4 tail of an IPv6 address. Zone names and brackets are
// not part of an address here.
TEST(IpText, StrictFormsAndCanonicalIpv6) {
  EXPECT_TRUE(parse_ipv4("0.0.0.0"));
  EXPECT_TRUE(parse_ipv4("255.255.255.255"));
  for (const char* bad : {"010.0.0.1", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1.2.3.4 ", "", "0x1.2.3.4", "1..2.3"}) {
    EXPECT_FALSE(parse_ipv4(bad)) << bad;
  }
  for (const char* bad : {"fe80::1%eth0", "[::1]", "1:2:3:4:5:6:7:8:9", ":::", "12345::", "::1.2.3.04", "g::"}) {
    EXPECT_FALSE(parse_ipv6(bad)) << bad;
  }
  // The explicit length keeps the NUL and the "x" in the view; as a plain C string the text would
  // end after "::1" and be valid.
  EXPECT_FALSE(parse_ipv6(std::string_view("::1\0x", 5)));
  // The output is lower case, without leading zeros, and shortens the longest run of zero groups.
  // "2001:db8:0:0:1:0:0:1" has two runs of equal length, so the first becomes "::". A single zero
  // group is written out. An IPv4 tail turns into hex groups: 1.2 is 0x0102 and 3.4 is 0x0304,
  // hence "102:304".
  const std::pair<const char*, const char*> forms[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"::1:8080", "::1:8080"},
      {"FE80:0:0:0:0:0:0:1", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::ffff:1.2.3.4", "::ffff:102:304"},
  };
  for (const auto& [in, out] : forms) {
    auto g = parse_ipv6(in);
    ASSERT_TRUE(g) << in;
    EXPECT_EQ(format_ipv6(*g), out);
  }
}

// Runs resolve_candidates with a stub in place of DNS. The stub records each name it is asked for,
// so a test can tell whether a lookup took place and for which name.
class ResolveTest : public test::AsyncTest {
 protected:
  SdkResult<Strings> resolve(const std::string& address, std::vector<SrvTarget> targets = {}) {
    // The coroutine reads this and targets through the lambda object, which must therefore live
    // until the coroutine ends.
    SrvLookup stub = [this, targets](std::string name) -> boost::asio::awaitable<std::vector<SrvTarget>> {
      srv_names_.push_back(name);
      co_return targets;
    };
    return run(resolve_candidates(address, stub));
  }
  Strings srv_names_;
};

// Maps typed addresses to the URLs to try, in order. A scheme, a port, an IP address or a local
// name rules out the SRV lookup; other host names are looked up, and their targets come before the
// typed host. An address without a scheme gets a plain http candidate only if it is loopback.
TEST_F(ResolveTest, CandidateTable) {
  struct Case {
    const char* address;
    std::vector<SrvTarget> srv;
    Strings candidates;     // empty: InvalidAddress with the address as passed
    const char* srv_name;   // nullptr: no SRV lookup
  };
  // Also given to rows that expect no lookup, where a wrongly used target would show up among the
  // candidates.
  const SrvTarget chat1{"chat1.host.example", 443};
  // Some rows worth tracing: the target a.host.example:8443 comes twice but yields one URL, and
  // port 443 is left out as the https default. "host.example:+0443" loses the plus sign but keeps
  // the zero. "::1:8080" without brackets is one IPv6 address and not a host with a port.
  // "xhost.example" ends in the typed name but is no subdomain of it, so it is dropped.
  const std::vector<Case> cases = {
      {"   ", {}, {}, nullptr},
      {"///", {}, {}, nullptr},
      {"", {}, {}, nullptr},
      {"HTTPS://Host.Example/base//", {chat1}, {"https://Host.Example/base"}, nullptr},
      {" http://x/a?u=http://b ", {}, {"http://x/a?u=http://b"}, nullptr},
      {"ftp://host", {}, {}, nullptr},
      {"host/a?u=http://b", {}, {}, nullptr},
      {"https://", {}, {}, nullptr},
      {"host .example", {}, {}, nullptr},
      {"\u00a0host.example/ ", {}, {"https://host.example"}, "host.example"},
      {"h\u00e4\u00e4st.example", {}, {"https://h\u00e4\u00e4st.example"}, "h\u00e4\u00e4st.example"},
      {"host.example:8080", {chat1}, {"https://host.example:8080"}, nullptr},
      {"host.example:", {}, {}, nullptr},
      {"host.example:+", {}, {}, nullptr},
      {"host.example:-1", {}, {}, nullptr},
      {"host.example:65536", {}, {}, nullptr},
      {"host.example:0", {}, {"https://host.example:0"}, nullptr},
      {"host.example:+0443", {}, {"https://host.example:0443"}, nullptr},
      {"localhost:3000", {}, {"https://localhost:3000", "http://localhost:3000"}, nullptr},
      {"LOCALHOST", {}, {"https://LOCALHOST", "http://LOCALHOST"}, nullptr},
      {"app.localhost", {}, {"https://app.localhost", "http://app.localhost"}, nullptr},
      {"127.0.0.1", {}, {"https://127.0.0.1", "http://127.0.0.1"}, nullptr},
      // Other local-network hosts get no silent plain-http candidate.
      {"box.local:3000", {}, {"https://box.local:3000"}, nullptr},
      {"box.local", {}, {"https://box.local"}, nullptr},
      {"192.168.1.20", {}, {"https://192.168.1.20"}, nullptr},
      {"203.0.113.7", {}, {"https://203.0.113.7"}, nullptr},
      {"::1", {}, {"https://[::1]", "http://[::1]"}, nullptr},
      {"::1:8080", {}, {"https://[::1:8080]"}, nullptr},
      {"FE80:0:0:0:0:0:0:1", {}, {"https://[fe80::1]"}, nullptr},
      {"[::1]:8080", {}, {"https://[::1]:8080", "http://[::1]:8080"}, nullptr},
      {"fe80::1%eth0", {}, {}, nullptr},
      {"010.0.0.1", {}, {"https://010.0.0.1"}, "010.0.0.1"},
      {"Host.Example.", {}, {"https://Host.Example."}, "host.example"},
      {"host.example/chat", {chat1}, {"https://chat1.host.example/chat", "https://host.example/chat"}, "host.example"},
      {"Host.Example", {{"host.example", 443}}, {"https://host.example"}, "host.example"},
      {"host.example", {{"a.host.example", 8443}, {"b.host.example", 443}, {"a.host.example", 8443}},
       {"https://a.host.example:8443", "https://b.host.example", "https://host.example"}, "host.example"},
      // SRV targets outside the typed domain are dropped, and none gets plain http.
      {"host.example", {{"evil.example", 443}, {"xhost.example", 443}, {"printer.host.example", 80}},
       {"https://printer.host.example:80", "https://host.example"}, "host.example"},
      // Text that would move the request to another host, a query or a fragment.
      {"good.example@evil.example", {}, {}, nullptr},
      {"evil.example#@good.example", {}, {}, nullptr},
      {"host?x", {}, {}, nullptr},
      {"host\\x", {}, {}, nullptr},
      {"ho\x01st", {}, {}, nullptr},
      {"/path", {}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The fixture lives through the whole table, so names from the row before must go.
    srv_names_.clear();
    auto r = resolve(c.address, c.srv);
    if (c.candidates.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), SdkError::invalid_address(c.address));
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.candidates);
    }
    // Compares the whole list, so an unexpected lookup or a second one fails as well.
    EXPECT_EQ(srv_names_, c.srv_name ? Strings{c.srv_name} : Strings{});
  }
}

// The resolver configuration of the tests: c-ares aimed at the loopback responder only.
class SrvTest : public test::AsyncTest {
 protected:
  SrvTest() {
    // The process id keeps test processes that run at the same time from sharing the file.
    resolv_conf_ = std::filesystem::temp_directory_path() / ("korvane-resolv-" + std::to_string(::getpid()) + ".conf");
    // Five attempts of a second or more keep c-ares trying beyond the lookup's own deadline, so
    // the silent-server test ends by that deadline and not because c-ares gives up.
    std::ofstream(resolv_conf_) << "nameserver 127.0.0.1\noptions timeout:1 attempts:5\n";
  }
  ~SrvTest() override { std::filesystem::remove(resolv_conf_); }

  // The responder's address is passed as the server list, which replaces the nameserver line of
  // the file. The deadline is left at its default.
  DnsConfig config() const { return {resolv_conf_.string(), dns_.address()}; }
  std::vector<SrvTarget> lookup(const std::string& name) { return run(lookup_srv_targets(name, config())); }

  std::filesystem::path resolv_conf_;
  TestDnsServer dns_;
  test::LogCapture log_;
};

// The records come out of order on purpose. Priority 5 puts a first; within priority 10, weight 60
// puts c ahead of b and d, which tie at weight 5 and stay in answer order. The record with
// priority 1 would lead, but its host "." drops it, and the TXT record is passed over.
TEST_F(SrvTest, OrdersByPriorityThenWeightAndKeepsAnswerOrderForTies) {
  dns_.answer({DnsRecord::srv(10, 5, "b.example.", 443), DnsRecord::txt("v=1"), DnsRecord::srv(10, 60, "C.Example.", 8080),
               DnsRecord::srv(5, 0, "a.example.", 443), DnsRecord::srv(10, 5, "d.example", 1),
               DnsRecord::srv(1, 0, ".", 443)});
  auto targets = lookup("host.example");
  EXPECT_EQ(targets, (std::vector<SrvTarget>{{"a.example", 443}, {"c.example", 8080}, {"b.example", 443}, {"d.example", 1}}));
  EXPECT_EQ(dns_.queries(), Strings{"_korvane._tcp.host.example."});
  // 33 is the DNS type number of SRV.
  EXPECT_EQ(dns_.query_types(), std::vector<std::uint16_t>{33});
  EXPECT_EQ(log_.lines(), Strings{"korvane_sdk::address: SRV _korvane._tcp.host.example.: "
                                  "[SrvTarget { host: \"a.example\", port: 443 }, SrvTarget { host: \"c.example\", port: 8080 }, "
                                  "SrvTarget { host: \"b.example\", port: 443 }, SrvTarget { host: \"d.example\", port: 1 }]"});
}

// An empty list can have two causes, told apart only by the log: an answer without usable records
// counts as success and logs "[]", while a name that does not exist logs the c-ares error text.
TEST_F(SrvTest, UnusableAnswersGiveAnEmptyListAndOneLine) {
  struct Case {
    std::vector<DnsRecord> records;
    TestDnsServer::Mode mode;
    const char* line;
  };
  // The TXT-only row relies on ARES_ENODATA from the parser being turned into success.
  const Case cases[] = {
      {{DnsRecord::srv(0, 0, ".", 443)}, TestDnsServer::Mode::answer, "SRV _korvane._tcp.host.example.: []"},
      {{DnsRecord::txt("only text")}, TestDnsServer::Mode::answer, "SRV _korvane._tcp.host.example.: []"},
      {{}, TestDnsServer::Mode::nxdomain, "kein SRV-Eintrag _korvane._tcp.host.example.: Domain name not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    dns_.answer(c.records);
    dns_.set_mode(c.mode);
    // Log lines pile up over the rows, so each row counts from where the last one ended.
    auto before = log_.lines().size();
    EXPECT_TRUE(lookup("host.example").empty());
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), std::string("korvane_sdk::address: ") + c.line);
  }
}

TEST_F(SrvTest, SilentServerEndsAfterTheDeadline) {
  dns_.set_mode(TestDnsServer::Mode::silent);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(lookup_srv_targets("host.example", config())).empty());
  // Only a lower bound: a slow machine may take longer, but an earlier end would mean that the
  // lookup did not wait for its deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  EXPECT_EQ(log_.lines(), Strings{"korvane_sdk::address: SRV-Abfrage _korvane._tcp.host.example. dauerte zu lange"});
  // Shows that a query did go out and the wait was for its answer. The number is left open because
  // c-ares resends.
  EXPECT_FALSE(dns_.queries().empty());
}

TEST_F(SrvTest, AbandonedLookupEndsWithoutWaitingForTheDeadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  dns_.set_mode(TestDnsServer::Mode::silent);
  // The caller gives up once the responder has the query; a lookup that ended on its own
  // (after its deadline) would win the race instead.
  auto queried = [this]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
    // Polls every 5 ms until the responder has seen a query, so the lookup is cancelled in the
    // middle of its wait and not before it has sent anything.
    while (dns_.queries().empty()) {
      poll.expires_after(std::chrono::milliseconds(5));
      co_await poll.async_wait(boost::asio::use_awaitable);
    }
  };
  auto race = [&](DnsConfig c) -> boost::asio::awaitable<bool> {
    // The side that finishes first cancels the other, and the operator waits for both to end;
    // index 1 is queried. A lookup that ignored the cancellation would run on to its deadline and
    // log a line, which the check for an empty log below would catch.
    auto winner = co_await (lookup_srv_targets("host.example", c) || queried());
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(run(race(config())));
  // The lookup was dropped, not timed out.
  EXPECT_TRUE(log_.lines().empty());
  const auto queries = dns_.queries();
  ASSERT_FALSE(queries.empty());
  // Resent queries may follow, so only the first is compared.
  EXPECT_EQ(queries.front(), "_korvane._tcp.host.example.");
}

// The responder is still set as server in both configurations, so the empty query list at the end
// shows that config_error stops the lookup before anything is sent.
TEST_F(SrvTest, MissingConfigurationSendsNothing) {
  DnsConfig missing = config();
  missing.resolv_conf = (std::filesystem::temp_directory_path() / "korvane-no-such-resolv.conf").string();
  EXPECT_TRUE(run(lookup_srv_targets("host.example", missing)).empty());
  DnsConfig directory = config();
  // A directory can be opened for reading but not read, so this takes the second error path of
  // config_error, where the code from read has to survive close.
  directory.resolv_conf = std::filesystem::temp_directory_path().string();
  EXPECT_TRUE(run(lookup_srv_targets("host.example", directory)).empty());
  EXPECT_EQ(log_.lines(), (Strings{"korvane_sdk::address: DNS nicht verfügbar, kein SRV für host.example: No such file or directory",
                                   "korvane_sdk::address: DNS nicht verfügbar, kein SRV für host.example: Is a directory"}));
  EXPECT_TRUE(dns_.queries().empty());
}

// Goes the whole way from typed text through DNS to the URLs. The query uses the lower-case name
// without its final dot, while the typed host keeps both its case and its dot in the URL. The
// second target lies outside host.example and is dropped.
TEST_F(SrvTest, ResolutionUsesTheLookup) {
  dns_.answer({DnsRecord::srv(0, 0, "Chat1.Host.Example.", 443), DnsRecord::srv(1, 0, "elsewhere.example.", 443)});
  auto r = run(resolve_candidates(" Host.Example./chat ", srv_lookup(config())));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Strings{"https://chat1.host.example/chat", "https://Host.Example./chat"}));
  EXPECT_EQ(dns_.queries(), Strings{"_korvane._tcp.host.example."});
}

}  // namespace
}  // namespace korvane::sdk
