// Direct conversations on a real state.db: decrypting and caching a 10,000-message history (in
// pages of 50, as the history is read), reading it back from the cache, and opening a store
// with 1,000 conversations. Each runs next to the raw SQLite cost of the same rows, in the same
// run and with the same settings (WAL, synchronous FULL, one transaction per page).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "korvane/desktop/dm.hpp"
#include "korvane/desktop/dm_blob.hpp"
#include "korvane/desktop/dm_store.hpp"
#include "korvane/e2ee/group_operations.hpp"
#include "korvane/e2ee/key_package.hpp"
#include "dm_peer_group.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvane;
using namespace korvane::desktop;

// Must be a multiple of kPage: the page loops take kPage entries at a time without clamping the
// last page. 10,000 / 50 gives 200 pages.
constexpr std::size_t kMessages = 10000;
constexpr std::size_t kPage = 50;
constexpr std::size_t kConversations = 1000;
// A view of a string literal, which lives as long as the program, so the raw statements can bind
// it with SQLITE_STATIC and no copy.
constexpr std::string_view kAccount = "https___bench-42";

// Keeps one key in memory and ignores the name it is asked for. Until something is stored, lookup
// gives an empty optional rather than an error. A benchmark that opens the same database several
// times has to pass the same object each time, so that later opens find the key stored by the
// first.
class FixedKey final : public StorageKeys {
 public:
  std::expected<std::optional<e2ee::Bytes>, StorageKeyError> lookup(std::string_view) override { return key; }
  std::expected<void, StorageKeyError> store(std::string_view, e2ee::ByteView k) override {
    key = e2ee::to_bytes(k);
    return {};
  }
  std::optional<e2ee::Bytes> key;
};

e2ee::Bytes bytes_of(std::string_view s) { return e2ee::to_bytes(s); }

// A fresh folder for one measurement.
struct Folder {
  // The name depends only on the process id, so two folders alive at once would share a path and
  // the second would wipe the first. Each benchmark therefore holds one at a time. Clearing the
  // path first removes leftovers of an earlier process with the same id.
  Folder() {
    path = fs::temp_directory_path() / ("korvane-bench-dm-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  // Declared ahead of the devices and stores that use it, a folder is destroyed after them, since
  // locals go in reverse order.
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

// User 42's device in user 7's group of conversation 5, as saved state, and 10,000 messages
// of user 7 in it.
struct History {
  // The receiver's state from after the join and before any message was read; device_on starts
  // every device from it.
  e2ee::Bytes device_state;
  e2ee::Bytes group_id = bytes_of("korvane-dm:7:1:1");
  std::vector<core::Message> messages;
};

const History& history() {
  // Built once, on the first call. Benchmarks call history() ahead of their loops so that making
  // the keys and encrypting 10,000 messages is not timed.
  static const History h = [] {
    History out;
    auto peer = e2ee::MlsIdentity::generate("7").value();
    auto me = e2ee::MlsIdentity::generate("42").value();
    if (!desktop::testing::join_peer_group(peer, me, out.group_id)) std::abort();
    // Only the peer takes part in the encryption below, so the receiver's state can be saved here
    // once and still fits all the messages.
    out.device_state = write_device_state(bytes_of("42"), me.key_pair().public_key, me.key_store()).value();
    for (std::size_t i = 0; i < kMessages; ++i) {
      // raw_write_history builds the same text from the same index, so both sides store equal
      // rows. The texts run from 53 bytes for message 0 to 56 bytes for message 9999.
      const std::string text = "Nachricht " + std::to_string(i) + ": " + std::string(40, 'x');
      auto sealed = e2ee::encrypt_message(peer, out.group_id, bytes_of(text)).value();
      core::Message m;
      // Ids start at 1, so the message at index 0 has id 1 and the last one id 10,000; the raw
      // rows use the same i + 1.
      m.id = MessageId(i + 1);
      m.channel = ChannelId(5);
      m.author = UserId(7);
      m.body = MessageBody{MessageBody::MlsCiphertext{wire::Bytes(sealed.begin(), sealed.end())}};
      out.messages.push_back(std::move(m));
    }
    return out;
  }();
  return h;
}

// Opens the store at db but takes the device state from history(), not from what the database
// holds, so each device begins at the same point however often the file was used before.
// Conversation 5 is mapped to the peer's group, matching the channel set on every message.
std::unique_ptr<ConversationDevice> device_on(const fs::path& db, StorageKeys& keys) {
  auto store = DmStore::open(db, std::string(kAccount), std::nullopt, keys);
  auto state = read_device_state(history().device_state).value();
  return std::make_unique<ConversationDevice>(std::move(*store), std::move(state.mls), UserId(42), DeviceId(1),
                                              std::map<ChannelId, e2ee::Bytes>{{ChannelId(5), history().group_id}});
}

// Decrypts the history page by page; each page is saved once.
std::size_t read_history(ConversationDevice& device) {
  std::size_t plain = 0;
  for (std::size_t at = 0; at < kMessages; at += kPage) {
    // A copy of the page, because decrypt_messages works on the messages in place and the shared
    // history must keep its ciphertext for the next pass.
    std::vector<core::Message> page(history().messages.begin() + static_cast<std::ptrdiff_t>(at),
                                    history().messages.begin() + static_cast<std::ptrdiff_t>(at + kPage));
    device.decrypt_messages(page);
    // Counts the bodies that now hold plaintext. Callers compare the sum with kMessages, so a
    // single message left undecrypted marks the run as failed.
    for (const auto& m : page) plain += std::holds_alternative<MessageBody::Plaintext>(m.body.v);
  }
  return plain;
}

void BM_DecryptAndCacheHistory(benchmark::State& state) {
  // Builds the shared history now, outside the loop.
  history();
  for (auto _ : state) {
    state.PauseTiming();
    // A new folder and key for each iteration, so every pass starts with an empty cache and has to
    // decrypt.
    Folder folder;
    FixedKey keys;
    auto device = device_on(folder.path / "state.db", keys);
    state.ResumeTiming();
    if (read_history(*device) != kMessages) state.SkipWithError("not every message was read");
    state.PauseTiming();
    // Destroyed while the clock is stopped, which keeps the teardown of the device and its store
    // out of the figure, and before the folder is removed.
    device.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}
BENCHMARK(BM_DecryptAndCacheHistory)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ReadHistoryFromCache(benchmark::State& state) {
  history();
  Folder folder;
  FixedKey keys;
  // Fills the cache once. The temporary device is gone at the end of this statement, so the loop
  // opens the database after its first user has let go of it.
  read_history(*device_on(folder.path / "state.db", keys));
  for (auto _ : state) {
    state.PauseTiming();
    // A new device over the filled database for each pass, opened with the same keys object and
    // outside the timing, so that nothing a previous device held in memory helps this one.
    auto device = device_on(folder.path / "state.db", keys);
    state.ResumeTiming();
    if (read_history(*device) != kMessages) state.SkipWithError("not every message was read");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}
BENCHMARK(BM_ReadHistoryFromCache)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenStoreWith1000Conversations(benchmark::State& state) {
  Folder folder;
  FixedKey keys;
  const fs::path db = folder.path / "state.db";
  {
    std::map<ChannelId, e2ee::Bytes> groups;
    // Conversation ids run from 1 to 1,000 and the group id suffixes from 0 to 999, so every row
    // has its own key and its own group id.
    for (std::size_t i = 0; i < kConversations; ++i) groups.emplace(ChannelId(i + 1), bytes_of("korvane-dm:7:1:" + std::to_string(i)));
    auto store = DmStore::open(db, std::string(kAccount), std::nullopt, keys);
    (void)store->write(DeviceId(1), history().device_state, groups, {});
  }
  for (auto _ : state) {
    // Opening, loading and, at the end of the iteration, closing the store are all timed, as in
    // the raw counterpart.
    auto store = DmStore::open(db, std::string(kAccount), std::nullopt, keys);
    auto loaded = store->load();
    // load can fail or find nothing, hence the two checks before the groups are counted. A write
    // that did not go through above shows up here as well.
    if (!loaded || !*loaded || (*loaded)->groups.size() != kConversations) state.SkipWithError("not loaded");
  }
}
BENCHMARK(BM_OpenStoreWith1000Conversations)->Unit(benchmark::kMicrosecond);

// --- raw SQLite: the same rows, the same settings -------------------------------------------

sqlite3* raw_open(const fs::path& db) {
  // NOMUTEX turns off SQLite's locking within the connection, which is enough because each handle
  // stays on one thread. WAL mode is recorded in the database file, but synchronous belongs to the
  // connection and has to be set at every open. The caller closes the handle.
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(h, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", nullptr, nullptr, nullptr);
  return h;
}

// WITHOUT ROWID keeps the rows in the primary key's own tree, so a lookup by account and message
// takes one search instead of an index search followed by a table search.
const char* kRawSchema =
    "CREATE TABLE IF NOT EXISTS dm_devices (account TEXT PRIMARY KEY, device INTEGER NOT NULL, mls BLOB NOT NULL) "
    "WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS dm_groups (account TEXT NOT NULL, conversation INTEGER NOT NULL, group_id BLOB NOT NULL, "
    "PRIMARY KEY (account, conversation)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS dm_plaintext (account TEXT NOT NULL, message INTEGER NOT NULL, text TEXT NOT NULL, "
    "PRIMARY KEY (account, message)) WITHOUT ROWID;";

// Per page: the device row with the same state bytes, the group row, the page's 50 texts.
void raw_write_history(sqlite3* h) {
  sqlite3_stmt* device = nullptr;
  sqlite3_stmt* group = nullptr;
  sqlite3_stmt* text = nullptr;
  // Each statement is compiled once and reused for all pages. REPLACE matters for the device and
  // the group: their keys are the same on all 200 pages, and a plain INSERT would break the
  // primary key from the second page on.
  sqlite3_prepare_v2(h, "INSERT OR REPLACE INTO dm_devices VALUES (?1, ?2, ?3)", -1, &device, nullptr);
  sqlite3_prepare_v2(h, "INSERT OR REPLACE INTO dm_groups VALUES (?1, ?2, ?3)", -1, &group, nullptr);
  sqlite3_prepare_v2(h, "INSERT OR REPLACE INTO dm_plaintext VALUES (?1, ?2, ?3)", -1, &text, nullptr);
  const auto& state = history().device_state;
  for (std::size_t at = 0; at < kMessages; at += kPage) {
    // One transaction per page means 200 commits for the history, each of them synced under
    // synchronous FULL. Without it every INSERT would commit by itself.
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_text(device, 1, kAccount.data(), static_cast<int>(kAccount.size()), SQLITE_STATIC);
    sqlite3_bind_int64(device, 2, 1);
    // The state bytes belong to the static history and outlive the statement, so SQLITE_STATIC
    // avoids a copy.
    sqlite3_bind_blob(device, 3, state.data(), static_cast<int>(state.size()), SQLITE_STATIC);
    sqlite3_step(device);
    // A statement that has been stepped must be reset before it can be bound again; without this
    // the binds for the next page would be refused.
    sqlite3_reset(device);
    sqlite3_bind_text(group, 1, kAccount.data(), static_cast<int>(kAccount.size()), SQLITE_STATIC);
    sqlite3_bind_int64(group, 2, 5);
    sqlite3_bind_blob(group, 3, history().group_id.data(), static_cast<int>(history().group_id.size()), SQLITE_STATIC);
    sqlite3_step(group);
    sqlite3_reset(group);
    for (std::size_t i = at; i < at + kPage; ++i) {
      const std::string t = "Nachricht " + std::to_string(i) + ": " + std::string(40, 'x');
      sqlite3_bind_text(text, 1, kAccount.data(), static_cast<int>(kAccount.size()), SQLITE_STATIC);
      sqlite3_bind_int64(text, 2, static_cast<std::int64_t>(i + 1));
      // The text is a local of this loop, so SQLite is told to take its own copy.
      sqlite3_bind_text(text, 3, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      sqlite3_step(text);
      sqlite3_reset(text);
    }
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  }
  // Statements have to be finalized before the caller closes the handle, as sqlite3_close refuses
  // a connection that still has some open.
  sqlite3_finalize(device);
  sqlite3_finalize(group);
  sqlite3_finalize(text);
}

void BM_RawWriteHistory(benchmark::State& state) {
  history();
  for (auto _ : state) {
    state.PauseTiming();
    Folder folder;
    sqlite3* h = raw_open(folder.path / "state.db");
    sqlite3_exec(h, kRawSchema, nullptr, nullptr, nullptr);
    state.ResumeTiming();
    raw_write_history(h);
    // The close is timed here. Closing the last connection to a WAL database also moves the log's
    // contents into the main file.
    sqlite3_close(h);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}
BENCHMARK(BM_RawWriteHistory)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_RawReadHistory(benchmark::State& state) {
  history();
  Folder folder;
  sqlite3* h = raw_open(folder.path / "state.db");
  sqlite3_exec(h, kRawSchema, nullptr, nullptr, nullptr);
  // Writes the rows once, before the loop, so that only the lookups are timed.
  raw_write_history(h);
  sqlite3_stmt* lookup = nullptr;
  sqlite3_prepare_v2(h, "SELECT text FROM dm_plaintext WHERE account = ?1 AND message = ?2", -1, &lookup, nullptr);
  for (auto _ : state) {
    std::size_t found = 0;
    for (std::size_t i = 0; i < kMessages; ++i) {
      sqlite3_bind_text(lookup, 1, kAccount.data(), static_cast<int>(kAccount.size()), SQLITE_STATIC);
      sqlite3_bind_int64(lookup, 2, static_cast<std::int64_t>(i + 1));
      // The key is unique, so one step either yields the row or shows that it is missing.
      if (sqlite3_step(lookup) == SQLITE_ROW) {
        // The pointer is valid only until the statement is stepped or reset again, so it is used
        // before the reset below.
        benchmark::DoNotOptimize(sqlite3_column_text(lookup, 0));
        ++found;
      }
      sqlite3_reset(lookup);
    }
    if (found != kMessages) state.SkipWithError("not every row was found");
  }
  sqlite3_finalize(lookup);
  sqlite3_close(h);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}
BENCHMARK(BM_RawReadHistory)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RawOpenWith1000Conversations(benchmark::State& state) {
  Folder folder;
  const fs::path db = folder.path / "state.db";
  {
    sqlite3* h = raw_open(db);
    sqlite3_exec(h, kRawSchema, nullptr, nullptr, nullptr);
    // All 1,000 groups and the device row go into one transaction, as this preparation is not
    // measured and single commits would each wait for the disk.
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* group = nullptr;
    sqlite3_prepare_v2(h, "INSERT INTO dm_groups VALUES (?1, ?2, ?3)", -1, &group, nullptr);
    for (std::size_t i = 0; i < kConversations; ++i) {
      const std::string id = "korvane-dm:7:1:" + std::to_string(i);
      sqlite3_bind_text(group, 1, kAccount.data(), static_cast<int>(kAccount.size()), SQLITE_STATIC);
      sqlite3_bind_int64(group, 2, static_cast<std::int64_t>(i + 1));
      sqlite3_bind_blob(group, 3, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      sqlite3_step(group);
      sqlite3_reset(group);
    }
    sqlite3_finalize(group);
    sqlite3_stmt* device = nullptr;
    // The device number is a literal in the SQL, so the state blob is parameter 2 here, not 3 as
    // in raw_write_history.
    sqlite3_prepare_v2(h, "INSERT INTO dm_devices VALUES (?1, 1, ?2)", -1, &device, nullptr);
    sqlite3_bind_text(device, 1, kAccount.data(), static_cast<int>(kAccount.size()), SQLITE_STATIC);
    sqlite3_bind_blob(device, 2, history().device_state.data(), static_cast<int>(history().device_state.size()),
                      SQLITE_STATIC);
    sqlite3_step(device);
    sqlite3_finalize(device);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(h);
  }
  for (auto _ : state) {
    sqlite3* h = raw_open(db);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(h, "SELECT device, mls FROM dm_devices WHERE account = ?1", -1, &q, nullptr);
    sqlite3_bind_text(q, 1, kAccount.data(), static_cast<int>(kAccount.size()), SQLITE_STATIC);
    // The account is the whole primary key of dm_devices, so a single step reads all there is.
    sqlite3_step(q);
    benchmark::DoNotOptimize(sqlite3_column_blob(q, 1));
    sqlite3_finalize(q);
    // The pointer q is reused, which is allowed because the first statement was finalized just
    // above.
    sqlite3_prepare_v2(h, "SELECT conversation, group_id FROM dm_groups WHERE account = ?1", -1, &q, nullptr);
    sqlite3_bind_text(q, 1, kAccount.data(), static_cast<int>(kAccount.size()), SQLITE_STATIC);
    std::size_t rows = 0;
    // The account leads the primary key, so these rows lie next to each other and are read in one
    // scan.
    while (sqlite3_step(q) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_blob(q, 1));
      ++rows;
    }
    sqlite3_finalize(q);
    sqlite3_close(h);
    if (rows != kConversations) state.SkipWithError("not every row was read");
  }
}
BENCHMARK(BM_RawOpenWith1000Conversations)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
