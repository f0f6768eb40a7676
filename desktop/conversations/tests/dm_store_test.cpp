// The conversation store on real SQLite files: schema and version, rows and ids, sealing under
// the storage key, and the device-state bytes.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dm_test_support.hpp"
#include "korvane/desktop/debug_log.hpp"
#include "korvane/desktop/dm_blob.hpp"
#include "korvane/desktop/dm_store.hpp"
#include "korvane/desktop/os_error.hpp"
#include "korvane/wire/base64.hpp"

namespace korvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::MemoryKeys;
using testing::RawDb;

// The largest unsigned 64-bit number. SQLite's integers are signed, so it is stored as -1 and has
// to come back unchanged.
constexpr std::uint64_t kMax = 18446744073709551615ull;

// Gives the permission bits alone, without the file type. When stat fails, the zeroed struct gives
// 0, which none of the expected modes equals.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Opens stores on a file in a folder that does not exist at first, so open() has to create it. The
// tests check the rows through raw SQL beside the store, and `keys` stands in for the system's
// secret store and counts how often a key is put into it.
class DmStoreTest : public ::testing::Test {
 protected:
  std::expected<DmStore, DmStoreOpenError> open(const std::string& account = "https___h_8443-42") {
    return DmStore::open(db(), account, std::nullopt, keys);
  }
  fs::path db() const { return dir / "cfg" / "state.db"; }

  testing::TempDir dir;
  testing::LogCapture capture;
  MemoryKeys keys;
};

// Covers the first open of a file and the second: schema, version, mode and storage key are made
// once, and the mode is enforced again at each open.
TEST_F(DmStoreTest, NewFileGetsSchemaVersionAndOwnerOnlyMode) {
  auto store = open();
  ASSERT_TRUE(store) << store.error().text;
  EXPECT_EQ(mode_of(db()), 0600u);
  EXPECT_EQ(store->user_version(), 1u);
  auto loaded = store->load();
  ASSERT_TRUE(loaded);
  // The load itself succeeds and says that there is no device; an empty store is not an error.
  EXPECT_FALSE(*loaded);
  RawDb raw(db());
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"dm_devices", "dm_groups", "dm_plaintext", "dm_store"}));
  // The journal mode is kept in the database file, so this separate connection reports what the
  // store set.
  EXPECT_EQ(raw.rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(keys.stores, 1);

  // An existing world-readable file is narrowed at the next open.
  store = std::unexpected(DmStoreOpenError{});
  ::chmod(db().c_str(), 0644);
  ASSERT_TRUE(open());
  EXPECT_EQ(mode_of(db()), 0600u);
  EXPECT_EQ(keys.stores, 1);  // the key made once is used again
}

// Version 0 is what SQLite gives a file nobody has marked, so it is completed and marked as 1.
// Version 2 is refused before anything is created, so a file with another layout is not mixed with
// these tables.
TEST_F(DmStoreTest, VersionsOtherThanOneAreRefusedUntouched) {
  // The raw connection below creates the file before any store does, and SQLite does not create
  // folders.
  fs::create_directories(db().parent_path());
  struct Case {
    std::string setup;
    std::optional<std::string> error;
    std::string version_after;
  };
  const std::vector<Case> cases = {
      // Tables that exist while the version is still 0 are taken as they are.
      {"CREATE TABLE dm_devices (account TEXT PRIMARY KEY, device INTEGER NOT NULL, mls BLOB NOT NULL) WITHOUT ROWID;",
       std::nullopt, "1"},
      {"CREATE TABLE other (x); PRAGMA user_version = 2;",
       db().string() + ": Version 2 wird nicht unterstützt (erwartet 1)", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    for (const char* end : {"", "-wal", "-shm"}) fs::remove(db().string() + end);
    {
      // The block closes the raw connection before the store opens the file.
      RawDb raw(db());
      ASSERT_EQ(raw.exec(c.setup), "");
    }
    auto store = open();
    if (c.error) {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().text, *c.error);
      RawDb raw(db());
      // The table list still has just `other`: the refusal came before the schema was written.
      EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'table'"), std::vector<std::string>{"other"});
    } else {
      ASSERT_TRUE(store) << store.error().text;
    }
    RawDb raw(db());
    EXPECT_EQ(raw.rows("PRAGMA user_version"), std::vector<std::string>{c.version_after});
  }
}

// Two accounts share one file and deliberately use the same conversation 5 and message 1, so a
// query that forgot the account would return or overwrite the other one's rows.
TEST_F(DmStoreTest, RowsKeepFullIdsAndHostileTextsPerAccount) {
  auto a = open("a-1");
  auto b = open("b-2");
  ASSERT_TRUE(a && b);
  // Quotes and SQL would break statements put together from strings, and the empty text must be
  // told from a missing one. The last entry gives its length of 8, because the literal would
  // otherwise end at the zero byte after 3 characters.
  const std::vector<std::string> hostile = {"'); DROP TABLE dm_devices;--", "\"quoted\" \\ back", "", "Grüße 😀",
                                            std::string("nul\0byte", 8)};
  std::map<MessageId, std::string> texts;
  // The texts get the ids 1 to 5, so message 2 is hostile[1], the quoted one.
  for (std::size_t i = 0; i < hostile.size(); ++i) texts.emplace(MessageId(i + 1), hostile[i]);
  texts.emplace(MessageId(kMax), "last");
  const std::map<ChannelId, e2ee::Bytes> groups = {{ChannelId(5), bytes_of("g5")}, {ChannelId(kMax), bytes_of("gmax")}};
  ASSERT_TRUE(a->write(DeviceId(kMax), bytes_of("TTD1-state"), groups, texts));
  ASSERT_TRUE(b->write(DeviceId(9), bytes_of("TTD1-b"), {{ChannelId(5), bytes_of("b5")}}, {{MessageId(1), "von b"}}));

  auto loaded = a->load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->device, DeviceId(kMax));
  EXPECT_EQ((*loaded)->mls, bytes_of("TTD1-state"));
  EXPECT_EQ((*loaded)->groups, groups);
  for (const auto& [id, text] : texts) EXPECT_EQ(testing::cached_text(*a, id.value), text);
  // The helper's word for a message without a cached text, which keeps it apart from the stored
  // empty text of message 3.
  EXPECT_EQ(testing::cached_text(*a, 77), "none");
  RawDb raw(db());
  // 2^64 - 1 and -1 have the same 64 bits; the store casts between them, and no id is lost or
  // rounded.
  EXPECT_EQ(raw.rows("SELECT device FROM dm_devices WHERE account = 'a-1'"), std::vector<std::string>{"-1"});
  // Ids from 2^63 on are negative in the file and so sort before the small ones: the largest id
  // comes first here, then 5.
  EXPECT_EQ(raw.rows("SELECT conversation FROM dm_groups WHERE account = 'a-1' ORDER BY conversation"),
            (std::vector<std::string>{"-1", "5"}));

  // A save replaces the group list whole and a text of the same message; b is untouched.
  ASSERT_TRUE(a->write(DeviceId(3), bytes_of("TTD1-new"), {}, {{MessageId(1), "später"}}));
  // An empty map deletes both earlier groups, because the list given is the whole new list. Texts
  // are merged instead: message 2, which this write does not name, is still there below.
  EXPECT_EQ((*a->load())->groups.size(), 0u);
  EXPECT_EQ(testing::cached_text(*a, 1), "später");
  EXPECT_EQ(testing::cached_text(*a, 2), hostile[1]);
  EXPECT_EQ((*b->load())->groups.size(), 1u);
  EXPECT_EQ(testing::cached_text(*b, 1), "von b");
  // The new text took the place of the old row and did not add a second one.
  EXPECT_EQ(raw.rows("SELECT count(*) FROM dm_plaintext WHERE account = 'a-1' AND message = 1"),
            std::vector<std::string>{"1"});

  // Rows of an account without a device row do not make a device; wrong storage classes fail.
  ASSERT_EQ(raw.exec("INSERT INTO dm_groups VALUES ('c-3', 1, x'00'); "
                     "INSERT INTO dm_plaintext VALUES ('a-1', 50, CAST(x'41' AS BLOB));"),
            "");
  // This account has a group row and no device row. The device row decides, so load() reports no
  // device and does not return a half-filled one.
  auto c = open("c-3");
  ASSERT_TRUE(c);
  auto none = c->load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The text column holds a blob here. That is an error of the file and is reported as such,
  // unlike a text that is merely not cached.
  EXPECT_FALSE(a->cached_plaintext(MessageId(50)));
}

// Goes through the life of a sealed value: written and read under its key, looked for in the
// file's bytes, read under a wrong key, and an unsealed state that the next save seals.
TEST_F(DmStoreTest, SealsStateAndTextsUnderTheStorageKey) {
  const std::string secret_state = "TTD1 private key material";
  const std::string secret_text = "Treffen um neun am Hafen";
  {
    // The store is closed at the end of this block, before the file's bytes are searched.
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->write(DeviceId(7), bytes_of(secret_state), {}, {{MessageId(1), secret_text}}));
    // The same store reads both back.
    EXPECT_EQ((*store->load())->mls, bytes_of(secret_state));
    EXPECT_EQ(testing::cached_text(*store, 1), secret_text);
  }
  const std::string bytes = testing::database_bytes(db());
  EXPECT_EQ(bytes.find(secret_text), std::string::npos);
  EXPECT_EQ(bytes.find("private key material"), std::string::npos);
  RawDb raw(db());
  // Sealed values keep their column's type: the state is a blob beginning with "TTS1", a text is
  // still text and begins with "s1:". The type matters, because a value of the wrong one is
  // refused when read.
  EXPECT_EQ(raw.rows("SELECT substr(CAST(mls AS TEXT), 1, 4), typeof(mls) FROM dm_devices"),
            std::vector<std::string>{"TTS1|blob"});
  EXPECT_EQ(raw.rows("SELECT substr(text, 1, 3), typeof(text) FROM dm_plaintext"), std::vector<std::string>{"s1:|text"});

  // Under another key neither opens: the state comes back as stored (the device reader then
  // refuses it) and the text counts as not cached.
  const e2ee::Bytes right = keys.keys.begin()->second;
  // The key is changed under its existing name, so the open finds a key and goes on. With the
  // entry gone it would be refused, since the file holds sealed values.
  keys.keys.begin()->second = e2ee::Bytes(32, 7);
  {
    auto store = open();
    ASSERT_TRUE(store);
    auto loaded = store->load();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_NE((*loaded)->mls, bytes_of(secret_state));
    // The prefix shows that the stored bytes were handed through as they are and not turned into a
    // wrong plaintext.
    EXPECT_TRUE(std::string((*loaded)->mls.begin(), (*loaded)->mls.end()).starts_with("TTS1"));
    EXPECT_EQ(testing::cached_text(*store, 1), "none");
  }
  // Put back for the part below, whose save must seal under the file's own key.
  keys.keys.begin()->second = right;

  // A state an earlier store wrote unsealed is read as it is and sealed by the next save.
  ASSERT_EQ(raw.exec("UPDATE dm_devices SET mls = CAST('TTD1 alt' AS BLOB)"), "");
  auto store = open();
  ASSERT_TRUE(store);
  // The prefix "TTD1" in place of "TTS1" marks the state as unsealed, so it is returned without
  // being opened.
  EXPECT_EQ((*store->load())->mls, bytes_of("TTD1 alt"));
  ASSERT_TRUE(store->write(DeviceId(7), bytes_of("TTD1 alt"), {}, {}));
  EXPECT_EQ(raw.rows("SELECT substr(CAST(mls AS TEXT), 1, 4) FROM dm_devices"), std::vector<std::string>{"TTS1"});
}

// The storage key is kept under the store's own id, so it goes wherever the file goes; a key
// an earlier run kept under the file's path is taken up under the id.
TEST_F(DmStoreTest, TheStorageKeyGoesWithTheFile) {
  // The store is a temporary and closed after this statement; nothing has the file open when it is
  // renamed below.
  ASSERT_TRUE(open()->write(DeviceId(1), bytes_of("TTD1 Zustand"), {}, {{MessageId(2), "versiegelt"}}));
  const std::string id = RawDb(db()).rows("SELECT id FROM dm_store").at(0);
  EXPECT_EQ(id.size(), 32u);
  ASSERT_EQ(keys.keys.size(), 1u);
  // The entry's name is built from the id inside the file and contains no path, which is why
  // moving the file does not lose the key.
  EXPECT_EQ(keys.keys.begin()->first, "state.db " + id);
  const fs::path moved = dir / "umgezogen" / "state.db";
  fs::create_directories(moved.parent_path());
  fs::rename(db(), moved);
  // Committed rows may still stand in the -wal file, so it has to move with the database if it is
  // there.
  for (const auto& f : {"-wal", "-shm"}) {
    if (fs::exists(db().string() + f)) fs::rename(db().string() + f, moved.string() + f);
  }
  {
    auto store = DmStore::open(moved, "https___h_8443-42", std::nullopt, keys);
    ASSERT_TRUE(store) << store.error().text;
    auto loaded = store->load();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->mls, bytes_of("TTD1 Zustand"));
    EXPECT_EQ(testing::cached_text(*store, 2), "versiegelt");
  }
  // The open at the new place found the key and made none; a new key could not have opened the
  // text above.
  EXPECT_EQ(keys.stores, 1);

  // A key kept under the path by an earlier run.
  keys.keys = {{moved.string(), keys.keys.begin()->second}};
  auto store = DmStore::open(moved, "https___h_8443-42", std::nullopt, keys);
  ASSERT_TRUE(store) << store.error().text;
  EXPECT_EQ(testing::cached_text(*store, 2), "versiegelt");
  // The key was copied to the name with the id, and the entry under the path stays as well; at()
  // would throw if either were missing.
  EXPECT_EQ(keys.keys.at("state.db " + id), keys.keys.at(moved.string()));
}

// A new key is made only if the secret store answers, has none, and the file holds nothing sealed.
// In the other cases open() fails: a new key beside old sealed values would leave them unreadable
// while the store seemed to work.
TEST_F(DmStoreTest, StorageKeyIsMadeOnlyWhenNoneAndNothingSealedExists) {
  struct Case {
    std::string name;
    MemoryKeys::State state;
    bool sealed_row;  // the file already holds a sealed value, and its key is gone
    std::optional<std::string> error;
    // Set when there is no secret store at all, so that the caller can tell this from one that is
    // merely locked.
    bool no_secret_store = false;
  };
  const std::vector<Case> cases = {
      {"locked", MemoryKeys::State::locked, false, "Schlüsselbund: Schlüsselbund gesperrt"},
      {"absent", MemoryKeys::State::absent, false, "Schlüsselbund: kein Dienst", true},
      {"key lost", MemoryKeys::State::open, true,
       "Speicherschlüssel fehlt im Schlüsselbund, versiegelte Werte bleiben erhalten"},
      {"first", MemoryKeys::State::open, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db().parent_path());
    // A new object for each case: open, without keys, with its count at the start value.
    keys = MemoryKeys{};
    if (c.sealed_row) {
      // Needs a working secret store, so the case's state is set only after this. Clearing the
      // keys then leaves a sealed row without its key.
      ASSERT_TRUE(open()->write(DeviceId(1), bytes_of("TTD1"), {}, {}));
      keys.keys.clear();
    }
    keys.state = c.state;
    // Counted after the preparation, which in the "key lost" case has already stored a key.
    const int stores = keys.stores;
    auto store = open();
    if (!c.error) {
      ASSERT_TRUE(store);
      EXPECT_EQ(keys.stores, stores + 1);
      continue;
    }
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text, *c.error);
    EXPECT_EQ(store.error().no_secret_store, c.no_secret_store);
    // A refused open must not leave a key behind: it would be found at the next open and taken for
    // the right one.
    EXPECT_EQ(keys.stores, stores);
    // A secret store that cannot answer leaves the folder as it was.
    EXPECT_EQ(fs::exists(db()), c.sealed_row);
  }
}

// No secret store is given here, so the values go in and out without a key, through the same write
// and read calls as with a file.
TEST(DmStoreMemory, WorksWithTheEmptyKeyAndSealsNothing) {
  auto store = DmStore::open_in_memory();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->account(), "");
  ASSERT_TRUE(store->write(DeviceId(1), bytes_of("TTD1x"), {{ChannelId(2), bytes_of("g")}}, {{MessageId(3), "t"}}));
  EXPECT_EQ((*store->load())->mls, bytes_of("TTD1x"));
  EXPECT_EQ(testing::cached_text(*store, 3), "t");
}

// --- legacy device files ------------------------------------------------------------------

std::string b64(std::string_view s) { return wire::base64_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Each case lays out the folder, opens the store with the path of a device file and checks three
// things together: the warnings, whether the file is still there, and what the store holds. The
// open succeeds in all of them, so an unusable old file does not keep the user from the store.
TEST_F(DmStoreTest, LegacyDeviceFilesAreImportedOnce) {
  const std::string mls = b64("TTD1 alt");
  // Holds the largest id as a group key and message 1 twice. The later of the two entries counts,
  // so the expected text is "eins neu".
  const std::string file = R"({"version":1,"device":7,"mls":")" + mls +
                           R"(","groups":{"5":{"id":")" + b64("g5") + R"("},"18446744073709551615":{"id":")" + b64("gm") +
                           R"("}},"plaintext":{"1":"eins","2":"zwei","1":"eins neu"}})";
  const std::string unreadable = "Gerätedatei unlesbar: ";
  const std::string not_taken = " unlesbar, wird nicht übernommen";
  const std::string already = " wird nicht gelesen, das Gerät liegt schon in der Datenbank";
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file (and no folder)
    // Rows written before the open: a device row of the account, a text of message 1.
    bool stored_device = false;
    bool stored_text = false;
    // An empty entry stands for the parser's warning, which is checked for its beginning and for a
    // position. Any other entry must follow the file's path directly.
    std::vector<std::string> warnings{};  // their endings
    bool imported = false;
    bool file_stays = false;
  };
  // Arrays in field order are read like objects, and the unknown key is ignored. Malformed content
  // gives two warnings, the parser's and the one that the file is not taken. Version 2 is
  // well-formed and gives only the second. A file that was refused stays where it is.
  const std::vector<Case> cases = {
      {"no file", std::nullopt},
      {"valid", file, false, false, {}, true},
      {"array forms and an unknown key",
       R"([1,7,")" + mls + R"(",{"5":[")" + b64("g5") + R"("],"18446744073709551615":{"id":")" + b64("gm") +
           R"(","x":1}},{"1":"eins neu","2":"zwei"}])",
       false, false, {}, true},
      {"the file's text replaces a stored one", file, false, true, {}, true},
      {"device already stored", file, true, false, {already}, false, true},
      {"empty", "", false, false, {"", not_taken}, false, true},
      {"empty object", "{}", false, false, {"", not_taken}, false, true},
      {"mls without padding",
       R"({"version":1,"device":7,"mls":"VFREMQ","groups":{},"plaintext":{}})", false, false,
       {"", not_taken}, false, true},
      {"group key abc", R"({"version":1,"device":7,"mls":"VFREMQ==","groups":{"abc":{"id":"AA=="}},"plaintext":{}})",
       false, false, {"", not_taken}, false, true},
      {"version 2", R"({"version":2,"device":7,"mls":"VFREMQ==","groups":{},"plaintext":{}})", false, false,
       {not_taken}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db().parent_path());
    const fs::path legacy = db().parent_path() / "devices" / "acct-1.json";
    if (c.stored_device || c.stored_text) {
      // Opened without a device file, so that this preparation imports nothing.
      auto before = DmStore::open(db(), "acct-1", std::nullopt, keys);
      ASSERT_TRUE(before);
      if (c.stored_device) {
        ASSERT_TRUE(before->write(DeviceId(3), bytes_of("TTD1 neu"), {{ChannelId(8), bytes_of("g8")}}, {}));
      }
      if (c.stored_text) {
        // write() always stores a device row too, which would stop the import. Plain SQL puts in a
        // text without a device, and the file's text then has to replace it.
        RawDb raw(db());
        ASSERT_EQ(raw.exec("INSERT INTO dm_plaintext VALUES ('acct-1', 1, 'anders')"), "");
      }
    }
    if (c.content) {
      fs::create_directories(legacy.parent_path());
      testing::write_file(legacy, *c.content);
    }
    // Lines of earlier cases stay in the capture; only those from this index on belong to the open
    // below.
    const std::size_t warned = capture.console().size();
    auto store = DmStore::open(db(), "acct-1", legacy, keys);
    ASSERT_TRUE(store) << store.error().text;
    const auto lines = capture.console();
    ASSERT_EQ(lines.size() - warned, c.warnings.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      const std::string& line = lines[warned + i];
      if (c.warnings[i].empty()) {
        EXPECT_NE(line.find(unreadable), std::string::npos) << line;
        EXPECT_NE(line.find(" at line "), std::string::npos) << line;
      } else {
        EXPECT_NE(line.find(legacy.string() + c.warnings[i]), std::string::npos) << line;
      }
    }
    // Deleted only after an import. In the case without a file, this also checks that none was
    // created.
    EXPECT_EQ(fs::exists(legacy), c.file_stays);
    auto loaded = store->load();
    ASSERT_TRUE(loaded);
    if (c.imported) {
      ASSERT_TRUE(*loaded);
      EXPECT_EQ((*loaded)->device, DeviceId(7));
      EXPECT_EQ((*loaded)->mls, bytes_of("TTD1 alt"));
      EXPECT_EQ((*loaded)->groups, (std::map<ChannelId, e2ee::Bytes>{{ChannelId(5), bytes_of("g5")},
                                                                      {ChannelId(kMax), bytes_of("gm")}}));
      EXPECT_EQ(testing::cached_text(*store, 1), "eins neu");
      EXPECT_EQ(testing::cached_text(*store, 2), "zwei");
    } else if (c.stored_device) {
      // The row from before is kept, device 3 with its one group: a stored device is newer than
      // the file and is not overwritten.
      EXPECT_EQ((*loaded)->device, DeviceId(3));
      EXPECT_EQ((*loaded)->groups.size(), 1u);
    } else {
      // A refused file leaves nothing half imported behind.
      EXPECT_FALSE(*loaded);
    }
  }
}

// A file that holds exactly the stored device goes; one holding anything more stays, and so
// does one whose import the store does not hold back as written.
TEST_F(DmStoreTest, ALegacyFileIsDeletedOnlyWhenTheStoreHoldsAllOfIt) {
  const fs::path legacy = db().parent_path() / "devices" / "acct-1.json";
  // Builds a file of device 7 with a fixed state, so that the cases differ in their groups and
  // texts alone.
  auto file = [](std::string groups, std::string plaintext) {
    return R"({"version":1,"device":7,"mls":")" + b64("TTD1 alt") + R"(","groups":{)" + groups + R"(},"plaintext":{)" +
           plaintext + "}}";
  };
  const std::string g1 = R"("1":{"id":"AA=="})";
  const std::string already = " wird nicht gelesen, das Gerät liegt schon in der Datenbank";
  fs::create_directories(legacy.parent_path());
  testing::write_file(legacy, file(g1, R"("4":"vier")"));
  // Imports group 1 and text 4. The cases below compare their files with these rows, which none of
  // them changes, because a stored device stops the import.
  ASSERT_TRUE(DmStore::open(db(), "acct-1", legacy, keys));
  EXPECT_FALSE(fs::exists(legacy));
  struct Case {
    std::string name;
    std::string content;
    bool deleted;
  };
  // A single difference keeps the file, be it one group or text more or another value under the
  // same id, because deleting it would lose the only copy of that value. An equal file holds
  // nothing new and can go.
  const std::vector<Case> cases = {
      {"the same again (a copy from a backup)", file(g1, R"("4":"vier")"), true},
      {"a group more", file(g1 + R"(,"2":{"id":"AQ=="})", R"("4":"vier")"), false},
      {"another group id", file(R"("1":{"id":"AQ=="})", R"("4":"vier")"), false},
      {"a text more", file(g1, R"("4":"vier","5":"fünf")"), false},
      {"another text", file(g1, R"("4":"4")"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = capture.console().size();
    testing::write_file(legacy, c.content);
    ASSERT_TRUE(DmStore::open(db(), "acct-1", legacy, keys));
    EXPECT_EQ(fs::exists(legacy), !c.deleted);
    const auto lines = capture.console();
    // Deleting an equal file is silent, while one that stays is reported once, so the user learns
    // why it is still there.
    ASSERT_EQ(lines.size() - seen, c.deleted ? 0u : 1u) << ::testing::PrintToString(lines);
    if (!c.deleted) {
      EXPECT_NE(lines.back().find(legacy.string() + already), std::string::npos) << lines.back();
    }
  }

  // The store changes a text behind the import's back: the verification fails the open, and
  // the file stays for the next attempt.
  fs::remove(db());
  // Creates the tables without importing, so that the trigger has a table to sit on.
  ASSERT_TRUE(DmStore::open(db(), "acct-2", std::nullopt, keys));
  // Turns each inserted text into 'x' right after the insert. Every statement of the import
  // succeeds, and only reading back shows that "vier" is not there.
  ASSERT_EQ(RawDb(db()).exec("CREATE TRIGGER bent AFTER INSERT ON dm_plaintext BEGIN UPDATE dm_plaintext SET text = 'x' "
                             "WHERE account = NEW.account AND message = NEW.message; END;"),
            "");
  const fs::path other = db().parent_path() / "devices" / "acct-2.json";
  testing::write_file(other, file(g1, R"("4":"vier")"));
  auto refused = DmStore::open(db(), "acct-2", other, keys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, other.string() + " nicht vollständig übernommen");
  EXPECT_TRUE(fs::exists(other));
}

// A file the system will not let go of (here one in /proc, which even root cannot unlink): the
// open that took it in says why, the store keeps what it took, the file stays as it was, and
// the next open runs on the stored device.
TEST_F(DmStoreTest, ALegacyFileThatCannotBeDeletedStaysAndTheOpenSaysSo) {
  const std::string content = R"({"version":1,"device":7,"mls":")" + b64("TTD1 alt") +
                              R"(","groups":{"1":{"id":"AA=="}},"plaintext":{"4":"vier"}})";
  // Makes a file that lives in memory and is reached through its descriptor's entry in /proc. It
  // can be opened and read by that path, but unlinking it fails with EPERM, for root too. This
  // needs Linux.
  const int fd = memfd_create("legacy", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The descriptor now stands at the end of the data. Opening the /proc path gives a new position
  // at the start, so the import reads the file from its beginning.
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  const fs::path legacy = "/proc/self/fd/" + std::to_string(fd);

  auto refused = DmStore::open(db(), "acct-1", legacy, keys);
  ASSERT_FALSE(refused);
  // The import was written before the deletion was tried, so the error is the system's own reason
  // for the failed unlink.
  EXPECT_EQ(refused.error().text, os_error_text(EPERM));
  EXPECT_EQ(testing::read_file(legacy), content);

  const auto seen = capture.console().size();
  auto store = DmStore::open(db(), "acct-1", legacy, keys);
  // The device is stored by now, and the failed deletion is no longer an error, only a warning.
  // Otherwise the user could never open the store while the file exists.
  ASSERT_TRUE(store) << store.error().text;
  EXPECT_EQ(testing::read_file(legacy), content);
  const auto lines = capture.console();
  ASSERT_EQ(lines.size() - seen, 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines.back().find(legacy.string() + " wird nicht gelesen"), std::string::npos) << lines.back();
  auto loaded = store->load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->device, DeviceId(7));
  EXPECT_EQ((*loaded)->mls, bytes_of("TTD1 alt"));
  // "AA==" is base64 for a single zero byte, which has to survive as a group id of length 1.
  EXPECT_EQ((*loaded)->groups, (std::map<ChannelId, e2ee::Bytes>{{ChannelId(1), bytes_of(std::string(1, '\0'))}}));
  EXPECT_EQ(testing::cached_text(*store, 4), "vier");
  ::close(fd);
}

// --- device-state bytes -------------------------------------------------------------------

e2ee::Bytes u32(std::uint32_t v) {
  // Most significant byte first: 500 becomes 00 00 01 F4.
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// "TTD1" | identity | public key | count | entries, each part given.
e2ee::Bytes blob(std::string_view identity, const e2ee::Bytes& pk, std::uint32_t count,
                 const std::vector<std::pair<e2ee::Bytes, e2ee::Bytes>>& entries) {
  // Writes the format by hand and not through write_device_state, so that writer and reader are
  // checked against something independent. `count` is taken as given and not from the entries,
  // which lets a test state a wrong number.
  e2ee::Bytes out = bytes_of("TTD1");
  // Each part is preceded by its length in four bytes, so an empty part is just four zero bytes.
  auto put = [&](const e2ee::Bytes& b) {
    auto n = u32(static_cast<std::uint32_t>(b.size()));
    out.insert(out.end(), n.begin(), n.end());
    out.insert(out.end(), b.begin(), b.end());
  };
  put(bytes_of(identity));
  put(pk);
  auto n = u32(count);
  out.insert(out.end(), n.begin(), n.end());
  for (const auto& [k, v] : entries) {
    put(k);
    put(v);
  }
  return out;
}

TEST(DeviceStateBlob, WritesSortedEntriesAndReadsThemBack) {
  e2ee::KeyStore empty;
  auto small = write_device_state(bytes_of("42"), e2ee::Bytes(32, 1), empty);
  ASSERT_TRUE(small);
  // 4 for the magic, 4 + 2 for the identity "42", 4 + 32 for the public key and 4 for the count.
  EXPECT_EQ(small->size(), 50u);
  EXPECT_EQ(e2ee::Bytes(small->end() - 4, small->end()), u32(0));

  auto identity = e2ee::MlsIdentity::generate("42");
  ASSERT_TRUE(identity);
  e2ee::KeyStore& store = identity->key_store();
  // Given out of order and with an empty value. Sorted by bytes they are 01, 01 05 and 02: a key
  // that is the beginning of another comes before it.
  ASSERT_TRUE(store.insert({{{0x02}, {0xb}}, {{0x01, 0x05}, {0xa, 0xa}}, {{0x01}, {}}}));
  const auto& pk = identity->key_pair().public_key;
  auto written = write_device_state(bytes_of("42"), pk, store);
  ASSERT_TRUE(written);
  // The test's keys sort before the key pair's entry ("signature_key/...").
  const std::size_t head = 4 + 4 + 2 + 4 + pk.size() + 4;
  // The three entries as key and value, each with its length: 9, 12 and 10 bytes, 31 together.
  // They stand right behind the head.
  const e2ee::Bytes expected_start = [&] {
    e2ee::Bytes e;
    for (const auto& part : {u32(1), e2ee::Bytes{0x01}, u32(0), u32(2), e2ee::Bytes{0x01, 0x05}, u32(2),
                             e2ee::Bytes{0xa, 0xa}, u32(1), e2ee::Bytes{0x02}, u32(1), e2ee::Bytes{0xb}}) {
      e.insert(e.end(), part.begin(), part.end());
    }
    return e;
  }();
  // Strictly greater, because the key pair's own entry follows these three.
  ASSERT_GT(written->size(), head + expected_start.size());
  EXPECT_EQ(e2ee::Bytes(written->begin() + head, written->begin() + head + expected_start.size()), expected_start);

  auto read = read_device_state(*written);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->identity, bytes_of("42"));
  EXPECT_EQ(read->signature_public, pk);
  // The head carries only the public key; the private one is found again through its entry in the
  // key store.
  EXPECT_EQ(read->mls.key_pair().private_key, identity->key_pair().private_key);
  EXPECT_EQ(read->mls.key_store().entries(), store.entries());
}

TEST(DeviceStateBlob, MalformationsAreRefusedAndLooseOrderAccepted) {
  auto identity = e2ee::MlsIdentity::generate("42");
  ASSERT_TRUE(identity);
  const auto& pk = identity->key_pair().public_key;
  auto entries = identity->key_store().entries().value();
  // A new identity has one entry, its signature key pair, and the cases below are built around it.
  ASSERT_EQ(entries.size(), 1u);
  const auto pair_entry = std::pair(entries[0].first, entries[0].second);
  const e2ee::Bytes good = blob("42", pk, 1, {pair_entry});
  ASSERT_TRUE(read_device_state(good));

  struct Case {
    std::string name;
    e2ee::Bytes bytes;
    bool valid;
  };
  // With a count too high the reader runs out of bytes; with one too low the last entry is left
  // over like a trailing byte. Byte 7 is the low byte of the identity's length, so there 2 becomes
  // 200. The 16 bytes are the magic and three zero numbers. In the repeated key the value 00 is no
  // key pair, so the state is valid only because the later entry counts.
  std::vector<Case> cases = {
      {"7 bytes", e2ee::Bytes(good.begin(), good.begin() + 7), false},
      {"16 bytes, no key pair", blob("", {}, 0, {}), false},
      {"trailing byte", [&] { auto b = good; b.push_back(0); return b; }(), false},
      {"count one more", blob("42", pk, 2, {pair_entry}), false},
      {"count one less", blob("42", pk, 0, {pair_entry}), false},
      {"length beyond the end", [&] { auto b = good; b[7] = 200; return b; }(), false},
      {"key pair missing", blob("42", pk, 1, {{{0x01}, {0x02}}}), false},
      {"unsorted", blob("42", pk, 2, {pair_entry, {{0x01}, {0x02}}}), true},
      {"repeated key, later wins", blob("42", pk, 2, {{pair_entry.first, {0x00}}, pair_entry}), true},
  };
  // Flipping bit 0x20 turns a "T" into "t", so the magic is also compared by case, and each of its
  // four bytes is checked.
  for (std::size_t i = 0; i < 4; ++i) {
    auto b = good;
    b[i] ^= 0x20;
    cases.push_back({"magic byte " + std::to_string(i), b, false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_device_state(c.bytes);
    EXPECT_EQ(read.has_value(), c.valid);
    if (!read) {
      // One text for all defects: the caller learns that the state is invalid and not where.
      EXPECT_EQ(read.error().text(), "MLS: ungültiger Gerätezustand");
    }
  }
}

}  // namespace
}  // namespace korvane::desktop
