// The group operations as a conversation device uses them: every group lives in the member's key
// store, is loaded by id, changed and written back.

#include "korvane/e2ee/group_operations.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::e2ee {
namespace {

using Processed = ProcessedMessage;

Bytes id_of(std::string_view text) { return to_bytes(text); }

struct Device {
  MlsIdentity id;
  explicit Device(std::string_view user) : id(MlsIdentity::generate(user).value()) {}
  Bytes key_package() { return create_key_package(id).value(); }
};

CommitMessages add(Device& d, ByteView group_id, std::vector<Bytes> packages) {
  auto group = load_group(d.id.key_store(), group_id).value();
  std::vector<ByteView> views(packages.begin(), packages.end());
  auto out = add_members(d.id, group, views);
  EXPECT_TRUE(out) << out.error().text();
  EXPECT_EQ(load_group(d.id.key_store(), group_id)->state(), GroupState::pending_commit);
  EXPECT_TRUE(merge_pending_commit(d.id, group_id));
  return *out;
}

MlsGroup join(Device& d, const Bytes& welcome) {
  auto joined = join_group(d.id, GroupConfig::conversation(), parse_mls_message(welcome).value());
  EXPECT_TRUE(joined) << joined.error().text();
  return *std::move(joined);
}

Processed process(Device& d, ByteView group_id, const Bytes& message) {
  auto out = process_message(d.id, group_id, message);
  EXPECT_TRUE(out) << out.error().text();
  return out.value_or(Processed{Processed::Removed{}});
}

std::uint64_t epoch_of(const Device& d, ByteView group_id) { return load_group(d.id.key_store(), group_id)->epoch(); }

void expect_message(const Processed& p, std::string_view sender, std::string_view text) {
  const auto* m = std::get_if<Processed::Message>(&p.result);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->sender, id_of(sender));
  EXPECT_EQ(m->plaintext, id_of(text));
}

TEST(GroupOperations, ThreeMembersAddTalkRemoveAndRestore) {
  const Bytes gid = id_of("korvane-dm:1:7:123");
  Device alice("1"), bob("2"), carol("42");
  ASSERT_TRUE(create_group(alice.id, gid, GroupConfig::conversation()));

  // Alice adds Bob; he joins from the Welcome, which also deletes his key package's private keys.
  const Bytes kp_bob = bob.key_package();
  const Bytes bob_ref = tls::decode<mls::KeyPackage>(kp_bob).ref();
  auto c1 = add(alice, gid, {kp_bob});
  ASSERT_TRUE(c1.welcome);
  EXPECT_EQ(join(bob, *c1.welcome).epoch(), 1u);
  EXPECT_FALSE(bob.id.key_package(bob_ref));
  EXPECT_EQ(epoch_of(alice, gid), 1u);

  expect_message(process(bob, gid, encrypt_message(alice.id, gid, view("hallo")).value()), "1", "hallo");
  expect_message(process(alice, gid, encrypt_message(bob.id, gid, view("ja")).value()), "2", "ja");

  // Bob adds Carol; Alice follows his commit.
  auto c2 = add(bob, gid, {carol.key_package()});
  const auto changed = process(alice, gid, c2.commit);
  ASSERT_TRUE(std::holds_alternative<Processed::EpochChanged>(changed.result));
  EXPECT_EQ(std::get<Processed::EpochChanged>(changed.result).epoch, 2u);
  join(carol, *c2.welcome);
  const Bytes from_carol = encrypt_message(carol.id, gid, view("servus")).value();
  expect_message(process(alice, gid, from_carol), "42", "servus");
  expect_message(process(bob, gid, from_carol), "42", "servus");
  const auto exported = load_group(alice.id.key_store(), gid)->exporter("x", {}, 16).value();
  EXPECT_EQ(load_group(carol.id.key_store(), gid)->exporter("x", {}, 16).value(), exported);

  // Alice removes Bob: leaf 1 is blank afterwards, Carol stays at leaf 2.
  auto group = load_group(alice.id.key_store(), gid).value();
  const std::uint32_t bob_leaf = 1;
  auto c3 = remove_members(alice.id, group, std::span(&bob_leaf, 1)).value();
  EXPECT_FALSE(c3.welcome);
  ASSERT_TRUE(merge_pending_commit(alice.id, gid));
  process(carol, gid, c3.commit);
  EXPECT_TRUE(std::holds_alternative<Processed::Removed>(process(bob, gid, c3.commit).result));
  EXPECT_EQ(encrypt_message(bob.id, gid, view("x")).error(), E2eeError::not_member());
  const auto members = member_identities(load_group(alice.id.key_store(), gid).value());
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].leaf, 0u);
  EXPECT_EQ(members[1].leaf, 2u);
  EXPECT_EQ(members[1].identity, id_of("42"));
  EXPECT_EQ(members[1].signature_key, carol.id.key_pair().public_key);

  // Alice's key store, written out and read back into a new store, restores her identity and group.
  auto store = std::make_unique<KeyStore>();
  ASSERT_TRUE(store->insert(alice.id.key_store().entries().value()));
  auto restored = MlsIdentity::restore(std::move(store), alice.id.key_pair().public_key, view("1")).value();
  EXPECT_EQ(restored.key_pair().private_key, alice.id.key_pair().private_key);
  expect_message(process_message(restored, gid, encrypt_message(carol.id, gid, view("wieder")).value()).value(), "42",
                 "wieder");
  EXPECT_EQ(MlsIdentity::restore(std::make_unique<KeyStore>(), alice.id.key_pair().public_key, view("1")).error(),
            E2eeError::invalid_device_state());
}

// The state after each refusal is the one before it.
TEST(GroupOperations, RefusalsLeaveTheGroupAsItWas) {
  const Bytes gid = id_of("g");
  Device alice("1"), bob("2");
  ASSERT_TRUE(create_group(alice.id, gid, GroupConfig::conversation()));
  join(bob, *add(alice, gid, {bob.key_package()}).welcome);

  EXPECT_EQ(load_group(alice.id.key_store(), id_of("unknown")).error().text(), "nicht mehr Mitglied der Gruppe");

  // A proposal where a commit or message is expected.
  auto bob_group = load_group(bob.id.key_store(), gid).value();
  mls::Group sender = bob_group.current();
  const Bytes proposal = tls::encode(sender.propose(mls::Proposal{mls::Remove{0}}));
  EXPECT_EQ(process_message(alice.id, gid, proposal).error().text(),
            "unerwartete MLS-Nachricht: Commit oder Nachricht erwartet");
  EXPECT_EQ(epoch_of(alice, gid), 1u);

  // A Welcome, a public message and bytes appended to a message are no messages of the group.
  Device carol("3");
  const auto with_carol = add(alice, gid, {carol.key_package()});
  process(bob, gid, with_carol.commit);
  const Bytes welcome = with_carol.welcome.value();
  const auto epoch = epoch_of(alice, gid);
  EXPECT_EQ(process_message(alice.id, gid, welcome).error().kind(), E2eeError::Kind::Mls);
  Bytes appended = encrypt_message(bob.id, gid, view("x")).value();
  appended.push_back(0);
  EXPECT_EQ(process_message(alice.id, gid, appended).error().kind(), E2eeError::Kind::Mls);
  EXPECT_EQ(epoch_of(alice, gid), epoch);

  // An empty list adds nothing and leaves no pending commit.
  auto group = load_group(alice.id.key_store(), gid).value();
  EXPECT_EQ(add_members(alice.id, group, {}).error().kind(), E2eeError::Kind::Mls);
  EXPECT_EQ(load_group(alice.id.key_store(), gid)->state(), GroupState::operational);

  // Three packages whose second is cut short: the error is the second's (the third, with bytes
  // appended, would fail differently), and nothing is committed.
  Bytes first = Device("4").key_package(), second = Device("5").key_package(), third = Device("6").key_package();
  second.resize(second.size() - 1);
  third.push_back(0);
  const std::vector<ByteView> batch{first, second, third};
  const auto second_error = validate_key_packages(std::span(&batch[1], 1)).error();
  EXPECT_NE(validate_key_packages(std::span(&batch[2], 1)).error(), second_error);
  EXPECT_EQ(add_members(alice.id, group, batch).error(), second_error);
  EXPECT_EQ(load_group(alice.id.key_store(), gid)->state(), GroupState::operational);

  // Removing nothing, a blank leaf or one beyond the tree is refused.
  for (std::vector<std::uint32_t> leaves : {std::vector<std::uint32_t>{}, {7}, {100}}) {
    EXPECT_EQ(remove_members(alice.id, group, leaves).error().kind(), E2eeError::Kind::Mls);
    EXPECT_EQ(group.state(), GroupState::operational);
  }

  // A pending commit does not block sending in the current epoch, and clearing it returns the
  // group to that epoch; clearing again changes nothing.
  ASSERT_TRUE(add_members(alice.id, group, std::vector<ByteView>{Device("7").key_package()}));
  const Bytes while_pending = encrypt_message(alice.id, gid, view("noch da")).value();
  expect_message(process(bob, gid, while_pending), "1", "noch da");
  EXPECT_EQ(add_members(alice.id, group, std::vector<ByteView>{Device("8").key_package()}).error().kind(),
            E2eeError::Kind::Mls);
  ASSERT_TRUE(clear_pending_commit(alice.id, gid));
  EXPECT_EQ(load_group(alice.id.key_store(), gid)->state(), GroupState::operational);
  EXPECT_EQ(epoch_of(alice, gid), epoch);
  const Bytes before = alice.id.key_store().read(concat(view("group/"), gid)).value();
  ASSERT_TRUE(clear_pending_commit(alice.id, gid));
  EXPECT_EQ(alice.id.key_store().read(concat(view("group/"), gid)).value(), before);
  EXPECT_EQ(clear_pending_commit(alice.id, id_of("unknown")).error(), E2eeError::not_member());
}

// A commit refused once (here: the added member's key package is read at a time after it ran
// out) is taken when it comes again: the refusal used up none of the sender's keys.
TEST(GroupOperations, ACommitRefusedOnceIsTakenLater) {
  const Bytes gid = id_of("g");
  Device alice("1"), bob("2"), carol("3");
  ASSERT_TRUE(create_group(alice.id, gid, GroupConfig::conversation()));
  join(bob, *add(alice, gid, {bob.key_package()}).welcome);
  const Bytes stored = bob.id.key_store().read(concat(view("group/"), gid)).value();
  const auto commit = add(alice, gid, {carol.key_package()}).commit;
  const std::uint64_t years_later = unix_now() + 10ull * 365 * 24 * 3600;
  EXPECT_FALSE(process_message(bob.id, gid, commit, years_later));
  EXPECT_EQ(bob.id.key_store().read(concat(view("group/"), gid)).value(), stored);
  ASSERT_TRUE(std::holds_alternative<Processed::EpochChanged>(process(bob, gid, commit).result));
  EXPECT_EQ(epoch_of(bob, gid), 2u);
}

// Late application messages: a conversation group reads the four epochs before its current one,
// a voice group none.
TEST(GroupOperations, PastEpochsKeptByConfiguration) {
  for (const auto& [config, readable] : {std::pair{GroupConfig::conversation(), 4}, std::pair{GroupConfig::voice(), 0}}) {
    const Bytes gid = id_of("late");
    Device alice("1"), bob("2");
    ASSERT_TRUE(create_group(alice.id, gid, config));
    auto group = load_group(alice.id.key_store(), gid).value();
    auto out = add_members(alice.id, group, std::vector<ByteView>{bob.key_package()}).value();
    ASSERT_TRUE(merge_pending_commit(alice.id, gid));
    ASSERT_TRUE(join_group(bob.id, config, parse_mls_message(*out.welcome).value()));

    std::vector<Bytes> late;  // one message of Bob's per epoch, read only after 5 more epochs
    for (int i = 0; i < 5; ++i) {
      late.push_back(encrypt_message(bob.id, gid, view(std::to_string(i))).value());
      auto g = load_group(alice.id.key_store(), gid).value();
      const auto commit = g.commit({}, {}).value().commit;
      ASSERT_TRUE(store_group(alice.id.key_store(), g));
      ASSERT_TRUE(merge_pending_commit(alice.id, gid));
      process(bob, gid, commit);
    }
    for (int i = 0; i < 5; ++i) {
      const auto got = process_message(alice.id, gid, late[static_cast<std::size_t>(i)]);
      EXPECT_EQ(got.has_value(), i >= 5 - readable) << "message of epoch " << i + 1;
    }
  }
}

}  // namespace
}  // namespace korvane::e2ee
