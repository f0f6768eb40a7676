// Our groups with an independent RFC 9420 implementation (ts-mls under Node): each side creates a
// group and lets the other join, then both commit (adding a third member, removing one, an empty
// commit that renews the path) and process the other's commits. In every epoch all members
// export the same secret and read each other's application messages.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "korvane/e2ee/group_operations.hpp"
#include "node_peer.hpp"
#include "test_util.hpp"

namespace korvane::e2ee {
namespace {

const std::string interop_dir = std::string(KORVANE_SOURCE_DIR) + "/e2ee/tests/interop";
constexpr std::string_view exporter_label = "SFrame 1.0 Base Key";

// A member played by this implementation, its group kept in its key store.
struct Ours {
  std::string user;
  MlsIdentity id;
  Bytes gid;
  explicit Ours(std::string u) : user(std::move(u)), id(MlsIdentity::generate(user).value()) {}
  MlsGroup group() const { return load_group(id.key_store(), gid).value(); }
};

// A member played by ts-mls.
struct Theirs {
  std::string name;  // also its user id
};

using Member = std::variant<Ours*, Theirs>;

class Interop : public ::testing::Test {
 protected:
  test::NodePeer peer{interop_dir, "peer.mjs"};

  std::vector<std::string> call(const std::string& line) { return peer.call(line); }
  Bytes bytes(const std::string& hex) { return test::unhex(hex); }
  static std::string hex(ByteView v) { return v.empty() ? "-" : test::hex(v); }

  std::string their_key_package(const Theirs& t) { return call("kp " + t.name + " " + hex(view(t.name)))[0]; }
  Bytes our_key_package(Ours& o) { return create_key_package(o.id).value(); }

  std::uint64_t epoch(const Member& m) {
    if (auto* o = std::get_if<Ours*>(&m)) return (*o)->group().epoch();
    return std::stoull(call("epoch " + std::get<Theirs>(m).name)[0]);
  }

  Bytes exported(const Member& m) {
    if (auto* o = std::get_if<Ours*>(&m)) return (*o)->group().exporter(exporter_label, {}, 16).value();
    return bytes(call("export " + std::get<Theirs>(m).name + " " + hex(view(exporter_label)) + " 16")[0]);
  }

  Bytes send(const Member& m, const std::string& text) {
    if (auto* o = std::get_if<Ours*>(&m)) return encrypt_message((*o)->id, (*o)->gid, view(text)).value();
    return bytes(call("send " + std::get<Theirs>(m).name + " " + hex(view(text)))[0]);
  }

  // Returns what the member read: the plaintext, or "epoch N" / "removed" for a commit.
  std::string receive(const Member& m, const Bytes& message) {
    if (auto* o = std::get_if<Ours*>(&m)) {
      auto p = process_message((*o)->id, (*o)->gid, message);
      if (!p) return "error " + p.error().text();
      if (auto* msg = std::get_if<ProcessedMessage::Message>(&p->result))
        return std::string(msg->plaintext.begin(), msg->plaintext.end());
      if (auto* e = std::get_if<ProcessedMessage::EpochChanged>(&p->result)) return "epoch " + std::to_string(e->epoch);
      return "removed";
    }
    auto out = call("process " + std::get<Theirs>(m).name + " " + hex(message));
    if (out[0] == "app") {
      const Bytes plain = bytes(out.size() > 1 ? out[1] : "-");
      return std::string(plain.begin(), plain.end());
    }
    return out[0] == "commit" ? "epoch " + out[1] : "removed";
  }

  // A commit made by one member, processed by every other.
  void deliver(const Bytes& commit, const std::vector<Member>& others, std::uint64_t epoch_after) {
    for (const auto& m : others) EXPECT_EQ(receive(m, commit), "epoch " + std::to_string(epoch_after));
  }

  // Everyone is in `epoch`, exports the same secret, and reads everyone else's message.
  void check_epoch(const std::vector<Member>& members, std::uint64_t e) {
    const Bytes secret = exported(members[0]);
    for (std::size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(epoch(members[i]), e) << "member " << i;
      EXPECT_EQ(exported(members[i]), secret) << "member " << i << " in epoch " << e;
      const std::string text = "von " + std::to_string(i) + " in " + std::to_string(e);
      const Bytes message = send(members[i], text);
      for (std::size_t j = 0; j < members.size(); ++j) {
        if (j == i) continue;
        EXPECT_EQ(receive(members[j], message), text) << i << " -> " << j << " in epoch " << e;
      }
    }
  }

  // Our own commits: made pending in the key store, merged once "the server accepted" them.
  Bytes our_empty_commit(Ours& o) {
    auto g = o.group();
    auto out = g.commit({}, {}).value();
    EXPECT_TRUE(store_group(o.id.key_store(), g));
    EXPECT_TRUE(merge_pending_commit(o.id, o.gid));
    return out.commit;
  }
  CommitMessages our_add(Ours& o, const std::string& key_package_hex) {
    auto g = o.group();
    const Bytes kp = bytes(key_package_hex);
    auto out = add_members(o.id, g, std::vector<ByteView>{kp}).value();
    EXPECT_TRUE(merge_pending_commit(o.id, o.gid));
    return out;
  }
  Bytes our_remove(Ours& o, std::uint32_t leaf) {
    auto g = o.group();
    auto out = remove_members(o.id, g, std::span(&leaf, 1)).value();
    EXPECT_TRUE(merge_pending_commit(o.id, o.gid));
    return out.commit;
  }
  void our_join(Ours& o, const std::string& welcome_hex) {
    auto g = join_group(o.id, GroupConfig::conversation(), parse_mls_message(bytes(welcome_hex)).value());
    ASSERT_TRUE(g) << g.error().text();
    o.gid = g->group_id();
  }
};

TEST_F(Interop, TheyCreateWeJoinAndBothCommit) {
  const Theirs a{"1"}, c{"3"};
  Ours b("2");
  call("create 1 " + hex(view("1")) + " " + hex(view("interop-ts")));

  // They add us; we join from their Welcome.
  auto added = call("add 1 " + hex(our_key_package(b)));
  our_join(b, added[1]);
  check_epoch({a, &b}, 1);

  deliver(our_empty_commit(b), {a}, 2);
  check_epoch({a, &b}, 2);
  deliver(bytes(call("update 1")[0]), {&b}, 3);
  check_epoch({a, &b}, 3);

  // We add a third member of theirs; it joins from our Welcome.
  const auto third = our_add(b, their_key_package(c));
  deliver(third.commit, {a}, 4);
  EXPECT_EQ(call("join 3 " + hex(*third.welcome))[0], "4");
  check_epoch({a, &b, c}, 4);
  // A path that now reaches the third member too.
  deliver(bytes(call("update 1")[0]), {&b, c}, 5);
  check_epoch({a, &b, c}, 5);

  // We remove it, then they remove us.
  const Bytes removal = our_remove(b, 2);
  deliver(removal, {a}, 6);
  EXPECT_EQ(receive(c, removal), "removed");
  check_epoch({a, &b}, 6);
  const Bytes out = bytes(call("remove 1 1")[0]);
  EXPECT_EQ(receive(&b, out), "removed");
  EXPECT_EQ(encrypt_message(b.id, b.gid, view("x")).error(), E2eeError::not_member());
}

TEST_F(Interop, WeCreateTheyJoinAndBothCommit) {
  Ours a("1"), c("3");
  const Theirs b{"2"};
  a.gid = to_bytes(std::string_view("korvane-dm:1:1:1"));
  ASSERT_TRUE(create_group(a.id, a.gid, GroupConfig::conversation()));

  // We add them; they join from our Welcome.
  const auto added = our_add(a, their_key_package(b));
  EXPECT_EQ(call("join 2 " + hex(*added.welcome))[0], "1");
  check_epoch({&a, b}, 1);

  deliver(bytes(call("update 2")[0]), {&a}, 2);
  check_epoch({&a, b}, 2);
  deliver(our_empty_commit(a), {b}, 3);
  check_epoch({&a, b}, 3);

  // They add a third member of ours; it joins from their Welcome.
  auto third = call("add 2 " + hex(our_key_package(c)));
  deliver(bytes(third[0]), {&a}, 4);
  our_join(c, third[1]);
  check_epoch({&a, b, &c}, 4);
  deliver(our_empty_commit(a), {b, &c}, 5);
  check_epoch({&a, b, &c}, 5);

  // They remove it, then we remove them.
  const Bytes removal = bytes(call("remove 2 2")[0]);
  deliver(removal, {&a}, 6);
  EXPECT_EQ(receive(&c, removal), "removed");
  check_epoch({&a, b}, 6);
  EXPECT_EQ(receive(b, our_remove(a, 1)), "removed");
  EXPECT_EQ(a.group().members().size(), 1u);
}

}  // namespace
}  // namespace korvane::e2ee
