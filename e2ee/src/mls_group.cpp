/*
 * Keeps one member's view of an MLS group: the current epoch, at most one own commit waiting to be
 * merged, and a limited number of past epochs for late messages. A commit made here only prepares
 * the next epoch, which takes effect on merging; a commit received from another member takes
 * effect at once and discards the waiting one. Once the member is removed, the group is inactive
 * and refuses further use of its keys. The whole state can be written to bytes and read back.
 */
#include "korvane/e2ee/mls_group.hpp"

#include <algorithm>
#include <string>

namespace korvane::e2ee {

namespace {

constexpr std::uint8_t state_format = 1;
constexpr std::string_view evicted_text = "this member was removed from the group";

mls::Group::Signer signer_of(const MlsIdentity& identity) {
  const auto& kp = identity.key_pair();
  // The identity may hold a key of another scheme, but the groups built here sign with Ed25519, so
  // a mismatch is stopped before any group is made.
  if (kp.scheme != mls::signature_scheme_ed25519)
    throw MlsError("signature scheme " + std::to_string(kp.scheme) + " does not match the cipher suite");
  return {kp.private_key, kp.public_key, identity.credential()};
}

// Refuses a group state whose members the configuration does not allow.
void check_members(const GroupConfig& config, const mls::Group& group) {
  if (!config.user_id_identities) return;
  for (const auto& m : group.members()) {
    if (!is_user_id_identity(m.identity))
      throw MlsError("member at leaf " + std::to_string(m.leaf) + " is not named by a user id");
  }
}

}  // namespace

// Accepts just the canonical decimal form of an unsigned 64-bit number, so that one user id has
// one spelling: "0" and "42" pass, while an empty identity, "007" and "+5" do not.
bool is_user_id_identity(ByteView identity) {
  constexpr std::string_view max = "18446744073709551615";
  if (identity.empty() || identity.size() > max.size()) return false;
  if (identity.size() > 1 && identity[0] == '0') return false;
  for (std::uint8_t c : identity) {
    if (c < '0' || c > '9') return false;
  }
  // Shorter numbers always fit. With 20 digits on both sides, text order equals numeric order, so
  // 18446744073709551615 passes and 18446744073709551616 is refused on its last digit.
  return identity.size() < max.size() ||
         std::string_view(reinterpret_cast<const char*>(identity.data()), identity.size()) <= max;
}

std::expected<MlsGroup, E2eeError> MlsGroup::create(const MlsIdentity& identity, ByteView group_id,
                                                    const GroupConfig& config, std::uint64_t now) {
  try {
    return MlsGroup(config, mls::Group::create(group_id, signer_of(identity), now, config.limits));
  } catch (const MlsError& e) {
    return std::unexpected(E2eeError::from_new_group_error(e));
  }
}

std::expected<MlsGroup, E2eeError> MlsGroup::join(MlsIdentity& identity, const GroupConfig& config,
                                                  const mls::Welcome& welcome,
                                                  std::optional<ByteView> expected_group_id) {
  try {
    for (const auto& secrets : welcome.secrets) {
      auto own = identity.key_package(secrets.new_member);
      // A Welcome can carry entries for several new members; those that match no key package of
      // this identity are skipped.
      if (!own) continue;
      MlsGroup g(config, mls::Group::join(welcome, own->key_package, own->secrets,
                                          identity.key_pair().private_key, config.limits));
      if (expected_group_id && !std::ranges::equal(g.group_id(), *expected_group_id))
        throw MlsError("Welcome is for another group");
      // Runs before the key package is forgotten, so a group refused for its members leaves the
      // key package usable.
      check_members(config, g.current_);
      // Deleted only now: a forged Welcome naming this key package cannot burn it.
      identity.forget_key_package(secrets.new_member);
      return g;
    }
    throw MlsError("Welcome is addressed to none of this member's key packages");
  } catch (const MlsError& e) {
    return std::unexpected(E2eeError::from_welcome_error(e));
  }
}

GroupState MlsGroup::state() const {
  // Inactive takes precedence over a pending commit.
  if (inactive_) return GroupState::inactive;
  return pending_ ? GroupState::pending_commit : GroupState::operational;
}

std::expected<Bytes, E2eeError> MlsGroup::exporter(std::string_view label, ByteView context,
                                                   std::size_t length) const {
  if (inactive_) return std::unexpected(E2eeError::mls(std::string(evicted_text)));
  // Exports from the current epoch even while a commit is pending, so the value changes only once
  // the epoch does.
  return guard_mls([&] { return current_.exporter(label, context, length); });
}

std::expected<CommitMessages, E2eeError> MlsGroup::commit(const std::vector<mls::KeyPackage>& adds,
                                                          std::span<const std::uint32_t> removes) {
  return guard_mls([&] {
    if (inactive_) throw MlsError(std::string(evicted_text));
    // A second commit would start from the same epoch as the first, and only one of them could be
    // merged.
    if (pending_) throw MlsError("a commit of this member is already pending");
    auto out = current_.commit(adds, std::vector<mls::LeafIndex>(removes.begin(), removes.end()));
    CommitMessages messages{tls::encode(out.commit), std::nullopt};
    if (out.welcome) messages.welcome = tls::encode(*out.welcome);
    // Set last, after both messages have been encoded, so an exception on the way leaves no
    // pending commit whose messages the caller never got.
    pending_.emplace(std::move(out.next));
    return messages;
  });
}

std::expected<CommitMessages, E2eeError> MlsGroup::add(const std::vector<mls::KeyPackage>& adds) {
  // The empty list is reported here only for an operational group. In the other states commit runs
  // and gives the more telling error, that the member was removed or a commit is already pending.
  if (adds.empty() && state() == GroupState::operational) return std::unexpected(E2eeError::mls("no members to add"));
  return commit(adds, {});
}

std::expected<CommitMessages, E2eeError> MlsGroup::remove(std::span<const std::uint32_t> leaves) {
  if (leaves.empty() && state() == GroupState::operational)
    return std::unexpected(E2eeError::mls("no members to remove"));
  return commit({}, leaves);
}

void MlsGroup::advance(mls::Group next) {
  // The newest past epoch sits at the front and the oldest drops off the back. With past_epochs 2
  // and past epochs 6 and 5, moving on from 7 leaves 7 and 6; with 0 nothing is kept.
  if (config_.past_epochs > 0) past_.push_front(std::move(current_));
  while (past_.size() > config_.past_epochs) past_.pop_back();
  current_ = std::move(next);
  // A pending commit was built on the epoch just left, so it cannot be merged any more, whichever
  // commit caused the change.
  pending_.reset();
}

void MlsGroup::merge_pending_commit() {
  if (pending_) advance(std::move(*pending_));
}

void MlsGroup::clear_pending_commit() { pending_.reset(); }

std::expected<Bytes, E2eeError> MlsGroup::encrypt(ByteView plaintext) {
  if (inactive_) return std::unexpected(E2eeError::not_member());
  // Encrypts under the current epoch even when a commit is pending, since the other members may
  // not have seen that commit yet.
  return guard_mls([&] { return tls::encode(current_.protect(plaintext)); });
}

ProcessedMessage MlsGroup::handle(const mls::PrivateMessage& m, std::uint64_t now) {
  if (m.group_id != current_.group_id()) throw MlsError("message belongs to another group");
  const mls::MlsMessage wrapped{mls::protocol_mls10, m};
  if (m.epoch != current_.epoch()) {
    // Late application data of a kept past epoch; nothing else is taken from the past.
    for (auto& old : past_) {
      // With the group at epoch 7 and epochs 6 and 5 kept, an application message from epoch 5 is
      // still opened. A commit from epoch 6, or a message from epoch 4 or 8, ends in the error
      // below.
      if (old.epoch() != m.epoch || m.content_type != mls::ContentType::application) continue;
      auto app = std::get<mls::Group::Application>(old.handle(wrapped, now));
      return {ProcessedMessage::Message{std::move(app.identity), std::move(app.plaintext)}};
    }
    throw MlsError("message is from epoch " + std::to_string(m.epoch) + ", the group is at epoch " +
                   std::to_string(current_.epoch()));
  }
  auto handled = current_.handle(wrapped, now);
  if (auto* app = std::get_if<mls::Group::Application>(&handled))
    return {ProcessedMessage::Message{std::move(app->identity), std::move(app->plaintext)}};
  if (auto* next = std::get_if<mls::Group>(&handled)) {
    // The members are checked before advance, so a refused commit leaves the current epoch and the
    // pending commit in place.
    check_members(config_, *next);
    advance(std::move(*next));
    return {ProcessedMessage::EpochChanged{current_.epoch()}};
  }
  if (std::holds_alternative<mls::Group::Removed>(handled)) {
    // The current group object stays, so the id and serialization still work and the removal can
    // be saved. The pending commit and the past epochs are dropped.
    inactive_ = true;
    pending_.reset();
    past_.clear();
    return {ProcessedMessage::Removed{}};
  }
  throw E2eeError::unexpected_message(E2eeError::Expected::commit_or_message);
}

std::expected<ProcessedMessage, E2eeError> MlsGroup::process(const mls::MlsMessage& message, std::uint64_t now) {
  try {
    if (inactive_) throw MlsError(std::string(evicted_text));
    const auto* m = std::get_if<mls::PrivateMessage>(&message.body);
    if (m == nullptr)
      throw MlsError("wire format " + std::to_string(static_cast<int>(message.wire_format())) +
                     " is not accepted: only private messages are processed");
    return handle(*m, now);
  } catch (const E2eeError& e) {
    return std::unexpected(e);
  } catch (const MlsError& e) {
    return std::unexpected(E2eeError::from_mls_error(e));
  } catch (const std::exception& e) {
    // Catches what is not an MlsError, such as the std::bad_variant_access thrown by std::get in
    // handle when an old epoch yields something other than application data.
    return std::unexpected(E2eeError::mls(e.what()));
  }
}

Bytes MlsGroup::serialize() const {
  tls::Writer w;
  // The fields are read back by deserialize in exactly this order. A changed layout needs a new
  // format number, or bytes already stored would be misread.
  w.u8(state_format);
  w.u32(config_.past_epochs);
  w.u8(inactive_ ? 1 : 0);
  w.opaque(current_.serialize());
  w.optional(pending_, [](tls::Writer& ww, const mls::Group& g) { ww.opaque(g.serialize()); });
  w.vector(past_, [](tls::Writer& ww, const mls::Group& g) { ww.opaque(g.serialize()); });
  return w.take();
}

std::expected<MlsGroup, E2eeError> MlsGroup::deserialize(ByteView data) {
  return guard_mls([&] {
    tls::Reader r(data);
    if (r.u8() != state_format) throw MlsError("unknown group state format");
    GroupConfig config;
    config.past_epochs = r.u32();
    const std::uint8_t inactive = r.u8();
    if (inactive > 1) throw MlsError("invalid group state flag");
    MlsGroup g(config, mls::Group::deserialize(r.opaque()));
    // The limits are not written as a field of their own but taken from the restored current
    // group.
    g.config_.limits = g.current_.limits();
    g.inactive_ = inactive == 1;
    g.pending_ = r.optional([](tls::Reader& rr) { return mls::Group::deserialize(rr.opaque()); });
    for (auto& bytes : r.vector([](tls::Reader& rr) { return rr.opaque(); }))
      g.past_.push_back(mls::Group::deserialize(bytes));
    r.finish();
    // Holds stored data to the same bound that advance keeps at run time.
    if (g.past_.size() > config.past_epochs) throw MlsError("group state keeps too many past epochs");
    return g;
  });
}

}  // namespace korvane::e2ee
