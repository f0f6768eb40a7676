#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets.hpp"
#include "context.hpp"
#include "notify.hpp"
#include "window.hpp"
#include "korvane/wire/base64.hpp"

namespace korvane::desktop::shell {
namespace {

TEST(Assets, EveryFileOfTheUiBuildIsEmbeddedAndServedByExactPath) {
  const auto assets = embedded_assets();
  ASSERT_GT(assets.size(), 10u);
  AssetServer server(assets);
  for (const auto& a : assets) {
    const Served s = server.serve(a.path);
    EXPECT_EQ(s.status, 200) << a.path;
    EXPECT_FALSE(s.body.empty()) << a.path;
  }
  const Served index = server.serve("/");
  EXPECT_EQ(index.content_type, "text/html;charset=utf-8");
  EXPECT_NE(index.body.find("<html"), std::string::npos);
  EXPECT_EQ(server.serve("/styleguide").body, index.body);  // a client route reloads the page
  EXPECT_EQ(server.serve("/_app/missing.js").status, 404);
  EXPECT_EQ(server.serve("/INDEX.HTML").status, 404);
}

TEST(Assets, ContentTypesAndPolicy) {
  EXPECT_EQ(content_type("/a.js"), "text/javascript");
  EXPECT_EQ(content_type("/a.css"), "text/css");
  EXPECT_EQ(content_type("/a.woff2"), "font/woff2");
  EXPECT_EQ(content_type("/_app/version.json"), "application/json");
  EXPECT_EQ(content_type("/a.svg"), "image/svg+xml");
  // The inline start-up script is allowed by its hash, nothing else inline: the one script of
  // index.html without a src, as 'sha256-' + base64 of its SHA-256 + '.
  ASSERT_EQ(script_hashes().size(), 1u);
  const std::string html = AssetServer(embedded_assets()).serve("/index.html").body;
  std::vector<std::string> inline_scripts;
  for (std::size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
    const std::size_t tag_end = html.find('>', at);
    ASSERT_NE(tag_end, std::string::npos);
    if (html.substr(at, tag_end - at).find(" src=") != std::string::npos) continue;
    const std::size_t close = html.find("</script>", tag_end);
    ASSERT_NE(close, std::string::npos);
    inline_scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
  }
  ASSERT_EQ(inline_scripts.size(), 1u);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(inline_scripts[0].data()), inline_scripts[0].size(), digest);
  EXPECT_EQ(script_hashes()[0], "'sha256-" + wire::base64_encode(digest, sizeof digest) + "'");
  const std::string csp = content_security_policy(script_hashes());
  EXPECT_NE(csp.find("script-src 'self' " + std::string(script_hashes()[0]) + ";"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  EXPECT_NE(csp.find("frame-src 'none'"), std::string::npos);
  EXPECT_FALSE(brotli_decompress("not brotli at all"));
}

TEST(Bridge, CallsOnlyFromTheMainWindowOfTheAppWithTheKey) {
  const std::string key(64, 'a');
  EXPECT_TRUE(ipc_allowed("main", "korvane-app://localhost/index.html", key, key));
  EXPECT_FALSE(ipc_allowed("other", "korvane-app://localhost/index.html", key, key));
  EXPECT_FALSE(ipc_allowed("main", "https://evil.example/", key, key));
  EXPECT_FALSE(ipc_allowed("main", "korvane-app://localhost.evil/", key, key));
  EXPECT_FALSE(ipc_allowed("main", "korvane-app://localhost/index.html", std::string(64, 'b'), key));
  EXPECT_FALSE(ipc_allowed("main", "korvane-app://localhost/index.html", "", ""));
}

TEST(Opener, OnlyWebMailAndPhoneLinks) {
  for (const char* ok : {"http://a.example/", "HTTPS://a.example/x", "mailto:a@b.example", "tel:+49123"}) {
    EXPECT_TRUE(opener_allows(ok)) << ok;
  }
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "blob:x", "korvane://invite",
                         "korvane-app://localhost/", "//a.example", "", "ht tp://x", "https"}) {
    EXPECT_FALSE(opener_allows(no)) << no;
  }
}

TEST(Notifications, MarkupIsEscaped) {
  EXPECT_EQ(escape_markup("<b>a</b> & \"c\""), "&lt;b&gt;a&lt;/b&gt; &amp; \"c\"");
}

TEST(Context, MainWindowLinkSchemeAndExtensionOrder) {
  const AppContext c = build_context({}, {});
  const WindowConfig* main = c.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->width, 1200);
  EXPECT_EQ(main->height, 760);
  EXPECT_EQ(main->min_width, 640);
  EXPECT_EQ(main->min_height, 480);
  EXPECT_EQ(main->title, "Korvane");
  EXPECT_EQ(c.link_schemes(), std::vector<std::string>{"korvane"});

  std::vector<std::string> started;
  Extensions e;
  for (const char* name : {"single-instance", "deep-link", "notification", "autostart", "global-shortcut", "updater",
                           "opener", "notification"}) {
    e.add(name, [&started, name] { started.emplace_back(name); });
  }
  e.start_all();
  const std::vector<std::string> want = {"single-instance", "deep-link", "autostart", "global-shortcut",
                                         "updater",         "opener",    "notification"};
  EXPECT_EQ(e.names(), want);
  EXPECT_EQ(started, want);
}

}  // namespace
}  // namespace korvane::desktop::shell
