/*
 * Runs an MLS group for a voice channel and encrypts media frames with keys exported from it.
 * Every change of membership goes through a commit, after which MediaKeys::rotate() derives a
 * fresh EpochKeys and keeps the one before it, so late frames can still be opened. A key id packs
 * stream, sender leaf and the low four bits of the epoch; decrypting uses the epoch bits to choose
 * the EpochKeys and the rest to find sender and receiver state. Failures come back as E2eeError
 * values.
 */
#include "korvane/e2ee/voice_group.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "korvane/e2ee/group_operations.hpp"
#include "korvane/e2ee/key_package.hpp"

namespace korvane::e2ee {

namespace {

constexpr std::string_view base_key_label = "SFrame 1.0 Base Key";
constexpr std::size_t base_key_size = 16;

// Member identities are the user id as decimal text, so user 42 is the two bytes "42". Every
// identity comparison here depends on that form.
Bytes decimal(std::uint64_t v) { return to_bytes(std::string_view(std::to_string(v))); }

// Runs `f`, turning a failure inside the SFrame primitives into E2eeError::Sframe.
template <typename F>
auto guard_sframe(F&& f) -> decltype(f()) {
  // Only MlsError is translated; other exceptions, such as a failed allocation, pass through. The
  // callable must return a std::expected with E2eeError, as the error is converted to its return
  // type.
  try {
    return f();
  } catch (const MlsError& e) {
    return std::unexpected(E2eeError::sframe(e.what()));
  }
}

}  // namespace

// The id is derived from the channel alone, so creator and joiner arrive at the same one without
// exchanging it.
std::string voice_group_id(ChannelId channel) { return "korvane-voice:" + std::to_string(channel.value); }

// --- EpochKeys ---

std::expected<EpochKeys, E2eeError> EpochKeys::make(Bytes base_key, std::unordered_map<std::uint32_t, Bytes> members,
                                                    std::uint64_t epoch, std::uint32_t own_index) {
  if (members.size() > max_voice_members) return std::unexpected(E2eeError::group_too_large());
  return guard_sframe([&]() -> std::expected<EpochKeys, E2eeError> {
    EpochKeys k;
    // Extracted once per epoch and reused for each sender and receiver context. It has to run
    // before the base key is moved away.
    k.secret_ = sframe::extract_secret(base_key);
    k.base_key_ = std::move(base_key);
    for (auto& [leaf, identity] : members) {
      // The vector is indexed by leaf and leaves may have gaps: leaves 0 and 3 give four slots,
      // with null in 1 and 2. Null means no member.
      if (leaf >= k.members_.size()) k.members_.resize(std::size_t{leaf} + 1);
      k.members_[leaf] = std::make_shared<const Bytes>(std::move(identity));
    }
    k.member_count_ = members.size();
    k.epoch_ = epoch;
    k.own_index_ = own_index;
    return k;
  });
}

// Appends one frame to out, behind whatever it already holds. Each stream gets its own key id, key
// and counter on first use.
std::expected<void, E2eeError> EpochKeys::seal(std::uint64_t stream, ByteView plaintext, ByteView associated,
                                               MediaBytes& out) {
  auto it = std::find_if(senders_.begin(), senders_.end(), [&](const StreamSender& s) { return s.stream == stream; });
  if (it == senders_.end()) {
    // The leaf has to fit its field in the key id, otherwise it would run into the stream bits.
    if (own_index_ >= max_voice_members) return std::unexpected(E2eeError::group_too_large());
    const std::uint64_t kid = key_id(stream, own_index_, epoch_);
    auto keys = guard_sframe([&]() -> std::expected<sframe::KeyContext, E2eeError> {
      return sframe::KeyContext::from_secret(secret_, kid);
    });
    if (!keys) return std::unexpected(std::move(keys.error()));
    senders_.push_back(StreamSender{stream, kid, std::move(*keys)});
    it = senders_.end() - 1;
  }
  StreamSender& sender = *it;
  if (sender.exhausted) return std::unexpected(E2eeError::sframe("counter exhausted"));
  const std::uint64_t ctr = sender.next_counter;
  // The counter moves on before sealing, so a failed attempt loses a number instead of using a
  // nonce twice. The largest value is still used once; the flag then blocks the stream, since
  // incrementing would wrap to 0.
  if (ctr < std::numeric_limits<std::uint64_t>::max()) {
    ++sender.next_counter;
  } else {
    sender.exhausted = true;
  }

  const std::size_t start = out.size();
  return guard_sframe([&]() -> std::expected<void, E2eeError> {
    // The header length depends on the key id and counter, so room for the longest is reserved and
    // the excess cut off after sealing. No resize may come in between, because the header view
    // points into the buffer.
    out.resize(start + sframe::max_header_size + plaintext.size() + sframe::tag_size);
    const std::size_t header_size = sframe::write_header({sender.kid, ctr}, out.data() + start);
    const ByteView header(out.data() + start, header_size);
    try {
      // The associated data is the caller's bytes followed by the header, so the receiver must
      // pass the same bytes in the same order.
      sender.keys.seal(ctr, {associated, header}, plaintext, out.data() + start + header_size);
    } catch (...) {
      // Restores the caller's buffer to its earlier length before the error is converted outside.
      out.resize(start);
      throw;
    }
    out.resize(start + header_size + plaintext.size() + sframe::tag_size);
    return {};
  });
}

EpochKeys::Receiver& EpochKeys::receiver(std::uint64_t kid) {
  const std::size_t slot = kid >> 4;  // stream and leaf; the epoch bits chose these keys already
  // Grows with the key id, so callers must bound it first, as open() does with max_key_id.
  // Receivers are held by pointer, and a returned reference survives later growth.
  if (slot >= receivers_.size()) receivers_.resize(slot + 1);
  if (!receivers_[slot])
    receivers_[slot] = std::make_unique<Receiver>(Receiver{sframe::KeyContext::from_secret(secret_, kid), std::nullopt});
  return *receivers_[slot];
}

// Order matters: the key id is checked before it indexes anything, the window is consulted before
// decryption, and the counter is recorded only after authentication succeeds. On an error the
// contents of out must not be used.
std::expected<void, E2eeError> EpochKeys::open(const sframe::ParsedHeader& parsed, ByteView frame,
                                               ByteView associated, OpenedFrame& out) {
  const std::uint64_t kid = parsed.header.kid;
  const std::uint64_t ctr = parsed.header.ctr;
  if (kid > max_key_id) return std::unexpected(E2eeError::invalid_key_id(kid));
  // For key id 82 the epoch bits are 82 % 16 = 2 and the leaf is 82 / 16 = 5.
  const auto index = static_cast<std::uint32_t>((kid / 16) % max_voice_members);
  const std::shared_ptr<const Bytes>* member = index < members_.size() ? &members_[index] : nullptr;
  // Frames carrying the own leaf are refused like those of an empty leaf, so a member cannot open
  // its own media.
  if (index == own_index_ || member == nullptr || !*member) return std::unexpected(E2eeError::unknown_speaker(index));

  return guard_sframe([&]() -> std::expected<void, E2eeError> {
    Receiver& from = receiver(kid);
    if (from.window) {
      switch (from.window->check(ctr)) {
        case sframe::ReplayWindow::Verdict::fresh:
          break;
        case sframe::ReplayWindow::Verdict::duplicate:
          return std::unexpected(E2eeError::sframe("frame counter " + std::to_string(ctr) + " was already used"));
        case sframe::ReplayWindow::Verdict::too_old:
          return std::unexpected(E2eeError::sframe("frame counter " + std::to_string(ctr) + " is too old"));
      }
    }
    const ByteView header = frame.first(parsed.size);
    const ByteView body = frame.subspan(parsed.size);
    // Guards the subtraction below, which would wrap for a body smaller than the tag.
    if (body.size() < sframe::tag_size) return std::unexpected(E2eeError::sframe("frame is shorter than its tag"));
    out.plaintext.resize(body.size() - sframe::tag_size);
    if (!from.keys.open(ctr, {associated, header}, body, out.plaintext.data()))
      return std::unexpected(E2eeError::sframe("frame authentication failed"));
    if (from.window) {
      from.window->record(ctr);
    } else {
      // The window does not exist until a first frame has authenticated, and it starts at that
      // frame's counter, whatever it is. A stream can thus be picked up in the middle.
      from.window.emplace(ctr);
    }
    if (out.sender != *member) out.sender = *member;  // a reused result from the same sender keeps it
    out.stream = kid >> 16;
    return {};
  });
}

// Gives null both for a leaf beyond the table and for an empty one. The pointer refers to storage
// owned through this object.
const Bytes* EpochKeys::member(std::uint32_t leaf) const {
  return leaf < members_.size() ? members_[leaf].get() : nullptr;
}

// --- MediaKeys ---

void MediaKeys::install(EpochKeys next) {
  // Two epochs are held at most: the older one is overwritten here. On the first install there is
  // no current value to move, so previous_ stays empty.
  previous_ = std::move(current_);
  current_ = std::move(next);
}

std::expected<void, E2eeError> MediaKeys::rotate(VoiceGroup& group) {
  // Derives before touching the stored keys, so a failure leaves the old ones installed.
  auto next = derive_media_keys(group);
  if (!next) return std::unexpected(std::move(next.error()));
  group.keys_.install(std::move(*next));
  return {};
}

void MediaKeys::clear(VoiceGroup& group) {
  group.keys_.current_.reset();
  group.keys_.previous_.reset();
}

std::expected<void, E2eeError> MediaKeys::encrypt(VoiceGroup& group, std::uint64_t stream, ByteView plaintext,
                                                  ByteView associated, MediaBytes& out) {
  // The check also guarantees that current_ holds a value, which the dereference below relies on.
  if (auto member = group.check_member(); !member) return std::unexpected(member.error());
  return group.keys_.current_->seal(stream, plaintext, associated, out);
}

std::expected<MediaBytes, E2eeError> MediaKeys::encrypt(VoiceGroup& group, std::uint64_t stream, ByteView plaintext,
                                                        ByteView associated) {
  MediaBytes frame;
  if (auto sealed = encrypt(group, stream, plaintext, associated, frame); !sealed)
    return std::unexpected(std::move(sealed.error()));
  return frame;
}

std::expected<void, E2eeError> MediaKeys::decrypt(VoiceGroup& group, ByteView frame, ByteView associated,
                                                  OpenedFrame& out) {
  if (auto member = group.check_member(); !member) return std::unexpected(member.error());
  auto parsed = sframe::parse_header(frame);
  if (!parsed) return std::unexpected(E2eeError::sframe(std::string(parsed.error())));
  // Only four epoch bits travel with the frame. With epochs 18 and 17 installed, 2 selects the
  // current keys, 1 the previous ones, and 0 is an unknown epoch. Epoch 2 would also map to 2; its
  // frames would be tried with the keys of epoch 18.
  const std::uint64_t nibble = parsed->header.kid % 16;
  MediaKeys& keys = group.keys_;
  EpochKeys* chosen = nullptr;
  if (keys.current_->epoch() % 16 == nibble) {
    chosen = &*keys.current_;
  } else if (keys.previous_ && keys.previous_->epoch() % 16 == nibble) {
    chosen = &*keys.previous_;
  } else {
    return std::unexpected(E2eeError::unknown_epoch(nibble));
  }
  return chosen->open(*parsed, frame, associated, out);
}

std::expected<OpenedFrame, E2eeError> MediaKeys::decrypt(VoiceGroup& group, ByteView frame, ByteView associated) {
  OpenedFrame out;
  if (auto opened = decrypt(group, frame, associated, out); !opened) return std::unexpected(std::move(opened.error()));
  return out;
}

// --- VoiceGroup ---

std::expected<EpochKeys, E2eeError> derive_media_keys(const VoiceGroup& group) {
  const MlsGroup& g = group.group();
  // The exported secret depends on the group's present epoch, so this has to run after a commit is
  // merged, not before.
  auto base_key = g.exporter(base_key_label, {}, base_key_size);
  if (!base_key) return std::unexpected(std::move(base_key.error()));
  std::unordered_map<std::uint32_t, Bytes> members;
  for (auto& m : g.members()) members.emplace(m.leaf, std::move(m.identity));
  return EpochKeys::make(std::move(*base_key), std::move(members), g.epoch(), g.own_leaf());
}

// Membership needs both installed keys and an active group state. Methods that dereference
// current_ must call this first.
std::expected<void, E2eeError> VoiceGroup::check_member() const {
  if (!keys_.current_ || group_.state() == GroupState::inactive) return std::unexpected(E2eeError::not_member());
  return {};
}

std::expected<VoiceGroup, E2eeError> VoiceGroup::start(MlsIdentity identity, MlsGroup group) {
  VoiceGroup v(std::move(identity), std::move(group));
  // A VoiceGroup is returned only once its first keys are in place; on failure the identity and
  // group that were moved in are gone.
  if (auto rotated = MediaKeys::rotate(v); !rotated) return std::unexpected(std::move(rotated.error()));
  return v;
}

std::expected<void, E2eeError> VoiceGroup::create(VoiceGroupSlots& session, ChannelId channel) {
  std::optional<MlsIdentity> identity = std::move(session.pending_identity);
  // A moved-from optional still counts as filled, so it is reset explicitly. The pending identity
  // is used up even if a later step fails.
  session.pending_identity.reset();
  if (!identity) {
    auto fresh = MlsIdentity::generate(std::to_string(session.own_user.value));
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    identity.emplace(std::move(*fresh));
  }
  auto group = MlsGroup::create(*identity, view(voice_group_id(channel)), GroupConfig::voice(), unix_now());
  if (!group) return std::unexpected(std::move(group.error()));
  auto started = start(std::move(*identity), std::move(*group));
  if (!started) return std::unexpected(std::move(started.error()));
  // The session's group is replaced as the final step, so an earlier failure leaves the existing
  // one untouched.
  session.group.emplace(std::move(*started));
  return {};
}

std::expected<void, E2eeError> VoiceGroup::join(VoiceGroupSlots& session, ByteView welcome, ChannelId channel) {
  auto message = parse_mls_message(welcome);
  if (!message) return std::unexpected(std::move(message.error()));
  const auto* w = std::get_if<mls::Welcome>(&message->body);
  if (w == nullptr) return std::unexpected(E2eeError::unexpected_message(E2eeError::Expected::welcome));
  // The Welcome can only be opened with the identity whose key package was handed out, so none is
  // generated here, unlike in create().
  if (!session.pending_identity) return std::unexpected(E2eeError::mls("no key package of this session awaits a Welcome"));
  const std::string gid = voice_group_id(channel);
  auto group = MlsGroup::join(*session.pending_identity, GroupConfig::voice(), *w, view(gid));
  if (!group) return std::unexpected(std::move(group.error()));
  // Our own leaf must carry our own user: the media keys name every speaker by its leaf.
  const auto members = group->members();
  const auto own = std::find_if(members.begin(), members.end(),
                                [&](const MemberIdentity& m) { return m.leaf == group->own_leaf(); });
  if (own == members.end() || own->identity != decimal(session.own_user.value))
    return std::unexpected(E2eeError::mls("own leaf does not carry user " + std::to_string(session.own_user.value)));
  auto started = start(std::move(*session.pending_identity), std::move(*group));
  // Cleared whether or not start() succeeded, because the identity has been moved out. Errors
  // before this point leave the slot filled, so another Welcome can still be tried.
  session.pending_identity.reset();
  if (!started) return std::unexpected(std::move(started.error()));
  session.group.emplace(std::move(*started));
  return {};
}

// Shared last step of adding and removing. A failed commit is passed on without touching the
// group. Otherwise the merge must precede the rotation, since the new keys are derived from the
// merged epoch.
std::expected<CommitMessages, E2eeError> VoiceGroup::merge_and_rotate(std::expected<CommitMessages, E2eeError> commit) {
  if (!commit) return commit;
  group_.merge_pending_commit();
  if (auto rotated = MediaKeys::rotate(*this); !rotated) return std::unexpected(std::move(rotated.error()));
  return commit;
}

std::expected<CommitMessages, E2eeError> VoiceGroup::add_member(UserId user, ByteView key_package) {
  return add_member(user, key_package, unix_now());
}

std::expected<CommitMessages, E2eeError> VoiceGroup::add_member(UserId user, ByteView key_package, std::uint64_t now) {
  if (auto member = check_member(); !member) return std::unexpected(member.error());
  auto kp = validate_key_package(key_package, now);
  if (!kp) return std::unexpected(std::move(kp.error()));
  const Bytes expected = decimal(user.value);
  // The package must name the requested user through a basic credential: for user 42 the identity
  // has to be exactly "42".
  if (kp->leaf_node.credential.type != mls::credential_basic || kp->leaf_node.credential.identity != expected)
    return std::unexpected(E2eeError::mls("key package is not for user " + std::to_string(user.value)));
  // Checked before committing: a refused add must leave the group where the room is.
  if (group_.members().size() >= max_voice_members) return std::unexpected(E2eeError::group_too_large());
  return merge_and_rotate(group_.add({*std::move(kp)}));
}

std::expected<ProcessedMessage, E2eeError> VoiceGroup::process_commit(ByteView bytes) {
  auto message = parse_mls_message(bytes);
  if (!message) return std::unexpected(std::move(message.error()));
  // Only a private message is a group message this room takes: anything else gets the group's
  // wire-format refusal; a private message that carries no commit is refused unprocessed.
  const auto* m = std::get_if<mls::PrivateMessage>(&message->body);
  // Messages of other body types fall through on purpose, leaving the refusal to the group's own
  // processing.
  if (m != nullptr && m->content_type != mls::ContentType::commit)
    return std::unexpected(E2eeError::unexpected_message(E2eeError::Expected::commit));
  auto processed = group_.process(*message, unix_now());
  if (!processed) return processed;
  if (std::holds_alternative<ProcessedMessage::Removed>(processed->result)) {
    // After a removal there is no epoch to derive from. Dropping both key sets makes
    // check_member() fail, so encrypting and decrypting stop too.
    MediaKeys::clear(*this);
  } else if (auto rotated = MediaKeys::rotate(*this); !rotated) {
    return std::unexpected(std::move(rotated.error()));
  }
  return processed;
}

// A user may occupy several leaves, for instance when joined more than once, and all of them are
// returned; an unknown user gives an empty list. The result suits remove_members().
std::vector<std::uint32_t> VoiceGroup::leaves_of(UserId user) const {
  const Bytes identity = decimal(user.value);
  std::vector<std::uint32_t> out;
  for (const auto& m : group_.members())
    if (m.identity == identity) out.push_back(m.leaf);
  return out;
}

// Takes leaf indices, not user ids. They refer to the present tree, so look them up shortly before
// the call rather than keeping them across commits.
std::expected<CommitMessages, E2eeError> remove_members(VoiceGroup& group, std::span<const std::uint32_t> leaves) {
  if (auto member = group.check_member(); !member) return std::unexpected(member.error());
  return group.merge_and_rotate(group.group_.remove(leaves));
}

}  // namespace korvane::e2ee
