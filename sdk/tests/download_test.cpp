// File downloads against the loopback HTTPS server: into memory, and streamed to disk with a
// size limit that never leaves a partial file behind.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "korvane/sdk/api_client.hpp"
#include "korvane/testing/http_server.hpp"
#include "test_support.hpp"

namespace korvane::sdk {
namespace {

namespace fs = std::filesystem;
using korvane::testing::Reply;
using korvane::testing::TestHttpServer;
using korvane::testing::Tls;
using test::test_config;

// The generator has a fixed seed, so a given length yields the same bytes on every run and a
// failed comparison can be reproduced. Keeping the low eight bits can give any byte value, zero
// and line breaks included, which a transfer that treats the body as text would damage.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Binary mode hands the bytes back untranslated, so they compare exactly with what was sent. A
// path that cannot be opened gives an empty string, just like an empty file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before tests compare them
  // with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// A 200 answer whose body comes in chunks without a length up front.
Reply chunked(const std::string& body, std::size_t chunk) {
  std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  // chunk must be above zero, or the loop would not advance. The last chunk is what remains:
  // 300000 bytes in steps of 4096 give 73 full chunks and one of 992.
  for (std::size_t i = 0; i < body.size(); i += chunk) {
    std::string part = body.substr(i, chunk);
    char size[32];
    // The size line is hexadecimal, so 4096 goes out as 1000 and 992 as 3e0.
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    raw += size + part + "\r\n";
  }
  // The zero-sized chunk marks the end; without it the body would count as cut off.
  raw += "0\r\n\r\n";
  Reply r;
  r.raw = std::move(raw);
  return r;
}

// Each test gets its own folder, server and client, so a folder listing shows what that test alone
// wrote.
class DownloadTest : public test::AsyncTest {
 protected:
  DownloadTest() {
    dir_ = fs::temp_directory_path() / ("korvane-download-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by a crashed run with the same process id would spoil the listings, so it is
    // cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    client_.token = "tok";
  }
  ~DownloadTest() override { fs::remove_all(dir_); }

  // Runs one download of file 6 to completion; max is the largest accepted body in bytes. The
  // error has a request part when the exchange failed and a file text when the disk did.
  std::expected<SavedFile, DownloadError> save(std::uint64_t max, const std::string& name = "file.bin") {
    return run(client_.download_file_to(FileId(6), dir_ / name, max));
  }

  fs::path dir_;
  TestHttpServer server_{Tls::good};
  // Declared after server_, because its initializer asks the server for its origin; members are
  // built in declaration order.
  ApiClient client_ = *ApiClient::create(server_.origin(), test_config());
};

TEST_F(DownloadTest, IntoMemory) {
  const std::string bytes = random_bytes(70000);
  server_.push(Reply::text(200, "image/png", bytes));
  auto r = run(client_.download_file(FileId(6)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->bytes, bytes);
  EXPECT_EQ(r->content_type, "image/png");
  auto req = server_.requests().back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/v1/files/6");
  EXPECT_EQ(*req.header("authorization"), "Bearer tok");

  // An empty 200 is a valid download of zero bytes, and the type falls back to
  // application/octet-stream.
  server_.push(Reply::empty(200));
  auto empty = run(client_.download_file(FileId(6)));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, "");
  EXPECT_EQ(empty->content_type, "application/octet-stream");

  // The type value has two bytes outside ASCII; the whole value is then dropped for the default,
  // not trimmed to text/plain.
  server_.push(Reply::text(200, "text/plain;\tcharset=\xC3\xA4", "x"));
  EXPECT_EQ(run(client_.download_file(FileId(6)))->content_type, "application/octet-stream");

  server_.push(Reply::json(404, R"({"code":"not_found","message":"Datei fehlt"})"));
  auto missing = run(client_.download_file(FileId(6)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), SdkError::api("Datei fehlt", ApiErrorCode::not_found, 404));
}

TEST_F(DownloadTest, ToDiskEqualsWhatTheServerSent) {
  const std::string bytes = random_bytes(300000);
  server_.push(Reply::text(200, "application/pdf", bytes));
  auto r = save(bytes.size());  // exactly at the limit
  ASSERT_TRUE(r) << (r.error().request ? r.error().request->text() : r.error().file);
  EXPECT_EQ(r->size, bytes.size());
  EXPECT_EQ(r->content_type, "application/pdf");
  EXPECT_EQ(read_file(dir_ / "file.bin"), bytes);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"file.bin"});
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "file.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // private until the caller decides otherwise

  // No length is announced here, so the limit has to be checked against the bytes as they arrive;
  // a total equal to max still passes.
  server_.push(chunked(bytes, 4096));
  auto streamed = save(bytes.size(), "chunked.bin");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(read_file(dir_ / "chunked.bin"), bytes);

  server_.push(Reply::empty(204));
  auto nothing = save(10, "empty.bin");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->size, 0u);
  EXPECT_EQ(read_file(dir_ / "empty.bin"), "");
}

TEST_F(DownloadTest, FailuresLeaveNoFileBehind) {
  const std::string bytes = random_bytes(50000);
  struct Case {
    const char* name;
    Reply reply;
    std::uint64_t max;
    SdkError error;
  };
  Reply cut;
  // Promises 50000 bytes but delivers 20000, so the end of the connection cannot pass for the end
  // of the body.
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" + bytes.substr(0, 20000);
  // The first case misses by one byte: 50000 against 49999. The second passes 30000 with its 31st
  // chunk. The third shows that max does not cut an error body short.
  const Case cases[] = {
      {"over the limit with a length", Reply::text(200, "application/octet-stream", bytes), 49999,
       SdkError::unreachable("answer larger than 49999 bytes")},
      {"over the limit in chunks", chunked(bytes, 1000), 30000, SdkError::unreachable("answer larger than 30000 bytes")},
      {"refused", Reply::json(403, R"({"code":"forbidden","message":"nein"})"), 10,  // error body over the limit
       SdkError::api("nein", ApiErrorCode::forbidden, 403)},
      {"unknown endpoint", Reply::empty(404), 100000, SdkError::unknown_endpoint("/api/v1/files/6")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(c.reply);
    auto r = save(c.max);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().request);
    EXPECT_EQ(*r.error().request, c.error);
    EXPECT_TRUE(names_in(dir_).empty());
  }
  // The connection ends halfway through the body.
  server_.push(cut);
  auto r = save(100000);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().request);
  EXPECT_EQ(r.error().request->kind, SdkError::Kind::Unreachable);
  EXPECT_TRUE(names_in(dir_).empty());
}

// Uploads and downloads have no total limit, only the stall limit: a slow transfer that takes
// longer than an ordinary request may finishes, one that stops moving ends.
TEST_F(DownloadTest, TransfersLastWhileBytesMoveAndEndWhenTheyStall) {
  HttpConfig config = test_config();
  config.total_timeout = std::chrono::milliseconds(300);
  config.idle_timeout = std::chrono::milliseconds(1500);
  ApiClient client = *ApiClient::create(server_.origin(), config);
  // 4000 bytes in pieces of 400 take about a second, past the 300 ms total limit, while each 100
  // ms gap stays far below the 1500 ms idle limit.
  auto slow = [](Reply r) {
    r.piece = 400;  // ten pieces or more, 100 ms apart: well over the total limit
    r.pace = std::chrono::milliseconds(100);
    return r;
  };
  const std::string bytes = random_bytes(4000);

  server_.push(slow(Reply::text(200, "application/octet-stream", bytes)));
  auto saved = run(client.download_file_to(FileId(6), dir_ / "slow.bin", 100000));
  ASSERT_TRUE(saved) << (saved.error().request ? saved.error().request->text() : saved.error().file);
  EXPECT_EQ(read_file(dir_ / "slow.bin"), bytes);

  server_.push(slow(Reply::text(200, "application/octet-stream", bytes)));
  auto in_memory = run(client.download_file(FileId(6)));
  ASSERT_TRUE(in_memory) << in_memory.error().text();
  EXPECT_EQ(in_memory->bytes, bytes);

  // Trailing spaces are legal JSON whitespace, so they stretch the answer without changing the id.
  server_.push(slow(Reply::json(201, R"({"id":9})" + std::string(4000, ' '))));
  auto uploaded = run(client.upload_file("a.bin", bytes));
  ASSERT_TRUE(uploaded) << uploaded.error().text();
  EXPECT_EQ(*uploaded, FileId(9));

  // An ordinary request keeps its total limit.
  server_.push(slow(Reply::json(200, "[" + std::string(4000, ' ') + "]")));
  auto listed = run(client.get_json("/instance"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, SdkError::Kind::Unreachable);

  // The server stops sending halfway through the body and keeps the connection open.
  Reply stalled = Reply::text(200, "application/octet-stream", bytes);
  stalled.stall_after = 2000;
  server_.push(stalled);
  auto stopped = run(client.download_file_to(FileId(6), dir_ / "stalled.bin", 100000));
  ASSERT_FALSE(stopped);
  ASSERT_TRUE(stopped.error().request);
  EXPECT_EQ(*stopped.error().request, SdkError::unreachable(stalled_text(config.idle_timeout)));
  EXPECT_EQ(stopped.error().request->text(), "Server nicht erreichbar: Übertragung stockt: 1500 ms lang keine Daten");
  // slow.bin is from the first transfer; the 2000 bytes received for stalled.bin are gone.
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"slow.bin"}));
}

TEST_F(DownloadTest, ExistingFilesAreNeverReplaced) {
  { std::ofstream(dir_ / "file.bin") << "old"; }
  server_.push(Reply::text(200, "text/plain", "new"));
  auto r = save(100);
  ASSERT_FALSE(r);
  // An empty request part tells the caller that the disk, not the server, refused.
  EXPECT_FALSE(r.error().request);
  EXPECT_NE(r.error().file.find("File exists"), std::string::npos) << r.error().file;
  EXPECT_EQ(read_file(dir_ / "file.bin"), "old");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"file.bin"});

  // A folder that does not exist: nothing is requested.
  auto no_dir = run(client_.download_file_to(FileId(6), dir_ / "missing" / "x.bin", 100));
  ASSERT_FALSE(no_dir);
  EXPECT_FALSE(no_dir.error().request);
  EXPECT_NE(no_dir.error().file.find("No such file or directory"), std::string::npos) << no_dir.error().file;
  // One request comes from the first save; the missing folder is noticed before anything is sent.
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace korvane::sdk
