/*
 * Runs an account's MLS device for direct conversations: it loads or registers the device, replays
 * the server's commit log into local groups, adds and removes leaves, and turns text into
 * ciphertext and back. These paths share the map from conversation to group id, the key store
 * inside the MLS identity and the texts not yet stored; save() writes them out together. A commit
 * to an existing conversation is made pending, saved and posted, and the server's answer decides
 * whether it is merged, dropped or left pending. Catch-up settles a commit left pending from the
 * server's log. Without a usable database, a wrapper puts off registration until the device is
 * first needed.
 */
#include "korvane/desktop/dm.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "korvane/desktop/dm_blob.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/e2ee/crypto.hpp"
#include "korvane/e2ee/group_operations.hpp"
#include "korvane/e2ee/key_package.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::desktop {

namespace asio = boost::asio;
using e2ee::ByteView;

namespace {

template <class T>
using DeviceResult = std::expected<T, DmError>;

// Compares length and content, so a prefix never counts as equal and two empty views do.
bool same_bytes(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

// The MLS layer and the server client each have their own byte type; the packages are copied
// across in the order given.
std::vector<wire::Bytes> to_wire(const std::vector<e2ee::Bytes>& packages) {
  std::vector<wire::Bytes> out;
  out.reserve(packages.size());
  for (const auto& p : packages) out.emplace_back(p.begin(), p.end());
  return out;
}

// What kind of content a ciphertext body carries, for the warning when it is not a message.
std::string content_name(const e2ee::mls::MlsMessage& message) {
  if (const auto* p = std::get_if<e2ee::mls::PrivateMessage>(&message.body)) {
    switch (p->content_type) {
      case e2ee::mls::ContentType::application: return "Anwendungsnachricht";
      case e2ee::mls::ContentType::proposal: return "Proposal";
      case e2ee::mls::ContentType::commit: return "Commit";
    }
    // Reached only by a content type outside the three enumerators. The switch has no default, so
    // a compiler can point out a newly added enumerator here.
    return "unbekannter Inhalt";
  }
  if (std::holds_alternative<e2ee::mls::PublicMessage>(message.body)) return "öffentliche Nachricht";
  if (std::holds_alternative<e2ee::mls::Welcome>(message.body)) return "Welcome";
  if (std::holds_alternative<e2ee::mls::GroupInfo>(message.body)) return "GroupInfo";
  // Whatever is none of the kinds tested above gets this name, so a new alternative of the variant
  // needs a test of its own before this line.
  return "KeyPackage";
}

}  // namespace

// Text for log lines. For a message it gives the sender's bytes in decimal and leaves the
// plaintext out, so decrypted text does not get into the log. The sender "42" gives "Message {
// sender: [52, 50] }".
std::string debug_form(const e2ee::ProcessedMessage& processed) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, e2ee::ProcessedMessage::Removed>) {
          return "Removed";
        } else if constexpr (std::is_same_v<T, e2ee::ProcessedMessage::EpochChanged>) {
          return "EpochChanged { epoch: " + std::to_string(r.epoch) + " }";
        } else {
          std::string out = "Message { sender: [";
          for (std::size_t i = 0; i < r.sender.size(); ++i) {
            if (i) out += ", ";
            out += std::to_string(r.sender[i]);
          }
          return out + "] }";
        }
      },
      processed.result);
}

// Only takes over what load_or_register has established and talks to neither server nor store. The
// group ids must name groups held in the key store of `mls`: catch_up fails for a conversation
// whose group does not load.
ConversationDevice::ConversationDevice(DmStore store, e2ee::MlsIdentity mls, UserId user, DeviceId device,
                                       std::map<ChannelId, e2ee::Bytes> groups)
    : store_(std::move(store)), mls_(std::move(mls)), user_(user), device_(device), groups_(std::move(groups)) {}

// The stored device is used again only when its state can be read and the server still lists it
// with the same key; otherwise a new one is registered. A failed device list or a failed load ends
// the call instead, so a lost connection does not cost the account its device.
asio::awaitable<DeviceResult<std::unique_ptr<ConversationDevice>>> ConversationDevice::load_or_register(
    DmStore store, const sdk::ApiClient& client, UserId user) {
  using Out = DeviceResult<std::unique_ptr<ConversationDevice>>;
  auto listed = co_await client.devices();
  if (!listed) co_return Out(std::unexpected(DmError::failed_request(std::move(listed.error()))));
  auto stored = store.load();
  if (!stored) co_return Out(std::unexpected(DmError::store(stored.error())));
  const std::string identity = std::to_string(user.value);

  if (*stored) {
    StoredDevice& row = **stored;
    auto state = read_device_state(row.mls);
    const sdk::DeviceInfo* entry = nullptr;
    if (state) {
      auto it = std::ranges::find_if(*listed, [&](const sdk::DeviceInfo& d) { return d.id == row.device; });
      if (it != listed->end()) entry = &*it;
    }
    // A matching id is not enough: the key pair held here must be the one the server lists, and
    // the state must name this user in decimal, "42" for user 42. `entry` stays null unless the
    // state was read, which is what lets the later terms dereference `state`.
    const bool valid = entry != nullptr && same_bytes(entry->signature_key, state->signature_public) &&
                       same_bytes(state->identity, e2ee::to_bytes(std::string_view(identity)));
    if (valid) {
      const std::optional<std::uint32_t> count = entry->key_packages;
      // The store is moved away only on this path; the registration further down still needs it
      // when the stored device is not valid.
      auto device = std::make_unique<ConversationDevice>(std::move(store), std::move(state->mls), user, row.device,
                                                         std::move(row.groups));
      // A count equal to the threshold already leads to new packages, and so does an entry for
      // which the server gave no count.
      if (count && *count > kTopUpThreshold) co_return Out(std::move(device));
      auto packages = e2ee::generate_key_packages(device->mls_);
      if (!packages) co_return Out(std::unexpected(DmError::crypto(packages.error().text())));
      // The private parts are on disk before anything is published.
      if (auto saved = device->save(); !saved) co_return Out(std::unexpected(std::move(saved.error())));
      // A failed upload ends the call although the state is saved. The next start loads the same
      // device and decides again by the server's count.
      auto uploaded = co_await client.upload_key_packages(device->device_, to_wire(*packages));
      if (!uploaded) co_return Out(std::unexpected(DmError::failed_request(std::move(uploaded.error()))));
      co_return Out(std::move(device));
    }
    log_warn(kTargetDm, "Gespeichertes Gerät für Unterhaltungen ist ungültig, melde ein neues an");
  }

  // The new device starts with a new key pair and no groups, so it has to enter each conversation
  // through a Welcome of its own.
  auto mls = e2ee::MlsIdentity::generate(identity);
  if (!mls) co_return Out(std::unexpected(DmError::crypto(mls.error().text())));
  auto packages = e2ee::generate_key_packages(*mls);
  if (!packages) co_return Out(std::unexpected(DmError::crypto(packages.error().text())));
  // A reference into `mls`: it may be used only until `mls` is moved into the device below.
  const auto& public_key = mls->key_pair().public_key;
  auto id = co_await client.register_device(wire::Bytes(public_key.begin(), public_key.end()), to_wire(*packages));
  if (!id) co_return Out(std::unexpected(DmError::failed_request(std::move(id.error()))));
  auto device = std::make_unique<ConversationDevice>(std::move(store), std::move(*mls), user, *id,
                                                     std::map<ChannelId, e2ee::Bytes>{});
  // Here saving comes after the server call, unlike the top-up above: the device row is written
  // under the id that the registration has just returned.
  if (auto saved = device->save(); !saved) co_return Out(std::unexpected(std::move(saved.error())));
  co_return Out(std::move(device));
}

// Only the map entry goes. The group's keys stay in the key store until the next save() finds that
// nothing refers to them and forgets them, so the caller has to save.
bool ConversationDevice::remove_group(ChannelId conversation) { return groups_.erase(conversation) > 0; }

namespace {

using Done = std::expected<void, DmError>;

// Credentials carry the user id as decimal text, so member ids are brought into this form before
// they are compared with leaves.
std::string decimal(UserId user) { return std::to_string(user.value); }

// An exact byte comparison: for user 42 only "42" matches, not "042". With an empty member list
// every identity is an outsider.
bool is_member(const std::vector<std::string>& identities, ByteView identity) {
  return std::ranges::any_of(identities, [&](const std::string& m) {
    return same_bytes(identity, ByteView(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()));
  });
}

std::vector<std::string> identities_of(const std::vector<UserId>& members) {
  std::vector<std::string> out;
  out.reserve(members.size());
  for (UserId m : members) out.push_back(decimal(m));
  return out;
}

wire::Bytes wire_bytes(ByteView b) { return wire::Bytes(b.begin(), b.end()); }

// A commit without a Welcome stays nullopt and does not become an empty byte string, so the
// request can tell the two apart.
std::optional<wire::Bytes> optional_wire_bytes(const std::optional<e2ee::Bytes>& b) {
  if (!b) return std::nullopt;
  return wire_bytes(ByteView(*b));
}

// The one refusal after which add_missing_members catches up and tries again instead of giving up.
bool is_conflict(const sdk::SdkError& e) {
  return e.kind == sdk::SdkError::Kind::Api && e.code == sdk::ApiErrorCode::conflict;
}

// A server that answered with a refusal of its own has not taken the request; every other
// failure (no answer, a cut connection, a gateway in between) leaves that open.
bool refused_by_server(const sdk::SdkError& e) {
  // Status 409 counts as a refusal, 502 does not, and an error of another kind leaves the outcome
  // open whatever its status. Callers drop a commit or a new group only on a refusal.
  return e.kind == sdk::SdkError::Kind::Api && e.status >= 400 && e.status < 500;
}

// Groups this device made for a conversation whose registration has no answer yet: kept in the
// key store beside the group until a synchronisation finds the conversation they belong to.
constexpr std::string_view kUnregisteredPrefix = "unregistered/";

// The raw group id follows the prefix, and unregistered_groups gets it back by cutting the prefix
// off; the two have to change together.
e2ee::Bytes unregistered_key(ByteView group_id) {
  e2ee::Bytes key(kUnregisteredPrefix.begin(), kUnregisteredPrefix.end());
  key.insert(key.end(), group_id.begin(), group_id.end());
  return key;
}

// Returns the group ids alone; the member list stored as the value is read by adopt_unregistered
// when it needs it.
std::expected<std::vector<e2ee::Bytes>, e2ee::E2eeError> unregistered_groups(const e2ee::KeyStore& store) {
  auto entries = store.entries();
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<e2ee::Bytes> out;
  for (const auto& [key, value] : *entries) {
    // The size test has to come first: std::equal reads as many bytes of the key as the prefix
    // has, which would run past the end of a shorter key. A key that is the bare prefix, with no
    // group id, is passed over.
    if (key.size() > kUnregisteredPrefix.size() && std::equal(kUnregisteredPrefix.begin(), kUnregisteredPrefix.end(), key.begin())) {
      out.emplace_back(key.begin() + static_cast<std::ptrdiff_t>(kUnregisteredPrefix.size()), key.end());
    }
  }
  return out;
}

// An id as the key store keeps it: eight bytes, big endian.
void put_id(e2ee::Bytes& out, std::uint64_t id) {
  // The cast keeps the lowest byte after each shift, so 258 is written as six zero bytes, then 1,
  // then 2.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(id >> shift));
}

// Needs at least eight bytes and does not check this itself; decode_members and take_outgoing test
// the length beforehand.
std::uint64_t read_id(ByteView bytes) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < 8; ++k) v = (v << 8) | bytes[k];
  return v;
}

// The members a group was made for, one id after another.
e2ee::Bytes encode_members(const std::vector<UserId>& members) {
  e2ee::Bytes out;
  for (UserId m : members) put_id(out, m.value);
  return out;
}

// A set, so neither the order nor a repeated member matters when it is compared with a
// conversation's members. A tail shorter than eight bytes is ignored: 20 bytes give at most two
// ids.
std::set<std::uint64_t> decode_members(ByteView bytes) {
  std::set<std::uint64_t> out;
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) out.insert(read_id(bytes.subspan(i, 8)));
  return out;
}

// A stored text with the conversation and the author it belongs to, ahead of the text itself
// between two U+FDD0 (a noncharacter): "\uFDD0{conversation}:{author}\uFDD0{text}". Texts
// stored without them are served as they are.
constexpr std::string_view kBound = "\xEF\xB7\x90";

// The text goes last and unescaped. read_bound_text cuts at the second marker, so a text that
// contains the marker itself still comes back whole.
std::string bound_text(const TextBinding& binding, std::string_view text) {
  return std::string(kBound) + std::to_string(binding.conversation.value) + ":" + std::to_string(binding.author.value) +
         std::string(kBound) + std::string(text);
}

// Without a binding there is nothing to compare, and decrypt_messages shows the text under
// whatever conversation and author the message names.
struct KnownText {
  std::optional<TextBinding> binding;
  std::string text;
};

// Splits a stored text into its binding and the text proper. Whatever does not parse completely as
// a binding is returned whole, so no part of a stored text is lost.
KnownText read_bound_text(std::string stored) {
  // The view reads from `stored`, so `stored` may be moved only in a return that no longer uses
  // the view.
  const std::string_view s(stored);
  if (!s.starts_with(kBound)) return {std::nullopt, std::move(stored)};
  const auto end = s.find(kBound, kBound.size());
  const auto colon = s.find(':', kBound.size());
  // A colon behind the second marker belongs to the text, as in marker, "7", marker, "a:b"; such a
  // value has no valid binding.
  if (end == std::string_view::npos || colon == std::string_view::npos || colon > end) return {std::nullopt, std::move(stored)};
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The digits must be used up to the last one: "12x", an empty field, a sign and a number
    // beyond 64 bits all give nullopt.
    if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return v;
  };
  // The marker takes three bytes. For conversation 7, author 42 and text "hi", the colon is at 4
  // and the second marker at 7: the conversation is the one byte at 3, the author the two bytes at
  // 5, and the text starts at 10.
  auto conversation = number(s.substr(kBound.size(), colon - kBound.size()));
  auto author = number(s.substr(colon + 1, end - colon - 1));
  if (!conversation || !author) return {std::nullopt, std::move(stored)};
  return {TextBinding{ChannelId(*conversation), UserId(*author)}, std::string(s.substr(end + kBound.size()))};
}

// Where the text of an own message waits for its id: by the hash of its ciphertext.
e2ee::Bytes outgoing_key(ByteView ciphertext) {
  static constexpr std::string_view kPrefix = "outgoing/";
  e2ee::Bytes key(kPrefix.begin(), kPrefix.end());
  const auto hash = e2ee::crypto::sha256(ciphertext);
  key.insert(key.end(), hash.begin(), hash.end());
  return key;
}

// Ids 3 and 5 give "3, 5"; an empty list gives an empty string.
std::string id_list(const std::vector<DeviceId>& ids) {
  std::string out;
  for (DeviceId id : ids) out += (out.empty() ? "" : ", ") + std::to_string(id.value);
  return out;
}

}  // namespace

// User, device and time together keep group ids apart: user 42 on device 7, one and a half seconds
// after the start of 1970, gives "korvane-dm:42:7:1500000000". Two calls for the same instant
// would give the same id.
std::string conversation_group_id(UserId user, DeviceId device, std::chrono::system_clock::time_point now) {
  // Before 1970 the count is 0; the clock's own range ends well within 64 bits.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::uint64_t count = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
  return "korvane-dm:" + std::to_string(user.value) + ":" + std::to_string(device.value) + ":" + std::to_string(count);
}

// Groups of conversations the community no longer has, or no longer has this user in, go
// first; then each conversation of this user is brought into step on its own.
asio::awaitable<void> ConversationDevice::sync_all(const sdk::ApiClient& client, const core::Community& community) {
  const auto removed = std::erase_if(groups_, [&](const auto& entry) {
    auto it = community.conversations.find(entry.first);
    return it == community.conversations.end() || std::ranges::find(it->second.members, user_) == it->second.members.end();
  });
  if (removed > 0) {
    // Saving is what removes the keys of the dropped groups. A failure is only logged, since the
    // map is already reduced and the next successful save writes it.
    if (auto saved = save(); !saved) log_warn(kTargetDm, "{}", saved.error().text);
  }
  // These pointers lead into `community` and are used across suspensions, so the caller must keep
  // it alive and unchanged until the coroutine has finished.
  std::vector<const Conversation*> mine;
  for (const auto& [id, conversation] : community.conversations) {
    if (std::ranges::find(conversation.members, user_) != conversation.members.end()) mine.push_back(&conversation);
  }
  // Sorting by id makes the order of the server requests independent of the order in which the map
  // is walked.
  std::ranges::sort(mine, {}, [](const Conversation* c) { return c->id; });
  for (const Conversation* conversation : mine) {
    auto done = co_await sync_conversation(client, *conversation);
    // A conversation that fails is logged and does not keep the later ones from being
    // synchronised.
    if (!done) log_warn(kTargetDm, "Unterhaltung {}: Abgleich fehlgeschlagen: {}", conversation->id.value, done.error().text);
  }
}

// Catch-up has to come first: members are compared against the group's newest state, and a commit
// made in an older epoch could not follow the server's log.
asio::awaitable<Done> ConversationDevice::sync_conversation(const sdk::ApiClient& client,
                                                           const Conversation& conversation) {
  if (auto caught_up = co_await catch_up(client, conversation); !caught_up) co_return caught_up;
  co_return co_await add_missing_members(client, conversation);
}

// Fetches the log, obtains a group if none is held, applies the log in epoch order, then drops a
// commit the server never took, and saves once at the end. Steps in between can add or erase the
// map entry, so it is looked up again each time instead of being kept as an iterator.
asio::awaitable<Done> ConversationDevice::catch_up(const sdk::ApiClient& client, const Conversation& conversation) {
  const ChannelId id = conversation.id;
  // Without a group the whole log is asked for: both the first commit, needed for adoption, and
  // the newest Welcome may be anywhere in it.
  std::uint64_t from = 0;
  if (auto held = groups_.find(id); held != groups_.end()) {
    auto group = e2ee::load_group(mls_.key_store(), held->second);
    if (!group) co_return Done(std::unexpected(DmError::crypto(group.error().text())));
    from = group->epoch();
  }
  auto log = co_await client.conversation_commits(id, from);
  if (!log) co_return Done(std::unexpected(DmError::failed_request(std::move(log.error()))));
  bool changed = false;

  // A conversation this user is not in is not joined; its log is not used either.
  const bool own = std::ranges::find(conversation.members, user_) != conversation.members.end();
  if (!groups_.contains(id) && own) {
    // Tried before looking for a Welcome, because the device that made a group is in it from the
    // start and is not among the devices its first commit adds.
    auto adopted = adopt_unregistered(conversation, *log);
    if (!adopted) co_return Done(std::unexpected(std::move(adopted.error())));
    changed = *adopted;
  }
  if (!groups_.contains(id) && own) {
    // Searched from the end, since a device can be removed and added again; only the latest
    // Welcome leads to the present group. Commits older than the joined epoch are skipped in the
    // loop below.
    auto newest = std::find_if(log->rbegin(), log->rend(), [&](const sdk::CommitEntry& e) {
      return std::ranges::find(e.added, device_) != e.added.end();
    });
    // Not an error: the conversation stays without a group here until some other device adds this
    // one.
    if (newest == log->rend() || !newest->welcome) co_return Done();
    auto welcome = e2ee::parse_mls_message(*newest->welcome);
    if (!welcome) co_return Done(std::unexpected(DmError::crypto(welcome.error().text())));
    auto joined = e2ee::join_group(mls_, e2ee::GroupConfig::conversation(), *welcome);
    if (!joined) co_return Done(std::unexpected(DmError::crypto(joined.error().text())));
    // A group is kept only when it is the conversation's: no leaf of anyone but its members.
    // The key package it used is gone either way, so the device is saved.
    const auto members = identities_of(conversation.members);
    const auto leaves = e2ee::member_identities(*joined);
    if (std::ranges::any_of(leaves, [&](const auto& l) { return !is_member(members, l.identity); })) {
      log_warn(kTargetDm, "Unterhaltung {}: Gruppe hat Mitglieder außerhalb der Unterhaltung, nicht beigetreten", id.value);
      if (auto forgotten = e2ee::forget_group(mls_.key_store(), joined->group_id()); !forgotten) {
        co_return Done(std::unexpected(DmError::crypto(forgotten.error().text())));
      }
      if (auto saved = save(); !saved) co_return Done(std::unexpected(std::move(saved.error())));
      // Counts as success with no group held, so add_missing_members ends at once for this
      // conversation.
      co_return Done();
    }
    groups_.insert_or_assign(id, joined->group_id());
    changed = true;
  }

  // Set when the log skips an epoch. It is then unknown whether the server took a pending commit,
  // so the clearing step below leaves it alone.
  bool gap = false;
  for (const sdk::CommitEntry& entry : *log) {
    if (!groups_.contains(id)) break;
    const e2ee::Bytes group_id = groups_.at(id);
    // Loaded anew for each entry, because merging and processing change the state in the key store
    // and not a copy read earlier.
    auto group = e2ee::load_group(mls_.key_store(), group_id);
    if (!group) co_return Done(std::unexpected(DmError::crypto(group.error().text())));
    const std::uint64_t epoch = group->epoch();
    // An entry's epoch is the one its commit starts from. A group in epoch 5 skips entry 4 and
    // applies entry 5, which takes it to 6; if entry 7 comes next, the commit for 6 is absent and
    // nothing further can be applied.
    if (entry.epoch < epoch) continue;
    if (entry.epoch > epoch) {
      log_warn(kTargetDm, "Unterhaltung {}: Commit für Epoche {} fehlt", id.value, epoch);
      gap = true;
      break;
    }
    // This device's own commit, taken by the server while its answer got lost: the state it
    // leads to is the one kept as pending. Another device's commit in this epoch wins over a
    // pending one, which processing it drops.
    if (entry.device == device_ && group->state() == e2ee::GroupState::pending_commit) {
      if (auto merged = e2ee::merge_pending_commit(mls_, group_id); !merged) {
        co_return Done(std::unexpected(DmError::crypto(merged.error().text())));
      }
      changed = true;
      continue;
    }
    auto processed = e2ee::process_message(mls_, group_id, entry.commit);
    // Entries applied before the failure stay in the key store, and the next catch-up asks from
    // the epoch they reached.
    if (!processed) co_return Done(std::unexpected(DmError::crypto(processed.error().text())));
    changed = true;
    // The commit removed this device. The map entry goes, and save() then forgets the group's
    // keys. If the device was added again later in the log, the next catch-up starts without a
    // group and finds that Welcome.
    if (std::holds_alternative<e2ee::ProcessedMessage::Removed>(processed->result)) {
      groups_.erase(id);
      break;
    }
  }
  if (auto held = groups_.find(id); held != groups_.end()) {
    auto group = e2ee::load_group(mls_.key_store(), held->second);
    if (!group) co_return Done(std::unexpected(DmError::crypto(group.error().text())));
    note_outsiders(id, *group, identities_of(conversation.members));
  }
  // The log ends in the group's epoch: a commit still pending there was never taken.
  if (auto held = groups_.find(id); held != groups_.end() && !gap) {
    auto group = e2ee::load_group(mls_.key_store(), held->second);
    if (!group) co_return Done(std::unexpected(DmError::crypto(group.error().text())));
    if (group->state() == e2ee::GroupState::pending_commit) {
      if (auto cleared = e2ee::clear_pending_commit(mls_, held->second); !cleared) {
        co_return Done(std::unexpected(DmError::crypto(cleared.error().text())));
      }
      changed = true;
    }
  }
  // One save covers the whole replay; a log that brought nothing new causes no write.
  if (changed) {
    if (auto saved = save(); !saved) co_return Done(std::unexpected(std::move(saved.error())));
  }
  co_return Done();
}

// True when a group made here was taken over for the conversation; false when none fits, and
// catch_up then looks for a Welcome. The caller has to save after true.
std::expected<bool, DmError> ConversationDevice::adopt_unregistered(const Conversation& conversation,
                                                                    const std::vector<sdk::CommitEntry>& log) {
  auto made = unregistered_groups(mls_.key_store());
  if (!made) return std::unexpected(DmError::crypto(made.error().text()));
  if (made->empty()) return false;
  // With a first commit of this device, the group is the one that commit was made in; with an
  // empty log, a group of this device alone made for exactly the conversation's members.
  std::optional<e2ee::Bytes> wanted;
  auto first = std::ranges::find_if(log, [](const sdk::CommitEntry& e) { return e.epoch == 0; });
  if (first != log.end()) {
    // Another device made this conversation's group, so none of the groups waiting here can be it.
    if (first->device != device_) return false;
    auto parsed = e2ee::parse_mls_message(first->commit);
    const auto* commit = parsed ? std::get_if<e2ee::mls::PrivateMessage>(&parsed->body) : nullptr;
    if (commit == nullptr) return false;
    // A PrivateMessage carries its group id in the clear, so the commit can be matched without
    // being opened. create_conversation merged this commit before registering, so the adopted
    // group is already in epoch 1 and the replay skips the entry for epoch 0.
    wanted = commit->group_id;
  }
  std::set<std::uint64_t> members;
  for (UserId m : conversation.members) members.insert(m.value);
  for (const auto& group_id : *made) {
    if (wanted && !same_bytes(*wanted, group_id)) continue;
    auto group = e2ee::load_group(mls_.key_store(), group_id);
    // A waiting group that does not load is passed over, so that it does not block another one
    // that fits.
    if (!group) continue;
    if (!wanted) {
      auto made_for = e2ee::guard_mls([&] { return mls_.key_store().read(unregistered_key(group_id)); });
      if (!made_for || !*made_for || decode_members(**made_for) != members) continue;
      // A group past epoch 0 or with more than one leaf was made together with a first commit, and
      // that commit would be in the log.
      if (group->epoch() != 0 || group->members().size() != 1) continue;
    }
    // save() keeps a group either for its marker or for its map entry, so the entry follows as
    // soon as the marker is gone. If the marker cannot be removed, the map stays as it was.
    if (auto taken = e2ee::guard_mls([&] { mls_.key_store().take(unregistered_key(group_id)); }); !taken) {
      return std::unexpected(DmError::crypto(taken.error().text()));
    }
    log_info(kTargetDm, "Unterhaltung {}: eigene Gruppe nach verlorener Antwort übernommen", conversation.id.value);
    groups_.insert_or_assign(conversation.id, group_id);
    return true;
  }
  return false;
}

// Holds the server's packages against the devices that were asked for. A package that does not fit
// is logged and dropped while the others go on, so the result can be shorter than the request or
// empty, and both callers handle that. `what` only opens the log line.
std::vector<sdk::ClaimedKeyPackage> ConversationDevice::checked_packages(std::string_view what,
                                                                         std::vector<sdk::ClaimedKeyPackage> claimed,
                                                                         const std::vector<sdk::DeviceInfo>& asked) const {
  std::vector<sdk::ClaimedKeyPackage> out;
  std::vector<e2ee::Bytes> keys;
  const std::uint64_t now = e2ee::unix_now();
  for (auto& package : claimed) {
    auto warn = [&](std::string_view why) {
      log_warn(kTargetDm, "{}: Schlüsselpaket für Gerät {} verworfen: {}", what, package.device.value, why);
    };
    auto device = std::ranges::find_if(asked, [&](const sdk::DeviceInfo& d) { return d.id == package.device; });
    if (device == asked.end()) {
      warn("Gerät nicht angefragt");
      continue;
    }
    if (package.user != device->user) {
      warn("gehört einem anderen Nutzer");
      continue;
    }
    // A package that does not decode stays in the batch: the addition refuses it as a whole.
    auto decoded = e2ee::validate_key_package(package.key_package, now);
    if (decoded) {
      const auto& leaf = decoded->leaf_node;
      // What counts is the credential inside the package, not the user the server names beside it:
      // otherwise a package of user 7 handed out for user 42 would bring a device of user 7 into
      // the group.
      if (!same_bytes(leaf.credential.identity, e2ee::to_bytes(std::string_view(decimal(package.user))))) {
        warn("nennt einen anderen Nutzer");
        continue;
      }
      // The key ties the package to the listed device. add_missing_members recognises devices
      // already in the group by this key, so with another key the device would still look absent
      // after being added.
      if (!same_bytes(leaf.signature_key, device->signature_key)) {
        warn("anderer Signaturschlüssel als das Gerät");
        continue;
      }
      // Leaves of one MLS group must have distinct signature keys, so of two packages with the
      // same key only the first stays in the batch.
      if (std::ranges::any_of(keys, [&](const e2ee::Bytes& k) { return same_bytes(k, leaf.signature_key); })) {
        warn("Signaturschlüssel doppelt");
        continue;
      }
      keys.push_back(leaf.signature_key);
    }
    out.push_back(std::move(package));
  }
  return out;
}

// Each round makes at most one commit: it removes leaves of non-members if there are any, and
// otherwise adds devices that are not in the group yet. It ends when nothing is left to do, when
// the group is gone, on an error, or when the attempts are used up.
asio::awaitable<Done> ConversationDevice::add_missing_members(const sdk::ApiClient& client,
                                                             const Conversation& conversation) {
  const ChannelId id = conversation.id;
  const auto members = identities_of(conversation.members);
  std::string left_over;
  for (int attempt = 0; attempt < kMemberAttempts; ++attempt) {
    auto held = groups_.find(id);
    if (held == groups_.end()) co_return Done();
    // A copy, because the map can change while a request is awaited and catch_up below may replace
    // or erase the entry.
    const e2ee::Bytes group_id = held->second;
    auto group = e2ee::load_group(mls_.key_store(), group_id);
    if (!group) co_return Done(std::unexpected(DmError::crypto(group.error().text())));
    const auto leaves = e2ee::member_identities(*group);

    std::vector<std::uint32_t> stale;
    for (const auto& leaf : leaves) {
      // The own leaf is left out even when it does not match a member: in MLS a member cannot
      // commit its own removal.
      if (leaf.leaf != group->own_leaf() && !is_member(members, leaf.identity)) stale.push_back(leaf.leaf);
    }
    note_outsiders(id, *group, members);
    std::expected<e2ee::CommitMessages, e2ee::E2eeError> commit;
    std::vector<DeviceId> added;
    // Removal goes first and alone, so that no new device is brought into a group that still has
    // outsiders. `added` stays empty for such a commit.
    if (!stale.empty()) {
      commit = e2ee::remove_members(mls_, *group, stale);
      if (!commit) co_return Done(std::unexpected(DmError::crypto(commit.error().text())));
      left_over = "Blätter von Nicht-Mitgliedern";
    } else {
      // Devices go by id once, whoever lists them again, and only under the member that lists
      // them as its own.
      std::vector<sdk::DeviceInfo> missing;
      for (UserId member : conversation.members) {
        auto listed = co_await client.member_devices(member);
        if (!listed) co_return Done(std::unexpected(DmError::failed_request(std::move(listed.error()))));
        for (auto& device : *listed) {
          // Leaves are matched by signature key, which both a leaf and a listed device carry. This
          // also leaves out this very device when the own user's devices are listed, while the
          // account's other devices are still added.
          const bool in_group = std::ranges::any_of(leaves, [&](const auto& l) { return same_bytes(l.signature_key, device.signature_key); });
          const bool seen = std::ranges::any_of(missing, [&](const sdk::DeviceInfo& d) { return d.id == device.id; });
          if (in_group || seen || device.user != member) continue;
          missing.push_back(std::move(device));
        }
      }
      if (missing.empty()) co_return Done();
      std::vector<DeviceId> ids;
      for (const auto& d : missing) ids.push_back(d.id);
      auto claimed = co_await client.claim_key_packages(ids);
      if (!claimed) co_return Done(std::unexpected(DmError::failed_request(std::move(claimed.error()))));
      auto packages = checked_packages("Unterhaltung " + std::to_string(id.value), std::move(*claimed), missing);
      // The listed devices have no usable package at the moment. That is no failure; a later
      // synchronisation asks again.
      if (packages.empty()) co_return Done();
      std::vector<ByteView> views;
      // The views borrow from `packages`, which therefore has to stay unchanged until add_members
      // has returned.
      for (const auto& p : packages) {
        views.emplace_back(p.key_package);
        added.push_back(p.device);
      }
      commit = e2ee::add_members(mls_, *group, views);
      if (!commit) co_return Done(std::unexpected(DmError::crypto(commit.error().text())));
      left_over = "Geräte " + id_list(added);
    }

    auto pending = e2ee::load_group(mls_.key_store(), group_id);
    if (!pending) co_return Done(std::unexpected(DmError::crypto(pending.error().text())));
    // The pending commit is on disk before the server can take it: whatever becomes of the
    // answer, the log decides later whether it is merged (Catch-up) or dropped.
    if (auto saved = save(); !saved) {
      (void)e2ee::clear_pending_commit(mls_, group_id);
      // Nothing has been sent, so the commit is dropped and the group stays in its epoch.
      co_return Done(std::unexpected(std::move(saved.error())));
    }
    // The epoch sent is the one the commit starts from, since the group moves on only when it
    // merges: a group in epoch 5 posts 5 and is in 6 afterwards. catch_up relies on this when it
    // matches log entries to its own pending commit.
    sdk::NewCommit body{device_, pending->epoch(), wire_bytes(ByteView(commit->commit)), optional_wire_bytes(commit->welcome), added};
    auto posted = co_await client.post_commit(id, std::move(body));
    if (posted) {
      // Merged only after the server has taken the commit; doing so earlier could put this device
      // in an epoch that no other member reaches.
      if (auto merged = e2ee::merge_pending_commit(mls_, group_id); !merged) {
        co_return Done(std::unexpected(DmError::crypto(merged.error().text())));
      }
      if (auto saved = save(); !saved) co_return Done(std::unexpected(std::move(saved.error())));
      // A commit that was taken uses up an attempt too. The next round looks at the new state, for
      // example to add devices after outsiders were removed.
      continue;
    }
    // Without the server's own refusal the commit may be in the log: it stays pending.
    if (!refused_by_server(posted.error())) co_return Done(std::unexpected(DmError::failed_request(std::move(posted.error()))));
    // The server has refused the commit, so it cannot turn up in the log. It is cleared so that a
    // new one can be made from the current epoch.
    if (auto cleared = e2ee::clear_pending_commit(mls_, group_id); !cleared) {
      co_return Done(std::unexpected(DmError::crypto(cleared.error().text())));
    }
    if (!is_conflict(posted.error())) {
      // The request's error is the one to report, so a failed save is only logged. Should the
      // pending commit survive on disk, a later catch-up clears it by the log.
      if (auto saved = save(); !saved) log_warn(kTargetDm, "{}", saved.error().text);
      co_return Done(std::unexpected(DmError::failed_request(std::move(posted.error()))));
    }
    // On a conflict the log has to be applied before another attempt. The next round then works
    // from the new epoch, or ends because the log removed this device.
    if (auto caught_up = co_await catch_up(client, conversation); !caught_up) co_return caught_up;
  }
  // The call still succeeds; the next synchronisation starts over.
  log_warn(kTargetDm, "Unterhaltung {}: nach {} Versuchen nicht abgeglichen, zuletzt versucht: {}", id.value,
           kMemberAttempts, left_over);
  co_return Done();
}

// Collects key packages, builds the group and its first commit locally, saves it under a marker,
// and only then registers the conversation. The map entry is made last, since the server gives the
// conversation its id.
asio::awaitable<std::expected<ChannelId, DmError>> ConversationDevice::create_conversation(
    const sdk::ApiClient& client, std::vector<UserId> members, std::optional<std::string> title) {
  using Out = std::expected<ChannelId, DmError>;
  // A title of nothing but white space counts as none; otherwise the trimmed form is sent, "Team"
  // for " Team ".
  if (title) {
    std::string trimmed(wire::unicode::trim_white_space(*title));
    if (trimmed.empty()) title.reset();
    else title = std::move(trimmed);
  }
  const std::string group_text = conversation_group_id(user_, device_, std::chrono::system_clock::now());

  // Every device of the members and of this account, each once, this one left out.
  std::vector<UserId> users = members;
  // If the caller has already named the own user, the user's devices are listed twice and the id
  // check below keeps each of them once.
  users.push_back(user_);
  std::vector<sdk::DeviceInfo> devices;
  for (UserId user : users) {
    auto listed = co_await client.member_devices(user);
    if (!listed) co_return Out(std::unexpected(DmError::failed_request(std::move(listed.error()))));
    for (auto& device : *listed) {
      const bool seen = std::ranges::any_of(devices, [&](const sdk::DeviceInfo& d) { return d.id == device.id; });
      // This device is left out because it is in the group as its creator and needs no key
      // package.
      if (device.id == device_ || seen || device.user != user) continue;
      devices.push_back(std::move(device));
    }
  }
  std::vector<sdk::ClaimedKeyPackage> packages;
  // With no other device there is nothing to claim: the group stays in epoch 0 with one leaf and
  // the request carries no commit. adopt_unregistered finds such a group by its member list.
  if (!devices.empty()) {
    std::vector<DeviceId> ids;
    for (const auto& d : devices) ids.push_back(d.id);
    auto claimed = co_await client.claim_key_packages(ids);
    if (!claimed) co_return Out(std::unexpected(DmError::failed_request(std::move(claimed.error()))));
    packages = checked_packages("Neue Unterhaltung", std::move(*claimed), devices);
  }

  const e2ee::Bytes group_id = e2ee::to_bytes(std::string_view(group_text));
  auto group = e2ee::create_group(mls_, group_id, e2ee::GroupConfig::conversation());
  if (!group) co_return Out(std::unexpected(DmError::crypto(group.error().text())));
  sdk::NewConversation body{members, title, device_};
  if (!packages.empty()) {
    std::vector<ByteView> views;
    for (const auto& p : packages) {
      views.emplace_back(p.key_package);
      body.added.push_back(p.device);
    }
    auto commit = e2ee::add_members(mls_, *group, views);
    if (!commit) co_return Out(std::unexpected(DmError::crypto(commit.error().text())));
    // Merged at once and not after the server's answer: nobody else holds this group yet, so no
    // other commit can compete for its first epoch.
    if (auto merged = e2ee::merge_pending_commit(mls_, group_id); !merged) {
      co_return Out(std::unexpected(DmError::crypto(merged.error().text())));
    }
    body.commit = wire_bytes(ByteView(commit->commit));
    body.welcome = optional_wire_bytes(commit->welcome);
  }
  // The group is on disk, marked with the members it was made for, before the server can
  // register the conversation: when the answer gets lost, the next synchronisation of that
  // conversation finds the group again (Catch-up) instead of leaving it without this device.
  std::vector<UserId> made_for = members;
  // The marker has to include the own user, because adopt_unregistered compares it with the
  // conversation's full member list. If the user is in the list already, the comparison as a set
  // absorbs the repetition.
  made_for.push_back(user_);
  const auto marker = unregistered_key(group_id);
  if (auto marked = e2ee::guard_mls([&] { mls_.key_store().write(marker, encode_members(made_for)); }); !marked) {
    co_return Out(std::unexpected(DmError::crypto(marked.error().text())));
  }
  // Undoes both the marker and the group; a marker left behind would offer the group for adoption
  // later. Its own errors are ignored, since the caller is already returning one.
  auto forget_made = [&] {
    (void)e2ee::guard_mls([&] { mls_.key_store().take(marker); });
    (void)e2ee::forget_group(mls_.key_store(), group_id);
  };
  if (auto saved = save(); !saved) {
    forget_made();
    co_return Out(std::unexpected(std::move(saved.error())));
  }
  auto id = co_await client.create_conversation(std::move(body));
  if (!id) {
    // Refused by the server itself: nothing was registered, and the group goes.
    if (refused_by_server(id.error())) {
      forget_made();
      if (auto saved = save(); !saved) log_warn(kTargetDm, "{}", saved.error().text);
    }
    co_return Out(std::unexpected(DmError::failed_request(std::move(id.error()))));
  }
  (void)e2ee::guard_mls([&] { mls_.key_store().take(marker); });
  groups_.insert_or_assign(*id, group_id);
  // If this save fails, the copy on disk still has the group with its marker from the save before
  // the request, so after a restart catch_up can adopt it by the first commit.
  if (auto saved = save(); !saved) co_return Out(std::unexpected(std::move(saved.error())));
  co_return Out(*id);
}

// Looks for a text in a fixed order: texts not yet saved, stored texts, own texts waiting for an
// id, and only then the group. Decrypting comes last because MLS uses up a message's key, so a
// message opened once cannot be opened again. A message that cannot be read keeps its ciphertext
// body.
void ConversationDevice::decrypt_messages(std::span<core::Message> messages) {
  bool changed = false;
  for (core::Message& message : messages) {
    // Points into the message's body, so it must not be used after that body has been replaced by
    // plaintext.
    const auto* body = std::get_if<MessageBody::MlsCiphertext>(&message.body.v);
    if (body == nullptr) continue;
    // A known text is shown only where it was read or written: in its conversation, under its
    // author. The server names both, and could put a message id elsewhere.
    const TextBinding binding{message.channel, message.author};
    auto moved = [&] {
      log_warn(kTargetDm, "Nachricht {}: Klartext gehört zu einer anderen Unterhaltung oder einem anderen Absender",
               message.id.value);
    };
    if (auto it = pending_.find(message.id); it != pending_.end()) {
      // A text remembered without a binding has nothing to compare and is shown as it is.
      if (auto b = pending_bindings_.find(message.id); b != pending_bindings_.end() && b->second != binding) {
        moved();
        continue;
      }
      message.body = MessageBody{MessageBody::Plaintext{it->second}};
      continue;
    }
    auto cached = store_.cached_plaintext(message.id);
    if (!cached) {
      // Not the end for this message: the steps below may still find its text or decrypt it.
      log_warn(kTargetDm, "Klartext nicht lesbar: {}", cached.error());
    } else if (*cached) {
      auto known = read_bound_text(**cached);
      if (known.binding && *known.binding != binding) {
        moved();
        continue;
      }
      message.body = MessageBody{MessageBody::Plaintext{std::move(known.text)}};
      continue;
    }
    // An own message whose id never reached this device, read back from the server.
    if (auto own = take_outgoing(message, body->value)) {
      // take_outgoing has removed the text from the key store, so it has to go into pending_, from
      // where the save below stores it under the message's id.
      pending_.insert_or_assign(message.id, *own);
      pending_bindings_.insert_or_assign(message.id, binding);
      message.body = MessageBody{MessageBody::Plaintext{std::move(*own)}};
      changed = true;
      continue;
    }
    auto group_id = groups_.find(message.channel);
    if (group_id == groups_.end()) continue;
    auto parsed = e2ee::parse_mls_message(body->value);
    if (!parsed) {
      log_debug(kTargetDm, "Nachricht {} nicht lesbar: {}", message.id.value, parsed.error().text());
      continue;
    }
    // Only application messages are opened here. A commit in a message body would be merged
    // out of the server's order and fork the group: commits enter through catch-up alone.
    const auto* private_message = std::get_if<e2ee::mls::PrivateMessage>(&parsed->body);
    if (private_message == nullptr || private_message->content_type != e2ee::mls::ContentType::application) {
      log_warn(kTargetDm, "Nachricht {} unerwartet: {}", message.id.value, content_name(*parsed));
      continue;
    }
    // Loaded for each message, because every opened message moves the group's state on and the
    // next one has to start from there.
    auto group = e2ee::load_group(mls_.key_store(), group_id->second);
    if (!group) {
      log_debug(kTargetDm, "Nachricht {} nicht lesbar: {}", message.id.value, group.error().text());
      continue;
    }
    auto processed = group->process(*parsed, e2ee::unix_now());
    // A refused message leaves the stored group as it was.
    if (!processed) {
      log_debug(kTargetDm, "Nachricht {} nicht lesbar: {}", message.id.value, processed.error().text());
      continue;
    }
    // Stored before the text is used; the next message of the same group in this batch loads this
    // state.
    if (auto kept = e2ee::store_group(mls_.key_store(), *group); !kept) {
      log_debug(kTargetDm, "Nachricht {} nicht lesbar: {}", message.id.value, kept.error().text());
      continue;
    }
    // Set before the sender is checked: the group has moved on even when the text is not shown,
    // and that has to be saved.
    changed = true;
    const auto* text = std::get_if<e2ee::ProcessedMessage::Message>(&processed->result);
    // The sender comes out of the decrypted message and the author from the server. Only when both
    // name the same user is the text shown under that author.
    if (text == nullptr || !same_bytes(text->sender, e2ee::to_bytes(std::string_view(std::to_string(message.author.value))))) {
      log_warn(kTargetDm, "Nachricht {} unerwartet: {}", message.id.value, debug_form(*processed));
      continue;
    }
    // The bytes come from another device and need not be valid UTF-8, so they are converted before
    // being stored or shown.
    std::string plaintext = wire::unicode::lossy_utf8(
        std::string_view(reinterpret_cast<const char*>(text->plaintext.data()), text->plaintext.size()));
    pending_.insert_or_assign(message.id, plaintext);
    pending_bindings_.insert_or_assign(message.id, binding);
    message.body = MessageBody{MessageBody::Plaintext{std::move(plaintext)}};
  }
  if (changed) {
    // If saving fails the messages are still shown, and their texts stay in pending_ for the next
    // save.
    if (auto saved = save(); !saved) log_warn(kTargetDm, "{}", saved.error().text);
  }
}

// Sweeps out unused groups, then hands the key store, the group map and the new texts to the store
// in one write. The blob holds every key-store entry, so markers and own texts waiting for an id
// are saved with it.
std::expected<void, DmError> ConversationDevice::save() {
  // The state of groups the device no longer holds goes: it would only keep old epochs' keys.
  auto held = e2ee::stored_group_ids(mls_.key_store());
  if (!held) return std::unexpected(DmError::crypto(held.error().text()));
  auto unregistered = unregistered_groups(mls_.key_store());
  if (!unregistered) return std::unexpected(DmError::crypto(unregistered.error().text()));
  for (const auto& id : *held) {
    // The second condition protects a group whose registration has no answer yet: it is not in the
    // map, and without its marker being looked at, this sweep would delete it.
    const bool kept = std::ranges::any_of(groups_, [&](const auto& g) { return same_bytes(g.second, id); }) ||
                      std::ranges::any_of(*unregistered, [&](const auto& g) { return same_bytes(g, id); });
    if (kept) continue;
    if (auto forgotten = e2ee::forget_group(mls_.key_store(), id); !forgotten) {
      return std::unexpected(DmError::crypto(forgotten.error().text()));
    }
  }
  const std::string identity = std::to_string(user_.value);
  auto blob = write_device_state(e2ee::to_bytes(std::string_view(identity)), mls_.key_pair().public_key, mls_.key_store());
  if (!blob) return std::unexpected(DmError::crypto(blob.error().text()));
  std::map<MessageId, std::string> texts;
  for (const auto& [message, text] : pending_) {
    auto b = pending_bindings_.find(message);
    // Texts without a binding are stored bare, which read_bound_text accepts.
    texts.emplace(message, b == pending_bindings_.end() ? text : bound_text(b->second, text));
  }
  if (auto written = store_.write(device_, *blob, groups_, texts); !written) {
    return std::unexpected(DmError::store(written.error()));
  }
  // Cleared only after the write has succeeded, so a failed save loses no text.
  pending_.clear();
  pending_bindings_.clear();
  return {};
}

// Keeps the set that encrypt_message consults before sending. The own leaf counts too, so sending
// is also blocked when the own user is no longer among the members.
void ConversationDevice::note_outsiders(ChannelId conversation, const e2ee::MlsGroup& group,
                                        const std::vector<std::string>& members) {
  const auto leaves = e2ee::member_identities(group);
  const bool outsider = std::ranges::any_of(leaves, [&](const auto& l) { return !is_member(members, l.identity); });
  if (outsider) {
    // insert reports whether the entry is new, so the message is logged once for each block and
    // not at every synchronisation.
    if (outsiders_.insert(conversation).second) {
      log_info(kTargetDm, "Unterhaltung {}: Gruppe enthält Geräte von Nicht-Mitgliedern, Senden gesperrt bis zum Abgleich",
               conversation.value);
    }
  } else {
    outsiders_.erase(conversation);
  }
}

std::expected<wire::Bytes, DmError> ConversationDevice::encrypt_message(ChannelId conversation, std::string_view text) {
  auto group_id = groups_.find(conversation);
  if (group_id == groups_.end()) return std::unexpected(DmError::not_in_conversation());
  // Nothing is encrypted to a device of someone who is not in the conversation.
  if (outsiders_.contains(conversation)) {
    return std::unexpected(DmError::crypto("Gruppe enthält Geräte von Nicht-Mitgliedern, Senden erst nach dem Abgleich"));
  }
  auto sealed = e2ee::encrypt_message(mls_, group_id->second,
                                      ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!sealed) return std::unexpected(DmError::crypto(sealed.error().text()));
  // A sender cannot open its own message: its text waits beside the group state, which the
  // caller saves before sending, until the message has an id.
  e2ee::Bytes key = outgoing_key(*sealed);
  e2ee::Bytes value;
  // Eight bytes of conversation id stand ahead of the text, so "hi" gives ten bytes; take_outgoing
  // compares them with the message's channel.
  put_id(value, conversation.value);
  value.insert(value.end(), text.begin(), text.end());
  // If the text cannot be kept, the ciphertext is not handed out, since this device could not read
  // the message when it comes back.
  if (auto kept = e2ee::guard_mls([&] { mls_.key_store().write(key, std::move(value)); }); !kept) {
    return std::unexpected(DmError::crypto(kept.error().text()));
  }
  // Only the latest encryption is remembered here, so the caller has to pass a message's id to
  // remember_plaintext before encrypting the next one.
  outgoing_ = Outgoing{std::move(key), conversation};
  return wire::Bytes(sealed->begin(), sealed->end());
}

// Moves a sent text from its entry under the ciphertext's hash to pending_ under the message's id,
// bound to the conversation it was encrypted for. Without a preceding encrypt_message the text is
// kept without a binding.
void ConversationDevice::remember_plaintext(MessageId message, std::string text) {
  if (outgoing_) {
    (void)e2ee::guard_mls([&] { mls_.key_store().take(outgoing_->key); });
    pending_bindings_.insert_or_assign(message, TextBinding{outgoing_->conversation, user_});
  }
  outgoing_.reset();
  pending_.insert_or_assign(message, std::move(text));
}

// Finds the text by the hash of the ciphertext and hands it out once: on success the entry is
// removed, and the caller has to keep the text. If the author or the conversation does not match,
// the entry stays.
std::optional<std::string> ConversationDevice::take_outgoing(const core::Message& message, ByteView ciphertext) {
  if (message.author != user_) return std::nullopt;
  const e2ee::Bytes key = outgoing_key(ciphertext);
  auto kept = e2ee::guard_mls([&] { return mls_.key_store().read(key); });
  // Exactly eight bytes are valid and stand for an empty text; fewer cannot hold the conversation
  // id.
  if (!kept || !*kept || (*kept)->size() < 8) return std::nullopt;
  const ByteView value(**kept);
  if (read_id(value.first(8)) != message.channel.value) return std::nullopt;
  std::string text = wire::unicode::lossy_utf8(std::string_view(reinterpret_cast<const char*>(value.data() + 8), value.size() - 8));
  (void)e2ee::guard_mls([&] { mls_.key_store().take(key); });
  return text;
}

namespace {

// A device on an in-memory store: nothing of it outlives the run, so it registers with the
// server only when the user first reads or sends in a direct conversation; a run that never
// does adds no device that every conversation would have to carry.
class OnDemandDevice final : public DmDevice {
 public:
  explicit OnDemandDevice(UserId me) : me_(me) {}

  // The id is 0 as long as no device is registered.
  DeviceId device_id() const override { return inner_ ? inner_->device_id() : DeviceId(0); }
  bool remove_group(ChannelId conversation) override { return inner_ && inner_->remove_group(conversation); }
  asio::awaitable<void> sync_all(const sdk::ApiClient& client, const core::Community& community) override {
    // Without a device there is no group to synchronise, so no request is sent; the two methods
    // below likewise report success.
    if (inner_) co_await inner_->sync_all(client, community);
  }
  asio::awaitable<std::expected<void, DmError>> sync_conversation(const sdk::ApiClient& client,
                                                                  const Conversation& conversation) override {
    if (!inner_) co_return std::expected<void, DmError>();
    co_return co_await inner_->sync_conversation(client, conversation);
  }
  asio::awaitable<std::expected<void, DmError>> catch_up(const sdk::ApiClient& client,
                                                         const Conversation& conversation) override {
    if (!inner_) co_return std::expected<void, DmError>();
    co_return co_await inner_->catch_up(client, conversation);
  }
  asio::awaitable<std::expected<ChannelId, DmError>> create_conversation(const sdk::ApiClient& client,
                                                                         std::vector<UserId> members,
                                                                         std::optional<std::string> title) override {
    // Making a conversation needs a registered device, so this registers one itself; the other
    // operations do without it until use() has been called.
    if (auto used = co_await use(client); !used) co_return std::unexpected(std::move(used.error()));
    co_return co_await inner_->create_conversation(client, std::move(members), std::move(title));
  }
  void decrypt_messages(std::span<core::Message> messages) override {
    if (inner_) inner_->decrypt_messages(messages);
  }
  std::expected<void, DmError> save() override { return inner_ ? inner_->save() : std::expected<void, DmError>(); }
  std::expected<wire::Bytes, DmError> encrypt_message(ChannelId conversation, std::string_view text) override {
    // The same answer as for a device without the conversation's group; use() and then a
    // synchronisation have to come first.
    if (!inner_) return std::unexpected(DmError::not_in_conversation());
    return inner_->encrypt_message(conversation, text);
  }
  void remember_plaintext(MessageId message, std::string text) override {
    if (inner_) inner_->remember_plaintext(message, std::move(text));
  }
  bool holds_outsiders(ChannelId conversation) const override { return inner_ && inner_->holds_outsiders(conversation); }

  // Registers at most one device: once it has succeeded, later calls return at once. The new
  // device holds no groups, so catch_up has to join a conversation before its messages can be read
  // or sent.
  asio::awaitable<std::expected<void, DmError>> use(const sdk::ApiClient& client) override {
    if (inner_) co_return std::expected<void, DmError>();
    // Each attempt opens a store of its own, because load_or_register takes it over. After a
    // failure inner_ stays null and the next call tries again.
    auto memory = DmStore::open_in_memory();
    if (!memory) co_return std::unexpected(DmError::store(memory.error()));
    auto device = co_await ConversationDevice::load_or_register(std::move(*memory), client, me_);
    if (!device) co_return std::unexpected(std::move(device.error()));
    inner_ = std::move(*device);
    co_return std::expected<void, DmError>();
  }

 private:
  UserId me_;
  // Null until use() has succeeded; the methods above test it before forwarding.
  std::unique_ptr<ConversationDevice> inner_;
};

}  // namespace

// Chooses between a stored device and one in memory. An opened database gives a device that is
// loaded or registered right away; no database path or no secret store gives an OnDemandDevice;
// other failures to open are returned.
asio::awaitable<std::expected<std::unique_ptr<DmDevice>, DmError>> ConversationDevices::ready(
    const DmLocation& location, const sdk::ApiClient& client, UserId me) {
  using Out = std::expected<std::unique_ptr<DmDevice>, DmError>;
  std::optional<DmStore> store;
  if (location.database) {
    auto opened = DmStore::open(*location.database, location.account_key, location.legacy_device_file, keys_);
    if (!opened && opened.error().key_lost) {
      // What the file holds can never be read again: it is kept aside, and the account starts
      // over on a fresh store, as with any device state that cannot be read.
      auto kept = set_aside_store(*location.database);
      if (!kept) {
        // Without the old file out of the way no fresh store can take its place, so both causes
        // are reported together.
        co_return Out(std::unexpected(DmError::store(opened.error().text + "; nicht beiseitegelegt: " + kept.error())));
      }
      log_warn(kTargetDmStore, "{}: {}; aufbewahrt als {}, neues Gerät für Unterhaltungen", location.database->string(),
               opened.error().text, kept->string());
      notify(fmt::format("Die gespeicherten Unterhaltungen lassen sich nicht mehr lesen: ihr Schlüssel fehlt im "
                         "Schlüsselbund. Die alte Datei bleibt als {} erhalten; dieses Gerät wird für Unterhaltungen "
                         "neu angemeldet, frühere Nachrichten sind hier nicht mehr lesbar.",
                         kept->string()));
      // The path is free now, so this creates a new store. Its result goes through the same checks
      // below as a first attempt, including an absent secret store.
      opened = DmStore::open(*location.database, location.account_key, location.legacy_device_file, keys_);
    }
    if (opened) {
      store.emplace(std::move(*opened));
    } else if (!opened.error().no_secret_store) {
      // Only an absent secret store allows running in memory. After any other failure that would
      // hide a stored device and register another one beside it.
      co_return Out(std::unexpected(DmError::store(opened.error().text)));
    } else if (!memory_said_.exchange(true)) {
      // exchange returns the previous value, so the log line and the notice appear once for this
      // object; later calls go on in memory without repeating them.
      log_warn(kTargetDmStore, "Kein Schlüsselbund erreichbar, Unterhaltungen bleiben bis zum Ende des Programms nur im "
                               "Speicher: {}",
               opened.error().text);
      notify(fmt::format("Kein Schlüsselbund erreichbar ({}): Unterhaltungen werden auf diesem Gerät nicht gespeichert und "
                         "gelten nur bis zum Ende des Programms.",
                         opened.error().text));
    }
  }
  // Empty either because no database was named or because the secret store is absent; nothing is
  // registered with the server here.
  if (!store) co_return Out(std::make_unique<OnDemandDevice>(me));
  auto device = co_await ConversationDevice::load_or_register(std::move(*store), client, me);
  if (!device) co_return Out(std::unexpected(std::move(device.error())));
  co_return Out(std::move(*device));
}

}  // namespace korvane::desktop
