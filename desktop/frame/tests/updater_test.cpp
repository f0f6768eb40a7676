// The updater against a loopback HTTPS server, with keys and signatures made by minisign.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "korvane/desktop/minisign.hpp"
#include "korvane/desktop/updater.hpp"
#include "korvane/testing/http_server.hpp"
#include "korvane/testing/test_certs.hpp"
#include "korvane/wire/base64.hpp"
#include "test_support.hpp"

namespace korvane::desktop {
namespace {

using testing::read_file;
using testing::write_file;

// The base64 encoder takes unsigned bytes, so the text is viewed as such; the size is passed
// along, so embedded zero bytes are kept.
std::string b64(const std::string& s) {
  return wire::base64_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// A minisign key pair in `dir` (no password); answers the public key file's text.
std::string make_key(const std::filesystem::path& dir, const std::string& name) {
  // -W makes a key without a password, so nothing waits for input, and -f overwrites a pair of the
  // same name.
  const std::string cmd = "minisign -G -W -f -p " + (dir / (name + ".pub")).string() + " -s " +
                          (dir / (name + ".key")).string() + " >/dev/null 2>&1";
  // EXPECT rather than ASSERT: a gtest ASSERT returns without a value, which a function that
  // answers a string cannot do.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return read_file(dir / (name + ".pub"));
}

// The signature file's text for `data` made with key `name`.
std::string sign(const std::filesystem::path& dir, const std::string& name, const std::string& data, bool prehash) {
  // Each call overwrites the same payload and signature files. Callers hold the returned text, so
  // earlier signatures stay usable.
  write_file(dir / "payload", data);
  // Without -l minisign signs a hash of the data (prehashed); with -l it signs the data itself
  // (the older, pure form).
  const std::string cmd = "minisign -S " + std::string(prehash ? "" : "-l ") + "-s " + (dir / (name + ".key")).string() +
                          " -m " + (dir / "payload").string() + " -x " + (dir / "payload.sig").string() +
                          " -t 'korvane 0.5.0' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return read_file(dir / "payload.sig");
}

// One context for the whole test: the HTTP client stays on the executor of its first request.
boost::asio::io_context& io_context() {
  static boost::asio::io_context io;
  return io;
}

// Runs a task to its end on the calling thread and answers its result. T has to be default
// constructible, because the completion handler gets a T even when the task threw.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  auto& io = io_context();
  // A context whose run() came back for want of work stays stopped; without the restart the second
  // call would return at once and leave `out` empty.
  io.restart();
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    // Thrown from inside the handler, the exception leaves through io.run() and fails the test
    // before the empty `out` is read.
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run();
  return std::move(*out);
}

struct UpdaterTest : ::testing::Test {
  testing::TempDir dir;
  korvane::testing::TestHttpServer server{korvane::testing::Tls::good};
  std::string package = "new program bytes";
  std::string pub;

  void SetUp() override { pub = make_key(dir.path(), "release"); }

  // Takes the whole text of a public key file. The running version is 0.4.0, so serving 0.5.0 is
  // an update and serving 0.4.0 or 0.3.9 is not.
  Updater updater(const std::string& key_file_text) {
    sdk::HttpConfig http;
    http.extra_ca_pem = korvane::testing::test_certs().ca.cert_pem;
    // A proxy set in the developer's environment must not get between the client and the loopback
    // server.
    http.proxy_from_environment = false;
    UpdaterConfig config;
    config.endpoints = {"https://localhost:" + std::to_string(server.port()) + "/latest.json"};
    config.pubkey = b64(key_file_text);  // the build setting's form
    config.current_version = "0.4.0";
    return Updater(config, sdk::HttpClient(http));
  }

  void serve(const std::string& version, const std::string& signature_file, const std::string& served_package) {
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/korvane.AppImage";
    // Captures by copy, since the handler runs after serve has returned.
    server.set_handler([=](const korvane::testing::RecordedRequest& r) {
      if (r.target == "/latest.json") {
        // The texts are spliced into the JSON unescaped. Base64 has no quotes or line breaks, so
        // the many-line signature file fits in one string.
        return korvane::testing::Reply::json(
            200, R"({"version":")" + version + R"(","notes":"n","platforms":{"linux-x86_64":{"signature":")" +
                     b64(signature_file) + R"(","url":")" + url + R"("}}})");
      }
      return korvane::testing::Reply::text(200, "application/octet-stream", served_package);
    });
  }
};

TEST_F(UpdaterTest, AGoodSignatureIsAcceptedPureAndPrehashed) {
  for (bool prehash : {false, true}) {
    serve("0.5.0", sign(dir.path(), "release", package, prehash), package);
    auto u = updater(pub);
    auto found = run_sync(u.check());
    // Two layers: `found` fails on an error, `*found` is empty when there is no update. In the
    // second case error() must not be called, hence the condition in the message.
    ASSERT_TRUE(found && *found) << (found ? "" : found.error());
    EXPECT_EQ((*found)->version, "0.5.0");
    auto bytes = run_sync(u.download(**found));
    ASSERT_TRUE(bytes) << (bytes ? "" : bytes.error());
    EXPECT_EQ(*bytes, package);
  }
}

TEST_F(UpdaterTest, BadSignaturesAreRefused) {
  make_key(dir.path(), "other");
  struct Case {
    const char* name;
    std::string signature;
    std::string served;
    const char* error;
  };
  const std::string good = sign(dir.path(), "release", package, true);
  std::string tampered_comment = good;
  // Both texts are 13 characters, so only the trusted comment changes. The signature over the
  // package still matches, and only the one that covers the comment can fail.
  tampered_comment.replace(tampered_comment.find("korvane 0.5.0"), 13, "korvane 9.9.9");
  const Case cases[] = {
      {"package changed after signing", good, package + "!", "Signatur passt nicht zu den Daten"},
      {"signed by another key", sign(dir.path(), "other", package, true), package,
       "Signatur stammt von einem anderen Schlüssel"},
      {"trusted comment changed", tampered_comment, package, "Signatur des Kommentars passt nicht"},
      {"no signature at all", "", package, "Signatur ist unlesbar"},
  };
  for (const auto& c : cases) {
    serve("0.5.0", c.signature, c.served);
    auto u = updater(pub);
    auto found = run_sync(u.check());
    // Even a missing signature passes check; the refusal comes from download.
    ASSERT_TRUE(found && *found) << c.name;
    auto bytes = run_sync(u.download(**found));
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_EQ(bytes.error(), c.error) << c.name;
  }
}

TEST_F(UpdaterTest, DownloadsTellTheirLengthWhenKnownAndEveryPiece) {
  // A package of several pieces, sent with its length and then in chunks without one; the
  // temporary file it passes through is gone afterwards.
  std::string big(3 << 20, '\0');
  // Repeats every 251 bytes, which does not divide the piece size of 100000, so swapped pieces
  // would show. For example i = 2 gives 262 % 251 = 11.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  const std::string signature = sign(dir.path(), "release", big, true);
  const auto tmp = dir.path() / "tmp";
  std::filesystem::create_directories(tmp);
  ASSERT_EQ(::setenv("TMPDIR", tmp.c_str(), 1), 0);
  std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 3145728 bytes make 31 pieces of 100000 and a last one of 45728.
  for (std::size_t at = 0; at < big.size(); at += 100000) {
    const std::string piece = big.substr(at, 100000);
    char size[16];
    // Chunk sizes are hexadecimal: 100000 is sent as 186a0.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with length" : "chunked");
    serve("0.5.0", signature, big);
    auto u = updater(pub);
    auto found = run_sync(u.check());
    ASSERT_TRUE(found && *found);
    // Pushed only after check has fetched the manifest, so that the raw reply answers the
    // download.
    if (!with_length) {
      korvane::testing::Reply reply;
      reply.raw = chunked;
      server.push(reply);
    }
    std::vector<std::optional<std::uint64_t>> starts;
    std::vector<std::uint64_t> pieces;
    Updater::Progress progress;
    progress.started = [&](std::optional<std::uint64_t> length) {
      // The start has to be reported before the first piece.
      EXPECT_TRUE(pieces.empty());
      starts.push_back(length);
    };
    progress.chunk = [&](std::uint64_t n) { pieces.push_back(n); };
    auto bytes = run_sync(u.download(**found, progress));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, big);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], with_length ? std::optional<std::uint64_t>(big.size()) : std::nullopt);
    EXPECT_GT(pieces.size(), 1u);
    // Each call reports the size of its own piece, not a running total, so the sum is the package
    // size.
    EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), std::uint64_t{0}), big.size());
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
  ::unsetenv("TMPDIR");
}

TEST_F(UpdaterTest, NoNewerVersionMeansNoUpdate) {
  for (const char* v : {"0.4.0", "0.3.9", "v0.4.0"}) {
    serve(v, sign(dir.path(), "release", package, true), package);
    // The temporary updater lives until the end of this statement, and so until its task is done.
    auto found = run_sync(updater(pub).check());
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(*found) << v;
  }
  // Parts compare as numbers: 10 is above 4, though as text "0.10.0" sorts before "0.4.0".
  EXPECT_TRUE(version_newer("v0.10.0", "0.4.0"));
  EXPECT_FALSE(version_newer("0.4", "0.4.0"));
}

TEST(Minisign, KeyFormsAreReadAlike) {
  testing::TempDir dir;
  const std::string pub = make_key(dir.path(), "k");
  auto from_file = parse_minisign_key(pub);
  // Drops the comment line and leaves the bare key line.
  auto from_line = parse_minisign_key(pub.substr(pub.find('\n') + 1));
  auto from_setting = parse_minisign_key(b64(pub));
  ASSERT_TRUE(from_file && from_line && from_setting);
  EXPECT_EQ(from_file->key, from_setting->key);
  EXPECT_EQ(from_line->id, from_setting->id);
  // Valid base64, but four characters are only three bytes, too short for a key.
  EXPECT_FALSE(parse_minisign_key("untrusted comment: x\nAAAA\n"));
}

}  // namespace
}  // namespace korvane::desktop
