#pragma once

// A voice room's MLS group as one voice session holds it, with the SFrame media keys derived from
// it: the keys of the current epoch (sealing and opening) and of the previous one (opening frames
// still in flight). Everything here belongs to the session's task and is used without locks; all
// secrets are wiped when they go.
//
// A voice session drives it like this:
//   told to create the room's group:  VoiceGroup::create
//   told to join:                     MlsIdentity::generate into the pending slot, create_key_package,
//                                     send it; on the Welcome: VoiceGroup::join
//   told to add a member:             VoiceGroup::add_member, send commit and Welcome
//   told a member left:               leaves_of, then remove_members, send the commit
//   a commit from another member:     VoiceGroup::process_commit
//   media:                            MediaKeys::encrypt and MediaKeys::decrypt

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <korvane/wire/ids.hpp>

#include "korvane/e2ee/e2ee_error.hpp"
#include "korvane/e2ee/mls_group.hpp"
#include "korvane/e2ee/mls_identity.hpp"
#include "korvane/e2ee/sframe.hpp"

namespace korvane::e2ee {

// Media streams, carried in every key id.
inline constexpr std::uint64_t stream_audio = 0;
inline constexpr std::uint64_t stream_screen = 1;
inline constexpr std::uint64_t stream_camera = 2;

// Key id layout: stream in bits 18-16, the sender's leaf index in bits 15-4, the epoch's low four
// bits in bits 3-0. Every key id that can be opened is at most 0x7FFFF.
inline constexpr std::uint64_t max_key_id = 0x7FFFF;
inline constexpr std::size_t max_voice_members = 4096;
constexpr std::uint64_t key_id(std::uint64_t stream, std::uint64_t leaf, std::uint64_t epoch) {
  return stream * 65536 + leaf * 16 + epoch % 16;
}

// The group id of a voice room: "korvane-voice:" and the channel id in decimal.
std::string voice_group_id(ChannelId channel);

// What opening a frame yields. The sender's identity is shared with the member map of its epoch
// (it never changes), so opening a frame copies no identity.
struct OpenedFrame {
  std::shared_ptr<const Bytes> sender;  // the sender's credential identity (decimal user id)
  MediaBytes plaintext;
  std::uint64_t stream = 0;
};

// The sealing state of one stream in one epoch.
struct StreamSender {
  std::uint64_t stream = 0;
  std::uint64_t kid = 0;
  sframe::KeyContext keys;
  std::uint64_t next_counter = 0;
  bool exhausted = false;  // counter 2^64-1 was used; the counter never wraps
};

// The media keys of one MLS epoch.
class EpochKeys {
 public:
  // Fails with GroupTooLarge above 4096 members.
  static std::expected<EpochKeys, E2eeError> make(Bytes base_key, std::unordered_map<std::uint32_t, Bytes> members,
                                                  std::uint64_t epoch, std::uint32_t own_index);

  const Bytes& base_key() const { return base_key_; }
  // The identity of the member at a leaf; null for a leaf that holds none in this epoch.
  const Bytes* member(std::uint32_t leaf) const;
  std::size_t member_count() const { return member_count_; }
  std::uint64_t epoch() const { return epoch_; }
  std::uint32_t own_index() const { return own_index_; }

  // Seals one frame of `stream` (header, ciphertext and tag) and appends it to `out`. The AEAD's
  // associated data is `associated` followed by the header (the caller's bytes first, unlike
  // RFC 9605's order). On failure `out` is as it was.
  std::expected<void, E2eeError> seal(std::uint64_t stream, ByteView plaintext, ByteView associated,
                                      MediaBytes& out);
  // Opens a frame whose header was read and whose epoch bits chose these keys into `out`.
  std::expected<void, E2eeError> open(const sframe::ParsedHeader& header, ByteView frame, ByteView associated,
                                      OpenedFrame& out);

 private:
  // The keys of one sender's key id, and its replay window once a frame of it opened.
  struct Receiver {
    sframe::KeyContext keys;
    std::optional<sframe::ReplayWindow> window;
  };
  EpochKeys() = default;
  Receiver& receiver(std::uint64_t kid);

  Bytes base_key_;
  Bytes secret_;  // HKDF-Extract("", base key), shared by every key id of the epoch
  // Indexed tables in place of hash maps: a frame costs two array lookups before its cipher.
  std::vector<std::shared_ptr<const Bytes>> members_;  // by leaf index; null for blank leaves
  std::size_t member_count_ = 0;
  std::vector<StreamSender> senders_;                  // one per stream sealed so far
  std::vector<std::unique_ptr<Receiver>> receivers_;   // by key id without its epoch bits
  std::uint64_t epoch_ = 0;
  std::uint32_t own_index_ = 0;
};

class VoiceGroup;

// The keys of the current and the previous epoch.
class MediaKeys {
 public:
  const std::optional<EpochKeys>& current() const { return current_; }
  const std::optional<EpochKeys>& previous() const { return previous_; }

  // After the group's epoch advanced: derives the new epoch's keys; the current ones become the
  // previous ones and the old previous ones are destroyed. A failure changes nothing.
  static std::expected<void, E2eeError> rotate(VoiceGroup& group);
  // Destroys both epochs' keys (this member was removed).
  static void clear(VoiceGroup& group);

  // Seals with the current epoch's keys.
  static std::expected<MediaBytes, E2eeError> encrypt(VoiceGroup& group, std::uint64_t stream, ByteView plaintext,
                                                      ByteView associated);
  // The same, appending the frame to `out` (a datagram whose head is written already): a send
  // loop that reuses its buffer allocates nothing per frame.
  static std::expected<void, E2eeError> encrypt(VoiceGroup& group, std::uint64_t stream, ByteView plaintext,
                                                ByteView associated, MediaBytes& out);
  // Opens with the keys of the epoch the frame names (current first, then previous). Nothing of
  // the frame is trusted before its tag verified; a failed opening changes no replay window.
  static std::expected<OpenedFrame, E2eeError> decrypt(VoiceGroup& group, ByteView frame, ByteView associated);
  // The same into `out`, whose plaintext buffer is reused; on failure its content is unspecified.
  static std::expected<void, E2eeError> decrypt(VoiceGroup& group, ByteView frame, ByteView associated,
                                                OpenedFrame& out);

 private:
  friend class VoiceGroup;
  void install(EpochKeys next);

  std::optional<EpochKeys> current_;
  std::optional<EpochKeys> previous_;
};

struct VoiceGroupSlots;

class VoiceGroup {
 public:
  // Creates the room's group with this client alone in it, using the session's pending identity
  // (whose key store holds the key package it sent) or a new one. The pending slot is empty
  // afterwards whatever happens; the group slot changes only on success.
  static std::expected<void, E2eeError> create(VoiceGroupSlots& session, ChannelId channel);
  // A VoiceGroup around a created or joined group, with the current epoch's keys.
  static std::expected<VoiceGroup, E2eeError> start(MlsIdentity identity, MlsGroup group);
  // Joins the room's group from a Welcome (an encoded MLSMessage) addressed to the key package of
  // the session's pending identity, which moves into the new group in the group slot. A message
  // that is not a Welcome gives "Welcome erwartet"; a Welcome into another group than the room's,
  // one whose members are not all named by user ids, and one whose leaf for us does not carry
  // our own user are refused. On failure both slots stay as they were; the key package stays
  // usable unless the Welcome opened with it.
  static std::expected<void, E2eeError> join(VoiceGroupSlots& session, ByteView welcome, ChannelId channel);

  // Adds the member whose encoded key package this is, in a commit merged at once, and moves the
  // media keys to the new epoch. Refused, with nothing changed, when the package does not
  // validate, when its basic credential does not name `user` (the user the server says is
  // joining), or when the room would exceed 4096 members.
  std::expected<CommitMessages, E2eeError> add_member(UserId user, ByteView key_package);
  std::expected<CommitMessages, E2eeError> add_member(UserId user, ByteView key_package, std::uint64_t now);
  // Processes another member's commit (an encoded MLSMessage; anything else gives "Commit
  // erwartet"), then rotates the media keys, or clears them when the commit removed this member.
  std::expected<ProcessedMessage, E2eeError> process_commit(ByteView message);

  // Every leaf whose credential names `user`, in leaf order.
  std::vector<std::uint32_t> leaves_of(UserId user) const;

  const MlsIdentity& identity() const { return identity_; }
  const MlsGroup& group() const { return group_; }
  MlsGroup& group() { return group_; }
  const MediaKeys& keys() const { return keys_; }

 private:
  friend class MediaKeys;
  friend std::expected<CommitMessages, E2eeError> remove_members(VoiceGroup&, std::span<const std::uint32_t>);
  VoiceGroup(MlsIdentity identity, MlsGroup group) : identity_(std::move(identity)), group_(std::move(group)) {}
  // NotMember once the keys are gone or this member was removed.
  std::expected<void, E2eeError> check_member() const;
  // Merges the own pending commit and rotates; used after an own add or removal.
  std::expected<CommitMessages, E2eeError> merge_and_rotate(std::expected<CommitMessages, E2eeError> commit);

  MlsIdentity identity_;
  MediaKeys keys_;
  MlsGroup group_;
};

// The slots of a voice session that the room's group lives in.
struct VoiceGroupSlots {
  std::optional<VoiceGroup> group;
  // The identity that made the key package this session sent to join the room.
  std::optional<MlsIdentity> pending_identity;
  UserId own_user;
};

// One epoch's media keys: the base key is MLS-Exporter("SFrame 1.0 Base Key", "", 16), shared by
// all members; the member map holds every occupied leaf's identity. Refused for a removed member
// (Mls) and above 4096 members (GroupTooLarge).
std::expected<EpochKeys, E2eeError> derive_media_keys(const VoiceGroup& group);

// Removes the given leaves in one commit with a path, merged at once, and moves the media keys to
// the new epoch. Returns the encoded commit (a removal makes no Welcome). NotMember when the keys
// were cleared or this member was removed; a pending commit, an empty list and blank leaves are
// refused with nothing changed.
std::expected<CommitMessages, E2eeError> remove_members(VoiceGroup& group, std::span<const std::uint32_t> leaves);

}  // namespace korvane::e2ee
