#pragma once

// A member's view of one MLS group in one epoch (RFC 9420 sections 11-12), for the subset this
// client speaks: private messages only, Add and Remove proposals by value inside commits, and an
// UpdatePath in every commit it sends that removes members or adds none. A Group is a value: a
// commit yields the next epoch's Group and leaves the current one untouched.

#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "korvane/e2ee/key_schedule.hpp"
#include "korvane/e2ee/mls_identity.hpp"
#include "korvane/e2ee/ratchet_tree.hpp"
#include "korvane/e2ee/secret_tree.hpp"
#include "korvane/e2ee/treekem.hpp"

namespace korvane::e2ee::mls {

struct MemberInfo {
  LeafIndex leaf = 0;
  Bytes identity;
  Bytes signature_key;
};

class Group {
 public:
  struct Signer {
    Bytes private_key;
    Bytes public_key;
    Credential credential;
  };

  // A new group with the creator at leaf 0 in epoch 0; the creator's leaf is valid from an hour
  // before `now` until 84 days after it.
  static Group create(ByteView group_id, const Signer& signer, std::uint64_t now, RatchetLimits limits = {});

  // Joins from a Welcome with the key package it was addressed to and that package's private
  // keys. The tree comes from the GroupInfo's ratchet_tree extension, or from `tree` where another
  // implementation hands it over separately, and is fully validated.
  static Group join(const Welcome& welcome, const KeyPackage& key_package, const KeyPackageSecrets& secrets,
                    ByteView signature_private, RatchetLimits limits = {}, const RatchetTree* tree = nullptr);

  struct CommitOutput;
  // Removes the given leaves, then adds the key packages (already validated). The commit carries
  // a fresh path unless it only adds members.
  CommitOutput commit(const std::vector<KeyPackage>& adds, const std::vector<LeafIndex>& removes) const;

  struct Application {
    LeafIndex sender = 0;
    Bytes identity;
    Bytes plaintext;
  };
  struct ProposalReceived {};
  struct Removed {};
  using Handled = std::variant<Application, Group, Removed, ProposalReceived>;
  // Processes a PrivateMessage of this epoch: application data, or another member's commit,
  // which yields the next epoch's Group (or Removed). Key packages in added members are checked
  // against `now`.
  Handled handle(const MlsMessage& message, std::uint64_t now);
  // The same for a PublicMessage (membership tag and signature checked). The client refuses
  // public messages; this serves following other implementations' groups in interop tests, so
  // here a proposal is kept for a later commit that refers to it.
  Handled handle_public(const PublicMessage& message, std::uint64_t now);

  MlsMessage protect(ByteView plaintext);
  // A proposal on its own. This client never sends one (its proposals travel inside commits);
  // tests use it to show that a received one is refused.
  MlsMessage propose(Proposal proposal);

  Bytes exporter(std::string_view label, ByteView context, std::size_t length) const;
  const Bytes& epoch_authenticator() const { return secrets_.epoch_authenticator; }
  std::uint64_t epoch() const { return context_.epoch; }
  const Bytes& group_id() const { return context_.group_id; }
  const GroupContext& context() const { return context_; }
  const RatchetTree& tree() const { return tree_; }
  LeafIndex own_leaf() const { return own_.leaf; }
  const RatchetLimits& limits() const { return limits_; }
  std::vector<MemberInfo> members() const;

  // The member's whole state in this epoch, private keys included, for the key store; and back.
  Bytes serialize() const;
  static Group deserialize(ByteView data);

 private:
  Group() = default;
  // The next epoch from a commit whose transcript input (wire format, content, signature) is
  // given; the confirmation tag of the new epoch is returned beside it.
  std::pair<Group, Bytes> next_epoch(RatchetTree tree, TreeKemPrivate own, const AuthenticatedContent& commit,
                                     ByteView commit_secret) const;
  void start_epoch(RatchetLimits limits);
  FramedContent framed(decltype(FramedContent::content) body) const;
  MlsMessage protect_content(decltype(FramedContent::content) body);
  Handled process(AuthenticatedContent content, std::uint64_t now, bool keep_proposals);
  const Proposal& resolve(const ProposalOrRef& p) const;

  GroupContext context_;
  RatchetTree tree_;
  TreeKemPrivate own_;
  Bytes signature_private_;
  EpochSecrets secrets_;
  Bytes interim_transcript_hash_;
  RatchetLimits limits_;
  std::optional<SecretTree> secret_tree_;
  // Proposals of this epoch by ProposalRef (public path only; never serialised).
  std::map<Bytes, Proposal, BytesLess> proposals_;
};

struct Group::CommitOutput {
  MlsMessage commit;                  // a PrivateMessage of the current epoch
  std::optional<MlsMessage> welcome;  // when members were added
  Group next;                         // this member's state in the new epoch
};

}  // namespace korvane::e2ee::mls
