// Invite links and codes, and the URL serialisation the deep links go through, checked
// against Node's URL on a corpus.
#include <gtest/gtest.h>

#include <cstdio>

#include "korvane/desktop/invite_link.hpp"
#include "korvane/desktop/url.hpp"
#include "korvane/wire/json_value.hpp"
#include "korvane/wire/json_writer.hpp"
#include "test_support.hpp"

namespace korvane::desktop {
namespace {

using join::InviteLink;

// Each row runs through both parse_invite_link and invite_link_refusal. The accepted rows fix what
// is tolerated: white space around the link (Unicode spaces included), slashes after the code, and
// any spelling of the code that normalises. The host is compared as typed, capitals and port
// included, while the scheme and the words "join" and "invite" must be lower case.
TEST(InviteLink, ParserAcceptsBothFormsAndKeepsTheHostAsWritten) {
  struct Case {
    std::string text;
    // Empty means the text must be refused; there is no row where a host comes back without a
    // valid code.
    std::optional<InviteLink> expected;
  };
  const auto link = [](std::string host, std::string code) { return InviteLink{std::move(host), std::move(code)}; };
  // The code in an accepted link comes back canonical, not as typed: in "ilo0-abcdef" the i and l
  // become 1, the o becomes 0, the hyphen goes and the rest is upper-cased, which gives
  // "1100ABCDEF". Codes of nine and eleven characters stand among the refusals to pin the length
  // at exactly ten.
  const Case cases[] = {
      {"korvane://join/chat.example/ABCDEFGHJK", link("chat.example", "ABCDEFGHJK")},
      {" \t\r\n\u00A0korvane://join/chat.example/ABCDEFGHJK\u3000\u2029 ", link("chat.example", "ABCDEFGHJK")},
      {"korvane://join/chat.example/ABCDEFGHJK///", link("chat.example", "ABCDEFGHJK")},
      {"\u00A0https://chat.example/invite/abcde-fghjk/\t", link("chat.example", "ABCDEFGHJK")},
      {"https://Chat.Example:8443/invite/ABCDE FGHJK", link("Chat.Example:8443", "ABCDEFGHJK")},
      {"korvane://join/[::1]:8443/ilo0-abcdef", link("[::1]:8443", "1100ABCDEF")},
      {"korvane://join/10.0.0.7/abcdefghjk", link("10.0.0.7", "ABCDEFGHJK")},
      {"korvane://join/a-b.example./ABCDEFGHJK", link("a-b.example.", "ABCDEFGHJK")},
      // Plain http only to this machine and the local network.
      {"http://127.0.0.1:9000/invite/ABCDEFGHJK", link("127.0.0.1:9000", "ABCDEFGHJK")},
      {"http://localhost/invite/ABCDEFGHJK", link("localhost", "ABCDEFGHJK")},
      {"http://[::1]/invite/ABCDEFGHJK", link("[::1]", "ABCDEFGHJK")},
      {"http://192.168.1.5/invite/ABCDEFGHJK", link("192.168.1.5", "ABCDEFGHJK")},
      {"http://10.0.0.7:8640/invite/ABCDEFGHJK", link("10.0.0.7:8640", "ABCDEFGHJK")},
      {"http://nas.local/invite/ABCDEFGHJK", link("nas.local", "ABCDEFGHJK")},
      {"http://[fd00::5]:8640/invite/ABCDEFGHJK", link("[fd00::5]:8640", "ABCDEFGHJK")},
      // Hosts that could make the host a user reads differ from the one asked.
      {"korvane://join/a#@b/ABCDEFGHJK", std::nullopt},
      {"korvane://join/u@h/ABCDEFGHJK", std::nullopt},
      {"korvane://join/%2e/ABCDEFGHJK", std::nullopt},
      {"https://evil.example%2F@chat.example/invite/ABCDEFGHJK", std::nullopt},
      {"korvane://join/a\\b/ABCDEFGHJK", std::nullopt},
      {"korvane://join/b\u00FCcher.example/ABCDEFGHJK", std::nullopt},
      {"korvane://join/h:99999/ABCDEFGHJK", std::nullopt},
      {"korvane://join/h:/ABCDEFGHJK", std::nullopt},
      {"korvane://join/h:8a/ABCDEFGHJK", std::nullopt},
      {"korvane://join/[zz]/ABCDEFGHJK", std::nullopt},
      {"korvane://join/[::1]x/ABCDEFGHJK", std::nullopt},
      {"korvane://join/:80/ABCDEFGHJK", std::nullopt},
      // Plain http to a machine abroad.
      {"http://chat.example/invite/ABCDEFGHJK", std::nullopt},
      {"http://8.8.8.8/invite/ABCDEFGHJK", std::nullopt},
      // Not a link of either form.
      {"ABCDEFGHJK", std::nullopt},
      {"KORVANE://join/chat.example/ABCDEFGHJK", std::nullopt},
      {"korvane://JOIN/chat.example/ABCDEFGHJK", std::nullopt},
      {"HTTPS://chat.example/invite/ABCDEFGHJK", std::nullopt},
      {"korvane://join/chat.example/ABCDEFGHJK/extra", std::nullopt},
      {"korvane://join/chat.example/ABCDEFGHJK?x=1", std::nullopt},
      {"korvane://join/chat.example/ABCDEFGHJK#f", std::nullopt},
      {"https://chat.example/invite/ABCDEFGHJK?ref=x", std::nullopt},
      {"korvane://join/chat.example", std::nullopt},
      {"korvane://join/chat.example/", std::nullopt},
      {"korvane://join//ABCDEFGHJK", std::nullopt},
      {"https://chat.example/join/ABCDEFGHJK", std::nullopt},
      {"https://chat.example/x/invite/ABCDEFGHJK", std::nullopt},
      {"https://chat.example/invite/", std::nullopt},
      {"https://chat.example/invite", std::nullopt},
      {"https://chat.example", std::nullopt},
      {"https:///invite/ABCDEFGHJK", std::nullopt},
      {"korvane://join/chat.example/ABCDEFGHJ", std::nullopt},
      {"korvane://join/chat.example/ABCDEFGHJKM", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both sides are optionals, so one comparison covers a wrong host, a wrong code, a link
    // wrongly taken and a link wrongly refused.
    EXPECT_EQ(join::parse_invite_link(c.text), c.expected);
    // Only the plain-http links abroad carry a reason; every other refusal is no link at all.
    const bool abroad = c.text.starts_with("http://") && !c.expected;
    EXPECT_EQ(join::invite_link_refusal(c.text),
              abroad ? std::optional(std::string(join::kPlainHttpRefusal)) : std::nullopt);
  }
}

// Spaces and hyphens are dropped wherever they stand, letters are upper-cased, i and l read as 1
// and o as 0, and exactly ten characters must then remain.
TEST(InviteLink, TypedCodesBecomeCanonical) {
  // Several refusals are ten characters long on purpose, so that the character and not the length
  // decides: "ABCDEFGHJU" fails on its U and "ABCDE_FGHJ" on its underscore. "----------" fails
  // because the length counts only after the hyphens are gone. The no-break space that may
  // surround a link is refused inside a code. The last row passes its length explicitly and ends
  // in a byte that is not valid UTF-8.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"ABCDEFGHJK", "ABCDEFGHJK"},
      {"abcde-fghjk", "ABCDEFGHJK"},
      {" ab cd-ef gh--jk ", "ABCDEFGHJK"},
      {"iIlLoO2345", "1111002345"},
      {"0123456789", "0123456789"},
      {"vwxyzmnpqr", "VWXYZMNPQR"},
      {"ABCDEFGHJ", std::nullopt},
      {"ABCDEFGHJKM", std::nullopt},
      {"ABCDEFGHJU", std::nullopt},
      {"ABCDE\tFGHJK", std::nullopt},
      {"ABCDE_FGHJ", std::nullopt},
      {"ABCDEFGHJ\u00C4", std::nullopt},
      {"\uFF41BCDEFGHJK", std::nullopt},
      {"ABCDE\u00A0FGHJK", std::nullopt},
      {"", std::nullopt},
      {"----------", std::nullopt},
      {std::string("ABCDEFGHJ\xFF", 10), std::nullopt},
  };
  for (const auto& [typed, canonical] : cases) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(join::normalize_invite_code(typed), canonical);
  }
}

// The client link carries only the host and port of the base URL, so its scheme and path are lost
// there; the browser link extends the base URL itself, with a single slash before "invite" even
// when the base ends in one.
TEST(InviteLink, ShareLinksNameTheAuthorityAndTheWholeBaseUrl) {
  struct Case {
    std::string base_url;
    // Goes into both links exactly as given, hyphens and lower case included; it becomes canonical
    // only when a link is parsed. It must be a code that normalises, since the loop dereferences
    // the result.
    std::string code;
    std::string client_link;
    std::optional<std::string> browser_link;
    // Decides only whether the browser link must parse; the client link has to parse back in every
    // row. It is not read when no browser link is expected and none is made.
    bool both_parse_back;
  };
  const Case cases[] = {
      {"https://chat.example:8443", "ABCDEFGHJK", "korvane://join/chat.example:8443/ABCDEFGHJK",
       "https://chat.example:8443/invite/ABCDEFGHJK", true},
      {"https://chat.example", "abcde-fghjk", "korvane://join/chat.example/abcde-fghjk",
       "https://chat.example/invite/abcde-fghjk", true},
      {"http://[::1]:9000", "ABCDEFGHJK", "korvane://join/[::1]:9000/ABCDEFGHJK", "http://[::1]:9000/invite/ABCDEFGHJK",
       true},
      {"http://127.0.0.1:8640", "ABCDEFGHJK", "korvane://join/127.0.0.1:8640/ABCDEFGHJK",
       "http://127.0.0.1:8640/invite/ABCDEFGHJK", true},
      {"http://192.168.1.5:8640", "ABCDEFGHJK", "korvane://join/192.168.1.5:8640/ABCDEFGHJK",
       "http://192.168.1.5:8640/invite/ABCDEFGHJK", true},
      // A plain-http server abroad: no browser link is offered, since none would be taken.
      {"http://chat.example", "ABCDEFGHJK", "korvane://join/chat.example/ABCDEFGHJK", std::nullopt, false},
      // A base URL with a path: the browser link keeps it, and no parser takes that link.
      {"https://chat.example/sub/", "ABCDEFGHJK", "korvane://join/chat.example/ABCDEFGHJK",
       "https://chat.example/sub/invite/ABCDEFGHJK", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    const auto links = join::share_links(c.base_url, c.code);
    EXPECT_EQ(links.client_link, c.client_link);
    EXPECT_EQ(links.browser_link, c.browser_link);
    auto canonical = join::normalize_invite_code(c.code);
    const std::string authority = c.client_link.substr(15, c.client_link.rfind('/') - 15);
    EXPECT_EQ(join::parse_invite_link(links.client_link), (InviteLink{authority, *canonical}));
    if (links.browser_link) {
      // A browser link may exist and still be refused by the parser, as with the base URL that has
      // a path.
      EXPECT_EQ(join::parse_invite_link(*links.browser_link).has_value(), c.both_parse_back);
      if (c.both_parse_back) {
        EXPECT_EQ(join::parse_invite_link(*links.browser_link), (InviteLink{authority, *canonical}));
      }
    }
  }
}

// Every text through our serialisation and through Node's URL; both must agree, failures
// included.
TEST(UrlSerialization, MatchesNodesUrlOnACorpus) {
  const std::vector<std::string> corpus = {
      // Deep links of this program.
      "korvane://join/chat.example/ABCDE-FGHJK",
      "KORVANE://join/Chat.Example:8443/abcde-fghjk",
      "KoRvAnE://JOIN/chat.example/ABCDEFGHJK",
      "korvane://join/[::1]:8443/ABCDEFGHJK",
      "korvane://join/chat.example/ABCDE FGHJK",
      "  korvane://join/chat.example/ABCDEFGHJK\n",
      "korvane://jo\tin/chat.exa\nmple/ABCDE\rFGHJK",
      "korvane://join/a#@b/ABCDEFGHJK",
      "korvane://join/u@h/ABCDEFGHJK",
      "korvane://join/%2e/ABCDEFGHJK",
      "korvane://join/chat.example/ABCDEFGHJK?x=1#frag",
      "korvane://join/b\u00FCcher.example/ABCDEFGHJK",
      "korvane://join/h^x/ABCDEFGHJK",
      "korvane://join/h/a/../../b/./c/%2e%2E/d",
      "korvane://join//ABCDEFGHJK",
      "korvane://j\u00F6in/x",
      "korvane://a^b/",
      "korvane://a<b/",
      "korvane://a b/",
      "korvane://a%b/x",
      "korvane://u:p@h:80/x",
      "korvane://a:b@c:d@e/",
      "korvane://h:/x",
      "korvane://[::1/x",
      "korvane:///x",
      "korvane:/x/../../y",
      "korvane:opaque path ?q=\"x\"#f\u00E9",
      "korvane:join/x\u0001y",
      "korvane://h/?a='b'&c=<d>",
      "korvane://h/a\\b",
      "korvane://",
      "korvane:",
      "1korvane://join/h/c",
      "join/h/c",
      "",
      // Browser links and other special URLs.
      "https://chat.example/invite/ABCDEFGHJK",
      "HTTPS://CHAT.Example:443/invite/abcde-fghjk",
      "https://chat.example:8443/invite/ABCDE FGHJK",
      "http://chat.example:80/invite/ABCDEFGHJK",
      "http://user:pa ss@EXAMPLE.com:80/a/../b?q= x'#f g`",
      "https://b\u00FCcher.example/invite/x",
      "https://xn--bcher-kva.example/",
      // Its ASCII form is longer than twice the text.
      "https://\u00E4.\u00E4.\u00E4.\u00E4.\u00E4.\u00E4.\u00E4.\u00E4.\u00E4.\u00E4.\u00E4/",
      "https://\uFDFA.example/",
      "https://\u0411\u0423\u041A\u0412\u042B.example/",
      "http://xn--a/",
      "http://a%41.com/",
      "http://a%2e.com/",
      "http://a..b/",
      "http://exa mple/",
      "http://ex%20ample/",
      "http://0x7f.1/",
      "http://127.1/",
      "http://1.2.3/",
      "http://0300.0.0.1/",
      "http://4294967295/",
      "http://4294967296/",
      "http://1.2.3.4.5/",
      "http://1.2.3.256/",
      "http://a.0x/",
      "http://[::ffff:1.2.3.4]/",
      "http://[2001:DB8:0:0:1:0:0:1]/",
      "http://[0:0:0:0:0:0:0:1]:8080/",
      "http://[1::2::3]/",
      "http://h:0080/",
      "http://h:65536/",
      "http://h:8a/",
      "http://h:/x",
      "http://@h/",
      "http://a@b@c/",
      "http://u@/",
      "http:h/x",
      "http:\\\\h\\a\\b",
      "http:",
      "https://h/a/./b/../c/%2E%2e/d?e#f",
      "https://h/%7Bx%7D/{y}/`z`",
      "https://h/\u00E9?\u00E9#\u00E9",
      "wss://h:443/",
      "ws://h:443/",
      "ftp://h:21/x",
      "file:///C|/x/../..",
      "file://localhost/etc/x",
      "file://Host/x",
      "file:/a/b",
      "mailto:someone@example.com",
      "data:text/plain,hello world",
  };
  std::vector<std::optional<std::string>> ours;
  for (const auto& text : corpus) ours.push_back(serialize_url(text));

  testing::TempDir dir;
  wire::JsonWriter w;
  w.begin_array();
  // JSON escaping carries tabs, line breaks and control characters to Node unchanged; plain lines
  // of text would split on them.
  for (const auto& text : corpus) w.value(text);
  w.end_array();
  testing::write_file(dir / "corpus.json", w.str());
  // The URL constructor throws on a text it cannot parse, and the script turns that into null so
  // that the answer keeps one entry per input.
  testing::write_file(dir / "check.js",
                      "const texts = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));\n"
                      "console.log(JSON.stringify(texts.map((t) => { try { return new URL(t).href; } catch { "
                      "return null; } })));\n");
  const std::string command = "node " + (dir / "check.js").string() + " " + (dir / "corpus.json").string();
  FILE* node = popen(command.c_str(), "r");
  ASSERT_NE(node, nullptr);
  std::string out;
  char buf[4096];
  // Reads to the end of the output before pclose, so the child is not stopped by a full pipe. The
  // buffer has no terminator, hence the append with a length.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, node)) > 0;) out.append(buf, n);
  // popen can succeed even when node is not installed, because it starts a shell; the missing
  // program shows only in this exit status.
  ASSERT_EQ(pclose(node), 0) << "node did not run: " << out;
  auto theirs = wire::parse(out);
  ASSERT_TRUE(theirs && theirs->is_array()) << out;
  // Must hold before the loop, which indexes both lists with the same i.
  ASSERT_EQ(theirs->as_array().size(), corpus.size());
  int parsed = 0;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const wire::Value& t = theirs->as_array()[i];
    const std::optional<std::string> expected = t.is_null() ? std::nullopt : std::optional(t.as_string());
    // The input is printed as JSON so that control characters and the empty text can be seen in a
    // failure.
    EXPECT_EQ(ours[i], expected) << "input " << wire::to_json(wire::Value(corpus[i]));
    parsed += !t.is_null();
  }
  // The corpus holds URLs and texts that are none.
  EXPECT_GT(parsed, 40);
  // Together with the lower bound this keeps the agreement from being trivial, as it would be if
  // both sides refused everything. With 86 texts the limit is 71, so at least 16 must be refused.
  EXPECT_LT(parsed, static_cast<int>(corpus.size()) - 15);
}

}  // namespace
}  // namespace korvane::desktop
