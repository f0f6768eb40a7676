// The file commands of an instance through the dispatcher, against the local instance server on
// loopback: uploads as raw-body calls, saves into the download folder, reading, deleting, the
// avatar, the list and the usage, with their refusals and their progress events.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>

#include "command_test.hpp"
#include "image_fixtures.hpp"
#include "korvane/desktop/file_commands.hpp"
#include "korvane/desktop/file_transfers.hpp"
#include "korvane/desktop/image_metadata.hpp"
#include "korvane/testing/instance_server.hpp"
#include "korvane/wire/reader.hpp"

namespace korvane::desktop {
namespace {

namespace fs = std::filesystem;
using korvane::testing::LocalInstanceServer;
using korvane::testing::RecordedRequest;
using korvane::testing::Reply;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The generator is seeded and its sequence is fixed by the C++ standard, so a given seed gives the
// same bytes on each run. Each byte is the low eight bits of one output.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// One progress event. `total` is empty where the event carried null.
struct Step {
  std::uint64_t done;
  std::optional<std::uint64_t> total;
};

// Signed in (instance 1) to the local instance server, which answers through `serve`; files
// are saved into `downloads`, or nowhere once it is unset.
class InstanceFiles : public testing::CommandTest {
 protected:
  InstanceFiles() {
    // `serve` runs with the mutex held, so an answer function must not lock it or call
    // answer_with: std::mutex is not recursive and the call would hang.
    server.set_rest_handler([this](const RecordedRequest& r) {
      std::lock_guard lock(mutex);
      return serve(r);
    });
    register_file_commands(*dispatcher, app.file_commands(), {[this]() -> std::optional<fs::path> {
                             std::lock_guard lock(mutex);
                             // Read anew for each lookup, so resetting `downloads` in a test takes
                             // effect on the next save.
                             return downloads;
                           }});
    // Collects the progress events by transfer name. All three fields must be present, as the
    // pointers from find are used unchecked; only `total` may be null.
    app.events.listen(std::string(kEventFileProgress), [this](std::string_view payload) {
      auto v = wire::parse(payload).value();
      const wire::Value* total = v.find("total");
      std::lock_guard lock(mutex);
      // The entry appears with a transfer's first event, so steps.size() is the number of
      // transfers that reported anything.
      steps[v.find("transfer")->as_string()].push_back(
          Step{*wire::read_value<std::uint64_t>(*v.find("done")),
               total->is_null() ? std::nullopt : std::optional(*wire::read_value<std::uint64_t>(*total))});
    });
    // The tests write "instance":1 into their calls, so this instance has to get the id 1.
    instance = add_instance(server.origin(), "tok-files");
  }

  // Swaps the answer under the lock, so a request sees either the old function or the new one. It
  // stays in force until the next call.
  void answer_with(std::function<Reply(const RecordedRequest&)> f) {
    std::lock_guard lock(mutex);
    serve = std::move(f);
  }

  std::string upload(std::string body, Headers headers) {
    return text_of(invoke("files_upload", Args("files_upload", RawBody{std::move(body), std::move(headers)})));
  }

  // The transfer's events: in order, from its start to 100 % of `size`.
  void expect_whole_bar(const std::string& transfer, std::uint64_t size) {
    // The assertion below returns from this helper only; the calling test goes on.
    std::lock_guard lock(mutex);
    const auto& s = steps[transfer];
    ASSERT_GE(s.size(), 3u) << transfer;
    // Bounds the number of events for transfers of several megabytes, so progress cannot be
    // reported for every small chunk.
    EXPECT_LE(s.size(), 102u);
    // The bar has to start near zero: for 6 MiB, 6291456 / 50 allows at most 125828 bytes in the
    // first event. The division needs a size of at least 50, or the limit is 0 and nothing passes.
    EXPECT_LT(s.front().done, size / 50);
    for (std::size_t i = 1; i < s.size(); ++i) {
      // Equal neighbours are allowed; only going backwards is an error.
      EXPECT_LE(s[i - 1].done, s[i].done) << transfer << " " << i;
      // An event on the way may lack the total, but one that has it must name the full size. The
      // last event needs it in any case.
      if (s[i].total) {
        EXPECT_EQ(*s[i].total, size) << transfer << " " << i;
      }
    }
    EXPECT_EQ(s.back().done, size);
    EXPECT_EQ(s.back().total, std::optional(size));
  }

  // Gives one line per request as method, target and body. Without a body the line ends in a
  // space, which is why expected values such as "GET /api/v1/files " have one too.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server.rest_requests()) out.push_back(r.method + " " + r.target + " " + r.body);
    return out;
  }

  LocalInstanceServer server;
  std::mutex mutex;
  // Until answer_with is called, each request gets an empty 204.
  std::function<Reply(const RecordedRequest&)> serve = [](const RecordedRequest&) { return Reply::empty(204); };
  std::optional<fs::path> downloads = dir.path() / "Downloads";
  std::map<std::string, std::vector<Step>> steps;
  InstanceId instance = 0;
};

// Follows four uploads from the raw-body call to the request the server received. The server's
// answer holds more than the id, in another order, and only the id 42 comes back.
TEST_F(InstanceFiles, UploadStripsSendsAndReportsProgress) {
  answer_with([](const RecordedRequest& r) {
    if (r.method == "POST" && r.target == "/api/v1/files") return Reply::json(201, R"({"size":1,"id":42})");
    return Reply::json(404, "{}");
  });
  const std::string big = random_bytes(6 << 20, 21);
  // The name is decoded from the call's header and encoded again for x-filename, so the slash must
  // still arrive as %2F and not split the name.
  EXPECT_EQ(upload(big, {{"Instance", "+1"}, {"name", "gro%C3%9F%20und%2Fklein.bin"}, {"transfer", "up-1"}}), "ok 42");
  using namespace testing;
  const std::string photo = kSoi + segment(0xE1, exif_payload(true, 1, "GPS 52N")) + segment(0xDA, std::string(6, '\1')) +
                            "scan" + kEoi;
  EXPECT_EQ(upload(photo, {{"instance", "1"}, {"name", "foto.jpg"}}), "ok 42");
  EXPECT_EQ(upload(photo, {{"instance", "1"}, {"name", "foto.jpg"}, {"strip-metadata", "0"}}), "ok 42");
  // Neither the name nor the content is required: an empty file without a name is sent with an
  // empty x-filename.
  EXPECT_EQ(upload("", {{"instance", "1"}}), "ok 42");

  // Each upload has been answered before the next begins, so the requests stand in the order of
  // the calls.
  const auto sent = server.rest_requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(*sent[0].header("x-filename"), "gro%C3%9F%20und%2Fklein.bin");
  EXPECT_EQ(*sent[0].header("authorization"), "Bearer tok-files");
  EXPECT_TRUE(sent[0].body == big);
  EXPECT_EQ(sent[1].body, strip_metadata(photo));
  // Looks for the text itself, because the comparison above would also pass if strip_metadata
  // removed nothing.
  EXPECT_EQ(sent[1].body.find("GPS 52N"), std::string::npos);
  EXPECT_EQ(sent[2].body, photo);
  EXPECT_EQ(*sent[3].header("x-filename"), "");
  EXPECT_EQ(sent[3].body, "");
  expect_whole_bar("up-1", big.size());
  std::lock_guard lock(mutex);
  EXPECT_EQ(steps.size(), 1u);  // no transfer name, no events
  EXPECT_TRUE(warnings().empty());
}

// Separates uploads refused before anything is sent, which log nothing, from those the server
// turns down, which log one warning each.
TEST_F(InstanceFiles, UploadRefusals) {
  answer_with([](const RecordedRequest& r) {
    // The file name selects the answer. Any other name gets an empty 204, which carries no id and
    // so ends in a decoding error.
    if (r.header("x-filename") && *r.header("x-filename") == "verboten") {
      return Reply::json(403, R"({"code":"forbidden","message":"kein Recht"})");
    }
    return Reply::empty(204);
  });
  struct Row {
    std::optional<std::string> body;  // none: a JSON call
    Headers headers;
    std::string answer;
    // How many warnings this row adds, not the total so far.
    std::size_t warnings;
  };
  const std::vector<Row> rows = {
      {"x", {{"instance", "7"}}, R"(err {"code":"not_connected","detail":null})", 0},
      {"x", {{"instance", "4294967296"}}, R"(err {"code":"invalid_input","detail":"instance"})", 0},
      {"x", {}, R"(err {"code":"invalid_input","detail":"instance"})", 0},
      {std::nullopt, {}, R"(err {"code":"invalid_input","detail":"instance"})", 0},
      {"x", {{"instance", "1"}, {"transfer", "zu viel"}}, R"(err {"code":"invalid_input","detail":"transfer"})", 0},
      {"x", {{"instance", "1"}, {"name", "verboten"}}, R"(err {"code":"forbidden","detail":"kein Recht"})", 1},
      {"x", {{"instance", "1"}, {"name", "leer"}},
       R"(err {"code":"unreachable","detail":"Server nicht erreichbar: error decoding response body"})", 1},
  };
  std::size_t made = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    const std::size_t warned = warnings().size();
    const std::string answer =
        row.body ? upload(*row.body, row.headers) : text_of(invoke("files_upload", Args("files_upload", wire::Value(wire::Object{}))));
    EXPECT_EQ(answer, row.answer);
    EXPECT_EQ(warnings().size(), warned + row.warnings);
    // In this table a warning appears exactly where the server was asked, so the same number tells
    // whether a request is expected.
    if (row.warnings > 0) ++made;
    EXPECT_EQ(server.rest_requests().size(), made);
  }
}

TEST_F(InstanceFiles, SaveAndReadWithProgress) {
  const std::string bytes = random_bytes(5 << 20, 22);
  answer_with([&bytes](const RecordedRequest& r) {
    if (r.target == "/api/v1/files/7") return Reply::text(200, "text/html", bytes);
    if (r.target == "/api/v1/files/8") return Reply::text(200, "application/octet-stream", "");
    return Reply::json(404, R"({"code":"not_found","message":"Datei fehlt"})");
  });
  const fs::path folder = *downloads;
  // Only the last part of the path survives and the colon becomes an underscore, so
  // "../../etc/pass:wd" is saved as "pass_wd" inside the folder.
  EXPECT_EQ(call("files_save", R"({"instance":1,"file":7,"name":"../../etc/pass:wd","transfer":"down-1"})"),
            "ok " + wire::to_json(wire::Value((folder / "pass_wd").string())));
  EXPECT_TRUE(testing::read_file(folder / "pass_wd") == bytes);
  expect_whole_bar("down-1", bytes.size());
  // Nothing usable is left of a name made of dots, so the file is called "download". Its empty
  // content still has to produce a file.
  EXPECT_EQ(call("files_save", R"({"instance":1,"file":8,"name":"..."})"),
            "ok " + wire::to_json(wire::Value((folder / "download").string())));
  EXPECT_EQ(fs::file_size(folder / "download"), 0u);

  // Uses invoke instead of call to compare the bytes themselves. The assertion covers both a
  // missing reply and an error before the double dereference below.
  auto got = invoke("files_get", Args("files_get", wire::parse(R"({"instance":1,"file":7,"transfer":"get-1"})").value()));
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(std::get<Bytes>(**got).data == bytes);
  expect_whole_bar("get-1", bytes.size());
  EXPECT_EQ(call("files_get", R"({"instance":1,"file":8})"), "bytes 0");
  EXPECT_TRUE(warnings().empty());

  const std::string missing = R"(err {"code":"not_found","detail":"Datei fehlt"})";
  // File 9 gets the 404, whose code and message are passed on in the error. Each of the two calls
  // logs one warning.
  EXPECT_EQ(call("files_get", R"({"instance":1,"file":9})"), missing);
  EXPECT_EQ(call("files_save", R"({"instance":1,"file":9,"name":"neu.txt"})"), missing);
  EXPECT_EQ(warnings().size(), 2u);
  // A failed download must not leave an empty or partial file under the wanted name.
  EXPECT_FALSE(fs::exists(folder / "neu.txt"));

  // The refusals from here on must happen before the server is asked, so this count stays the same
  // to the end.
  const std::size_t made = server.rest_requests().size();
  EXPECT_EQ(call("files_save", R"({"instance":2,"file":7,"name":"a"})"), R"(err {"code":"not_connected","detail":null})");
  EXPECT_EQ(call("files_get", R"({"instance":1,"file":7,"transfer":""})"), R"(err {"code":"invalid_input","detail":"transfer"})");
  EXPECT_EQ(call("files_save", R"({"instance":1,"file":7})"),
            R"(err "invalid args `name` for command `files_save`: command files_save missing required key name")");
  {
    std::lock_guard lock(mutex);
    downloads.reset();
  }
  // The server would deliver file 7, but the folder is looked up first, so nothing is downloaded
  // that could not be stored.
  EXPECT_EQ(call("files_save", R"({"instance":1,"file":7,"name":"a"})"),
            R"(err {"code":"save_failed","detail":"unknown path"})");
  EXPECT_EQ(server.rest_requests().size(), made);
  // Of the four refusals above, only the missing folder is logged; it follows the two warnings for
  // file 9.
  ASSERT_EQ(warnings().size(), 3u);
  EXPECT_NE(warnings()[2].find("korvane_client_lib::files: Datei speichern: unknown path"), std::string::npos) << warnings()[2];
}

// Two threads save under the same name, and choosing a free name must not let both take
// "bild.png". One of them has to move on to "bild (1).png".
TEST_F(InstanceFiles, TwoSavesOfOneNameAtOnce) {
  const std::string bytes = random_bytes(3 << 20, 23);
  answer_with([&bytes](const RecordedRequest&) { return Reply::text(200, "image/png", bytes); });
  std::vector<std::future<std::string>> saves;
  for (int i = 0; i < 2; ++i) {
    saves.push_back(std::async(std::launch::async, [this] {
      return call("files_save", R"({"instance":1,"file":7,"name":"bild.png"})");
    }));
  }
  // Which thread gets the plain name is open, so the answers are compared as a set. Two equal
  // answers would shrink to one entry and fail the test.
  std::set<std::string> answers;
  // get waits for each save, so both files are finished when they are read below.
  for (auto& s : saves) answers.insert(s.get());
  EXPECT_EQ(answers, (std::set<std::string>{"ok " + wire::to_json(wire::Value((*downloads / "bild.png").string())),
                                            "ok " + wire::to_json(wire::Value((*downloads / "bild (1).png").string()))}));
  EXPECT_TRUE(testing::read_file(*downloads / "bild.png") == bytes);
  EXPECT_TRUE(testing::read_file(*downloads / "bild (1).png") == bytes);
}

TEST_F(InstanceFiles, DeleteAvatarListAndUsage) {
  // Has shuffled fields, the unknown fields "x" and "extra", the largest 64-bit size, and a usage
  // written as an array. The command must answer with a fixed field order and turn ["avatar",4]
  // into an object with type and user.
  std::string list_answer = R"([{"created_ms":5,"usages":[{"extra":1,"type":"server_icon"},["avatar",4]],"sha256":"ab",)"
                            R"("size":18446744073709551615,"content_type":"image/png","name":"a","uploader":2,"id":1,"x":0}])";
  // Holds the list text by reference, so a later assignment to it changes what the server answers.
  answer_with([&list_answer](const RecordedRequest& r) {
    if (r.target == "/api/v1/files/9") return Reply::json(403, R"({"code":"forbidden","message":"nicht deine"})");
    if (r.method == "GET" && r.target == "/api/v1/files") return Reply::json(200, list_answer);
    if (r.method == "GET" && r.target == "/api/v1/files/usage") return Reply::json(200, R"({"used_bytes":5})");
    return Reply::empty(204);
  });
  struct Row {
    // `request` has the form that requests() gives. An empty one means the call must be refused
    // without asking the server.
    std::string command, args, request, answer;
  };
  const std::string not_connected = R"(err {"code":"not_connected","detail":null})";
  // An avatar that is null and one that is left out both clear it by sending null. A negative or
  // fractional id already fails as an argument. A usage answer without a maximum is filled up with
  // null.
  const std::vector<Row> rows = {
      {"files_delete", R"({"instance":1,"file":7})", "DELETE /api/v1/files/7 ", "ok null"},
      {"files_delete", R"({"instance":1,"file":9})", "DELETE /api/v1/files/9 ", R"(err {"code":"forbidden","detail":"nicht deine"})"},
      {"files_delete", R"({"instance":1,"file":-7})", "",
       R"(err "invalid args `file` for command `files_delete`: invalid value: integer `-7`, expected u64")"},
      {"files_delete", R"({"instance":3,"file":7})", "", not_connected},
      {"files_set_avatar", R"({"instance":1,"file":42})", R"(PATCH /api/v1/users/@me {"avatar":42})", "ok null"},
      {"files_set_avatar", R"({"instance":1,"file":null})", R"(PATCH /api/v1/users/@me {"avatar":null})", "ok null"},
      {"files_set_avatar", R"({"instance":1})", R"(PATCH /api/v1/users/@me {"avatar":null})", "ok null"},
      {"files_set_avatar", R"({"instance":1,"file":1.5})", "",
       R"(err "invalid args `file` for command `files_set_avatar`: invalid type: floating point `1.5`, expected u64")"},
      {"files_list", R"({"instance":1})", "GET /api/v1/files ",
       R"(ok [{"id":1,"uploader":2,"name":"a","content_type":"image/png","size":18446744073709551615,"sha256":"ab",)"
       R"("created_ms":5,"usages":[{"type":"server_icon"},{"type":"avatar","user":4}]}])"},
      {"files_list", R"({"instance":3})", "", not_connected},
      {"files_list", "{}", "", R"(err "invalid args `instance` for command `files_list`: command files_list missing required key instance")"},
      {"files_usage", R"({"instance":1})", "GET /api/v1/files/usage ", R"(ok {"used_bytes":5,"max_storage":null})"},
      {"files_usage", R"({"instance":"1"})", "",
       R"(err "invalid args `instance` for command `files_usage`: invalid type: string \"1\", expected u32")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command + " " + row.args);
    const auto made = requests();
    const std::size_t warned = warnings().size();
    EXPECT_EQ(call(row.command, row.args), row.answer);
    const auto after = requests();
    if (row.request.empty()) {
      EXPECT_EQ(after.size(), made.size());
    } else {
      // Has to be an assertion that stops the test, because back() below needs at least one
      // request.
      ASSERT_EQ(after.size(), made.size() + 1);
      EXPECT_EQ(after.back(), row.request);
    }
    // A warning is due only where a sent request was answered with an error. Argument errors begin
    // with err and a quote instead of a brace, and not_connected has no request, so neither
    // counts.
    EXPECT_EQ(warnings().size(), warned + (row.answer.starts_with("err {") && !row.request.empty() ? 1 : 0));
  }

  // One bad usage fails the whole list; an empty answer is a protocol error.
  list_answer = R"([{"id":1,"uploader":2,"name":"a","content_type":"t","size":0,"sha256":"","created_ms":1,"usages":[{"type":"banner"}]}])";
  EXPECT_EQ(call("files_list", R"({"instance":1})"),
            R"(err {"code":"unreachable","detail":"Server nicht erreichbar: error decoding response body"})");
  answer_with([](const RecordedRequest&) { return Reply::empty(204); });
  // Here an empty 204 is reported as a protocol error, unlike in files_upload, where it counts as
  // an undecodable body.
  for (const std::string command : {"files_list", "files_usage"}) {
    EXPECT_EQ(call(command, R"({"instance":1})"),
              R"(err {"code":"protocol","detail":"unerwartete Antwort vom Server: leere Antwort"})");
  }
}

}  // namespace
}  // namespace korvane::desktop
