// Uploads and saved downloads through the local instance server, with their progress events.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "korvane/desktop/downloads.hpp"
#include "korvane/desktop/file_transfers.hpp"
#include "korvane/testing/instance_server.hpp"
#include "korvane/wire/reader.hpp"
#include "test_support.hpp"

namespace korvane::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using korvane::testing::LocalInstanceServer;
using korvane::testing::RecordedRequest;
using ServerReply = korvane::testing::Reply;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;

// The seed is fixed, so the same size gives the same bytes in each run and a failing comparison
// can be repeated.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(21);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// One progress event as the listener decoded it. An empty total stands for a JSON null, meaning
// the size was not known at that step.
struct TransferStep {
  std::uint64_t done;
  std::optional<std::uint64_t> total;
};

// Tests hand a coroutine to run(), which drives it on io_ against server_. Progress comes back
// through events_ into steps_, which is read and written under mutex_.
class FileTransfers : public ::testing::Test {
 protected:
  // The listener is in place before any transfer starts, so the first step is not missed. It
  // expects the name "t-1", so progress in these tests has to come from progress() or be nullptr.
  FileTransfers() {
    client_.token = "tok";
    events_.listen(std::string(kEventFileProgress), [this](std::string_view payload) {
      auto v = wire::parse(payload).value();
      std::lock_guard lock(mutex_);
      EXPECT_EQ(v.find("transfer")->as_string(), "t-1");
      // The key has to be present even when the size is unknown, because the pointer is used
      // without a check. Null and a number are told apart below.
      const wire::Value* total = v.find("total");
      steps_.push_back(TransferStep{*wire::read_value<std::uint64_t>(*v.find("done")),
                            total->is_null() ? std::nullopt : std::optional(*wire::read_value<std::uint64_t>(*total))});
    });
  }

  // Runs one coroutine to its end on the calling thread and returns its result. The completion
  // handler writes to a local by reference, which holds because the loop does not leave before the
  // result is there.
  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
    // An io_context that ran out of work stays stopped, and run_one() would then return 0 at once.
    // The restart lets one test call run() several times.
    io_.restart();
    // Handlers run one by one so that the loop ends as soon as the result is set, even if other
    // work is still queued on io_.
    while (!out && io_.run_one() > 0) {
    }
    return std::move(*out);
  }

  // A new tracker for each transfer, so none starts from the state of an earlier one.
  std::shared_ptr<ProgressEvents> progress() { return std::make_shared<ProgressEvents>(&events_, "t-1"); }

  // In order, from the start to 100 % of `size`, and few.
  void expect_whole_bar(std::uint64_t size) {
    // The listener takes the same mutex, so a caller must not hold it here.
    std::lock_guard lock(mutex_);
    ASSERT_GE(steps_.size(), 3u);
    // One step for each percent from 0 to 100 makes 101, and the limit leaves room for one more.
    EXPECT_LE(steps_.size(), 102u);
    // The first step has to come before 2 % of the size: for 6 MiB, 6291456 / 50 = 125829 bytes.
    EXPECT_LT(steps_.front().done, size / 50);
    // Equal neighbours are allowed, falling ones are not. A step may lack its total, but a total
    // that is given must already be the final size.
    for (std::size_t i = 1; i < steps_.size(); ++i) {
      EXPECT_LE(steps_[i - 1].done, steps_[i].done) << i;
      if (steps_[i].total) {
        EXPECT_EQ(*steps_[i].total, size) << i;
      }
    }
    EXPECT_EQ(steps_.back().done, size);
    EXPECT_EQ(steps_.back().total, std::optional(size));
  }

  // A missing folder counts as empty, since directory_iterator would throw on it. Names are sorted
  // because the directory order is unspecified. Hidden files are listed too, so leftover temporary
  // files show up.
  std::vector<std::string> names_in(const fs::path& d) {
    std::vector<std::string> out;
    if (!fs::exists(d)) return out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are built in this order: server_ has to exist before client_ asks for its origin, and
  // dir_ before folder_ is derived from it.
  asio::io_context io_;
  LocalInstanceServer server_;
  sdk::ApiClient client_ = *sdk::ApiClient::create(server_.origin(), [] {
    sdk::HttpConfig c;
    // Proxy settings of the machine must not divert requests meant for the local server.
    c.proxy_from_environment = false;
    return c;
  }());
  Events events_;
  std::mutex mutex_;
  std::vector<TransferStep> steps_;
  TempDir dir_;
  // Only the path is set, the folder is not created. Tests can therefore see whether a save
  // creates it or leaves it absent.
  fs::path folder_ = dir_ / "Downloads";
  LogCapture log_;
};

TEST_F(FileTransfers, UploadSendsTheBytesAndReportsProgressToTheEnd) {
  const std::string bytes = random_bytes(6 << 20);
  server_.set_rest_handler([](const RecordedRequest& r) {
    // The id comes second and the size does not match the upload, so the result has to be read by
    // key and from the id alone.
    if (r.method == "POST" && r.target == "/api/v1/files") return ServerReply::json(201, R"({"size":1,"id":42})");
    return ServerReply::json(404, "{}");
  });
  auto id = run(upload_file(client_, "Übung 1.png", bytes, progress()));
  ASSERT_TRUE(id) << id.error().to_json();
  EXPECT_EQ(*id, FileId(42));
  const auto requests = server_.rest_requests();
  ASSERT_EQ(requests.size(), 1u);
  // The name travels percent-encoded as UTF-8: "Ü" is the bytes C3 9C and the space becomes %20.
  EXPECT_EQ(*requests[0].header("x-filename"), "%C3%9Cbung%201.png");
  EXPECT_EQ(*requests[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(requests[0].body.size(), bytes.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(requests[0].body == bytes);
  expect_whole_bar(bytes.size());
}

TEST_F(FileTransfers, AFailedUploadEndsWithoutItsLastStep) {
  // A success status alone is not enough: without a body there is no file id, and the upload
  // counts as failed.
  server_.set_rest_handler([](const RecordedRequest&) { return ServerReply::empty(204); });
  auto id = run(upload_file(client_, "a", "bytes", progress()));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code, ErrorCode::unreachable);
  std::lock_guard lock(mutex_);
  // The content is 5 bytes long. Steps may have been sent, but none may reach 5, because a full
  // bar would announce success.
  for (const auto& s : steps_) EXPECT_LT(s.done, 5u);
}

TEST_F(FileTransfers, SaveStreamsIntoANewFileWithProgress) {
  const std::string bytes = random_bytes(5 << 20);
  server_.set_rest_handler([&](const RecordedRequest& r) {
    if (r.target == "/api/v1/files/7") return ServerReply::text(200, "image/png", bytes);
    return ServerReply::json(404, R"({"code":"not_found","message":"Datei fehlt"})");
  });
  // The directory part of the suggested name is dropped, so "../bild.png" ends up inside the
  // folder and not beside it.
  auto first = run(save_download(client_, FileId(7), "../bild.png", folder_, progress()));
  ASSERT_TRUE(first) << first.error().to_json();
  EXPECT_EQ(*first, folder_ / "bild.png");
  EXPECT_TRUE(read_file(*first) == bytes);
  expect_whole_bar(bytes.size());
  // The name is now taken. The second save gets a number before the extension and does not replace
  // the first file.
  auto second = run(save_download(client_, FileId(7), "bild.png", folder_, nullptr));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, folder_ / "bild (1).png");
}

TEST_F(FileTransfers, SaveOfAnEmptyFile) {
  server_.set_rest_handler([](const RecordedRequest&) { return ServerReply::text(200, "text/plain", ""); });
  auto saved = run(save_download(client_, FileId(7), "leer.txt", folder_, progress()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(fs::file_size(*saved), 0u);
  std::lock_guard lock(mutex_);
  ASSERT_FALSE(steps_.empty());
  EXPECT_EQ(steps_.back().done, 0u);
  // A size of zero is still a known total, so the last step carries 0 and not null.
  EXPECT_EQ(steps_.back().total, std::optional<std::uint64_t>(0));
}

TEST_F(FileTransfers, FailedSavesLeaveNothing) {
  server_.set_rest_handler([](const RecordedRequest& r) {
    if (r.target == "/api/v1/files/7") return ServerReply::text(200, "text/plain", std::string(300000, 'x'));
    return ServerReply::json(404, R"({"code":"not_found","message":"Datei fehlt"})");
  });
  // Refused by the server: no folder, no file.
  auto missing = run(save_download(client_, FileId(8), "a.txt", folder_, nullptr));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_json(), R"({"code":"not_found","detail":"Datei fehlt"})");
  EXPECT_FALSE(fs::exists(folder_));

  // No free name: the transfer ends, nothing new is left.
  fs::create_directories(folder_);
  testing::write_file(folder_ / "r.txt", "old");
  // Takes "r.txt" and each numbered variant up to kMaxNameNumber, so the save finds every
  // candidate in use.
  for (int i = 1; i <= kMaxNameNumber; ++i) testing::write_file(folder_ / ("r (" + std::to_string(i) + ").txt"), "old");
  auto full = run(save_download(client_, FileId(7), "r.txt", folder_, nullptr));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_json(), R"({"code":"save_failed","detail":"kein freier Name"})");
  // "r.txt" plus 999 numbered files. One more would be a temporary file left behind by the failed
  // save.
  EXPECT_EQ(names_in(folder_).size(), 1000u);

  // No download folder: nothing is asked of the server.
  const std::size_t asked = server_.rest_requests().size();
  auto nowhere = run(save_download(client_, FileId(7), "a.txt", std::nullopt, nullptr));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().to_json(), R"({"code":"save_failed","detail":"unknown path"})");
  EXPECT_EQ(server_.rest_requests().size(), asked);
}

// A save slower than an ordinary request may take finishes; one whose server stops sending or
// drops the connection halfway leaves nothing in the folder.
TEST_F(FileTransfers, SavesLastWhileBytesMoveAndLeaveNothingWhenTheyBreakOff) {
  sdk::HttpConfig config;
  config.proxy_from_environment = false;
  // The slow file needs about 20 x 50 ms = 1 s, well over this limit, yet must succeed. Its 50 ms
  // gaps stay far below the idle limit, which is the one that ends a stalled save.
  config.total_timeout = std::chrono::milliseconds(300);
  config.idle_timeout = std::chrono::milliseconds(2000);
  sdk::ApiClient client = *sdk::ApiClient::create(server_.origin(), config);
  client.token = "tok";
  const std::string bytes = random_bytes(200000);
  server_.set_rest_handler([&](const RecordedRequest& r) {
    ServerReply reply = ServerReply::text(200, "application/octet-stream", bytes);
    if (r.target == "/api/v1/files/1") {  // slow: 20 pieces, 50 ms apart
      reply.piece = 10000;
      reply.pace = std::chrono::milliseconds(50);
    } else if (r.target == "/api/v1/files/2") {  // stops sending and keeps the connection
      reply.stall_after = 100000;
    } else {  // drops the connection halfway
      // The header promises 200000 bytes and only 100000 follow, so the client can tell the early
      // end from a complete body.
      reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + bytes.substr(0, 100000);
    }
    return reply;
  });

  auto slow = run(save_download(client, FileId(1), "slow.bin", folder_, nullptr));
  ASSERT_TRUE(slow) << slow.error().to_json();
  EXPECT_TRUE(read_file(*slow) == bytes);

  auto stalled = run(save_download(client, FileId(2), "stalled.bin", folder_, nullptr));
  ASSERT_FALSE(stalled);
  // The 2 s in the text is the idle limit of 2000 ms configured above.
  EXPECT_EQ(stalled.error().to_json(),
            R"({"code":"unreachable","detail":"Server nicht erreichbar: Übertragung stockt: 2 s lang keine Daten"})");

  auto cut = run(save_download(client, FileId(3), "cut.bin", folder_, nullptr));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, ErrorCode::unreachable);
  // The listing includes hidden files, so this also shows that both failed saves removed their
  // temporary files.
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"slow.bin"});
}

// A save whose process is killed halfway leaves no file under the name it was to get: only
// the hidden temporary file of its bytes so far.
TEST_F(FileTransfers, ASaveKilledHalfwayLeavesNoFileUnderItsName) {
  const std::string bytes = random_bytes(400000);
  server_.set_rest_handler([&](const RecordedRequest&) {
    ServerReply reply = ServerReply::text(200, "application/octet-stream", bytes);
    reply.stall_after = 200000;
    return reply;
  });
  // The parent lists this folder while the child may not have got to it yet, and listing a missing
  // folder throws.
  fs::create_directories(folder_);
  const std::string origin = server_.origin();
  const fs::path folder = folder_;
  // A separate process is needed because SIGKILL gives no destructor or handler a chance to clean
  // up. The server stays with the parent, and the child builds its own io_context and client.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    asio::io_context io;
    auto client = *sdk::ApiClient::create(origin, [] {
      sdk::HttpConfig c;
      c.proxy_from_environment = false;
      return c;
    }());
    asio::co_spawn(io, save_download(client, FileId(7), "x.bin", folder, nullptr), asio::detached);
    // The stalled response keeps this call waiting until the kill. Should it return, _exit leaves
    // without running the destructors of the child's fixture copy or going on with the test run.
    io.run();
    ::_exit(0);
  }
  // Size of the temporary file, found by its prefix because the rest of its name is not fixed.
  // Gives 0 until it exists.
  auto written = [&]() -> std::uintmax_t {
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().starts_with(".x.bin.part-")) return fs::file_size(e.path());
    }
    return 0;
  };
  // Everything before the stall has reached the temporary file.
  const bool halfway = testing::eventually([&] { return written() + 1000 >= 200000; }, std::chrono::minutes(2));
  ::kill(child, SIGKILL);
  // The child is killed and reaped before halfway is asserted, so a failed wait leaves no process
  // behind.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(halfway);
  // Had the child ended by itself, the missing "x.bin" would say nothing about a kill.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(fs::exists(folder / "x.bin"));
  const auto names = names_in(folder);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with(".x.bin.part-")) << names[0];
}

TEST_F(FileTransfers, FileBytesDeleteAndAvatar) {
  const std::string bytes = random_bytes(3 << 20);
  server_.set_rest_handler([&](const RecordedRequest& r) {
    if (r.method == "GET" && r.target == "/api/v1/files/7") return ServerReply::text(200, "text/html", bytes);
    if (r.method == "GET" && r.target == "/api/v1/files/8") {
      ServerReply empty;
      return empty;  // 200 without a body or a content type
    }
    return ServerReply::empty(204);
  });
  auto got = run(file_bytes(client_, FileId(7), progress()));
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == bytes);
  expect_whole_bar(bytes.size());
  auto empty = run(file_bytes(client_, FileId(8), nullptr));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  // These calls have no content to return, so an empty 204 becomes a JSON null.
  EXPECT_EQ(run(delete_file(client_, FileId(7))), wire::Value(nullptr));
  EXPECT_EQ(run(set_avatar(client_, FileId(42))), wire::Value(nullptr));
  EXPECT_EQ(run(set_avatar(client_, std::nullopt)), wire::Value(nullptr));
  const auto requests = server_.rest_requests();
  ASSERT_EQ(requests.size(), 5u);
  // The trailing space is followed by an empty body: the delete sends none, and hence no content
  // type either.
  EXPECT_EQ(requests[2].method + " " + requests[2].target + " " + requests[2].body, "DELETE /api/v1/files/7 ");
  EXPECT_EQ(requests[2].header("content-type"), nullptr);
  EXPECT_EQ(requests[3].method + " " + requests[3].target + " " + requests[3].body, R"(PATCH /api/v1/users/@me {"avatar":42})");
  // Removing the avatar sends an explicit null; the key is not left out.
  EXPECT_EQ(requests[4].body, R"({"avatar":null})");
}

TEST_F(FileTransfers, ListAndUsageAreWrittenInTheirOwnKeyOrder) {
  std::string answer;
  // The handler reads answer by reference, so each helper below sets it before its request.
  server_.set_rest_handler([&](const RecordedRequest&) { return ServerReply::json(200, answer); });
  // Gives the value or the error as JSON, so both outcomes can be compared as text.
  auto list = [&](std::string a) {
    answer = std::move(a);
    auto v = run(list_files(client_));
    return v ? wire::to_json(*v) : v.error().to_json();
  };
  auto usage = [&](std::string a) {
    answer = std::move(a);
    auto v = run(storage_usage(client_));
    return v ? wire::to_json(*v) : v.error().to_json();
  };
  EXPECT_EQ(list("[]"), "[]");
  // Covers shuffled keys, unknown keys that are dropped ("extra", "description"), and a usage in
  // array form: ["avatar",4] comes out as an object with "user":4. The size is 2^64 - 1, which a
  // double could not hold exactly.
  EXPECT_EQ(list(R"([{"created_ms":5,"usages":[{"extra":1,"type":"server_icon"},{"message":9,"channel":3,"type":"attachment"},)"
                 R"(["avatar",4],{"type":"emoji","emoji":6},{"type":"server_sound"}],"sha256":"ab","size":18446744073709551615,)"
                 R"("content_type":"image/png","name":"a\"b","uploader":2,"id":1,"description":"x"},)"
                 R"({"id":2,"uploader":2,"name":"n","content_type":"t","size":0,"sha256":"","created_ms":1,"usages":[]}])"),
            R"([{"id":1,"uploader":2,"name":"a\"b","content_type":"image/png","size":18446744073709551615,"sha256":"ab",)"
            R"("created_ms":5,"usages":[{"type":"server_icon"},{"type":"attachment","channel":3,"message":9},)"
            R"({"type":"avatar","user":4},{"type":"emoji","emoji":6},{"type":"server_sound"}]},)"
            R"({"id":2,"uploader":2,"name":"n","content_type":"t","size":0,"sha256":"","created_ms":1,"usages":[]}])");
  EXPECT_EQ(usage(R"({"used_bytes":5})"), R"({"used_bytes":5,"max_storage":null})");
  EXPECT_EQ(usage(R"({"max_storage":null,"used_bytes":5,"x":1})"), R"({"used_bytes":5,"max_storage":null})");
  // The array form is read by position: used bytes first, then the maximum.
  EXPECT_EQ(usage("[5,100]"), R"({"used_bytes":5,"max_storage":100})");

  const std::string undecodable = R"({"code":"unreachable","detail":"Server nicht erreichbar: error decoding response body"})";
  // Left open after seven valid keys, so each case below differs only in what it appends.
  const std::string entry = R"({"id":1,"uploader":2,"name":"n","content_type":"t","size":0,"sha256":"","created_ms":1,)";
  // In order: unknown usage type, null usages, usages missing, avatar without its user, duplicate
  // key, negative id, fractional id.
  const std::vector<std::string> bad_entries = {
      entry + R"("usages":[{"type":"banner"}]})", entry + R"("usages":null})", entry + R"("x":1})",
                                entry + R"("usages":[{"type":"avatar"}]})", entry + R"("usages":[],"usages":[]})",
                                R"({"id":-1,"uploader":2,"name":"n","content_type":"t","size":0,"sha256":"","created_ms":1,"usages":[]})",
                                R"({"id":1.5,"uploader":2,"name":"n","content_type":"t","size":0,"sha256":"","created_ms":1,"usages":[]})"};
  for (const auto& bad : bad_entries) {
    // A valid entry comes first: one bad entry fails the whole list and is not skipped.
    EXPECT_EQ(list("[" + entry + R"("usages":[]},)" + bad + "]"), undecodable) << bad;
  }
  EXPECT_EQ(usage(R"({"max_storage":5})"), undecodable);
  EXPECT_EQ(usage("not json"), undecodable);

  server_.set_rest_handler([](const RecordedRequest&) { return ServerReply::empty(204); });
  // An empty success is a protocol error, kept apart from a body that cannot be decoded.
  const std::string empty = R"({"code":"protocol","detail":"unerwartete Antwort vom Server: leere Antwort"})";
  EXPECT_EQ(list(""), empty);
  EXPECT_EQ(usage(""), empty);
  server_.set_rest_handler([](const RecordedRequest&) { return ServerReply::json(403, R"({"code":"forbidden","message":"nein"})"); });
  EXPECT_EQ(list(""), R"({"code":"forbidden","detail":"nein"})");
}

TEST(ProgressEvents, StepsWithoutAKnownTotalAndWithoutAName) {
  Events events;
  std::vector<std::string> payloads;
  events.listen(std::string(kEventFileProgress), [&](std::string_view p) { payloads.emplace_back(p); });
  // Without a transfer name there is nobody to address, so neither update nor finish sends an
  // event.
  ProgressEvents silent(&events, "");
  silent.update(0, 10);
  silent.finish(10);
  EXPECT_TRUE(payloads.empty());

  ProgressEvents chunked(&events, "c");
  // A total of 0 means unknown, and a step is sent on passing each further MiB. Counting by
  // 100000, the first value past 1048576 is 1100000 and the first past 2097152 is 2100000. The
  // loop ends at 5200000, still short of 5 MiB, so the last event comes from finish, which also
  // supplies the total.
  for (std::uint64_t done = 0; done <= (5u << 20); done += 100000) chunked.update(done, 0);
  chunked.finish(5u << 20);
  const std::vector<std::string> expected = {
      R"({"transfer":"c","done":0,"total":null})",       R"({"transfer":"c","done":1100000,"total":null})",
      R"({"transfer":"c","done":2100000,"total":null})", R"({"transfer":"c","done":3200000,"total":null})",
      R"({"transfer":"c","done":4200000,"total":null})", R"({"transfer":"c","done":5242880,"total":5242880})"};
  EXPECT_EQ(payloads, expected);
}

TEST(ProgressEvents, TransferNames) {
  EXPECT_TRUE(is_transfer_name("upload-7"));
  EXPECT_TRUE(is_transfer_name(std::string(128, 'x')));
  // Rejected are the empty name, a space, a control character, a non-ASCII letter, and 129
  // characters, one over the longest accepted length.
  for (const std::string& bad : {std::string(), std::string("a b"), std::string("tab\t"), std::string("ü"),
                                 std::string(129, 'x')}) {
    EXPECT_FALSE(is_transfer_name(bad));
  }
}

}  // namespace
}  // namespace korvane::desktop
