// A voice room's group and its media keys: members joining and leaving, key rotation, and
// sealing and opening frames across epochs.

#include "korvane/e2ee/voice_group.hpp"

#include <gtest/gtest.h>

#include "korvane/e2ee/key_package.hpp"
#include "korvane/e2ee/mls_messages.hpp"
#include "korvane/e2ee/tls_codec.hpp"
#include "test_util.hpp"

namespace korvane::e2ee {
namespace {

constexpr ChannelId room{17};
const Bytes aad = to_bytes(std::string_view("C-datagram12"));

using Frame = MediaBytes;

// A session that joins: its pending identity made the key package it sent.
struct Joiner {
  VoiceGroupSlots slots;
  Bytes key_package;
  explicit Joiner(std::uint64_t user) {
    slots.own_user = UserId{user};
    slots.pending_identity = MlsIdentity::generate(std::to_string(user)).value();
    key_package = create_key_package(*slots.pending_identity).value();
  }
  VoiceGroup join(const CommitMessages& added) {
    auto joined = VoiceGroup::join(slots, added.welcome.value(), room);
    EXPECT_TRUE(joined) << joined.error().text();
    return std::move(*slots.group);
  }
};

VoiceGroup creator(std::uint64_t user) {
  VoiceGroupSlots slots;
  slots.own_user = UserId{user};
  EXPECT_TRUE(VoiceGroup::create(slots, room));
  return std::move(*slots.group);
}

// Alice (user 1) creates the room, Bob (user 2) joins: both at epoch 1.
struct Room {
  VoiceGroup alice = creator(1);
  VoiceGroup bob = add_and_join(alice, 2);

  static VoiceGroup add_and_join(VoiceGroup& adder, std::uint64_t user) {
    Joiner j(user);
    auto added = adder.add_member(UserId{user}, j.key_package);
    EXPECT_TRUE(added) << added.error().text();
    return j.join(*added);
  }
};

Frame seal(VoiceGroup& g, std::uint64_t stream, std::string_view text) {
  auto f = MediaKeys::encrypt(g, stream, view(text), aad);
  EXPECT_TRUE(f) << f.error().text();
  return f.value_or(Frame{});
}

std::expected<OpenedFrame, E2eeError> open(VoiceGroup& g, const Frame& f, ByteView associated = aad) {
  return MediaKeys::decrypt(g, f, associated);
}

sframe::Header header_of(const Frame& f) { return sframe::parse_header(f).value().header; }

Frame forged(std::uint64_t kid) {
  Frame f(sframe::max_header_size + 20, 0xAB);
  sframe::write_header({kid, 0}, f.data());
  return f;
}

TEST(VoiceGroup, CreatorSealsFirstFrameWithKeyIdZero) {
  VoiceGroup alice = creator(1);
  EXPECT_EQ(voice_group_id(ChannelId{0}), "korvane-voice:0");
  EXPECT_EQ(alice.group().group_id(), to_bytes(std::string_view("korvane-voice:17")));
  const Frame empty = seal(alice, stream_audio, "");
  EXPECT_EQ(test::hex(empty).substr(0, 2), "00");
  EXPECT_EQ(empty.size(), 1u + sframe::tag_size);
}

TEST(VoiceGroup, MembersOpenEachOthersFrames) {
  Room r;
  EXPECT_EQ(r.alice.keys().current()->base_key(), r.bob.keys().current()->base_key());
  EXPECT_EQ(r.alice.keys().current()->epoch(), 1u);
  EXPECT_FALSE(r.bob.keys().previous());

  const Frame hello = seal(r.alice, stream_camera, "hallo");
  EXPECT_EQ(header_of(hello).kid, key_id(stream_camera, 0, 1));
  auto opened = open(r.bob, hello);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened->sender, to_bytes(std::string_view("1")));
  EXPECT_EQ(std::string(opened->plaintext.begin(), opened->plaintext.end()), "hallo");
  EXPECT_EQ(opened->stream, stream_camera);
  EXPECT_EQ(open(r.bob, hello).error().kind(), E2eeError::Kind::Sframe);  // the same frame twice

  // Appended to a datagram's head, and opened into a reused result.
  MediaBytes datagram(aad.begin(), aad.end());
  ASSERT_TRUE(MediaKeys::encrypt(r.alice, stream_audio, view("im Datagramm"), aad, datagram));
  EXPECT_TRUE(std::equal(aad.begin(), aad.end(), datagram.begin()));
  OpenedFrame reused;
  reused.plaintext.assign(100, 0xFF);
  ASSERT_TRUE(MediaKeys::decrypt(r.bob, ByteView(datagram).subspan(aad.size()), aad, reused));
  EXPECT_EQ(std::string(reused.plaintext.begin(), reused.plaintext.end()), "im Datagramm");

  // Associated bytes that differ in one byte, or the RFC's order (header before them), fail.
  Frame next = seal(r.alice, stream_audio, "x");
  Bytes other = aad;
  other.back() ^= 1;
  EXPECT_EQ(open(r.bob, next, other).error().kind(), E2eeError::Kind::Sframe);
  const auto h = sframe::parse_header(next).value();
  sframe::KeyContext keys(r.alice.keys().current()->base_key(), h.header.kid);
  Frame rfc_order(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(h.size));
  rfc_order.resize(h.size + 1 + sframe::tag_size);
  keys.seal(h.header.ctr, {ByteView(next).first(h.size), aad}, view("x"), rfc_order.data() + h.size);
  EXPECT_EQ(open(r.bob, rfc_order).error().kind(), E2eeError::Kind::Sframe);
  EXPECT_TRUE(open(r.bob, next));  // the genuine one, after both failures
}

TEST(VoiceGroup, KeyIdChecksInOrder) {
  Room r;
  const std::uint64_t nibble = 1;  // epoch 1
  EXPECT_EQ(open(r.bob, forged(8 * 65536 + 0 * 16 + nibble)).error(), E2eeError::invalid_key_id(0x80001));
  EXPECT_EQ(open(r.bob, forged(8 * 65536 + 5)).error(), E2eeError::unknown_epoch(5));
  EXPECT_EQ(open(r.bob, forged(key_id(stream_audio, 1, 1))).error(), E2eeError::unknown_speaker(1));  // own leaf
  EXPECT_EQ(open(r.bob, forged(key_id(stream_audio, 9, 1))).error(), E2eeError::unknown_speaker(9));
  EXPECT_EQ(open(r.bob, Frame{}).error().kind(), E2eeError::Kind::Sframe);
  Frame short_frame = forged(key_id(stream_audio, 0, 1));
  short_frame.resize(1 + 3 + sframe::tag_size - 1);
  EXPECT_EQ(open(r.bob, short_frame).error().kind(), E2eeError::Kind::Sframe);
}

TEST(VoiceGroup, ReplayWindowAndFailedTags) {
  Room r;
  std::vector<Frame> frames;
  for (int i = 0; i <= 100; ++i) frames.push_back(seal(r.alice, stream_audio, "f"));
  EXPECT_EQ(header_of(frames[100]).ctr, 100u);

  // A forged tag is refused before a window exists, and creates none.
  Frame bad = frames[50];
  bad.back() ^= 1;
  EXPECT_EQ(open(r.bob, bad).error().kind(), E2eeError::Kind::Sframe);
  ASSERT_TRUE(open(r.bob, frames[100]));
  EXPECT_EQ(open(r.bob, frames[0]).error().kind(), E2eeError::Kind::Sframe);  // 100 below the highest
  EXPECT_TRUE(open(r.bob, frames[1]));                                        // 99 below, unseen
  // A tag failure moves nothing: the genuine frame 50 still opens, once.
  EXPECT_EQ(open(r.bob, bad).error().kind(), E2eeError::Kind::Sframe);
  EXPECT_TRUE(open(r.bob, frames[50]));
  EXPECT_FALSE(open(r.bob, frames[50]));
}

TEST(VoiceGroup, EpochsRotateAndOldFramesAge) {
  Room r;
  const Frame epoch1 = seal(r.alice, stream_audio, "e1");
  EXPECT_EQ(header_of(seal(r.alice, stream_audio, "")).ctr, 1u);
  EXPECT_EQ(header_of(seal(r.alice, stream_screen, "")).ctr, 0u);  // streams count apart

  // Alice adds Carol (epoch 2); Bob follows. Epoch-1 frames still open.
  Joiner carol(3);
  auto added = r.alice.add_member(UserId{3}, carol.key_package).value();
  VoiceGroup c = carol.join(added);
  const auto epoch1_keys = r.bob.keys().current()->base_key();
  auto processed = r.bob.process_commit(added.commit);
  ASSERT_TRUE(processed) << processed.error().text();
  EXPECT_EQ(std::get<ProcessedMessage::EpochChanged>(processed->result).epoch, 2u);
  EXPECT_EQ(r.bob.keys().previous()->base_key(), epoch1_keys);
  EXPECT_TRUE(open(r.bob, epoch1));
  EXPECT_EQ(header_of(seal(r.alice, stream_audio, "")).ctr, 0u);  // a new epoch starts at 0
  const Frame from_carol = seal(c, stream_audio, "c");
  EXPECT_EQ(*open(r.bob, from_carol)->sender, to_bytes(std::string_view("3")));

  // Alice removes Carol (epoch 3): epoch-1 frames are gone, epoch-2 frames still open.
  const auto removed = remove_members(r.alice, std::vector<std::uint32_t>{2}).value();
  EXPECT_FALSE(removed.welcome);
  EXPECT_EQ(r.alice.keys().current()->epoch(), 3u);
  ASSERT_TRUE(r.bob.process_commit(removed.commit));
  EXPECT_EQ(open(r.bob, epoch1).error(), E2eeError::unknown_epoch(1));
  const Frame second = seal(c, stream_audio, "c2");
  EXPECT_TRUE(open(r.bob, second));
  EXPECT_EQ(r.bob.keys().current()->member(2), nullptr);

  // Carol learns she was removed: her keys are gone and nothing seals or opens.
  auto gone = c.process_commit(removed.commit);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(std::holds_alternative<ProcessedMessage::Removed>(gone->result));
  EXPECT_FALSE(c.keys().current());
  EXPECT_EQ(MediaKeys::encrypt(c, stream_audio, view("x"), aad).error(), E2eeError::not_member());
  EXPECT_EQ(open(c, seal(r.alice, stream_audio, "x")).error(), E2eeError::not_member());
  EXPECT_EQ(MediaKeys::rotate(c).error().kind(), E2eeError::Kind::Mls);
  EXPECT_EQ(remove_members(c, std::vector<std::uint32_t>{0}).error(), E2eeError::not_member());
}

TEST(VoiceGroup, RemovalRefusalsAndAUserWhoJoinedTwice) {
  Room r;
  Joiner second_bob(2), carol(3);
  const auto add_bob = r.alice.add_member(UserId{2}, second_bob.key_package).value();
  const auto add_carol = r.alice.add_member(UserId{3}, carol.key_package).value();
  ASSERT_TRUE(r.bob.process_commit(add_bob.commit));
  ASSERT_TRUE(r.bob.process_commit(add_carol.commit));
  VoiceGroup c = carol.join(add_carol);
  const auto epoch = r.alice.group().epoch();
  EXPECT_EQ(remove_members(r.alice, std::vector<std::uint32_t>{}).error().kind(), E2eeError::Kind::Mls);
  EXPECT_EQ(remove_members(r.alice, std::vector<std::uint32_t>{7}).error().kind(), E2eeError::Kind::Mls);
  EXPECT_EQ(r.alice.group().epoch(), epoch);
  EXPECT_EQ(r.alice.group().state(), GroupState::operational);

  // Both of Bob's leaves go in one commit: Carol moves on by one epoch and no leaf names user 2.
  const auto both = r.alice.leaves_of(UserId{2});
  ASSERT_EQ(both, (std::vector<std::uint32_t>{1, 2}));
  const auto commit = remove_members(r.alice, both).value();
  EXPECT_TRUE(r.alice.leaves_of(UserId{2}).empty());
  EXPECT_EQ(r.alice.keys().previous()->epoch(), epoch);
  EXPECT_EQ(r.alice.keys().current()->epoch(), epoch + 1);
  auto processed = c.process_commit(commit.commit);
  ASSERT_TRUE(processed) << processed.error().text();
  EXPECT_EQ(std::get<ProcessedMessage::EpochChanged>(processed->result).epoch, epoch + 1);
  EXPECT_TRUE(c.leaves_of(UserId{2}).empty());
  EXPECT_EQ(c.keys().current()->member_count(), 2u);
  // A Welcome, and a commit sent as a public message, are refused for their wire format; a
  // private message that carries no commit is not a commit.
  const auto refused = [](int format) {
    return "MLS: wire format " + std::to_string(format) + " is not accepted: only private messages are processed";
  };
  EXPECT_EQ(c.process_commit(*add_bob.welcome).error().text(), refused(3));
  mls::MlsMessage public_message;
  public_message.body = mls::PublicMessage{};
  std::get<mls::PublicMessage>(public_message.body).content.content = mls::Commit{};
  const Bytes public_commit = tls::encode(public_message);
  EXPECT_EQ(c.process_commit(public_commit).error().text(), refused(1));
  const auto application = r.alice.group().encrypt(Bytes{1, 2}).value();
  EXPECT_EQ(c.process_commit(application).error().text(), "unerwartete MLS-Nachricht: Commit erwartet");

  VoiceGroup cleared = creator(5);
  MediaKeys::clear(cleared);
  EXPECT_EQ(remove_members(cleared, std::vector<std::uint32_t>{0}).error(), E2eeError::not_member());
}

TEST(VoiceGroup, AddRefusalsLeaveTheRoomAsItWas) {
  VoiceGroup alice = creator(1);
  Joiner mallory(66);
  // A key package whose credential names another user than the one the server names.
  EXPECT_EQ(alice.add_member(UserId{2}, mallory.key_package).error().text(), "MLS: key package is not for user 2");
  Bytes garbage = mallory.key_package;
  garbage.push_back(0);
  EXPECT_EQ(alice.add_member(UserId{66}, garbage).error().kind(), E2eeError::Kind::Mls);
  EXPECT_EQ(alice.add_member(UserId{66}, mallory.key_package, unix_now() + 100 * 86400).error().kind(),
            E2eeError::Kind::Mls);  // expired by then
  EXPECT_EQ(alice.group().epoch(), 0u);
  EXPECT_EQ(alice.group().state(), GroupState::operational);
  EXPECT_TRUE(alice.add_member(UserId{66}, mallory.key_package));
}

TEST(VoiceGroup, JoinOnlyTheRoomsGroupFromAWelcome) {
  VoiceGroup alice = creator(1);
  Joiner bob(2);
  const auto added = alice.add_member(UserId{2}, bob.key_package).value();

  EXPECT_EQ(VoiceGroup::join(bob.slots, added.commit, room).error().text(),
            "unerwartete MLS-Nachricht: Welcome erwartet");
  // The Welcome is room 17's; a session in room 18 refuses it and keeps its identity.
  EXPECT_EQ(VoiceGroup::join(bob.slots, *added.welcome, ChannelId{18}).error().text(),
            "MLS: Welcome is for another group");
  EXPECT_TRUE(bob.slots.pending_identity);
  EXPECT_FALSE(bob.slots.group);
  VoiceGroup joined = bob.join(added);
  EXPECT_FALSE(bob.slots.pending_identity);
  EXPECT_EQ(joined.group().own_leaf(), 1u);
  EXPECT_EQ(joined.keys().current()->base_key(), alice.keys().current()->base_key());
}

// Every member of a voice group is named by a user id in canonical decimal, and a joiner's own
// leaf by its own user: a commit or Welcome that brings in anything else is refused.
TEST(VoiceGroup, CommitsAndWelcomesBringInOnlyUserIds) {
  for (const std::string_view bad : {"007", "bob", "-5", "18446744073709551616", ""}) {
    SCOPED_TRACE(bad);
    Room r;
    // Alice's client would refuse this add; a member with another client need not.
    Joiner odd(1);
    odd.slots.pending_identity = MlsIdentity::generate(std::string(bad)).value();
    odd.key_package = create_key_package(*odd.slots.pending_identity).value();
    auto kp = validate_key_package(odd.key_package, unix_now()).value();
    const auto added = r.alice.group().add({kp}).value();
    r.alice.group().merge_pending_commit();
    const auto epoch = r.bob.group().epoch();
    EXPECT_EQ(r.bob.process_commit(added.commit).error().text(), "MLS: member at leaf 2 is not named by a user id");
    EXPECT_EQ(r.bob.group().epoch(), epoch);
    EXPECT_EQ(VoiceGroup::join(odd.slots, *added.welcome, room).error().text(),
              "MLS: member at leaf 2 is not named by a user id");
  }
  EXPECT_TRUE(is_user_id_identity(view("0")));
  EXPECT_TRUE(is_user_id_identity(view("18446744073709551615")));

  // A Welcome that lets user 3 in, opened by a session of user 2 that holds user 3's key package.
  VoiceGroup alice = creator(1);
  Joiner three(3);
  const auto welcome = alice.add_member(UserId{3}, three.key_package).value().welcome;
  ASSERT_TRUE(welcome);
  three.slots.own_user = UserId{2};
  EXPECT_EQ(VoiceGroup::join(three.slots, *welcome, room).error().text(),
            "MLS: own leaf does not carry user 2");
  EXPECT_FALSE(three.slots.group);
}

TEST(VoiceGroup, CreateUsesThePendingIdentity) {
  VoiceGroupSlots slots;
  slots.own_user = UserId{42};
  slots.pending_identity = MlsIdentity::generate("42").value();
  const Bytes pending_key = slots.pending_identity->key_pair().public_key;
  ASSERT_TRUE(VoiceGroup::create(slots, room));
  EXPECT_FALSE(slots.pending_identity);
  EXPECT_EQ(slots.group->group().members().at(0).signature_key, pending_key);
  EXPECT_EQ(slots.group->group().members().at(0).identity, to_bytes(std::string_view("42")));

  // A failing creation (a key pair of another scheme) empties the pending slot and keeps the group.
  slots.pending_identity.emplace(SignatureKeyPair{0x0403, Bytes(32, 1), Bytes(65, 2)}, view("42"));
  EXPECT_EQ(VoiceGroup::create(slots, ChannelId{99}).error().kind(), E2eeError::Kind::Mls);
  EXPECT_FALSE(slots.pending_identity);
  EXPECT_EQ(slots.group->group().group_id(), to_bytes(std::string_view("korvane-voice:17")));
}

TEST(VoiceGroup, MemberLimitOfTheKeyId) {
  auto members = [](std::size_t n) {
    std::unordered_map<std::uint32_t, Bytes> m;
    for (std::uint32_t i = 0; i < n; ++i) m.emplace(i, to_bytes(std::string_view(std::to_string(i))));
    return m;
  };
  EXPECT_TRUE(EpochKeys::make(Bytes(16, 1), members(4096), 0, 0));
  EXPECT_EQ(EpochKeys::make(Bytes(16, 1), members(4097), 0, 0).error(), E2eeError::group_too_large());
  // A member at leaf 4096 (blank leaves below kept the count at 4096) cannot seal.
  auto at_4096 = EpochKeys::make(Bytes(16, 1), members(10), 3, 4096).value();
  MediaBytes out;
  EXPECT_EQ(at_4096.seal(stream_audio, view("x"), aad, out).error(), E2eeError::group_too_large());
}

}  // namespace
}  // namespace korvane::e2ee
