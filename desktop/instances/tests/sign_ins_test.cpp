/*
 * Checks how remembered sign-ins are kept: the JSON text that is read and written, and the object
 * that saves them in a folder while their tokens go to a secret store. The first two tests call
 * the reader and the writer directly. The others build a SavedSignIns over a temporary folder and
 * a fake store, queue saves and run flush() to its end before they look at the files, the store
 * and the captured console. They take the expected file contents from write_sign_ins, whose exact
 * text is spelled out once.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>

#include "fakes.hpp"
#include "korvane/desktop/sign_ins.hpp"
#include "test_support.hpp"

namespace korvane::desktop {
namespace {

namespace fs = std::filesystem;

template <class T>
T run(boost::asio::awaitable<T> op) {
  // The context is local and run() returns when the coroutine and its handler are done, so out is
  // filled before it is read.
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
  io.run();
  return std::move(*out);
}

void run(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(op), [](std::exception_ptr) {});
  io.run();
}

// lstat looks at the path itself, so a link left in place of the file would show its own mode, not
// its target's. The mask drops the file type and keeps the mode bits: 0100600 gives 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SignInsFile, ReaderAcceptsTheFileAndNothingElse) {
  using S = SignInFile;
  struct Case {
    const char* name;
    std::string text;
    S state;
    std::vector<SavedSignIn> entries;
  };
  // The first text also holds the unknown keys x and y, entries with their keys in different
  // order, a null name and a space at the end, and all of that is accepted. A null name and a
  // missing one both read as nullopt.
  const std::vector<Case> cases = {
      {"entries with and without token and name",
       R"({"x":1,"version":1,"accounts":[{"server_url":"https://a","username":"u","token":"t","name":"N","y":[]},)"
       R"({"username":"v","server_url":"http://b:1","name":null},{"server_url":"s","username":"w"}]} )",
       S::ok,
       {{"https://a", "u", "t", "N"}, {"http://b:1", "v", std::nullopt, std::nullopt}, {"s", "w", std::nullopt, std::nullopt}}},
      {"empty list", R"({"version":1,"accounts":[]})", S::ok, {}},
      {"version 2", R"({"version":2,"accounts":[]})", S::unusable, {}},
      {"version as text", R"({"version":"1","accounts":[]})", S::unusable, {}},
      {"no accounts", R"({"version":1})", S::unusable, {}},
      {"key twice", R"({"version":1,"version":1,"accounts":[]})", S::unusable, {}},
      {"entry without user name", R"({"version":1,"accounts":[{"server_url":"x"}]})", S::unusable, {}},
      {"entry key twice", R"({"version":1,"accounts":[{"server_url":"x","username":"u","name":"a","name":"b"}]})",
       S::unusable, {}},
      {"trailing text", R"({"version":1,"accounts":[]}x)", S::unusable, {}},
      {"not JSON", "", S::unusable, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadSignIns read = parse_sign_ins(c.text);
    EXPECT_EQ(read.state, c.state);
    // An unusable text gives no entries at all, not even the ones read before the mistake was
    // found.
    EXPECT_EQ(read.entries, c.entries);
  }
}

TEST(SignInsFile, WrittenFormWithoutTokens) {
  // The token geheim is passed in but must not show up in the text, while a missing name is
  // written as null. No line break follows the last brace.
  EXPECT_EQ(write_sign_ins({{"https://a.example", "anna", "geheim", "Hafen \"Süd\""}, {"http://b:8080", "ben", std::nullopt, std::nullopt}}),
            "{\n"
            "  \"version\": 1,\n"
            "  \"accounts\": [\n"
            "    {\n"
            "      \"server_url\": \"https://a.example\",\n"
            "      \"username\": \"anna\",\n"
            "      \"name\": \"Hafen \\\"Süd\\\"\"\n"
            "    },\n"
            "    {\n"
            "      \"server_url\": \"http://b:8080\",\n"
            "      \"username\": \"ben\",\n"
            "      \"name\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(write_sign_ins({}), "{\n  \"version\": 1,\n  \"accounts\": []\n}");
}

// SavedSignIns takes a pointer to secrets. The tests create it as a local, so it is gone before
// these members are destroyed.
class SavedSignInsTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path() / "accounts.json"; }
  fs::path tmp() const { return dir.path() / "accounts.tmp"; }
  std::vector<std::string> console() const { return capture.console(); }

  testing::TempDir dir;
  testing::LogCapture capture;
  testing::FakeSecrets secrets;
};

TEST_F(SavedSignInsTest, SavesWithoutTokenInAFreshPrivateFile) {
  // A leftover temporary file readable by others, and one that is a link elsewhere.
  testing::write_file(dir / "elsewhere", "keep");
  // The second round finds the file of the first, and saving the same server and user name again
  // must leave one entry. create_symlink throws if its path exists, so that round also needs the
  // first save to have cleared the temporary file.
  for (int round = 0; round < 2; ++round) {
    if (round == 0) {
      testing::write_file(tmp(), "old");
      ::chmod(tmp().c_str(), 0644);
    } else {
      fs::create_symlink(dir / "elsewhere", tmp());
    }
    SavedSignIns saved(dir.path(), &secrets);
    saved.save({{"https://a.example", "anna", "tok-1", "Hafen"}});
    run(saved.flush());
    EXPECT_EQ(testing::read_file(file()), write_sign_ins({{"https://a.example", "anna", std::nullopt, "Hafen"}}));
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_FALSE(fs::exists(tmp()));
    EXPECT_EQ(testing::read_file(dir / "elsewhere"), "keep");
    EXPECT_EQ(secrets.token("https://a.example", "anna"), "tok-1");
  }
}

// Follows four sign-ins through three saves. The list given to save() comes first in the file,
// followed by the entries found there earlier that were neither adopted nor named as removed.
TEST_F(SavedSignInsTest, KeepsWhatNoInstanceHoldsAndRemovesOnlyWhatWasRemoved) {
  testing::write_file(file(), write_sign_ins({{"https://a", "anna", std::nullopt, "A"}, {"host", "bad", std::nullopt, std::nullopt},
                                              {"https://c", "carl", std::nullopt, std::nullopt}}));
  secrets.put("https://a", "anna", "ta");
  secrets.put("https://c", "carl", "tc");
  SavedSignIns saved(dir.path(), &secrets);
  // A save before anything was restored keeps the saved sign-ins after the new one.
  saved.save({{"https://d", "dora", "td", "D"}});
  run(saved.flush());
  EXPECT_EQ(testing::read_file(file()),
            write_sign_ins({{"https://d", "dora", {}, "D"}, {"https://a", "anna", {}, "A"}, {"host", "bad", {}, {}},
                            {"https://c", "carl", {}, {}}}));

  auto pending = run(saved.pending());
  // dora is in the file by now but came from save(), so the three earlier entries are pending, in
  // file order.
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].sign_in.token, "ta");
  EXPECT_EQ(pending[1].sign_in.token, std::nullopt);
  // Only anna becomes an instance; carl is removed (a connect without remember).
  saved.adopt({pending[0].key});
  saved.save({{"https://d", "dora", "td", "D"}, {"https://a", "anna", "ta", "A"}}, {{"https://c", "carl", {}, {}}});
  run(saved.flush());
  EXPECT_EQ(testing::read_file(file()), write_sign_ins({{"https://d", "dora", {}, "D"}, {"https://a", "anna", {}, "A"},
                                                       {"host", "bad", {}, {}}}));
  EXPECT_FALSE(secrets.all().contains({"https://c", "carl"}));
  // Disconnecting dora removes her item and nobody else's.
  saved.save({{"https://a", "anna", "ta", "A"}}, {{"https://d", "dora", {}, {}}});
  run(saved.flush());
  EXPECT_EQ(secrets.all(), (std::map<std::pair<std::string, std::string>, std::string>{{{"https://a", "anna"}, "ta"}}));
  EXPECT_TRUE(console().empty());
}

TEST_F(SavedSignInsTest, TokensOfAnEarlierFileMoveIntoTheSecretStore) {
  testing::write_file(file(), R"({"version":1,"accounts":[{"server_url":"https://a","username":"anna","token":"old-tok","name":null}]})");
  SavedSignIns saved(dir.path(), &secrets);
  auto pending = run(saved.pending());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].sign_in.token, "old-tok");
  // The list is empty and anna was not adopted, so she stays in the file; the rewrite takes her
  // token out of the text and into the store.
  saved.save({});
  run(saved.flush());
  EXPECT_EQ(testing::read_file(file()), write_sign_ins({{"https://a", "anna", {}, {}}}));
  EXPECT_EQ(secrets.token("https://a", "anna"), "old-tok");
}

TEST_F(SavedSignInsTest, WithoutASecretStoreTheSignInIsSavedWithoutToken) {
  secrets.reachable = false;
  std::vector<std::string> notices;
  SavedSignIns saved(dir.path(), &secrets, [&](std::string text) { notices.push_back(std::move(text)); });
  saved.save({{"https://a", "anna", "tok-1", {}}});
  saved.save({{"https://a", "anna", "tok-1", "N"}});
  // Both saves are queued before this point. The file must end with the name N of the later one,
  // and the locked store is reported once for both.
  run(saved.flush());
  EXPECT_EQ(testing::read_file(file()), write_sign_ins({{"https://a", "anna", {}, "N"}}));
  const auto lines = console();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Schlüsselbund nicht verfügbar (Schlüsselbund gesperrt)"), std::string::npos) << lines[0];
  // The window is told once, with the same reason.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(lines[0].find(notices[0]), std::string::npos) << notices[0];
  EXPECT_EQ(lines[0].find("tok-1"), std::string::npos);
}

TEST_F(SavedSignInsTest, UnreadableFileIsNeverWritten) {
  fs::create_directory(file());  // opens, but cannot be read
  SavedSignIns saved(dir.path(), &secrets);
  EXPECT_TRUE(run(saved.pending()).empty());
  saved.save({{"https://a", "anna", "t", {}}});
  saved.save({});
  run(saved.flush());
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_FALSE(fs::exists(tmp()));
  // The failed read and the two saves after it share one console line.
  ASSERT_EQ(console().size(), 1u);
  EXPECT_NE(console()[0].find("accounts.json ist nicht lesbar"), std::string::npos);
}

// Version 2 is valid JSON but refused by the reader, so there is nothing to restore. Its bytes
// move to accounts.json.broken with the first save, and the new file starts without its entries.
TEST_F(SavedSignInsTest, UnusableFileIsSetAsideBeforeTheFirstSave) {
  const std::string other = R"({"version":2,"accounts":[{"server":"x"}]})";
  testing::write_file(file(), other);
  SavedSignIns saved(dir.path(), &secrets);
  EXPECT_TRUE(run(saved.pending()).empty());
  EXPECT_EQ(testing::read_file(file()), other);  // reading changes nothing
  saved.save({{"https://a", "anna", "t", {}}});
  run(saved.flush());
  EXPECT_EQ(testing::read_file(dir / "accounts.json.broken"), other);
  EXPECT_EQ(testing::read_file(file()), write_sign_ins({{"https://a", "anna", {}, {}}}));
  ASSERT_EQ(console().size(), 1u);
  EXPECT_NE(console()[0].find("accounts.json war unbrauchbar"), std::string::npos);
}

// The parent is a regular file, so making the folder fails with ENOTDIR, which is 20 on Linux. Two
// saves give two lines here, unlike the locked secret store, which is reported once.
TEST_F(SavedSignInsTest, FolderThatCannotBeMadeIsReportedPerSave) {
  testing::write_file(dir / "file", "");
  SavedSignIns saved(dir / "file" / "sub", &secrets);
  saved.save({{"https://a", "anna", "t", {}}});
  saved.save({});
  run(saved.flush());
  EXPECT_FALSE(fs::exists(dir / "file" / "sub"));
  const auto lines = console();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Anmeldungen konnten nicht gespeichert werden: Not a directory (os error 20)"), std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace korvane::desktop
