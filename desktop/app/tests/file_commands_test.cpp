// The file and sound commands through the dispatcher, and what files_upload reads of its call.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "image_fixtures.hpp"
#include "korvane/desktop/app.hpp"
#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/file_commands.hpp"
#include "korvane/desktop/image_metadata.hpp"
#include "korvane/desktop/own_sounds.hpp"
#include "korvane/desktop/platform.hpp"
#include "korvane/desktop/runtime.hpp"
#include "fakes.hpp"
#include "test_support.hpp"

namespace korvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Flattens a reply into one string, so a single EXPECT_EQ checks both its kind and its content.
// The prefix keeps the kinds apart: an error gives "err " and its JSON, raw data gives "bytes "
// and the data itself, and a wire value gives "ok " and its JSON.
std::string text_of(const Reply& r) {
  if (!r) return "err " + wire::to_json(r.error());
  if (const auto* bytes = std::get_if<Bytes>(&*r)) return "bytes " + bytes->data;
  return "ok " + wire::to_json(std::get<wire::Value>(*r));
}

class FileCommands : public ::testing::Test {
 protected:
  FileCommands() {
    app.dirs.base = BaseDirs{dir / "cfg", dir / "data", dir / "data/logs"};
    app.opener = &opener;
    setup_sessions(app, runtime.executor(), nullptr, {});
    // The download folder is passed as a function, so it is looked up when a command needs it and
    // not at registration.
    register_file_commands(dispatcher, app.file_commands(), {[this] { return std::optional(downloads); }});
  }

  // Works only for commands that answer before invoke returns, since the callback writes into a
  // local variable. A name the dispatcher does not know gives "unknown", and a call without a
  // reply by then gives "unanswered".
  std::string call(std::string_view name, Args args) {
    std::optional<Reply> reply;
    if (!dispatcher.invoke(name, std::move(args), [&](Reply r) { reply = std::move(r); })) return "unknown";
    return reply ? text_of(*reply) : "unanswered";
  }
  // The text must be valid JSON, because the parse result is unwrapped with value().
  std::string call(std::string_view name, std::string_view json) {
    return call(name, Args(name, wire::parse(json).value()));
  }
  std::string set_sound(std::string bytes, Headers headers = {{"event", "mention"}}) {
    return call("sounds_own_set", Args("sounds_own_set", RawBody{std::move(bytes), std::move(headers)}));
  }
  // Builds the path without asking the app, so the tests check the disk independently. It holds
  // only while no profile is set.
  fs::path sound_file(const std::string& event) const { return dir / "cfg" / "sounds" / event; }

  TempDir dir;
  // canonical needs an existing path, so it is applied to the temporary folder alone and
  // "Downloads" is appended afterwards; the folder itself is made by the test that needs it. The
  // initializer reads `dir`, which therefore has to be declared earlier.
  fs::path downloads = fs::canonical(dir.path()) / "Downloads";
  LogCapture log;
  testing::FakeOpener opener;
  App app;
  Runtime runtime{1};
  Dispatcher dispatcher{runtime};
};

// An empty sound gets this answer too, not only one above the limit.
const std::string kTooLarge = R"(err {"code":"file_too_large","detail":"höchstens 1048576 Bytes"})";
const std::string kUnknownEvent = R"(err {"code":"invalid_input","detail":"unbekanntes Ereignis"})";

// Walks the size limit from both sides: exactly kMaxOwnSoundBytes is stored, one byte more is
// refused, and so is an empty body. The refusals must leave the stored sound untouched.
TEST_F(FileCommands, OwnSoundSizesAndReplacing) {
  const std::string full(kMaxOwnSoundBytes, 'a');
  EXPECT_EQ(set_sound(full), "ok null");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both megabyte strings.
  EXPECT_TRUE(read_file(sound_file("mention")) == full);
  EXPECT_EQ(set_sound(full + "b"), kTooLarge);
  EXPECT_EQ(set_sound(""), kTooLarge);
  EXPECT_TRUE(read_file(sound_file("mention")) == full);
  EXPECT_EQ(set_sound("ogg"), "ok null");
  EXPECT_EQ(call("sounds_own_get", R"({"event":"mention"})"), "bytes ogg");
  // A shorter sound has to replace the longer one completely: "x" after "ogg" must read back as
  // "x", not "xgg".
  EXPECT_EQ(set_sound("x"), "ok null");
  EXPECT_EQ(call("sounds_own_get", R"({"event":"mention"})"), "bytes x");
  EXPECT_FALSE(fs::exists(sound_file("mention.tmp")));
  EXPECT_TRUE(log.console().empty());
}

// Reading a sound that was not set is an error, while removing it succeeds, so a caller may remove
// without looking first.
TEST_F(FileCommands, MissingSoundsAndUnknownEvents) {
  EXPECT_EQ(call("sounds_own_get", R"({"event":"kick"})"), R"(err {"code":"not_found","detail":null})");
  EXPECT_EQ(call("sounds_own_remove", R"({"event":"kick"})"), "ok null");
  EXPECT_EQ(set_sound("k", {{"Event", "kick"}}), "ok null");  // header names match without case
  EXPECT_EQ(call("sounds_own_remove", R"({"event":"kick"})"), "ok null");
  EXPECT_FALSE(fs::exists(sound_file("kick")));
  EXPECT_TRUE(log.console().empty());

  for (const std::string name : {"Mention", "voice-join", ""}) {
    // Plain concatenation is enough here, as none of the names contains a quote or a backslash.
    const std::string json = "{\"event\":\"" + name + "\"}";
    EXPECT_EQ(call("sounds_own_get", json), kUnknownEvent) << name;
    EXPECT_EQ(call("sounds_own_remove", json), kUnknownEvent) << name;
    EXPECT_EQ(set_sound("x", {{"event", name}}), kUnknownEvent) << name;
  }
  const std::string no_event = R"(err {"code":"invalid_input","detail":"event"})";
  EXPECT_EQ(set_sound("x", {}), no_event);
  // The body is empty as well, which alone would answer kTooLarge. Getting the header error shows
  // that the event is checked before the size.
  EXPECT_EQ(set_sound("", {{"event", "mention\x01"}}), no_event);
  EXPECT_EQ(call("sounds_own_set", R"({"event":"mention"})"), no_event);  // a JSON call has no headers
  // A missing JSON argument is answered with a plain string, not with a code and detail object.
  EXPECT_EQ(call("sounds_own_get", "{}"),
            R"(err "invalid args `event` for command `sounds_own_get`: command sounds_own_get missing required key event")");
}

TEST_F(FileCommands, SoundsLiveInTheProfilesFolder) {
  // Set after the commands were registered, so the sound folder has to be worked out again for
  // each call.
  app.dirs.profile = "test";
  EXPECT_EQ(set_sound("p"), "ok null");
  EXPECT_EQ(read_file(dir / "cfg" / "profiles" / "test" / "sounds" / "mention"), "p");
  EXPECT_FALSE(fs::exists(sound_file("mention")));
  app.dirs.base = BaseDirs{};
  EXPECT_EQ(set_sound("p"), R"(err {"code":"internal","detail":"Konfigurationsordner fehlt"})");
}

// Lets the write of a new sound fail midway through a file size limit. The old sound must survive,
// which rules out writing straight over it.
TEST_F(FileCommands, AFailedWriteKeepsTheOldSound) {
  EXPECT_EQ(set_sound("old sound"), "ok null");
  struct sigaction ignore {}, previous {};
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with EFBIG instead, the error 27 expected below.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit limit{}, saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // 4096 bytes are enough for "old sound" but not for the 100000 new bytes.
  limit.rlim_cur = 4096;
  // The hard limit stays as it was, since an unprivileged process could not raise it again.
  limit.rlim_max = saved.rlim_max;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // The result is only stored here and compared after the limit and the signal handling are
  // restored. Both apply to the whole process, so they would also affect what the test framework
  // writes.
  const std::string result = set_sound(std::string(100000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(result, R"j(err {"code":"internal","detail":"File too large (os error 27)"})j");
  EXPECT_EQ(read_file(sound_file("mention")), "old sound");
  EXPECT_FALSE(fs::exists(sound_file("mention.tmp")));
  const auto lines = log.console();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("korvane_client_lib::sounds: Eigener Ton: File too large (os error 27)"), std::string::npos)
      << lines[0];
}

TEST_F(FileCommands, RevealGoesToTheOpener) {
  fs::create_directories(downloads);
  write_file(downloads / "x.txt", "x");
  EXPECT_EQ(call("files_reveal", "{\"path\":\"" + (downloads / "x.txt").string() + "\"}"), "ok null");
  EXPECT_EQ(opener.revealed, std::vector<std::string>{(downloads / "x.txt").string()});
  // A path below a subfolder is refused even though it begins with the download folder.
  EXPECT_EQ(call("files_reveal", "{\"path\":\"" + (downloads / "sub/x.txt").string() + "\"}"),
            R"(err {"code":"invalid_input","detail":"nicht im Download-Ordner"})");
}

// Calls read_upload_request directly, without a dispatcher or a session, so these tests see only
// how headers and body are read.
std::expected<UploadRequest, UiError> upload(Headers headers, std::string body = "body") {
  Args args("files_upload", RawBody{std::move(body), std::move(headers)});
  return read_upload_request(args);
}

// The value must be a whole unsigned 32-bit number, with one leading plus allowed. 4294967295 is
// the largest; 4294967296 has to be refused and not wrap around to 0. Blanks are not trimmed.
TEST(UploadRequest, InstanceHeader) {
  EXPECT_EQ(upload({{"instance", "+7"}})->instance, 7u);
  EXPECT_EQ(upload({{"Instance", "4294967295"}})->instance, 4294967295u);
  const UiError bad(ErrorCode::invalid_input, "instance");
  for (const std::string value : {"4294967296", "-1", "+", "-", "7 ", " 7", "", "0x7", "++7", "7\t"}) {
    EXPECT_EQ(upload({{"instance", value}}).error(), bad) << value;
  }
  EXPECT_EQ(upload({}).error(), bad);
  EXPECT_EQ(upload({{"instance", "7\xC3\xA4"}}).error(), bad);
  // The header check comes first; a JSON call has no headers at all.
  Args json("files_upload", wire::parse(R"({"instance":7})").value());
  EXPECT_EQ(read_upload_request(json).error(), bad);
}

// Percent sequences are decoded, and incomplete or non-hex ones stay as they are. The byte from
// %FF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. A plus stays a plus. Unlike the
// instance, a missing name is no error.
TEST(UploadRequest, NameHeader) {
  const std::pair<std::string, std::string> rows[] = {
      {"a%2Fb", "a/b"},          {"100%", "100%"},          {"%zz", "%zz"},     {"%FF", "\xEF\xBF\xBD"},
      {"%C3%9Cbung.png", "Übung.png"}, {"%c3%bc", "ü"},     {"a%2", "a%2"},     {"", ""},
      {"a+b c", "a+b c"},
  };
  for (const auto& [value, name] : rows) EXPECT_EQ(upload({{"instance", "1"}, {"name", value}})->name, name) << value;
  EXPECT_EQ(upload({{"instance", "1"}})->name, "");
  EXPECT_EQ(upload({{"instance", "1"}, {"name", "a\x01"}})->name, "");  // not usable: empty
}

TEST(UploadRequest, StripMetadataHeaderAndBody) {
  using namespace testing;
  const std::string jpeg = kSoi + segment(0xE1, exif_payload(true, 1, "GPS")) + segment(0xDA, std::string(6, '\1')) + "data";
  const std::string stripped = strip_metadata(jpeg);
  // If stripping changed nothing, the comparisons below could not tell a stripped body from an
  // untouched one.
  ASSERT_NE(stripped, jpeg);
  EXPECT_EQ(upload({{"instance", "1"}, {"strip-metadata", "0"}}, jpeg)->body, jpeg);
  // Only the exact value "0" keeps the metadata. Other values, even "00" or " 0", strip it, as
  // does a missing header.
  for (const std::string value : {"00", "false", "1", " 0", ""}) {
    EXPECT_EQ(upload({{"instance", "1"}, {"strip-metadata", value}}, jpeg)->body, stripped) << value;
  }
  EXPECT_EQ(upload({{"instance", "1"}}, jpeg)->body, stripped);
  EXPECT_EQ(upload({{"instance", "1"}}, "%PDF-1.7 not an image")->body, "%PDF-1.7 not an image");
  EXPECT_EQ(upload({{"instance", "1"}}, "")->body, "");
}

// A missing transfer name is fine and reads as empty, but one with a space fails the whole
// request.
TEST(UploadRequest, TransferName) {
  EXPECT_EQ(upload({{"instance", "1"}})->transfer, "");
  EXPECT_EQ(upload({{"instance", "1"}, {"transfer", "up-3"}})->transfer, "up-3");
  EXPECT_EQ(upload({{"instance", "1"}, {"transfer", "a b"}}).error(), UiError(ErrorCode::invalid_input, "transfer"));
}

}  // namespace
}  // namespace korvane::desktop
