// The conversation device against the local instance server's device endpoints and a real
// state.db: readying (registration, top-up, invalid stored devices), decryption with the
// plaintext cache, saving, and what reaches the file and the log.

#include <gtest/gtest.h>

#include "dm_peer_group.hpp"
#include "dm_test_support.hpp"
#include "korvane/desktop/debug_log.hpp"
#include "korvane/desktop/dm.hpp"
#include "korvane/desktop/dm_blob.hpp"
#include "korvane/e2ee/group_operations.hpp"
#include "korvane/e2ee/key_package.hpp"
#include "korvane/testing/device_endpoints.hpp"
#include "korvane/testing/instance_server.hpp"
#include "korvane/testing/run_task.hpp"
#include "korvane/wire/base64.hpp"

namespace korvane::desktop {
namespace {

namespace fs = std::filesystem;
using korvane::testing::DeviceEndpoints;
using korvane::testing::LocalInstanceServer;
using korvane::testing::RecordedRequest;
using korvane::testing::Reply;
using testing::b64;
using testing::bytes_of;
using testing::cipher_message;
using testing::text_of;
using testing::MemoryKeys;
using testing::RawDb;

constexpr std::string_view kToken = "tok-geheim-4711";
constexpr std::string_view kAccount = "http___127_0_0_1-42";
// Matched as a substring of the console line, so the level and module text around it may differ.
const std::string kInvalid = "Gespeichertes Gerät für Unterhaltungen ist ungültig, melde ein neues an";


// Counts the entries whose raw key bytes begin with "key_package/", the private halves of packages
// not yet used. The keys are plain bytes, hence the view over them. A store that cannot list its
// entries throws at value() and fails the test.
std::size_t key_package_entries(const e2ee::KeyStore& store) {
  std::size_t n = 0;
  const auto entries = store.entries().value();
  for (const auto& [k, v] : entries) n += std::string_view(reinterpret_cast<const char*>(k.data()), k.size()).starts_with("key_package/");
  return n;
}

// Runs load_or_register against a local HTTP server and a state.db in a temporary folder. The
// tests change what the server lists through `endpoints` and look at the file through separate
// connections, so they see what was really written and not what a device holds in memory.
class DmDeviceTest : public ::testing::Test {
 protected:
  DmDeviceTest() {
    // The handler asks `endpoints` at each request, so a test can change the listed devices
    // between two calls without installing a new handler. Requests that `endpoints` does not
    // answer get a JSON 404.
    server.set_rest_handler([this](const RecordedRequest& r) {
      if (auto a = endpoints.handle(r)) return *a;
      return Reply::json(404, R"({"code":"not_found","message":"unbekannt"})");
    });
    sdk::HttpConfig http;
    http.proxy_from_environment = false;
    client = sdk::ApiClient::create(server.origin(), http).value();
    client->token = std::string(kToken);
    // The log also goes to a file in the temporary folder, because the last test searches both the
    // console lines and this file for secrets.
    debug_log_apply(capture.debug_log(), dir / "debug.log", true);
  }
  // The log is closed in the destructor's body, before any member is destroyed, so its file is no
  // longer in use when the folder goes.
  ~DmDeviceTest() override { capture.debug_log().close(); }

  fs::path db() const { return dir / "state.db"; }
  // Opens a new store on the same file at each call. `keys` is shared by these calls, so a later
  // store finds the storage key that the first one made and can open its sealed values.
  DmStore open_store() {
    auto s = DmStore::open(db(), std::string(kAccount), std::nullopt, keys);
    EXPECT_TRUE(s) << s.error().text;
    return std::move(*s);
  }
  // Runs the whole start of a device to its end on `io` and hands it a store of its own. User 42
  // has to match the user of `endpoints` and the identity in the stored state, or the stored
  // device counts as invalid.
  std::expected<std::unique_ptr<ConversationDevice>, DmError> ready() {
    return korvane::testing::run(io, ConversationDevice::load_or_register(open_store(), *client, UserId(42)));
  }
  // "METHOD target" of each request so far.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server.rest_requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Every row of the three tables.
  std::vector<std::string> dump() {
    // Blobs are taken as hex so that rows compare as text. Two equal dumps mean that no stored
    // value changed between them, the sealed device state included.
    RawDb raw(db());
    auto out = raw.rows("SELECT account, device, hex(mls) FROM dm_devices");
    for (auto r : raw.rows("SELECT account, conversation, hex(group_id) FROM dm_groups")) out.push_back(r);
    for (auto r : raw.rows("SELECT account, message, text FROM dm_plaintext")) out.push_back(r);
    return out;
  }
  // Writes a stored device of user `identity` with these groups and texts, listed by the
  // server with `listed_key` (its own key when empty) and `count`.
  e2ee::MlsIdentity store_device(std::uint64_t id, std::string_view identity, std::map<ChannelId, e2ee::Bytes> groups,
                                 std::map<MessageId, std::string> texts, std::optional<std::uint32_t> count = 20,
                                 bool trailing = false) {
    auto mls = e2ee::MlsIdentity::generate(identity).value();
    auto blob = write_device_state(bytes_of(identity), mls.key_pair().public_key, mls.key_store()).value();
    // One zero byte after a complete state: all its parts can be read, and the reader must still
    // refuse it for what is left over.
    if (trailing) blob.push_back(0);
    // The store is a temporary and is closed again here, before a test starts the device on the
    // same file.
    EXPECT_TRUE(open_store().write(DeviceId(id), blob, groups, texts));
    DeviceEndpoints::Device listed{id, 42, b64(mls.key_pair().public_key), count};
    endpoints.add_device(listed);
    return mls;
  }

  testing::TempDir dir;
  testing::LogCapture capture;
  MemoryKeys keys;
  // Declared before the server, whose handler calls it. Members are destroyed in reverse order, so
  // it outlives the server.
  DeviceEndpoints endpoints{42};
  LocalInstanceServer server;
  // The client's timers belong to the context: it goes after them.
  boost::asio::io_context io;
  std::optional<sdk::ApiClient> client;
};

// With nothing stored and nothing listed, the device lists, registers and saves. The number of
// packages the server received must equal the number of private parts kept here: a package without
// its private part would make a Welcome to it unreadable.
TEST_F(DmDeviceTest, FirstStartRegistersTwentyKeyPackagesAndSavesOnce) {
  auto device = ready();
  ASSERT_TRUE(device) << device.error().text;
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/v1/devices", "POST /api/v1/devices"}));
  const auto listed = endpoints.devices();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].received.size(), kKeyPackageBatch);
  EXPECT_EQ(listed[0].signature_key, b64((*device)->mls().key_pair().public_key));
  EXPECT_EQ((*device)->device_id(), DeviceId(100));
  EXPECT_EQ(key_package_entries((*device)->mls().key_store()), kKeyPackageBatch);
  // A second store on the same file reads the row while the device still has its own open, so the
  // registration is known to be on disk and not just in memory.
  auto stored = open_store().load();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->device, DeviceId(100));
  EXPECT_TRUE(capture.console().empty()) << ::testing::PrintToString(capture.console());

  // The next start finds it listed with 20 packages: one request, nothing saved.
  device->reset();
  const auto before = dump();
  auto again = ready();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->device_id(), DeviceId(100));
  // Two requests came from the first start, so the third is the second start's listing: no
  // registration and no upload followed it.
  EXPECT_EQ(requests().size(), 3u);
  EXPECT_EQ(dump(), before);
}

// The limit lies between 4 and 5: a server count of 5 is left alone, while 4, 0, null and a
// missing field each bring a new batch. The private parts have to be saved first, since a crash
// after the upload would otherwise leave packages on the server that nobody can open.
TEST_F(DmDeviceTest, FewKeyPackagesAreSavedBeforeTheyAreUploaded) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> count;
    bool absent = false;
    bool top_up;
  };
  const std::vector<Case> cases = {
      {"5", 5, false, false}, {"4", 4, false, true}, {"0", 0, false, true},
      {"null", std::nullopt, false, true}, {"absent", std::nullopt, true, true},
  };
  // Raised before use, so the cases run with ids 2 to 6. Each write replaces the account's one
  // device row, while the server's list grows; the current case's device is therefore the last one
  // listed.
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto mls = e2ee::MlsIdentity::generate("42").value();
    auto blob = write_device_state(bytes_of("42"), mls.key_pair().public_key, mls.key_store()).value();
    ASSERT_TRUE(open_store().write(DeviceId(id), blob, {}, {}));
    DeviceEndpoints::Device listed{id, 42, b64(mls.key_pair().public_key), c.count, c.absent};
    endpoints.add_device(listed);
    // At the upload's arrival the packages' private parts are already in state.db.
    std::optional<std::size_t> on_disk;
    // Runs while the upload is being answered and reads the file through a store of its own, so it
    // sees the state as it is at that moment. It refers to locals of this loop pass and is
    // therefore removed right after ready().
    endpoints.on_request([&](const RecordedRequest& r) {
      // The listing comes before any package is made; looking at the file then would say nothing
      // about the order of saving and uploading.
      if (r.method != "POST") return;
      auto stored = open_store().load();
      on_disk = key_package_entries(read_device_state((*stored)->mls).value().mls.key_store());
    });
    // The server keeps the requests of all the cases. This count marks where the current case
    // begins, and the earlier ones are cut off below.
    const std::size_t made = requests().size();
    const auto before = dump();
    auto device = ready();
    endpoints.on_request(nullptr);
    ASSERT_TRUE(device) << device.error().text;
    auto after = requests();
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(made));
    if (!c.top_up) {
      EXPECT_EQ(after, std::vector<std::string>{"GET /api/v1/devices"});
      EXPECT_EQ(dump(), before);
      continue;
    }
    EXPECT_EQ(after, (std::vector<std::string>{"GET /api/v1/devices",
                                               "POST /api/v1/devices/" + std::to_string(id) + "/key-packages"}));
    // The stored identity was new and had no packages, so these 20 were all made in this start. A
    // server count of 4 also brings a full batch of 20, not the 16 that would fill it up to 20.
    EXPECT_EQ(on_disk, kKeyPackageBatch);
    EXPECT_EQ(endpoints.devices().back().received.size(), kKeyPackageBatch);
  }
  EXPECT_TRUE(capture.console().empty()) << ::testing::PrintToString(capture.console());
}

// Each case makes the stored device 9 unusable in one way. The start must then register a new
// device, warn once and drop the old groups, which the new device is not a member of, but keep the
// cached texts, which may not be readable from their ciphertexts a second time.
TEST_F(DmDeviceTest, InvalidStoredDevicesAreReplacedKeepingTheTexts) {
  struct Case {
    std::string name;
    std::string identity;
    bool listed = true;
    bool other_key = false;
    bool trailing = false;
  };
  const std::vector<Case> cases = {
      {"unknown to the server", "42", false},
      {"another signature key", "42", true, true},
      {"another user's identity", "43"},
      {"trailing bytes", "42", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the server's list and makes 500 the id of the next registration, so a new device
    // cannot be taken for the stored device 9.
    endpoints.clear(500);
    // The -wal and -shm files go with the database, so that no case starts with leftovers of the
    // one before.
    for (const char* end : {"", "-wal", "-shm"}) fs::remove(db().string() + end);
    store_device(9, c.identity, {{ChannelId(5), bytes_of("g")}}, {{MessageId(1), "alter Text"}}, 20, c.trailing);
    // store_device has just listed device 9 with its right key. That is undone here, after the
    // call, for the two cases where the server must not know it so.
    if (!c.listed || c.other_key) endpoints.clear(500);
    // The id is listed again under a key of 32 bytes of value 3: the id matches the stored device
    // and the key does not.
    if (c.other_key) endpoints.add_device({9, 42, b64(e2ee::Bytes(32, 3)), 20});
    const std::size_t warned = capture.console().size();
    auto device = ready();
    ASSERT_TRUE(device) << device.error().text;
    EXPECT_EQ((*device)->device_id(), DeviceId(500));
    const auto lines = capture.console();
    // One line more than before the start: the replacement is reported once, and the rest of the
    // registration is silent.
    ASSERT_EQ(lines.size(), warned + 1);
    EXPECT_NE(lines.back().find(kInvalid), std::string::npos);
    auto stored = open_store().load();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->device, DeviceId(500));
    EXPECT_TRUE((*stored)->groups.empty());
    EXPECT_EQ(testing::cached_text(open_store(), 1), "alter Text");
  }
}

TEST_F(DmDeviceTest, FailuresLeaveTheStoreAsItWas) {
  // A registration answered without a body saves nothing.
  endpoints.push_registration_reply(Reply::empty(204));
  auto device = ready();
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().text, "unerwartete Antwort vom Server: leere Antwort");
  // The tables exist, since dump() can read them, but they have no rows: the device generated for
  // the failed registration was not kept.
  EXPECT_EQ(dump(), std::vector<std::string>{});

  // A server that cannot list the devices ends the call before the store is read.
  server.set_rest_handler([](const RecordedRequest&) { return Reply::json(500, R"({"code":"internal","message":"kaputt"})"); });
  device = ready();
  ASSERT_FALSE(device);
  // The server's own message is passed on unchanged as the error's text, and the kind tells a
  // failed request from other errors.
  EXPECT_EQ(device.error().kind, DmError::Kind::request);
  EXPECT_EQ(device.error().text, "kaputt");
}

// A device of user 42 stored with conversation 5's group, which user 7 made and added it to.
struct Conversation5 {
  // The key store in `peer` holds the other side of the group; encrypting and committing in its
  // name go through it.
  e2ee::MlsIdentity peer;
  e2ee::Bytes group_id;
};

// Adds to the device tests a device that is already in a group with user 7, and a count of its
// saves. The base class has set up the server and the keys by the time this constructor runs, and
// `conversation` is initialised before its body.
class DmDecryptTest : public DmDeviceTest {
 protected:
  DmDecryptTest() {
    auto me = e2ee::MlsIdentity::generate("42").value();
    EXPECT_TRUE(testing::join_peer_group(conversation.peer, me, conversation.group_id));
    // The welcome used the package: its private keys are gone from the key store.
    EXPECT_EQ(key_package_entries(me.key_store()), 0u);
    // Taken after the join, so the state that is written contains the group.
    auto blob = write_device_state(bytes_of("42"), me.key_pair().public_key, me.key_store()).value();
    EXPECT_TRUE(open_store().write(DeviceId(100), blob, {{ChannelId(5), conversation.group_id}}, {}));
    // Listed with 20 packages, so ready() finds nothing to top up and saves nothing before the
    // counter below is in place.
    endpoints.add_device({100, 42, b64(me.key_pair().public_key), 20});
    auto ready_device = ready();
    EXPECT_TRUE(ready_device) << ready_device.error().text;
    device = std::move(*ready_device);
    RawDb raw(db());
    // The account's row exists by now, so each save shows as an UPDATE of it and adds a row to
    // `saves`. A save that replaced the row by INSERT OR REPLACE would not fire this trigger, and
    // the counts would stay at 0.
    EXPECT_EQ(raw.exec("CREATE TABLE saves (n); CREATE TRIGGER counted AFTER UPDATE ON dm_devices "
                       "BEGIN INSERT INTO saves VALUES (1); END;"),
              "");
  }

  // Each call uses up a message key of the peer, so two calls with the same text give different
  // ciphertexts, and each can be opened once.
  e2ee::Bytes from_peer(std::string_view text) {
    return e2ee::encrypt_message(conversation.peer, conversation.group_id, bytes_of(text)).value();
  }
  std::string saves() { return RawDb(db()).rows("SELECT count(*) FROM saves").at(0); }

  Conversation5 conversation{e2ee::MlsIdentity::generate("7").value(), bytes_of("korvane-dm:7:1:1")};
  std::unique_ptr<ConversationDevice> device;
};

TEST_F(DmDecryptTest, TextsComeFromPendingThenStoreThenDecryption) {
  const auto hello = from_peer("hallo");
  // 0xff occurs nowhere in valid UTF-8. The message decrypts, and the bad byte is shown as U+FFFD,
  // so the text reaches the caller as valid UTF-8.
  const e2ee::Bytes broken_utf8 = {'a', 0xff, 'b'};
  const auto odd = e2ee::encrypt_message(conversation.peer, conversation.group_id, broken_utf8).value();
  const auto spoofed = from_peer("von sieben");
  std::vector<core::Message> page = {
      cipher_message(1, 5, 7, hello),
      cipher_message(2, 5, 7, odd),
      cipher_message(3, 5, 8, spoofed),          // MLS says user 7, the server says 8
      cipher_message(4, 6, 7, from_peer("x")),   // a conversation without a group here
      cipher_message(5, 5, 7, bytes_of("kein MLS")),
  };
  core::Message plain;
  plain.id = MessageId(6);
  plain.channel = ChannelId(10);
  plain.body = MessageBody{MessageBody::Plaintext{"klar"}};
  page.push_back(plain);
  device->decrypt_messages(page);
  std::vector<std::string> texts;
  for (const auto& m : page) texts.push_back(text_of(m));
  EXPECT_EQ(texts, (std::vector<std::string>{"hallo", "a\uFFFDb", "<cipher>", "<cipher>", "<cipher>", "klar"}));
  EXPECT_EQ(saves(), "1");  // one save for the page
  // A successful save empties the pending texts; from here on messages 1 and 2 are answered from
  // the store.
  EXPECT_TRUE(device->pending_plaintexts().empty());
  const auto lines = capture.console();
  // Of the three messages left sealed, only number 3 is logged. [55] is the sender's identity as
  // bytes, the character "7", against the 8 that the server named.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("korvane_client_lib::dm: Nachricht 3 unerwartet: Message { sender: [55] }"), std::string::npos);

  // Known texts need no MLS: a text sent here is served from memory, without a save; one
  // saved earlier from the store, even after a restart (the ciphertext itself could not be
  // opened twice).
  device->remember_plaintext(MessageId(9), "gesendet");
  // The body of message 9 is not MLS at all, so its text can come from nowhere but memory. Message
  // 1 brings the ciphertext already opened above, whose key is used up.
  std::vector<core::Message> again = {cipher_message(9, 5, 42, bytes_of("egal")), cipher_message(1, 5, 7, hello)};
  device->decrypt_messages(again);
  EXPECT_EQ(text_of(again[0]), "gesendet");
  EXPECT_EQ(text_of(again[1]), "hallo");
  EXPECT_EQ(saves(), "1");
  // Only message 9 waits here: message 1 was served from the store and is not queued again.
  EXPECT_EQ(device->pending_plaintexts().size(), 1u);
  ASSERT_TRUE(device->save());
  device.reset();
  auto restarted = ready();
  ASSERT_TRUE(restarted);
  std::vector<core::Message> later = {cipher_message(9, 5, 42, bytes_of("egal")), cipher_message(1, 5, 7, hello)};
  (*restarted)->decrypt_messages(later);
  EXPECT_EQ(text_of(later[0]), "gesendet");
  EXPECT_EQ(text_of(later[1]), "hallo");
}

// A commit belongs in the conversation's own channel of changes. Were it merged from a message
// body, the device would move to epoch 2 while the peer stays in epoch 1, and the peer's next
// message could not be read.
TEST_F(DmDecryptTest, ACommitAsMessageBodyIsNeitherMergedNorSaved) {
  auto group = e2ee::load_group(conversation.peer.key_store(), conversation.group_id).value();
  auto commit = group.commit({}, {});
  ASSERT_TRUE(commit);
  std::vector<core::Message> page = {cipher_message(11, 5, 7, commit->commit)};
  device->decrypt_messages(page);
  EXPECT_EQ(text_of(page[0]), "<cipher>");
  EXPECT_EQ(e2ee::load_group(device->mls().key_store(), conversation.group_id)->epoch(), 1u);
  // No text was gained and the group did not move, so there was nothing to save.
  EXPECT_EQ(saves(), "0");
  const auto lines = capture.console();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Nachricht 11 unerwartet: Commit"), std::string::npos);
  // The group still reads the peer's messages of its epoch.
  std::vector<core::Message> next = {cipher_message(12, 5, 7, from_peer("weiter"))};
  device->decrypt_messages(next);
  EXPECT_EQ(text_of(next[0]), "weiter");
}

// A trigger makes the insert of a text fail in the middle of a save. The text must still be shown,
// the file must stay as it was, and the text must wait in memory until a later save succeeds.
TEST_F(DmDecryptTest, AFailedSaveChangesNothingAndKeepsTheTexts) {
  RawDb raw(db());
  ASSERT_EQ(raw.exec("CREATE TRIGGER full BEFORE INSERT ON dm_plaintext BEGIN SELECT RAISE(ABORT, 'Datenträger voll'); END;"),
            "");
  const auto before = dump();
  std::vector<core::Message> page = {cipher_message(1, 5, 7, from_peer("bleibt"))};
  device->decrypt_messages(page);
  EXPECT_EQ(text_of(page[0]), "bleibt");
  // RAISE(ABORT) takes back just its own statement, so equal dumps show that the device row was
  // not left half saved either.
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(device->pending_plaintexts(), (std::map<MessageId, std::string>{{MessageId(1), "bleibt"}}));
  const auto lines = capture.console();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("korvane_client_lib::dm: Gerätezustand nicht gespeichert: Datenträger voll"), std::string::npos);
  auto failed = device->save();
  ASSERT_FALSE(failed);
  EXPECT_EQ(UiError::from_dm(failed.error()).detail, std::optional<std::string>("Gerätezustand nicht gespeichert: Datenträger voll"));

  ASSERT_EQ(raw.exec("DROP TRIGGER full;"), "");
  // The same call succeeds once the cause is gone: the failed attempts lost nothing that it needs.
  ASSERT_TRUE(device->save());
  EXPECT_TRUE(device->pending_plaintexts().empty());
  // Stored with the conversation and the author it belongs to.
  EXPECT_EQ(testing::cached_text(open_store(), 1), "\xEF\xB7\x90" "5:7\xEF\xB7\x90" "bleibt");
}

TEST_F(DmDecryptTest, GroupsTheDeviceLeftArePrunedFromItsState) {
  ASSERT_TRUE(e2ee::load_group(device->mls().key_store(), conversation.group_id));
  ASSERT_TRUE(device->remove_group(ChannelId(5)));
  ASSERT_TRUE(device->save());
  EXPECT_EQ(e2ee::load_group(device->mls().key_store(), conversation.group_id).error().kind(),
            e2ee::E2eeError::Kind::NotMember);
  auto stored = open_store().load();
  // Read from the file and not from the running device, since a group left in the saved state
  // would be back after the next start.
  auto state = read_device_state((*stored)->mls);
  ASSERT_TRUE(state);
  EXPECT_EQ(e2ee::stored_group_ids(state->mls.key_store())->size(), 0u);
}

// Brings a received, a sent and a wrongly attributed text through the device, then searches the
// database and the log for them and for the keys and the token.
TEST_F(DmDecryptTest, NoTextKeyOrTokenReachesTheFileOrTheLog) {
  std::vector<core::Message> page = {cipher_message(1, 5, 7, from_peer("streng geheime Nachricht"))};
  device->decrypt_messages(page);
  auto sealed = device->encrypt_message(ChannelId(5), "meine geheime Antwort");
  ASSERT_TRUE(sealed);
  device->remember_plaintext(MessageId(2), "meine geheime Antwort");
  ASSERT_TRUE(device->save());
  // A mismatched sender puts a line into the log as well.
  std::vector<core::Message> spoofed = {cipher_message(3, 5, 8, from_peer("noch ein Geheimnis"))};
  device->decrypt_messages(spoofed);
  // Closed before the file is read below, so the search covers what was logged up to here.
  capture.debug_log().close();

  const std::string file = testing::database_bytes(db());
  std::string log;
  for (const auto& l : capture.console()) log += l + "\n";
  log += testing::read_file(dir / "debug.log");
  // Searching an empty log would find no secret and prove nothing; the line about message 3 must
  // be there.
  ASSERT_FALSE(log.empty());
  const auto& pair = device->mls().key_pair();
  const auto storage_key = keys.keys.begin()->second;
  // Keys are looked for as raw bytes and as base64, since a text column or a log line would more
  // likely carry the encoded form.
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"received text", "streng geheime Nachricht"},
      {"sent text", "meine geheime Antwort"},
      {"spoofed text", "noch ein Geheimnis"},
      {"token", std::string(kToken)},
      {"signature private key", std::string(pair.private_key.begin(), pair.private_key.end())},
      {"signature private key, base64", b64(pair.private_key)},
      {"storage key", std::string(storage_key.begin(), storage_key.end())},
      {"storage key, base64", b64(storage_key)},
  };
  for (const auto& [what, secret] : secrets) {
    EXPECT_EQ(file.find(secret), std::string::npos) << what << " in state.db";
    EXPECT_EQ(log.find(secret), std::string::npos) << what << " in the log";
  }
  // The group's state holds the epoch secrets: none of its bytes stand in the file as such.
  const auto group_state = e2ee::load_group(device->mls().key_store(), conversation.group_id)->serialize();
  // Makes sure that 64 bytes can be taken for the search below and that they are not the whole
  // state.
  ASSERT_GT(group_state.size(), 64u);
  EXPECT_EQ(file.find(std::string(group_state.begin(), group_state.begin() + 64)), std::string::npos);
}

}  // namespace
}  // namespace korvane::desktop
