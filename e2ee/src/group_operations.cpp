/*
 * Runs MLS group operations against a persistent key store, so that the saved state of a group
 * keeps up with what callers get back. Functions that take a group id load the group, work on it
 * and save it again, while adding and removing members change the caller's own MlsGroup object and
 * then save that. In both cases the save comes after a successful change, and a failed save
 * returns its error in place of the result.
 */
#include "korvane/e2ee/group_operations.hpp"

namespace korvane::e2ee {

namespace {

constexpr std::string_view group_prefix = "group/";

// The id is appended as raw bytes, so the prefix can be cut off again to recover it: the id 01 02
// gives an eight-byte key, "group/" followed by 01 02.
Bytes group_key(ByteView group_id) { return concat(view(group_prefix), group_id); }

// Loads, lets `change` work on the group, and writes the state back when it succeeded.
template <typename F>
auto with_stored_group(MlsIdentity& identity, ByteView group_id, F change)
    -> std::expected<typename std::invoke_result_t<F, MlsGroup&>::value_type, E2eeError> {
  auto group = load_group(identity.key_store(), group_id);
  if (!group) return std::unexpected(std::move(group.error()));
  auto result = change(*group);
  if (!result) return result;
  // A failed save drops the result. For encrypt_message this means no ciphertext is handed out
  // while the store still holds the state from before the encryption.
  if (auto stored = store_group(identity.key_store(), *group); !stored) return std::unexpected(stored.error());
  return result;
}

}  // namespace

std::expected<MlsGroup, E2eeError> load_group(const KeyStore& store, ByteView group_id) {
  auto bytes = guard_mls([&] { return store.read(group_key(group_id)); });
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The read has two layers: the outer one reports a store failure, the inner one an absent entry,
  // which counts as not being a member.
  if (!*bytes) return std::unexpected(E2eeError::not_member());
  return MlsGroup::deserialize(**bytes);
}

// The key comes from the group itself, so a joined group is filed under the id it got from its
// Welcome.
std::expected<void, E2eeError> store_group(KeyStore& store, const MlsGroup& group) {
  return guard_mls([&] { store.write(group_key(group.group_id()), group.serialize()); });
}

std::expected<std::vector<Bytes>, E2eeError> stored_group_ids(const KeyStore& store) {
  auto entries = store.entries();
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<Bytes> ids;
  for (const auto& [key, value] : *entries) {
    // The size test has to come first, because std::equal reads as many bytes of the key as the
    // prefix has. Entries of other kinds in the same store are skipped.
    if (key.size() >= group_prefix.size() && std::equal(group_prefix.begin(), group_prefix.end(), key.begin())) {
      ids.emplace_back(key.begin() + static_cast<std::ptrdiff_t>(group_prefix.size()), key.end());
    }
  }
  return ids;
}

// Works without loading the group, so an entry that no longer deserializes can be dropped as well.
std::expected<void, E2eeError> forget_group(KeyStore& store, ByteView group_id) {
  return guard_mls([&] { store.take(group_key(group_id)); });
}

std::expected<MlsGroup, E2eeError> create_group(MlsIdentity& identity, ByteView group_id, const GroupConfig& config) {
  auto group = MlsGroup::create(identity, group_id, config, unix_now());
  if (!group) return group;
  if (auto stored = store_group(identity.key_store(), *group); !stored) return std::unexpected(stored.error());
  return group;
}

std::expected<MlsGroup, E2eeError> join_group(MlsIdentity& identity, const GroupConfig& config,
                                              const mls::MlsMessage& welcome) {
  const auto* w = std::get_if<mls::Welcome>(&welcome.body);
  if (w == nullptr) return std::unexpected(E2eeError::unexpected_message(E2eeError::Expected::welcome));
  auto group = MlsGroup::join(identity, config, *w);
  if (!group) return group;
  if (auto stored = store_group(identity.key_store(), *group); !stored) return std::unexpected(stored.error());
  return group;
}

std::expected<CommitMessages, E2eeError> add_members(MlsIdentity& identity, MlsGroup& group,
                                                     std::span<const ByteView> key_packages) {
  return add_members(identity, group, key_packages, unix_now());
}

// The object passed in must hold the latest state, because its whole state is saved, including the
// new commit. That commit stays pending until merge_pending_commit applies it.
std::expected<CommitMessages, E2eeError> add_members(MlsIdentity& identity, MlsGroup& group,
                                                     std::span<const ByteView> key_packages, std::uint64_t now) {
  // The packages are checked before the group is touched, so a single bad one fails the call with
  // no commit made.
  auto valid = validate_key_packages(key_packages, now);
  if (!valid) return std::unexpected(std::move(valid.error()));
  auto out = group.add(*valid);
  if (!out) return out;
  if (auto stored = store_group(identity.key_store(), group); !stored) return std::unexpected(stored.error());
  return out;
}

std::expected<CommitMessages, E2eeError> remove_members(MlsIdentity& identity, MlsGroup& group,
                                                        std::span<const std::uint32_t> leaves) {
  auto out = group.remove(leaves);
  if (!out) return out;
  if (auto stored = store_group(identity.key_store(), group); !stored) return std::unexpected(stored.error());
  return out;
}

// Applies the commit to the stored copy; an MlsGroup object the caller still holds stays at the
// old epoch and has to be loaded again. With nothing pending, the group is saved as it was and the
// call succeeds.
std::expected<void, E2eeError> merge_pending_commit(MlsIdentity& identity, ByteView group_id) {
  return with_stored_group(identity, group_id, [](MlsGroup& g) -> std::expected<void, E2eeError> {
    g.merge_pending_commit();
    return {};
  });
}

std::expected<void, E2eeError> clear_pending_commit(MlsIdentity& identity, ByteView group_id) {
  return with_stored_group(identity, group_id, [](MlsGroup& g) -> std::expected<void, E2eeError> {
    g.clear_pending_commit();
    return {};
  });
}

std::expected<Bytes, E2eeError> encrypt_message(MlsIdentity& identity, ByteView group_id, ByteView plaintext) {
  return with_stored_group(identity, group_id, [&](MlsGroup& g) { return g.encrypt(plaintext); });
}

// Decodes the bytes without looking at any group, so success says nothing yet about membership,
// epoch or authenticity.
std::expected<mls::MlsMessage, E2eeError> parse_mls_message(ByteView bytes) {
  try {
    return tls::decode<mls::MlsMessage>(bytes);
  } catch (const MlsError& e) {
    return std::unexpected(E2eeError::from_codec_error(e));
  }
}

std::expected<ProcessedMessage, E2eeError> process_message(MlsIdentity& identity, ByteView group_id, ByteView bytes) {
  return process_message(identity, group_id, bytes, unix_now());
}

std::expected<ProcessedMessage, E2eeError> process_message(MlsIdentity& identity, ByteView group_id, ByteView bytes,
                                                           std::uint64_t now) {
  // Loading comes before parsing, so an unknown group is reported as such even when the bytes are
  // malformed too.
  auto group = load_group(identity.key_store(), group_id);
  if (!group) return std::unexpected(std::move(group.error()));
  auto message = parse_mls_message(bytes);
  if (!message) return std::unexpected(std::move(message.error()));
  auto result = group->process(*message, now);
  // A refused message leaves the stored group as it was: a later attempt with the right state
  // (a commit that arrives in order, a message read again) still finds its keys.
  if (!result) return result;
  // Learning of one's own removal counts as a success here, so the inactive state is saved and
  // later calls see it.
  if (auto stored = store_group(identity.key_store(), *group); !stored) return std::unexpected(stored.error());
  return result;
}

std::vector<MemberIdentity> member_identities(const MlsGroup& group) { return group.members(); }

}  // namespace korvane::e2ee
