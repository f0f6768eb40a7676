// Conversation groups over the local instance server's conversation endpoints: catching up from
// the commit log, adding and removing member devices (with the server's "conflict" on a stale
// epoch), following the conversation list, creating conversations, and two users on three
// devices from the first message to a restart from state.db.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "../../../e2ee/tests/node_peer.hpp"
#include "dm_test_support.hpp"
#include "korvane/desktop/debug_log.hpp"
#include "korvane/desktop/dm.hpp"
#include "korvane/desktop/ui_error.hpp"
#include "korvane/e2ee/group_operations.hpp"
#include "korvane/e2ee/key_package.hpp"
#include "korvane/testing/conversation_server.hpp"
#include "korvane/testing/instance_server.hpp"
#include "korvane/testing/run_task.hpp"
#include "korvane/wire/base64.hpp"

namespace korvane::desktop {
namespace {

namespace fs = std::filesystem;
using korvane::testing::ConversationServer;
using korvane::testing::LocalInstanceServer;
using korvane::testing::RecordedRequest;
using korvane::testing::Reply;
using testing::b64;
using testing::bytes_of;
using testing::cipher_message;
using testing::text_of;
using testing::MemoryKeys;
using testing::RawDb;

std::string hex(e2ee::ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

e2ee::Bytes unhex(std::string_view text) {
  e2ee::Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

Conversation record(std::uint64_t id, std::vector<std::uint64_t> members) {
  Conversation c;
  c.id = ChannelId(id);
  for (auto m : members) c.members.push_back(UserId(m));
  return c;
}

// Another member's own view of a group, made and moved on outside the program.
struct Peer {
  e2ee::MlsIdentity mls = e2ee::MlsIdentity::generate("4").value();
  e2ee::Bytes group_id = bytes_of("korvane-dm:4:1:1");

  e2ee::MlsGroup group() { return e2ee::load_group(mls.key_store(), group_id).value(); }
  void create() { ASSERT_TRUE(e2ee::create_group(mls, group_id, e2ee::GroupConfig::conversation())); }
  // A commit that changes nothing but the peer's path, merged at once.
  e2ee::Bytes advance() {
    auto g = group();
    auto c = g.commit({}, {}).value();
    g.merge_pending_commit();
    EXPECT_TRUE(e2ee::store_group(mls.key_store(), g));
    return c.commit;
  }
  // Adds the holder of `package`; the commit and the Welcome.
  e2ee::CommitMessages add(const e2ee::Bytes& package) {
    auto g = group();
    const e2ee::ByteView view(package);
    auto c = e2ee::add_members(mls, g, std::span(&view, 1)).value();
    EXPECT_TRUE(e2ee::merge_pending_commit(mls, group_id));
    return c;
  }
};

class DmSyncTest : public ::testing::Test {
 protected:
  DmSyncTest() {
    server.set_rest_handler([this](const RecordedRequest& r) {
      if (intercept) {
        if (auto a = intercept(r)) return *a;
      }
      if (auto a = conversations.handle(r)) return *a;
      return Reply::json(404, R"({"code":"not_found","message":"unbekannt"})");
    });
    debug_log_apply(capture.debug_log(), dir / "debug.log", true);
  }
  ~DmSyncTest() override { capture.debug_log().close(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return korvane::testing::run(io, std::move(task));
  }
  const sdk::ApiClient& client(std::uint64_t user) {
    auto it = clients.find(user);
    if (it != clients.end()) return it->second;
    sdk::HttpConfig http;
    http.proxy_from_environment = false;
    auto c = sdk::ApiClient::create(server.origin(), http).value();
    c.token = "tok-" + std::to_string(user);
    conversations.add_user(*c.token, user);
    return clients.emplace(user, std::move(c)).first->second;
  }
  DmLocation location(const std::string& name, std::uint64_t user) const {
    return DmLocation{dir / (name + ".db"), "konto-" + std::to_string(user), std::nullopt};
  }
  // A device of `user` with its own state.db, registered with the server; its saves are
  // counted from here on.
  std::unique_ptr<ConversationDevice> device(std::uint64_t user, const std::string& name) {
    auto d = restart(user, name);
    EXPECT_EQ(RawDb(*location(name, user).database).exec("CREATE TABLE saves (n); CREATE TRIGGER counted AFTER UPDATE ON dm_devices "
                                          "BEGIN INSERT INTO saves VALUES (1); END;"),
              "");
    return d;
  }
  // The next request of `method` whose target ends with `target` is taken by the server (or
  // not) and its connection closed before any answer.
  void drop_answer(std::string method, std::string target, bool taken) {
    intercept = [this, method, target, taken, once = true](const RecordedRequest& r) mutable -> std::optional<Reply> {
      if (!once || r.method != method || !r.target.ends_with(target)) return std::nullopt;
      once = false;
      if (taken) conversations.handle(r);
      return Reply::close_connection();
    };
  }
  // Each of `devices` (with its user) sends one message in turn; then each reads all of them.
  void everyone_talks(std::uint64_t c, const std::vector<std::pair<ConversationDevice*, std::uint64_t>>& devices) {
    std::vector<std::string> texts;
    for (auto [d, user] : devices) {
      texts.push_back("von Gerät " + std::to_string(d->device_id().value));
      send(*d, user, c, texts.back());
    }
    for (auto [d, user] : devices) EXPECT_EQ(read(*d, user, c), texts);
  }
  // The device of `name` as the next start of the program finds it in its state.db (registered
  // with the server when there is none).
  std::unique_ptr<ConversationDevice> restart(std::uint64_t user, const std::string& name) {
    const auto where = location(name, user);
    auto store = DmStore::open(*where.database, where.account_key, std::nullopt, keys);
    EXPECT_TRUE(store) << store.error().text;
    auto d = run(ConversationDevice::load_or_register(std::move(*store), client(user), UserId(user)));
    EXPECT_TRUE(d) << d.error().text;
    return std::move(*d);
  }
  std::string saves(const std::string& name) {
    return RawDb(dir / (name + ".db")).rows("SELECT count(*) FROM saves").at(0);
  }
  std::uint64_t epoch(ConversationDevice& d, std::uint64_t conversation) {
    return e2ee::load_group(d.mls().key_store(), d.groups().at(ChannelId(conversation))).value().epoch();
  }
  // The requests and bodies the conversation endpoints saw from `from` on.
  std::vector<std::string> requests_since(std::size_t from) const {
    auto all = conversations.requests();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& l : capture.console()) {
      if (l.find("WARN") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // A message of `author` sent by `from` and what `to` reads of the conversation's history.
  void send(ConversationDevice& from, std::uint64_t author, std::uint64_t conversation, const std::string& text) {
    auto sealed = from.encrypt_message(ChannelId(conversation), text);
    ASSERT_TRUE(sealed) << sealed.error().text;
    sdk::NewMessage m{std::string(), std::move(*sealed), {}};
    auto id = run(client(author).send_message(ChannelId(conversation), std::move(m)));
    ASSERT_TRUE(id);
    from.remember_plaintext(*id, text);
    ASSERT_TRUE(from.save());
  }
  std::vector<std::string> read(DmDevice& to, std::uint64_t reader, std::uint64_t conversation) {
    auto page = run(client(reader).messages(ChannelId(conversation), std::nullopt, 50u));
    EXPECT_TRUE(page);
    if (!page) return {};
    to.decrypt_messages(*page);
    std::vector<std::string> out;
    for (const auto& m : *page) out.push_back(text_of(m));
    return out;
  }

  testing::TempDir dir;
  testing::LogCapture capture;
  MemoryKeys keys;
  ConversationServer conversations;
  std::function<std::optional<Reply>(const RecordedRequest&)> intercept;
  LocalInstanceServer server;
  boost::asio::io_context io;
  std::map<std::uint64_t, sdk::ApiClient> clients;
};

// Joining: only the newest entry naming the device is used, and only its Welcome.
TEST_F(DmSyncTest, CatchUpJoinsFromTheNewestWelcomeForTheDevice) {
  auto me = device(1, "ich");
  const std::uint64_t mine = me->device_id().value;
  Peer peer;
  peer.create();
  std::vector<ConversationServer::Entry> log;
  for (std::uint64_t e = 0; e < 7; ++e) {
    ConversationServer::Entry entry{e, 4, 9, b64(peer.advance())};
    // Older entries name the device with a Welcome that would not even decode.
    if (e == 2 || e == 5) entry = {e, 4, 9, entry.commit, b64(bytes_of("kaputt")), {mine}};
    log.push_back(entry);
  }
  const auto added = peer.add(e2ee::create_key_package(me->mls()).value());
  log.push_back({7, 4, 9, b64(added.commit), b64(*added.welcome), {mine}});
  log.push_back({8, 4, 9, b64(peer.advance())});

  struct Case {
    std::string name;
    std::uint64_t conversation;
    std::vector<ConversationServer::Entry> log;
    bool joined;
  };
  auto without_welcome = log;
  without_welcome[7].welcome.reset();
  const std::vector<Case> cases = {
      {"empty log", 50, {}, false},
      {"newest entry without Welcome", 51, without_welcome, false},
      {"newest Welcome", 52, log, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conversations.add_conversation({c.conversation, {1, 4}, std::nullopt, 0, c.log});
    const auto before = saves("ich");
    auto done = run(me->catch_up(client(1), record(c.conversation, {1, 4})));
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(me->groups().contains(ChannelId(c.conversation)), c.joined);
    EXPECT_EQ(saves("ich"), c.joined ? "1" : before);
  }
  // Joined in epoch 8 from the entry of epoch 7, the entry of epoch 8 applied after it.
  EXPECT_EQ(epoch(*me, 52), 9u);
  EXPECT_EQ(peer.group().epoch(), 9u);
  EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
}

// Applying: older entries skipped, a gap warned about and left, the commit that removes the
// device ends the group.
TEST_F(DmSyncTest, CatchUpAppliesTheLogInEpochOrder) {
  auto me = device(1, "ich");
  Peer peer;
  peer.create();
  const auto added = peer.add(e2ee::create_key_package(me->mls()).value());
  conversations.add_conversation({60, {1, 4}, std::nullopt, 0, {{0, 4, 9, b64(added.commit), b64(*added.welcome), {me->device_id().value}}}});
  std::vector<e2ee::Bytes> commits(1, added.commit);
  for (int i = 1; i <= 6; ++i) commits.push_back(peer.advance());
  for (std::uint64_t e = 1; e <= 3; ++e) conversations.append(60, {e, 4, 9, b64(commits[e])});
  ASSERT_TRUE(run(me->catch_up(client(1), record(60, {1, 4}))));
  ASSERT_EQ(epoch(*me, 60), 4u);
  const auto joined_saves = saves("ich");

  // The log lacks the commits of epochs 4 and 5: a warning, nothing applied, nothing saved.
  conversations.add_conversation({60, {1, 4}, std::nullopt, 0, {{6, 4, 9, b64(commits[6])}}});
  ASSERT_TRUE(run(me->catch_up(client(1), record(60, {1, 4}))));
  EXPECT_EQ(epoch(*me, 60), 4u);
  EXPECT_EQ(saves("ich"), joined_saves);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("korvane_client_lib::dm: Unterhaltung 60: Commit für Epoche 4 fehlt"), std::string::npos);

  // Entries 3 to 6 against epoch 4: 3 skipped, the others applied, one save.
  conversations.answer_whole_log(true);
  conversations.add_conversation({60, {1, 4}, std::nullopt, 0, {}});
  for (std::uint64_t e = 3; e <= 6; ++e) conversations.append(60, {e, 4, 9, b64(commits[e])});
  ASSERT_TRUE(run(me->catch_up(client(1), record(60, {1, 4}))));
  EXPECT_EQ(epoch(*me, 60), 7u);
  EXPECT_EQ(saves("ich"), std::to_string(std::stoi(joined_saves) + 1));

  // The peer removes this device; the entry after it is not looked at.
  const std::uint32_t leaf = peer.group().members()[1].leaf;
  auto peer_group = peer.group();
  auto removed = e2ee::remove_members(peer.mls, peer_group, std::span(&leaf, 1));
  ASSERT_TRUE(removed);
  conversations.append(60, {7, 4, 9, b64(removed->commit)});
  conversations.append(60, {8, 4, 9, b64(bytes_of("kein Commit"))});
  ASSERT_TRUE(run(me->catch_up(client(1), record(60, {1, 4}))));
  EXPECT_FALSE(me->groups().contains(ChannelId(60)));
  EXPECT_EQ(saves("ich"), std::to_string(std::stoi(joined_saves) + 2));
}

// A Welcome into a group with someone who is no member of the conversation is not kept.
TEST_F(DmSyncTest, AJoinedGroupWithStrangersIsDropped) {
  auto me = device(1, "ich");
  Peer peer;
  peer.create();
  const auto added = peer.add(e2ee::create_key_package(me->mls()).value());
  const ConversationServer::Entry entry{0, 4, 9, b64(added.commit), b64(*added.welcome), {me->device_id().value}};
  conversations.add_conversation({70, {1, 4, 5}, std::nullopt, 0, {entry}});
  // A list without this user is not joined at all; one without user 4 is joined and dropped.
  for (const auto& members : {std::vector<std::uint64_t>{4}, std::vector<std::uint64_t>{1, 5}}) {
    ASSERT_TRUE(run(me->catch_up(client(1), record(70, members))));
    EXPECT_FALSE(me->groups().contains(ChannelId(70)));
  }
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("Unterhaltung 70: Gruppe hat Mitglieder außerhalb der Unterhaltung"), std::string::npos);
  // Its state is gone from the device.
  EXPECT_TRUE(e2ee::stored_group_ids(me->mls().key_store())->empty());
}

class DmMembersTest : public DmSyncTest {
 protected:
  DmMembersTest() {
    a = device(1, "a");
    b = device(2, "b");
    auto id = run(a->create_conversation(client(1), {UserId(2)}, std::nullopt));
    EXPECT_TRUE(id) << id.error().text;
    conversation = id->value;
    EXPECT_TRUE(run(b->catch_up(client(2), record(conversation, {1, 2}))));
    EXPECT_TRUE(b->groups().contains(ChannelId(conversation)));
  }
  // The commit uploads since request `from`, as sent.
  std::vector<std::string> commit_bodies(std::size_t from) const {
    const auto requests = conversations.requests();
    const auto bodies = conversations.bodies();
    std::vector<std::string> out;
    for (std::size_t i = from; i < requests.size(); ++i) {
      if (requests[i] == "POST /api/v1/conversations/" + std::to_string(conversation) + "/commits") out.push_back(bodies[i]);
    }
    return out;
  }

  std::unique_ptr<ConversationDevice> a, b;
  std::uint64_t conversation = 0;
};

// A second device of a member is added; the commit goes up in the epoch it was made in, and the
// next attempt finds nothing left.
TEST_F(DmMembersTest, AddsAMembersSecondDevice) {
  auto b2 = device(2, "b2");
  const auto start = conversations.requests().size();
  ASSERT_EQ(epoch(*a, conversation), 1u);
  auto done = run(a->add_missing_members(client(1), record(conversation, {1, 2})));
  ASSERT_TRUE(done) << done.error().text;
  const std::string c = std::to_string(conversation);
  EXPECT_EQ(requests_since(start),
            (std::vector<std::string>{"GET /api/v1/members/1/devices", "GET /api/v1/members/2/devices",
                                      "POST /api/v1/key-packages/claim", "POST /api/v1/conversations/" + c + "/commits",
                                      "GET /api/v1/members/1/devices", "GET /api/v1/members/2/devices"}));
  const auto bodies = commit_bodies(start);
  ASSERT_EQ(bodies.size(), 1u);
  const std::regex form(R"(\{"device":)" + std::to_string(a->device_id().value) +
                        R"(,"epoch":1,"commit":"[A-Za-z0-9+/=]+","welcome":"[A-Za-z0-9+/=]+","added":\[)" +
                        std::to_string(b2->device_id().value) + R"(\]\})");
  EXPECT_TRUE(std::regex_match(bodies[0], form)) << bodies[0];
  EXPECT_EQ(epoch(*a, conversation), 2u);

  // The new device joins, the first one follows, and both read what the creator sends.
  ASSERT_TRUE(run(b2->sync_conversation(client(2), record(conversation, {1, 2}))));
  ASSERT_TRUE(run(b->sync_conversation(client(2), record(conversation, {1, 2}))));
  send(*a, 1, conversation, "an beide Geräte");
  EXPECT_EQ(read(*b2, 2, conversation), std::vector<std::string>{"an beide Geräte"});
  EXPECT_EQ(read(*b, 2, conversation), std::vector<std::string>{"an beide Geräte"});
}

// The server refuses uploads: "conflict" drops the commit and catches up, up to six times;
// any other refusal ends the call; a real race is won on the retry.
TEST_F(DmMembersTest, RefusedUploads) {
  auto b2 = device(2, "b2");
  const std::string c = std::to_string(conversation);
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::optional<std::string> error_code;  // none: success
    std::size_t uploads;
  };
  const auto conflict = Reply::json(409, R"({"code":"conflict","message":"Epoche veraltet"})");
  const std::vector<Case> cases = {
      {"conflict every time", std::vector<Reply>(6, conflict), std::nullopt, 6},
      {"forbidden", {Reply::json(403, R"({"code":"forbidden","message":"nein"})")}, "forbidden", 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const auto& r : k.replies) conversations.push_commit_reply(r);
    const auto start = conversations.requests().size();
    auto done = run(a->add_missing_members(client(1), record(conversation, {1, 2})));
    if (k.error_code) {
      ASSERT_FALSE(done);
      EXPECT_EQ(UiError::from_dm(done.error()).to_value().find("code")->as_string(), *k.error_code);
    } else {
      EXPECT_TRUE(done) << done.error().text;
    }
    EXPECT_EQ(commit_bodies(start).size(), k.uploads);
    // Every refused commit was dropped: the group is where it was and can commit again.
    EXPECT_EQ(epoch(*a, conversation), 1u);
    EXPECT_EQ(e2ee::load_group(a->mls().key_store(), a->groups().at(ChannelId(conversation)))->state(),
              e2ee::GroupState::operational);
  }
  const auto w = warnings();
  ASSERT_FALSE(w.empty());
  EXPECT_NE(w[0].find("Unterhaltung " + c + ": nach 6 Versuchen nicht abgeglichen, zuletzt versucht: Geräte " +
                      std::to_string(b2->device_id().value)),
            std::string::npos)
      << w[0];

  // The other member adds the device first; this device's commit, made in the old epoch, meets
  // the server's conflict, catches up and then finds nothing missing.
  // A second device of A's user comes too, which only A's commit adds.
  ASSERT_TRUE(run(b->add_missing_members(client(2), record(conversation, {1, 2}))));
  auto a2 = device(1, "a2");
  const auto start = conversations.requests().size();
  auto done = run(a->add_missing_members(client(1), record(conversation, {1, 2})));
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(commit_bodies(start).size(), 2u);  // refused in epoch 1, accepted in epoch 2
  EXPECT_EQ(epoch(*a, conversation), 3u);
  EXPECT_EQ(conversations.conversation(conversation)->log.size(), 3u);
}

// The answer to a commit upload is lost: the server took it, or it did not and another
// member's commit took that epoch, or nobody's did. With or without a restart in between, the
// next synchronisation settles the pending commit from the log, nothing is committed twice, and
// every device reads every other afterwards.
TEST_F(DmMembersTest, ALostCommitAnswerIsSettledByTheLog) {
  struct Case {
    std::string name;
    bool stored;           // the server took the upload before the connection dropped
    bool other_commits;    // the other member's device adds the new device first
    bool restart;
  };
  std::vector<Case> cases;
  for (bool restart : {false, true}) {
    cases.push_back({"taken", true, false, restart});
    cases.push_back({"not taken", false, false, restart});
    cases.push_back({"not taken, another commit wins", false, true, restart});
  }
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.restart ? ", restarted" : ""));
    // A fresh conversation each time, and a new device of member 2 to be added to it.
    const std::uint64_t id = run(a->create_conversation(client(1), {UserId(2)}, std::nullopt))->value;
    ASSERT_TRUE(run(b->catch_up(client(2), record(id, {1, 2}))));
    auto b2 = device(2, "b2-" + std::to_string(++n));
    drop_answer("POST", "/api/v1/conversations/" + std::to_string(id) + "/commits", c.stored);
    auto lost = run(a->add_missing_members(client(1), record(id, {1, 2})));
    intercept = nullptr;
    ASSERT_FALSE(lost);
    EXPECT_EQ(UiError::from_dm(lost.error()).to_value().find("code")->as_string(), "unreachable");
    EXPECT_EQ(e2ee::load_group(a->mls().key_store(), a->groups().at(ChannelId(id)))->state(), e2ee::GroupState::pending_commit);
    if (c.other_commits) {
      ASSERT_TRUE(run(b->sync_conversation(client(2), record(id, {1, 2}))));
    }
    if (c.restart) {
      a.reset();
      a = restart(1, "a");
    }
    ASSERT_TRUE(run(a->sync_conversation(client(1), record(id, {1, 2}))));
    EXPECT_EQ(conversations.conversation(id)->log.size(), 2u);  // the creation and one addition
    EXPECT_EQ(epoch(*a, id), 2u);
    ASSERT_TRUE(run(b2->sync_conversation(client(2), record(id, {1, 2}))));
    ASSERT_TRUE(run(b->sync_conversation(client(2), record(id, {1, 2}))));
    everyone_talks(id, {{a.get(), 1}, {b.get(), 2}, {b2.get(), 2}});
  }
}

// The answer to a conversation's registration is lost after the server made it: the device
// finds its group again at the next synchronisation of the conversation (from its first commit,
// or, without one, as the group made for exactly those members), also after a restart.
TEST_F(DmSyncTest, ALostRegistrationAnswerIsRecoveredBySynchronising) {
  auto a = device(1, "a");
  auto b = device(2, "b");
  for (bool with_member_device : {true, false}) {
    SCOPED_TRACE(with_member_device ? "with a device of the member" : "the member has no device yet");
    const std::uint64_t member = with_member_device ? 2 : 3;
    drop_answer("POST", "/api/v1/conversations", true);
    const auto before = conversations.conversations_of(1).size();
    auto lost = run(a->create_conversation(client(1), {UserId(member)}, std::nullopt));
    intercept = nullptr;
    ASSERT_FALSE(lost);
    const auto mine = conversations.conversations_of(1);
    ASSERT_EQ(mine.size(), before + 1);  // made once
    const std::uint64_t id = mine.back().id;
    a.reset();
    a = restart(1, "a");
    ASSERT_TRUE(run(a->sync_conversation(client(1), record(id, {member, 1}))));
    ASSERT_TRUE(a->groups().contains(ChannelId(id)));
    if (!with_member_device) {
      // The member's first device comes later and is added by this one.
      auto c = device(3, "c");
      ASSERT_TRUE(run(a->sync_conversation(client(1), record(id, {3, 1}))));
      ASSERT_TRUE(run(c->sync_conversation(client(3), record(id, {3, 1}))));
      everyone_talks(id, {{a.get(), 1}, {c.get(), 3}});
      continue;
    }
    ASSERT_TRUE(run(b->sync_conversation(client(2), record(id, {2, 1}))));
    everyone_talks(id, {{a.get(), 1}, {b.get(), 2}});
  }
}

// A message id that the server puts into another conversation, or under another author, does
// not show the text it has where it was read or written: not from memory, not after a restart.
TEST_F(DmMembersTest, AKnownTextIsShownOnlyInItsConversationUnderItsAuthor) {
  const std::uint64_t other = run(a->create_conversation(client(1), {UserId(2)}, std::nullopt))->value;
  ASSERT_TRUE(run(b->catch_up(client(2), record(other, {1, 2}))));
  send(*a, 1, conversation, "nur hier");
  const auto page = run(client(2).messages(ChannelId(conversation), std::nullopt, 50u)).value();
  ASSERT_EQ(page.size(), 1u);
  struct Case {
    std::string name;
    std::uint64_t channel;
    std::uint64_t author;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"where it was read", conversation, 1, "nur hier"},
      {"in another conversation", other, 1, "<cipher>"},
      {"under another author", conversation, 2, "<cipher>"},
  };
  for (bool restarted : {false, true}) {
    if (restarted) {
      a.reset();
      a = restart(1, "a");
      b.reset();
      b = restart(2, "b");
    }
    for (auto* d : {b.get(), a.get()}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (d == a.get() ? ", sender" : ", reader") + (restarted ? ", restarted" : ""));
        core::Message m = page[0];
        m.channel = ChannelId(c.channel);
        m.author = UserId(c.author);
        d->decrypt_messages(std::span(&m, 1));
        EXPECT_EQ(text_of(m), c.shown);
      }
    }
  }
  EXPECT_EQ(read(*b, 2, conversation), std::vector<std::string>{"nur hier"});
}

// Another member's device commits a device of someone outside the conversation: this device
// sends nothing until its synchronisation has removed that device, which reads nothing after.
TEST_F(DmMembersTest, ADeviceOfANonMemberReceivesNothing) {
  auto stranger = device(3, "fremd");
  const ChannelId c(conversation);
  auto group = e2ee::load_group(b->mls().key_store(), b->groups().at(c)).value();
  const auto package = e2ee::create_key_package(stranger->mls()).value();
  const e2ee::ByteView view(package);
  auto added = e2ee::add_members(b->mls(), group, std::span(&view, 1)).value();
  ASSERT_TRUE(run(client(2).post_commit(c, sdk::NewCommit{b->device_id(), group.epoch(), wire::Bytes(added.commit.begin(), added.commit.end()),
                                                          wire::Bytes(added.welcome->begin(), added.welcome->end()),
                                                          {stranger->device_id()}})));
  ASSERT_TRUE(e2ee::merge_pending_commit(b->mls(), b->groups().at(c)));

  ASSERT_TRUE(run(a->catch_up(client(1), record(conversation, {1, 2}))));
  EXPECT_TRUE(a->holds_outsiders(c));
  auto refused = a->encrypt_message(c, "nicht für Fremde");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Verschlüsselung: Gruppe enthält Geräte von Nicht-Mitgliedern, Senden erst nach dem Abgleich");

  ASSERT_TRUE(run(a->sync_conversation(client(1), record(conversation, {1, 2}))));
  EXPECT_FALSE(a->holds_outsiders(c));
  // The stranger's device joins from the Welcome and follows the log to its removal.
  const auto log = conversations.conversation(conversation)->log;
  ASSERT_EQ(log.size(), 3u);
  auto welcome = e2ee::parse_mls_message(wire::base64_decode(*log[1].welcome).value()).value();
  auto joined = e2ee::join_group(stranger->mls(), e2ee::GroupConfig::conversation(), welcome);
  ASSERT_TRUE(joined) << joined.error().text();
  auto removal = e2ee::process_message(stranger->mls(), joined->group_id(), wire::base64_decode(log[2].commit).value());
  ASSERT_TRUE(removal) << removal.error().text();
  EXPECT_TRUE(std::holds_alternative<e2ee::ProcessedMessage::Removed>(removal->result));
  ASSERT_TRUE(run(b->catch_up(client(2), record(conversation, {1, 2}))));
  send(*a, 1, conversation, "nur für Mitglieder");
  EXPECT_EQ(read(*b, 2, conversation), std::vector<std::string>{"nur für Mitglieder"});
  const auto page = run(client(1).messages(c, std::nullopt, 50u)).value();
  const auto& body = std::get<MessageBody::MlsCiphertext>(page.back().body.v).value;
  EXPECT_FALSE(e2ee::process_message(stranger->mls(), joined->group_id(), body));
}

// Leaves of a user who is no longer a member go first, in a commit without Welcome or added
// devices; the next attempt adds what is missing.
TEST_F(DmMembersTest, RemovesLeavesOfFormerMembersThenAdds) {
  auto a2 = device(1, "a2");
  const auto start = conversations.requests().size();
  ASSERT_TRUE(run(a->add_missing_members(client(1), record(conversation, {1}))));
  const auto bodies = commit_bodies(start);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(std::regex_match(bodies[0], std::regex(R"(\{"device":\d+,"epoch":1,"commit":"[A-Za-z0-9+/=]+"\})"))) << bodies[0];
  EXPECT_NE(bodies[1].find(R"("added":[)" + std::to_string(a2->device_id().value) + "]"), std::string::npos);
  const auto members = e2ee::load_group(a->mls().key_store(), a->groups().at(ChannelId(conversation)))->members();
  ASSERT_EQ(members.size(), 2u);
  for (const auto& m : members) EXPECT_EQ(m.identity, bytes_of("1"));
  // The removed member's device learns it from the log.
  ASSERT_TRUE(run(b->catch_up(client(2), record(conversation, {1}))));
  EXPECT_FALSE(b->groups().contains(ChannelId(conversation)));
}

// Leaves go by user: a member's device that the server no longer lists keeps its leaf.
TEST_F(DmMembersTest, AnUnlistedDeviceOfAMemberKeepsItsLeaf) {
  intercept = [](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.target == "/api/v1/members/2/devices") return Reply::json(200, "[]");
    return std::nullopt;
  };
  const auto start = conversations.requests().size();
  ASSERT_TRUE(run(a->add_missing_members(client(1), record(conversation, {1, 2}))));
  intercept = nullptr;
  EXPECT_TRUE(commit_bodies(start).empty());
  EXPECT_EQ(e2ee::load_group(a->mls().key_store(), a->groups().at(ChannelId(conversation)))->members().size(), 2u);
}

// Key packages the server hands out are added only for the devices asked for, of their own
// user, signed with their own key, and each key once.
TEST_F(DmMembersTest, ForgedKeyPackagesAreDropped) {
  struct Case {
    std::string name;
    // The claim's answer, given the honest entry of the device asked for.
    std::function<std::string(std::uint64_t device, const std::string& package)> answer;
    std::string reason;
  };
  auto entry = [](std::uint64_t user, std::uint64_t device, const std::string& package) {
    return R"({"user":)" + std::to_string(user) + R"(,"device":)" + std::to_string(device) + R"(,"key_package":")" +
           package + R"("})";
  };
  auto stranger = e2ee::MlsIdentity::generate("2").value();
  const std::string foreign = b64(e2ee::create_key_package(stranger).value());
  const std::vector<Case> cases = {
      {"other user", [&](auto d, const auto& p) { return "[" + entry(3, d, p) + "," + entry(2, d, p) + "]"; },
       "gehört einem anderen Nutzer"},
      {"other key", [&](auto d, const auto& p) { return "[" + entry(2, d, foreign) + "," + entry(2, d, p) + "]"; },
       "anderer Signaturschlüssel als das Gerät"},
      {"unrequested device", [&](auto d, const auto& p) { return "[" + entry(2, 999, p) + "," + entry(2, d, p) + "]"; },
       "Gerät nicht angefragt"},
      {"duplicate", [&](auto d, const auto& p) { return "[" + entry(2, d, p) + "," + entry(2, d, p) + "]"; },
       "Signaturschlüssel doppelt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto extra = device(2, "b" + std::to_string(++n));
    const std::uint64_t id = extra->device_id().value;
    const std::string package = b64(e2ee::create_key_package(extra->mls()).value());
    std::string claimed;
    intercept = [&](const RecordedRequest& r) -> std::optional<Reply> {
      if (r.target != "/api/v1/key-packages/claim") return std::nullopt;
      claimed = r.body;
      return Reply::json(200, c.answer(id, package));
    };
    const auto start = conversations.requests().size();
    const auto warned = warnings().size();
    // User 2 is listed twice: its devices are still asked for once.
    auto done = run(a->add_missing_members(client(1), record(conversation, {1, 2, 2})));
    intercept = nullptr;
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(claimed, R"({"devices":[)" + std::to_string(id) + "]}");
    const auto bodies = commit_bodies(start);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].find(R"("added":[)" + std::to_string(id) + "]"), std::string::npos);
    const auto w = warnings();
    ASSERT_EQ(w.size(), warned + 1);
    EXPECT_NE(w.back().find("Unterhaltung " + std::to_string(conversation) + ": Schlüsselpaket für Gerät"), std::string::npos);
    EXPECT_NE(w.back().find(c.reason), std::string::npos) << w.back();
  }
  EXPECT_EQ(e2ee::load_group(a->mls().key_store(), a->groups().at(ChannelId(conversation)))->members().size(), 2u + cases.size());
}

// Groups of conversations the user is no longer in go (one save); one failing conversation
// does not stop the next.
TEST_F(DmMembersTest, SyncAllFollowsTheConversationList) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 2; ++i) ids.push_back(run(a->create_conversation(client(1), {UserId(2)}, std::nullopt))->value);
  const auto before = saves("a");
  core::Community community;
  community.conversations[ChannelId(conversation)] = record(conversation, {1, 2});
  community.conversations[ChannelId(ids[0])] = record(ids[0], {2});  // without this user
  community.conversations[ChannelId(7)] = record(7, {1, 2});           // the server does not know it
  // ids[1] is gone from the community.
  const auto start = conversations.requests().size();
  run(a->sync_all(client(1), community));
  EXPECT_EQ(a->groups().size(), 1u);
  EXPECT_TRUE(a->groups().contains(ChannelId(conversation)));
  EXPECT_EQ(saves("a"), std::to_string(std::stoi(before) + 1));
  const auto seen = requests_since(start);
  EXPECT_EQ(seen[0], "GET /api/v1/conversations/7/commits?from=0");
  EXPECT_EQ(seen[1], "GET /api/v1/conversations/" + std::to_string(conversation) + "/commits?from=1");
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("Unterhaltung 7: Abgleich fehlgeschlagen: "), std::string::npos) << warnings()[0];
}

TEST(ConversationGroupId, NamesUserDeviceAndNanoseconds) {
  using namespace std::chrono;
  EXPECT_EQ(conversation_group_id(UserId(42), DeviceId(7), system_clock::time_point(nanoseconds(1700000000123456789))),
            "korvane-dm:42:7:1700000000123456789");
  EXPECT_EQ(conversation_group_id(UserId(42), DeviceId(7), system_clock::time_point(-seconds(1))), "korvane-dm:42:7:0");
}

// The registration's body: members unchanged, the title trimmed or left out, each other device
// claimed once, and the addition only when packages came back.
TEST_F(DmSyncTest, CreatingAConversation) {
  auto a = device(1, "a");
  conversations.add_device({300, 3, b64(bytes_of("schlüssel")), {}});  // no key package left
  struct Case {
    std::string name;
    std::vector<std::uint64_t> members;
    std::optional<std::string> title;
    std::string claim;  // "" for none
    std::string body;   // a pattern
  };
  const std::string a_id = std::to_string(a->device_id().value);
  const std::string pkg = R"("commit":"[A-Za-z0-9+/=]+","welcome":"[A-Za-z0-9+/=]+")";
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    const auto start = conversations.requests().size();
    std::vector<UserId> members;
    for (auto m : c.members) members.push_back(UserId(m));
    auto id = run(a->create_conversation(client(1), members, c.title));
    ASSERT_TRUE(id) << id.error().text;
    const auto requests = conversations.requests();
    const auto bodies = conversations.bodies();
    std::string claim, body;
    for (std::size_t i = start; i < requests.size(); ++i) {
      if (requests[i] == "POST /api/v1/key-packages/claim") claim = bodies[i];
      if (requests[i] == "POST /api/v1/conversations") body = bodies[i];
    }
    EXPECT_EQ(claim, c.claim);
    EXPECT_TRUE(std::regex_match(body, std::regex(c.body))) << body;
    const auto group_id = a->groups().at(*id);
    EXPECT_TRUE(std::string(group_id.begin(), group_id.end()).starts_with("korvane-dm:1:" + a_id + ":"));
  };
  // No other device has a key package: no addition, the group holds the creator alone.
  check({"a member without packages, blank title", {3}, " \t\u00a0", R"({"devices":[300]})",
         R"(\{"members":\[3\],"device":)" + a_id + R"(\})"});
  auto b = device(2, "b");
  auto a2 = device(1, "a2");
  const std::string b_id = std::to_string(b->device_id().value), a2_id = std::to_string(a2->device_id().value);
  const std::vector<Case> cases = {
      {"no members", {}, std::nullopt, R"({"devices":[)" + a2_id + "]}",
       R"(\{"members":\[\],"device":)" + a_id + "," + pkg + R"(,"added":\[)" + a2_id + R"(\]\})"},
      {"repeats and own id", {2, 2, 1}, "  Planung \n", R"({"devices":[)" + b_id + "," + a2_id + "]}",
       R"(\{"members":\[2,2,1\],"title":"Planung","device":)" + a_id + "," + pkg + R"(,"added":\[)" + b_id + "," + a2_id +
           R"(\]\})"},
  };
  for (const auto& c : cases) check(c);
  EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());

  // An empty answer to the registration fails the call and keeps no group.
  conversations.push_create_reply(Reply::empty(204));
  const auto groups = a->groups();
  auto refused = run(a->create_conversation(client(1), {UserId(2)}, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(UiError::from_dm(refused.error()).to_value().find("code")->as_string(), "protocol");
  EXPECT_EQ(a->groups(), groups);
}

// The program is killed while one of its requests is with the server, which takes the request
// or not: the state.db left behind is the one on disk when the request arrived, and no answer
// is ever read. After the restart the user does what the window shows is still to do (create
// the conversation, send the message) and the devices synchronise: every conversation is
// readable on every device, the sender's own message included, and nothing exists twice.
TEST_F(DmSyncTest, KilledAtARequestLosesAndDoublesNothing) {
  struct Point {
    std::string name;
    std::string method;
    std::string target;  // its end
    bool taken;
  };
  const std::vector<Point> points = {
      {"listing devices to create", "GET", "/members/2/devices", false},
      {"claiming key packages to create", "POST", "/key-packages/claim", true},
      {"registering, not taken", "POST", "/api/v1/conversations", false},
      {"registering, taken", "POST", "/api/v1/conversations", true},
      {"uploading an addition, not taken", "POST", "/commits", false},
      {"uploading an addition, taken", "POST", "/commits", true},
      {"sending, not taken", "POST", "/messages", false},
      {"sending, taken", "POST", "/messages", true},
  };
  const fs::path saved = dir / "beim-abbruch";
  const std::vector<std::string> files = {".db", ".db-wal"};
  int k = 0;
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    const std::string n = std::to_string(++k), name = "a" + n, title = "Fall " + n, text = "Nachricht " + n;
    auto a = device(1, name);
    auto b = device(2, "b" + n);
    std::unique_ptr<ConversationDevice> b2;
    auto conversation = [&]() -> std::optional<std::uint64_t> {
      for (const auto& c : conversations.conversations_of(1)) {
        if (c.title == title) return c.id;
      }
      return std::nullopt;
    };
    auto own_messages = [&](std::uint64_t c) {
      auto page = run(client(1).messages(ChannelId(c), std::nullopt, 50u));
      EXPECT_TRUE(page);
      return page ? std::ranges::count_if(*page, [](const core::Message& m) { return m.author == UserId(1); }) : 0;
    };
    // What the user and the devices do, up to the first failure.
    auto scenario = [&]() -> bool {
      if (!conversation()) {
        if (!run(a->create_conversation(client(1), {UserId(2)}, title))) return false;
      }
      const std::uint64_t c = *conversation();
      if (!run(a->sync_conversation(client(1), record(c, {2, 1})))) return false;
      EXPECT_TRUE(run(b->sync_conversation(client(2), record(c, {2, 1}))));
      if (!b2) b2 = device(2, "b2-" + n);
      if (!run(a->sync_conversation(client(1), record(c, {2, 1})))) return false;
      EXPECT_TRUE(run(b2->sync_conversation(client(2), record(c, {2, 1}))));
      EXPECT_TRUE(run(b->sync_conversation(client(2), record(c, {2, 1}))));
      if (own_messages(c) == 0) {
        auto sealed = a->encrypt_message(ChannelId(c), text);
        if (!sealed || !a->save()) return false;
        auto sent = run(client(1).send_message(ChannelId(c), sdk::NewMessage{std::string(), std::move(*sealed), {}}));
        if (!sent) return false;
        a->remember_plaintext(*sent, text);
        if (!a->save()) return false;
      }
      return true;
    };

    bool killed = false;
    intercept = [&](const RecordedRequest& r) -> std::optional<Reply> {
      const std::string* auth = r.header("Authorization");
      if (auth == nullptr || *auth != "Bearer tok-1") return std::nullopt;
      // A killed program sends nothing more (libcurl's own retry of a read included).
      if (killed) return Reply::close_connection();
      if (r.method != point.method || !r.target.ends_with(point.target)) return std::nullopt;
      killed = true;
      fs::create_directories(saved);
      for (const auto& f : files) {
        fs::remove(saved / f);
        if (fs::exists(dir / (name + f))) fs::copy_file(dir / (name + f), saved / f);
      }
      if (point.taken) conversations.handle(r);
      return Reply::close_connection();
    };
    EXPECT_FALSE(scenario());
    intercept = nullptr;
    ASSERT_TRUE(killed);
    a.reset();
    for (const auto& f : {".db", ".db-wal", ".db-shm"}) fs::remove(dir / (name + f));
    for (const auto& f : files) {
      if (fs::exists(saved / f)) fs::copy_file(saved / f, dir / (name + f));
    }
    a = restart(1, name);
    ASSERT_TRUE(scenario());

    ASSERT_TRUE(conversation());
    const std::uint64_t c = *conversation();
    EXPECT_EQ(std::ranges::count_if(conversations.conversations_of(1), [&](const auto& x) { return x.title == title; }), 1);
    EXPECT_EQ(own_messages(c), 1);
    EXPECT_EQ(read(*a, 1, c), std::vector<std::string>{text});
    EXPECT_EQ(read(*b, 2, c), std::vector<std::string>{text});
    EXPECT_EQ(read(*b2, 2, c), std::vector<std::string>{text});
    // Each epoch of the log once.
    const auto log = conversations.conversation(c)->log;
    for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].epoch, i);
  }
}

// Two users on three devices: a conversation made, read, grown by a second device, left by one
// member, and read again after a restart from state.db without any MLS work.
TEST_F(DmSyncTest, TwoUsersOnThreeDevices) {
  auto anna = device(1, "anna");
  auto ben = device(2, "ben");
  auto made = run(anna->create_conversation(client(1), {UserId(2)}, "Ausflug"));
  ASSERT_TRUE(made) << made.error().text;
  const std::uint64_t c = made->value;
  ASSERT_TRUE(run(ben->sync_conversation(client(2), record(c, {1, 2}))));
  send(*anna, 1, c, "Hallo Ben");
  send(*ben, 2, c, "Hallo Anna");
  EXPECT_EQ(read(*ben, 2, c), (std::vector<std::string>{"Hallo Ben", "Hallo Anna"}));
  EXPECT_EQ(read(*anna, 1, c), (std::vector<std::string>{"Hallo Ben", "Hallo Anna"}));

  // Anna's second device: Ben's device adds it, it joins and reads what comes after.
  auto laptop = device(1, "laptop");
  ASSERT_TRUE(run(ben->sync_conversation(client(2), record(c, {1, 2}))));
  ASSERT_TRUE(run(laptop->sync_conversation(client(1), record(c, {1, 2}))));
  ASSERT_TRUE(run(anna->sync_conversation(client(1), record(c, {1, 2}))));
  send(*ben, 2, c, "Jetzt auf drei Geräten");
  EXPECT_EQ(read(*laptop, 1, c).back(), "Jetzt auf drei Geräten");
  EXPECT_EQ(read(*anna, 1, c).back(), "Jetzt auf drei Geräten");

  // Ben leaves; Anna's device removes his leaf, the laptop follows, Ben's device drops the group.
  ASSERT_TRUE(run(client(2).leave_conversation(ChannelId(c))));
  ASSERT_TRUE(ben->remove_group(ChannelId(c)));
  ASSERT_TRUE(ben->save());
  ASSERT_TRUE(run(anna->sync_conversation(client(1), record(c, {1}))));
  ASSERT_TRUE(run(laptop->sync_conversation(client(1), record(c, {1}))));
  EXPECT_EQ(e2ee::load_group(laptop->mls().key_store(), laptop->groups().at(ChannelId(c)))->members().size(), 2u);
  send(*anna, 1, c, "Ohne Ben");
  EXPECT_EQ(read(*laptop, 1, c).back(), "Ohne Ben");

  // The program starts again: the device comes back from state.db and the history is read
  // from its cache, although the ciphertexts of the old epochs could not be opened again.
  anna.reset();
  ConversationDevices devices(keys);
  auto again = run(devices.ready(location("anna", 1), client(1), UserId(1)));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ((*again)->device_id(), DeviceId(100));
  EXPECT_EQ(read(**again, 1, c),
            (std::vector<std::string>{"Hallo Ben", "Hallo Anna", "Jetzt auf drei Geräten", "Ohne Ben"}));
  EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
}

// A store whose storage key is gone for good: it is kept aside exactly as it was (its log
// included), the account starts over on a fresh store with a new device that takes part in
// conversations, and the user is told why. Not while another account still has the file open.
TEST_F(DmSyncTest, AStoreWhoseKeyIsGoneIsKeptAsideAndTheAccountStartsOver) {
  const fs::path db = *location("anna", 1).database;
  auto anna = device(1, "anna");
  const DeviceId old = anna->device_id();
  std::optional<DmStore> other;
  {
    auto opened = DmStore::open(db, "konto-9", std::nullopt, keys);
    ASSERT_TRUE(opened);
    other.emplace(std::move(*opened));
  }
  // The program ends with its last writes still in the log, not yet in the file.
  sqlite3* last = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &last), SQLITE_OK);
  sqlite3_db_config(last, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  ASSERT_EQ(sqlite3_exec(last, "SELECT count(*) FROM dm_devices", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(anna->save());
  anna.reset();
  keys.keys.clear();
  std::vector<std::string> notices;
  ConversationDevices devices(keys, [&](std::string text) { notices.push_back(std::move(text)); });

  auto refused = run(devices.ready(location("anna", 1), client(1), UserId(1)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("nicht beiseitegelegt: die Datei ist noch von einem anderen Konto geöffnet"),
            std::string::npos)
      << refused.error().text;
  EXPECT_TRUE(fs::exists(db));
  other.reset();
  sqlite3_close(last);

  auto bytes = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string file = bytes(db), log = bytes(db.string() + "-wal");
  ASSERT_FALSE(log.empty());
  auto fresh = run(devices.ready(location("anna", 1), client(1), UserId(1)));
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_NE((*fresh)->device_id(), old);
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("anna.db.unreadable-")) kept.push_back(entry.path());
  }
  std::ranges::sort(kept);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_TRUE(std::regex_match(kept[0].filename().string(), std::regex(R"(anna\.db\.unreadable-\d{8}T\d{6}Z)")));
  EXPECT_EQ(kept[1], kept[0].string() + "-shm");
  EXPECT_EQ(kept[2], kept[0].string() + "-wal");
  EXPECT_EQ(bytes(kept[0]), file);
  EXPECT_EQ(bytes(kept[2]), log);
  EXPECT_EQ(RawDb(kept[0]).rows("SELECT device FROM dm_devices"), std::vector<std::string>{std::to_string(old.value)});
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("ihr Schlüssel fehlt im Schlüsselbund"), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find(kept[0].string()), std::string::npos) << notices[0];

  // The new device takes part in a conversation, and the next start finds it again.
  auto ben = device(2, "ben");
  auto made = run((*fresh)->create_conversation(client(1), {UserId(2)}, std::nullopt));
  ASSERT_TRUE(made) << made.error().text;
  ASSERT_TRUE(run(ben->sync_conversation(client(2), record(made->value, {1, 2}))));
  send(*ben, 2, made->value, "Neu angefangen");
  EXPECT_EQ(read(**fresh, 1, made->value), std::vector<std::string>{"Neu angefangen"});
  const DeviceId now = (*fresh)->device_id();
  fresh->reset();
  auto again = run(devices.ready(location("anna", 1), client(1), UserId(1)));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ((*again)->device_id(), now);
  EXPECT_EQ(notices.size(), 1u);
}

// A member whose device runs an independent MLS implementation: it joins from this device's
// Welcome, follows its commit, commits itself through the log, and both sides read each other.
TEST_F(DmSyncTest, AMemberOnAnotherImplementation) {
  e2ee::test::NodePeer ts{std::string(KORVANE_SOURCE_DIR) + "/e2ee/tests/interop", "peer.mjs"};
  auto me = device(1, "ich");
  // User 3's device is known to the server by its key package's signature key.
  const auto package = unhex(ts.call("kp drei " + hex(bytes_of("3")))[0]);
  const auto leaf = e2ee::validate_key_package(package, e2ee::unix_now()).value().leaf_node;
  conversations.add_device({77, 3, b64(leaf.signature_key), {b64(package)}});
  auto made = run(me->create_conversation(client(1), {UserId(3)}, std::nullopt));
  ASSERT_TRUE(made) << made.error().text;
  const std::uint64_t c = made->value;
  auto log = [&] { return conversations.conversation(c)->log; };
  EXPECT_EQ(ts.call("join drei " + hex(wire::base64_decode(*log()[0].welcome).value()))[0], "1");

  auto hears = [&](ConversationDevice& d, const std::string& text) {
    auto sealed = d.encrypt_message(ChannelId(c), text);
    if (!sealed) return sealed.error().text;
    const auto heard = ts.call("process drei " + hex(*sealed));
    return heard.at(0) == "app" ? std::string(reinterpret_cast<const char*>(unhex(heard.at(1)).data()), heard.at(1).size() / 2)
                                : heard.at(0);
  };
  std::uint64_t next_id = 1;
  auto reads = [&](ConversationDevice& d, const std::string& text) {
    std::vector<core::Message> page{cipher_message(next_id++, c, 3, unhex(ts.call("send drei " + hex(bytes_of(text)))[0]))};
    d.decrypt_messages(page);
    return text_of(page[0]);
  };
  EXPECT_EQ(hears(*me, "Hallo, andere Seite"), "Hallo, andere Seite");
  EXPECT_EQ(reads(*me, "Hallo zurück"), "Hallo zurück");

  // This account's second device is added by a commit that the other side follows from the log.
  auto second = device(1, "zweites");
  ASSERT_TRUE(run(me->sync_conversation(client(1), record(c, {1, 3}))));
  ASSERT_EQ(log().size(), 2u);
  EXPECT_EQ(ts.call("process drei " + hex(wire::base64_decode(log()[1].commit).value())),
            (std::vector<std::string>{"commit", "2"}));
  ASSERT_TRUE(run(second->sync_conversation(client(1), record(c, {1, 3}))));

  // The other side commits in turn; both devices catch up from the log and read it.
  conversations.append(c, {2, 3, 77, b64(unhex(ts.call("update drei")[0]))});
  ASSERT_TRUE(run(me->catch_up(client(1), record(c, {1, 3}))));
  ASSERT_TRUE(run(second->catch_up(client(1), record(c, {1, 3}))));
  EXPECT_EQ(epoch(*me, c), 3u);
  const std::string text = "Epoche drei";
  const auto sealed = unhex(ts.call("send drei " + hex(bytes_of(text)))[0]);
  for (auto* d : {me.get(), second.get()}) {
    std::vector<core::Message> page{cipher_message(50, c, 3, sealed)};
    d->decrypt_messages(page);
    EXPECT_EQ(text_of(page[0]), text);
  }
  EXPECT_EQ(hears(*second, "vom zweiten Gerät"), "vom zweiten Gerät");
}

}  // namespace
}  // namespace korvane::desktop
