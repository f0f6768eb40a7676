#pragma once

// One member's MLS group across epochs: the current epoch, a commit of its own that waits to be
// merged, the past epochs whose application messages stay readable, and the inactive state after
// this member was removed. Voice rooms hold one in memory (VoiceGroup); conversation devices keep
// theirs in the key store (group_operations.hpp). Every operation returns its result or an
// E2eeError and leaves the group as it was when it fails before changing anything.

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "korvane/e2ee/e2ee_error.hpp"
#include "korvane/e2ee/group.hpp"
#include "korvane/e2ee/mls_identity.hpp"

namespace korvane::e2ee {

// The settings a group is created or joined with. Both kinds use cipher suite 0x0001, private
// messages only in both directions, no padding, no PSKs and the ratchet tree in every Welcome.
struct GroupConfig {
  // Past epochs whose application messages can still be decrypted after an epoch change.
  std::uint32_t past_epochs = 0;
  mls::RatchetLimits limits{.out_of_order_tolerance = 5, .maximum_forward_distance = 1000};
  // Every member's credential must name a user id in canonical decimal (no sign, no leading
  // zeros, at most 2^64 - 1): a Welcome or a commit that brings in anything else is refused and
  // leaves the group as it was. The media path keys speakers, volumes and removals by that text.
  bool user_id_identities = false;

  static GroupConfig voice() { return {.user_id_identities = true}; }
  static GroupConfig conversation() { return {.past_epochs = 4}; }
};

enum class GroupState : std::uint8_t {
  operational,
  pending_commit,  // this member made a commit that is not merged yet
  inactive,        // this member has been removed
};

// Whether an identity is a user id in canonical decimal.
bool is_user_id_identity(ByteView identity);

// One occupied leaf: its credential identity, signature key and leaf index.
using MemberIdentity = mls::MemberInfo;

// What processing an incoming message yields.
struct ProcessedMessage {
  struct Message {
    Bytes sender;  // the sender's credential identity
    Bytes plaintext;
  };
  struct EpochChanged {
    std::uint64_t epoch = 0;  // the group's epoch after the merge
  };
  struct Removed {};
  std::variant<Message, EpochChanged, Removed> result;
};

// A commit and, when it added members, its Welcome; both as encoded MLSMessages.
struct CommitMessages {
  Bytes commit;
  std::optional<Bytes> welcome;
};

class MlsGroup {
 public:
  // A new group with this member alone at leaf 0 in epoch 0; its leaf is valid from an hour before
  // `now` until 84 days after it.
  static std::expected<MlsGroup, E2eeError> create(const MlsIdentity& identity, ByteView group_id,
                                                   const GroupConfig& config, std::uint64_t now);
  // Joins from a Welcome addressed to one of the identity's key packages, taking the tree from the
  // Welcome and validating all of it. With `expected_group_id`, a Welcome into another group is
  // refused. On success that key package's private keys are deleted.
  static std::expected<MlsGroup, E2eeError> join(MlsIdentity& identity, const GroupConfig& config,
                                                 const mls::Welcome& welcome,
                                                 std::optional<ByteView> expected_group_id = std::nullopt);

  GroupState state() const;
  std::uint64_t epoch() const { return current_.epoch(); }
  const Bytes& group_id() const { return current_.group_id(); }
  std::uint32_t own_leaf() const { return current_.own_leaf(); }
  const GroupConfig& config() const { return config_; }
  // The occupied leaves in leaf order.
  std::vector<MemberIdentity> members() const { return current_.members(); }
  // MLS-Exporter of the current epoch; refused once this member was removed.
  std::expected<Bytes, E2eeError> exporter(std::string_view label, ByteView context, std::size_t length) const;
  const Bytes& epoch_authenticator() const { return current_.epoch_authenticator(); }
  // The current epoch's state (tree, context), for inspection.
  const mls::Group& current() const { return current_; }

  // Removes `removes`, then adds `adds` (validated key packages) in one commit signed by this
  // member; the commit waits as pending. It renews this member's path unless it only adds, and
  // nothing at all to add or remove makes an empty commit that only renews the path. Refused while
  // another commit is pending and after removal.
  std::expected<CommitMessages, E2eeError> commit(const std::vector<mls::KeyPackage>& adds,
                                                  std::span<const std::uint32_t> removes);
  // commit() for additions only or removals only; an empty list is refused (after a pending
  // commit or the removal of this member, which are refused first).
  std::expected<CommitMessages, E2eeError> add(const std::vector<mls::KeyPackage>& adds);
  std::expected<CommitMessages, E2eeError> remove(std::span<const std::uint32_t> leaves);
  // Moves to the epoch of the own pending commit; without one nothing happens.
  void merge_pending_commit();
  // Drops the own pending commit; the group stays in its epoch.
  void clear_pending_commit();

  // An application message of the current epoch as an encoded MLSMessage. A pending commit does
  // not stop sending; a removed member gets NotMember.
  std::expected<Bytes, E2eeError> encrypt(ByteView plaintext);
  // An incoming PrivateMessage of this group: application data (of the current epoch or one of the
  // kept past epochs), or another member's commit, which is merged at once.
  std::expected<ProcessedMessage, E2eeError> process(const mls::MlsMessage& message, std::uint64_t now);

  // The whole state, private keys included, for the key store; and back.
  Bytes serialize() const;
  static std::expected<MlsGroup, E2eeError> deserialize(ByteView data);

 private:
  MlsGroup(GroupConfig config, mls::Group current) : config_(config), current_(std::move(current)) {}
  void advance(mls::Group next);
  ProcessedMessage handle(const mls::PrivateMessage& message, std::uint64_t now);

  GroupConfig config_;
  mls::Group current_;
  std::optional<mls::Group> pending_;  // this member's state after its own commit
  std::deque<mls::Group> past_;        // newest first, at most config_.past_epochs
  bool inactive_ = false;
};

}  // namespace korvane::e2ee
