/*
 * Checks the shell's parts by calling their functions directly, without opening a window. The
 * early tests feed fixed inputs to the asset server, the page policy, the bridge's access check
 * and the link filter, and compare the answers. The body test pushes real gzip data through GIO
 * streams, and the last one races eight threads for one socket while its own thread runs the GLib
 * main loop. No fixture is shared, so each test builds what it needs itself.
 */
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <string>
#include <vector>

#include "assets.hpp"
#include "context.hpp"
#include "notify.hpp"
#include "single_instance.hpp"
#include "window.hpp"

namespace korvane::desktop::shell {
namespace {

TEST(Assets, EveryFileOfTheUiBuildIsEmbeddedAndServedByExactPath) {
  const auto assets = embedded_assets();
  // Guards the loop below, which would pass without checking anything if the list were empty.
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
  // Unlike the client route above, an unknown file under /_app/ must not be answered with the
  // page, or a missing script would arrive as HTML.
  EXPECT_EQ(server.serve("/_app/missing.js").status, 404);
  EXPECT_EQ(server.serve("/INDEX.HTML").status, 404);
}

TEST(Assets, ContentTypesAndPolicy) {
  EXPECT_EQ(content_type("/a.js"), "text/javascript");
  EXPECT_EQ(content_type("/a.css"), "text/css");
  EXPECT_EQ(content_type("/a.woff2"), "font/woff2");
  EXPECT_EQ(content_type("/_app/version.json"), "application/json");
  EXPECT_EQ(content_type("/a.svg"), "image/svg+xml");
  // Exactly the page's inline scripts are allowed, each by the hash of its own text.
  const std::string page = AssetServer(embedded_assets()).serve("/").body;
  std::string allowed = "script-src 'self'";
  // The loop has no step expression: find moves on from the current position, and adding 8, the
  // length of "<script>", puts it at the script's text. Tags with attributes, such as src, do not
  // match.
  for (std::size_t at = 0; (at = page.find("<script>", at)) != std::string::npos;) {
    at += 8;
    // The hash covers every byte between the tags, line breaks and indentation included, so the
    // text must not be trimmed.
    const std::string text = page.substr(at, page.find("</script>", at) - at);
    unsigned char digest[32];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr), 1);
    // Base64 turns 32 bytes into 11 groups of 4, so 44 characters; the 45th byte holds the
    // terminating zero that the std::string constructor below relies on.
    unsigned char encoded[45];
    EVP_EncodeBlock(encoded, digest, 32);
    allowed += " 'sha256-" + std::string(reinterpret_cast<const char*>(encoded)) + "'";
  }
  EXPECT_NE(allowed, "script-src 'self'") << "the page has no inline start-up script";
  const std::string csp = content_security_policy(script_hashes());
  // The added semicolon pins the end of the directive: one more source after the last hash, or
  // hashes in another order than on the page, would fail here.
  EXPECT_NE(csp.find(allowed + ";"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  EXPECT_NE(csp.find("frame-src 'none'"), std::string::npos);
  EXPECT_FALSE(brotli_decompress("not brotli at all"));
}

TEST(Bridge, CallsOnlyFromTheMainWindowOfTheAppWithTheKey) {
  const std::string key(64, 'a');
  EXPECT_TRUE(ipc_allowed("main", "korvane-app://localhost/index.html", key, key));
  EXPECT_FALSE(ipc_allowed("other", "korvane-app://localhost/index.html", key, key));
  EXPECT_FALSE(ipc_allowed("main", "https://evil.example/", key, key));
  // The host has to match as a whole, since a mere prefix comparison would accept this address.
  EXPECT_FALSE(ipc_allowed("main", "korvane-app://localhost.evil/", key, key));
  EXPECT_FALSE(ipc_allowed("main", "korvane-app://localhost/index.html", std::string(64, 'b'), key));
  // Two empty keys are equal, yet the call must be refused; otherwise an unset key would let
  // callers in without one.
  EXPECT_FALSE(ipc_allowed("main", "korvane-app://localhost/index.html", "", ""));
}

TEST(Opener, OnlyWebMailAndPhoneLinks) {
  // The upper-case entry shows that the scheme is compared without regard to case.
  for (const char* ok : {"http://a.example/", "HTTPS://a.example/x", "mailto:a@b.example", "tel:+49123"}) {
    EXPECT_TRUE(opener_allows(ok)) << ok;
  }
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "blob:x", "korvane://invite",
                         "korvane-app://localhost/", "//a.example", "", "ht tp://x", "https"}) {
    EXPECT_FALSE(opener_allows(no)) << no;
  }
}

// A body that breaks off (here a compressed one cut short, through the same stream interface
// the web view hands over) is an error, never the part that arrived.
TEST(Bridge, ACallBodyThatBreaksOffIsAnError) {
  std::string body(300000, '\0');
  // The factor is odd, so each run of 2048 bytes contains every byte value, zeros included: a
  // reader that stopped at a zero byte would fail the comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 3);
  GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 1);
  GOutputStream* memory = g_memory_output_stream_new_resizable();
  GOutputStream* packing = g_converter_output_stream_new(memory, G_CONVERTER(compressor));
  ASSERT_TRUE(g_output_stream_write_all(packing, body.data(), body.size(), nullptr, nullptr, nullptr));
  // Closing writes the end of the gzip data; without it even the "whole" body would be cut short.
  ASSERT_TRUE(g_output_stream_close(packing, nullptr, nullptr));
  // Copied out now, because the buffer belongs to the memory stream and goes with it.
  const std::string packed(static_cast<const char*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(memory))),
                           g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(memory)));
  g_object_unref(packing);
  g_object_unref(memory);
  g_object_unref(compressor);

  auto read = [](const std::string& bytes) {
    // The stream borrows these bytes without copying. The temporary passed for the cut body lives
    // until the call has returned, which is long enough.
    GInputStream* raw = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
    GZlibDecompressor* decompressor = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
    GInputStream* stream = g_converter_input_stream_new(raw, G_CONVERTER(decompressor));
    auto result = read_request_body(stream);
    g_object_unref(stream);
    g_object_unref(decompressor);
    g_object_unref(raw);
    return result;
  };
  auto whole = read(packed);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(*whole == body);
  // Half of the packed data can still unpack to some valid bytes before the input runs out, so the
  // reader has to drop them and report the error.
  auto cut = read(packed.substr(0, packed.size() / 2));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Anfrageinhalt nicht vollständig lesbar: ")) << cut.error();
  EXPECT_EQ(read_request_body(nullptr), std::string());
}

TEST(WebAudio, TheOpenAlOutputIsNeverPickedByItselfAndRanksAskedForStillWin) {
  // The demotion comes first and the requested ranks follow after a comma, so in the third case
  // openalsink is named twice with the requested rank last. An empty request adds no comma.
  const std::pair<const char*, const char*> cases[] = {
      {"", "openalsink:NONE"},
      {"pulsesink:NONE", "openalsink:NONE,pulsesink:NONE"},
      {"openalsink:PRIMARY", "openalsink:NONE,openalsink:PRIMARY"},
  };
  for (const auto& [asked, ranks] : cases) EXPECT_EQ(web_audio_ranks(asked), ranks) << asked;
}

TEST(Notifications, MarkupIsEscaped) {
  // The ampersands of the new entities must not be escaped again, and double quotes stay as they
  // are.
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
  // "notification" is added twice: eight calls leave seven names, and it keeps the later place, at
  // the end, and starts once.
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

// Copies started at the same moment, over the socket an ended copy left: exactly one listens,
// every other hands its start over to it.
TEST(SingleInstance, CopiesStartedAtOnceLeaveOneListening) {
  char tmpl[] = "/tmp/korvane-instance-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const auto path = dir / "instance.sock";
  {
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing a bound Unix socket leaves its file behind, so a plain bind to this path would now
    // fail although nobody listens.
    close(stale);
  }
  constexpr int kCopies = 8;
  // Sized up front so that each thread writes just its own slot, which needs no lock.
  std::vector<std::unique_ptr<SingleInstance>> listening(kCopies);
  std::vector<std::string> handed_over;  // on this thread, which runs the main loop
  std::atomic<int> ready{0}, done{0}, failed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> copies;
  for (int i = 0; i < kCopies; ++i) {
    copies.emplace_back([&, i] {
      ++ready;
      while (!go) std::this_thread::yield();
      // Three outcomes: an error counts as failed, a null pointer means the start was handed over,
      // and a non-null one is the listener.
      auto claimed = SingleInstance::claim(path, {"korvane", std::to_string(i)},
                                           [&](std::vector<std::string> args, std::string) { handed_over.push_back(args[1]); });
      if (!claimed) ++failed;
      else listening[static_cast<std::size_t>(i)] = std::move(*claimed);
      ++done;
    });
  }
  while (ready < kCopies) std::this_thread::yield();
  go = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Finished threads are not enough: the handed-over arguments arrive through the main loop, so it
  // has to keep turning until all seven are in or 30 seconds have passed.
  while ((done < kCopies || handed_over.size() < kCopies - 1) && std::chrono::steady_clock::now() < until) {
    // The iteration does not block, so the deadline is checked again even when no event comes.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& c : copies) c.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(std::count_if(listening.begin(), listening.end(), [](const auto& l) { return l != nullptr; }), 1);
  EXPECT_EQ(handed_over.size(), static_cast<std::size_t>(kCopies - 1));
  listening.clear();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvane::desktop::shell
