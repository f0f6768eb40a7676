#pragma once

// The MLS group operations that voice rooms and direct conversations share. A conversation
// device's groups live in its identity's key store: each operation that takes a group id loads the
// group from there and writes the changed state back. Voice rooms hold their group in memory
// (voice_group.hpp) and use the parsing, validation and membership parts.
//
// Calling order of a conversation device:
//   adding:    load_group -> add_members -> send commit and Welcome; accepted: merge_pending_commit,
//              refused (conflict): clear_pending_commit, catch up with process_message, retry
//   removing:  load_group -> member_identities -> remove_members -> as above
//   sending:   encrypt_message -> save the key store -> send
//   receiving: process_message for every commit (in epoch order) and ciphertext -> save
//   joining:   join_group with the Welcome of a commit that added this device

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "korvane/e2ee/e2ee_error.hpp"
#include "korvane/e2ee/key_package.hpp"
#include "korvane/e2ee/mls_group.hpp"
#include "korvane/e2ee/mls_identity.hpp"

namespace korvane::e2ee {

// The group stored under `group_id`; NotMember when the key store holds none.
std::expected<MlsGroup, E2eeError> load_group(const KeyStore& store, ByteView group_id);
// Writes the group's state into the key store under its group id.
std::expected<void, E2eeError> store_group(KeyStore& store, const MlsGroup& group);

// The ids of every group whose state the key store holds, ascending.
std::expected<std::vector<Bytes>, E2eeError> stored_group_ids(const KeyStore& store);
// Deletes a group's state from the key store (a group this member has left for good).
std::expected<void, E2eeError> forget_group(KeyStore& store, ByteView group_id);

// Creates a group with a chosen id and writes it into the identity's key store.
std::expected<MlsGroup, E2eeError> create_group(MlsIdentity& identity, ByteView group_id, const GroupConfig& config);
// Joins from an MLSMessage that must be a Welcome ("Welcome erwartet" otherwise) and writes the
// group into the key store; its id is the joined group's group_id().
std::expected<MlsGroup, E2eeError> join_group(MlsIdentity& identity, const GroupConfig& config,
                                              const mls::MlsMessage& welcome);

// Validates every key package (the first failure ends the call with nothing committed), then adds
// them all in one commit that stays pending in `group`, whose state is written to the key store.
// An empty list is refused.
std::expected<CommitMessages, E2eeError> add_members(MlsIdentity& identity, MlsGroup& group,
                                                     std::span<const ByteView> key_packages);
std::expected<CommitMessages, E2eeError> add_members(MlsIdentity& identity, MlsGroup& group,
                                                     std::span<const ByteView> key_packages, std::uint64_t now);
// Removes the given leaves in one commit with a path that stays pending, written to the key
// store. An empty list, a blank leaf and a leaf outside the tree are refused.
std::expected<CommitMessages, E2eeError> remove_members(MlsIdentity& identity, MlsGroup& group,
                                                        std::span<const std::uint32_t> leaves);

// Merges the group's own pending commit (after the server accepted it) and writes the state; a
// group without one is left unchanged.
std::expected<void, E2eeError> merge_pending_commit(MlsIdentity& identity, ByteView group_id);
// Drops the group's own pending commit and writes the state; a group without one is unchanged.
std::expected<void, E2eeError> clear_pending_commit(MlsIdentity& identity, ByteView group_id);

// An application message in the group's current epoch, as an encoded MLSMessage; the advanced
// sender ratchet is written to the key store. A removed member gets NotMember.
std::expected<Bytes, E2eeError> encrypt_message(MlsIdentity& identity, ByteView group_id, ByteView plaintext);

// Decodes exactly one MLS 1.0 message.
std::expected<mls::MlsMessage, E2eeError> parse_mls_message(ByteView bytes);

// Processes one incoming message of the group and writes the state: application data gives its
// sender and plaintext; a commit is merged at once and gives the new epoch, or Removed. A proposal
// gives "Commit oder Nachricht erwartet" and is not kept. A refused message leaves the stored
// state as it was.
std::expected<ProcessedMessage, E2eeError> process_message(MlsIdentity& identity, ByteView group_id, ByteView bytes);
std::expected<ProcessedMessage, E2eeError> process_message(MlsIdentity& identity, ByteView group_id, ByteView bytes,
                                                           std::uint64_t now);

// The occupied leaves in leaf order: credential identity, signature key, leaf index.
std::vector<MemberIdentity> member_identities(const MlsGroup& group);

}  // namespace korvane::e2ee
