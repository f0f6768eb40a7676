// Saved sign-ins with the real Secret Service: gnome-keyring on a private D-Bus session bus
// that this program starts (and ends by process id). One run per keyring state:
//   --keyring=unlocked  gnome-keyring running, its default collection unlocked
//   --keyring=locked    the same, locked after one item was stored
//   --keyring=absent    the bus without any secret service
//   --keyring=nodefault gnome-keyring running without any keyring, so without a default one
#include <libsecret/secret.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "../../shell/tests/harness.hpp"
#include "../../conversations/tests/dm_test_support.hpp"
#include "korvane/desktop/dm.hpp"
#include "korvane/desktop/secret_store.hpp"
#include "korvane/testing/device_endpoints.hpp"
#include "korvane/testing/http_server.hpp"
#include "korvane/testing/run_task.hpp"
#include "korvane/desktop/sign_ins.hpp"
#include "test_support.hpp"

namespace korvane::desktop {
namespace {

using shell::testing::Process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set once by main before the tests start. PrivateBus::SetUp reads it to decide which daemons to
// start and whether to lock the keyring, and main picks the tests to run by it. All tests of one
// run therefore meet the same keyring state.
std::string mode;  // from --keyring=

// Drives one coroutine to its end: io.run() returns when no work is left. The handler drops the
// exception, so a failed operation shows only through what the test checks afterwards.
void run(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(op), [](std::exception_ptr) {});
  io.run();
}

// If the coroutine throws, the handler gets a default vector and the result is empty. Callers
// therefore assert the size before they index into it.
std::vector<PendingSignIn> pending_of(SavedSignIns& saved) {
  std::vector<PendingSignIn> out;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, saved.pending(), [&](std::exception_ptr, std::vector<PendingSignIn> p) { out = std::move(p); });
  io.run();
  return out;
}

// A bus of this test alone: no activatable services, so nothing starts by itself on it.
class PrivateBus : public ::testing::Environment {
 public:
  // Runs once before the first test. Each step waits until the one before has taken effect: the
  // socket, then the address, then the daemon, then its collection. A failed ASSERT returns from
  // here, and googletest then runs no tests.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/korvane-keyring-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* d : {"home", "data", "run"}) fs::create_directories(dir_ / d);
    // The XDG rules ask for a runtime directory that only its owner can access.
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    // The policy lets any client own any name, which the keyring daemon needs to claim its service
    // name on this bus.
    shell::testing::write_file(dir_ / "bus.conf",
                               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:path=" +
                                   (dir_ / "bus").string() +
                                   "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                   "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                   "<allow own=\"*\"/></policy></busconfig>\n");
    // HOME and XDG_DATA_HOME point into the temporary directory, so the daemon starts without the
    // user's keyrings and what it stores goes away with the directory.
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                              {"HOME", (dir_ / "home").string()},
                                              {"XDG_DATA_HOME", (dir_ / "data").string()},
                                              {"XDG_RUNTIME_DIR", (dir_ / "run").string()}};
    // With --nofork the daemon stays the very process started here, so ending that process ends
    // the bus.
    bus_ = std::make_unique<Process>(
        std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (dir_ / "bus.conf").string()},
        env);
    // The socket appears once the daemon listens. Connecting earlier would fail.
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir_ / "bus"); }));
    // The address is needed twice: in this process's environment, where libsecret finds the bus,
    // and in the map for the keyring daemon. It has to be set before the first libsecret call,
    // because GLib keeps its session bus connection once made.
    const std::string address = "unix:path=" + (dir_ / "bus").string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::unsetenv("DISPLAY");
    env["DBUS_SESSION_BUS_ADDRESS"] = address;
    // The bus is up and keyring_ stays null, so the calls fail for want of the service and not for
    // want of a bus.
    if (mode == "absent") return;

    // The keyring unlocks with the password on its standard input.
    const std::string password = (dir_ / "password").string();
    shell::testing::write_file(password, "test-password");
    // Without --unlock and a password no keyring gets created. Only the service itself can be
    // awaited here; waiting for a default collection would run into the time limit.
    if (mode == "nodefault") {
      keyring_ = std::make_unique<Process>(
          std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--components=secrets"}, env);
      // The pointer is only compared with null after its reference is dropped, never dereferenced.
      ASSERT_TRUE(testing::eventually([] {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (error) g_error_free(error);
        if (service) g_object_unref(service);
        return service != nullptr;
      }));
      return;
    }
    // The shell is there for the input redirection. exec replaces it with the daemon under the
    // same process id, so ending the process ends the daemon and not just a shell around it.
    keyring_ = std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec gnome-keyring-daemon --foreground --unlock --components=secrets < '" + password + "'"},
        env);
    // An answering service is not enough: the default collection must exist too, or the first
    // store could come too early. The alias lookup gives null until then, and each way out
    // releases what it obtained.
    ASSERT_TRUE(testing::eventually([] {
      GError* error = nullptr;
      SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
      if (error) g_error_free(error);
      if (!service) return false;
      SecretCollection* c = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                             nullptr, nullptr);
      g_object_unref(service);
      if (!c) return false;
      g_object_unref(c);
      return true;
    }));
    // The order matters: the item can only be stored while the collection is open. It gives the
    // later lookup something that exists but is out of reach.
    if (mode == "locked") {
      // One item from before the lock, then the default collection locked.
      ASSERT_TRUE(secret_service_store()->store("https://a", "anna", "vorher"));
      GError* error = nullptr;
      SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
      ASSERT_TRUE(service);
      SecretCollection* c =
          secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
      // The list holds only the pointer, so freeing it leaves the collection's reference to be
      // released separately.
      GList* objects = g_list_append(nullptr, c);
      // The result is the number of objects locked: 1 for the one collection in the list. A 0
      // would mean that it stayed open.
      ASSERT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
      g_list_free(objects);
      g_object_unref(c);
      g_object_unref(service);
    }
  }

  void TearDown() override {
    // The reverse of the start: the keyring while its bus still runs, then the bus, then the
    // directory both use. In absent mode keyring_ is null and the reset does nothing.
    keyring_.reset();
    bus_.reset();
    std::error_code ec;
    // The error_code overload does not throw when something cannot be removed.
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
  std::unique_ptr<Process> bus_, keyring_;
};

// Each test gets its own directory, log capture and store object, but the keyring behind them
// belongs to the whole run. Items stored by one test stay visible to later ones.
class Keyring : public ::testing::Test {
 protected:
  // The item's token, "none", or "error: ...".
  std::string found(const std::string& url, const std::string& user) {
    // Two levels: the outer one tells whether the keyring could be asked, the inner one whether it
    // has the item. A missing item is thus "none" and not an error.
    auto token = store->lookup(url, user);
    if (!token) return "error: " + token.error();
    return token->value_or("none");
  }

  testing::TempDir dir;
  testing::LogCapture capture;
  // This limit is what the elapsed-time checks below are measured against.
  std::unique_ptr<SecretStore> store = secret_service_store(3s);
  fs::path file() const { return dir.path() / "accounts.json"; }
};

TEST_F(Keyring, UnlockedKeepsTokensOutOfTheFile) {
  // Store, replace, read back, remove; a missing item is no error.
  EXPECT_EQ(found("https://a", "anna"), "none");
  ASSERT_TRUE(store->store("https://a", "anna", "eins"));
  ASSERT_TRUE(store->store("https://a", "anna", "zwei"));
  // The user name is case-sensitive: "Anna" gets an item of its own and leaves the "zwei" of
  // "anna" alone.
  ASSERT_TRUE(store->store("https://a", "Anna", "drei"));
  EXPECT_EQ(found("https://a", "anna"), "zwei");
  EXPECT_EQ(found("https://a", "Anna"), "drei");
  ASSERT_TRUE(store->remove("https://a", "anna"));
  EXPECT_EQ(found("https://a", "anna"), "none");
  EXPECT_TRUE(store->remove("https://a", "anna"));

  // A file of an earlier version: its token moves into the keyring, and the file is written
  // without it.
  testing::write_file(file(), R"({"version":1,"accounts":[{"server_url":"https://b","username":"ben","token":"alt"}]})");
  {
    SavedSignIns saved(dir.path(), store.get());
    // ben comes from the file with his token still in it.
    ASSERT_EQ(pending_of(saved).size(), 1u);
    // ben is not in this list, yet he must survive: an entry that was pending and not removed
    // stays in the file, after the saved ones.
    saved.save({{"https://c", "carl", "neu", "C"}});
    run(saved.flush());
  }
  EXPECT_EQ(testing::read_file(file()), write_sign_ins({{"https://c", "carl", {}, "C"}, {"https://b", "ben", {}, {}}}));
  EXPECT_EQ(found("https://b", "ben"), "alt");
  // A later run finds the tokens there.
  {
    SavedSignIns saved(dir.path(), store.get());
    auto pending = pending_of(saved);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].sign_in.token, "neu");
    EXPECT_EQ(pending[1].sign_in.token, "alt");
    // carl is removed by this run; only his item goes.
    saved.save({}, {{"https://c", "carl", {}, {}}});
    // carl is named in the second argument and loses his item. ben is in neither list, and that
    // alone must not delete his token.
    run(saved.flush());
  }
  EXPECT_EQ(found("https://c", "carl"), "none");
  EXPECT_EQ(found("https://b", "ben"), "alt");
  EXPECT_TRUE(capture.console().empty());
}

TEST_F(Keyring, LockedIsReportedWithoutAPrompt) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store->store("https://a", "bert", "t"), std::unexpected(std::string("Schlüsselbund gesperrt")));
  // SetUp stored this item before locking, so "none" would be a wrong answer here: the lock must
  // be told apart from a missing item.
  EXPECT_EQ(found("https://a", "anna"), "error: Schlüsselbund gesperrt");
  // Both calls together stay below the limit of 3 seconds, so neither sat waiting for someone to
  // answer a prompt.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Restore skips the entry (its token is out of reach) and keeps it in the file; the new
  // sign-in is saved without token, with one WARN line.
  testing::write_file(file(), write_sign_ins({{"https://a", "anna", {}, "A"}}));
  {
    SavedSignIns saved(dir.path(), store.get());
    auto pending = pending_of(saved);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_FALSE(pending[0].sign_in.token);
    EXPECT_EQ(pending[0].token_error, "Schlüsselbund gesperrt");
    // Two saves meet the same locked keyring, but only one warning may follow. The file takes the
    // later one, with "D".
    saved.save({{"https://d", "dora", "geheim", {}}});
    saved.save({{"https://d", "dora", "geheim", "D"}});
    run(saved.flush());
  }
  EXPECT_EQ(testing::read_file(file()), write_sign_ins({{"https://d", "dora", {}, "D"}, {"https://a", "anna", {}, "A"}}));
  const auto lines = capture.console();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Schlüsselbund nicht verfügbar (Schlüsselbund gesperrt)"), std::string::npos);
  // The token that could not be stored must not reach the log either.
  EXPECT_EQ(lines[0].find("geheim"), std::string::npos);
}

TEST_F(Keyring, AbsentIsReportedWithinTheTimeLimit) {
  const auto start = std::chrono::steady_clock::now();
  auto stored = store->store("https://a", "anna", "t");
  // This has to stop the test, since error() may only be read when there is no value.
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("Schlüsselbund nicht erreichbar: ")) << stored.error();
  EXPECT_FALSE(store->lookup("https://a", "anna"));
  // Two calls that each use up their 3 seconds take 6, which leaves some room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The conversation store's storage key in the same keyring.
class DmKeyring : public ::testing::Test {
 protected:
  // The handler uses endpoints, which is declared before server and so outlives it. Paths the
  // endpoints do not know get a 404.
  DmKeyring() {
    server.set_handler([this](const korvane::testing::RecordedRequest& r) {
      if (auto a = endpoints.handle(r)) return *a;
      return korvane::testing::Reply::json(404, R"({"code":"not_found","message":"unbekannt"})");
    });
    sdk::HttpConfig http;
    // A proxy from the environment could otherwise take the requests meant for the local server.
    http.proxy_from_environment = false;
    client = sdk::ApiClient::create(server.origin(), http).value();
    client->token = "tok";
  }

  // Accounts share one state.db but have a JSON path each: "a-42" gives devices/a-42.json. The
  // user id 42 matches the one endpoints was made with.
  std::expected<std::unique_ptr<DmDevice>, DmError> ready(const std::string& account) {
    const DmLocation location{dir.path() / "state.db", account, dir.path() / "devices" / (account + ".json")};
    return korvane::testing::run(io, devices.ready(location, *client, UserId(42)));
  }

  testing::TempDir dir;
  testing::LogCapture capture;
  std::unique_ptr<StorageKeys> keys = secret_service_storage_keys();
  std::vector<std::string> notices;
  // Holds a reference to *keys and writes to notices, so both must be declared before it.
  ConversationDevices devices{*keys, [this](std::string text) { notices.push_back(std::move(text)); }};
  korvane::testing::DeviceEndpoints endpoints{42};
  korvane::testing::TestHttpServer server;
  // The client's timers belong to the context: it goes after them.
  boost::asio::io_context io;
  std::optional<sdk::ApiClient> client;
};

TEST_F(DmKeyring, UnlockedKeepsTheStorageKeyThere) {
  const fs::path db = dir.path() / "state.db";
  auto none = keys->lookup(db.string());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto device = ready("a-42");
  ASSERT_TRUE(device) << device.error().text;
  ASSERT_TRUE((*device)->save());
  (*device)->remember_plaintext(MessageId(1), "im Schlüsselbund versiegelt");
  ASSERT_TRUE((*device)->save());
  // Kept under the store's own id, which the file holds.
  const std::string name = "state.db " + testing::RawDb(db).rows("SELECT id FROM dm_store").at(0);
  auto key = keys->lookup(name);
  // Checks both levels: the lookup worked, and it found a key.
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->size(), 32u);
  // A later run takes the same key from the keyring and reads the text back.
  auto again = DmStore::open(db, "a-42", std::nullopt, *secret_service_storage_keys());
  ASSERT_TRUE(again) << again.error().text;
  auto text = again->cached_plaintext(MessageId(1));
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "im Schlüsselbund versiegelt");
  auto same = keys->lookup(name);
  ASSERT_TRUE(same && *same);
  EXPECT_EQ(**same, **key);
  // SQLite in WAL mode keeps recent commits in the -wal file, and the device still has the
  // database open. Searching the main file alone could miss the text.
  const std::string bytes = testing::read_file(db) + (fs::exists(db.string() + "-wal") ? testing::read_file(db.string() + "-wal") : "");
  EXPECT_EQ(bytes.find("im Schlüsselbund versiegelt"), std::string::npos);
  EXPECT_EQ(bytes.find(std::string((*key)->begin(), (*key)->end())), std::string::npos);
  EXPECT_TRUE(capture.console().empty()) << ::testing::PrintToString(capture.console());
}

TEST_F(DmKeyring, LockedFailsTheOpenAndNeverRegisters) {
  auto device = ready("a-42");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().text, "Gerätezustand nicht gespeichert: Schlüsselbund: Schlüsselbund gesperrt");
  // The open fails before anything is sent, so the server never learns of a device whose state
  // could not be kept.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DmKeyring, AbsentRunsInMemorySaidOnce) {
  auto first = ready("a-42");
  // A second account on the same ConversationDevices: the log line and the notice are still
  // expected once, not once per account.
  auto second = ready("b-42");
  ASSERT_TRUE(first && second);
  // Nothing is registered until a conversation is used; then once, for that account alone.
  EXPECT_TRUE(endpoints.devices().empty());
  // The second use must find the device already registered. With b-42 never used, the server ends
  // up with exactly 1 device.
  for (int i = 0; i < 2; ++i) {
    auto used = korvane::testing::run(io, (*first)->use(*client));
    ASSERT_TRUE(used) << used.error().text;
  }
  EXPECT_EQ(endpoints.devices().size(), 1u);
  EXPECT_NE((*first)->device_id(), DeviceId(0));
  EXPECT_FALSE(fs::exists(dir.path() / "state.db"));
  const auto lines = capture.console();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("Kein Schlüsselbund erreichbar, Unterhaltungen bleiben bis zum Ende des Programms nur im Speicher"),
            std::string::npos);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("Unterhaltungen werden auf diesem Gerät nicht gespeichert"), std::string::npos) << notices[0];
}

// A keyring daemon without a default keyring keeps nothing: the same as none, not a failure
// that keeps the account from direct conversations.
TEST_F(DmKeyring, NoDefaultKeyringRunsInMemory) {
  auto device = ready("a-42");
  ASSERT_TRUE(device) << device.error().text;
  EXPECT_TRUE(endpoints.devices().empty());
  // Unlike in the absent case the database file has its tables, but no device is written to it.
  EXPECT_EQ(testing::RawDb(dir.path() / "state.db").rows("SELECT count(*) FROM dm_devices"), std::vector<std::string>{"0"});
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("kein Standard-Schlüsselbund"), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find("Unterhaltungen werden auf diesem Gerät nicht gespeichert"), std::string::npos) << notices[0];
}

}  // namespace
}  // namespace korvane::desktop

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // "--keyring=" has 10 characters, so "--keyring=locked" leaves "locked". If the option is
    // repeated, the last one counts.
    if (std::strncmp(argv[i], "--keyring=", 10) == 0) korvane::desktop::mode = argv[i] + 10;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const std::string& m = korvane::desktop::mode;
  // A missing option leaves mode empty and ends here too. The code 2 differs from the 1 that
  // googletest returns for failed tests.
  if (m != "unlocked" && m != "locked" && m != "absent" && m != "nodefault") {
    std::fprintf(stderr, "usage: %s --keyring=unlocked|locked|absent|nodefault\n", argv[0]);
    return 2;
  }
  // Each state runs the one test made for it.
  const std::string only =
      m == "unlocked" ? "Keyring.UnlockedKeepsTokensOutOfTheFile:DmKeyring.UnlockedKeepsTheStorageKeyThere"
      : m == "locked"    ? "Keyring.LockedIsReportedWithoutAPrompt:DmKeyring.LockedFailsTheOpenAndNeverRegisters"
      : m == "nodefault" ? "DmKeyring.NoDefaultKeyringRunsInMemory"
                         : "Keyring.AbsentIsReportedWithinTheTimeLimit:DmKeyring.AbsentRunsInMemorySaidOnce";
  ::testing::GTEST_FLAG(filter) = only;
  ::testing::AddGlobalTestEnvironment(new korvane::desktop::PrivateBus);
  // The filter is set after InitGoogleTest and so replaces one from the command line. googletest
  // owns the environment, and calls its SetUp before the tests and its TearDown after them.
  return RUN_ALL_TESTS();
}
