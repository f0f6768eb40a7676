/*
 * Keeps this device's MLS identity and groups for direct messages, and turns ciphertext message
 * bodies into plaintext. ConversationDevices::ready picks a store on disk or in memory and hands
 * it to load_or_register, which resumes the stored device or registers a new one. From then on the
 * key store inside mls_, the map groups_ and the plaintexts in pending_ change in memory, and save
 * writes them out together. An opened plaintext waits in pending_ until a save succeeds; later
 * reads get it from the store's cache.
 */
#include "korvane/desktop/dm.hpp"

#include <algorithm>

#include "korvane/desktop/dm_blob.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/e2ee/group_operations.hpp"
#include "korvane/e2ee/key_package.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::desktop {

namespace asio = boost::asio;
using e2ee::Bytes;
using e2ee::ByteView;

namespace {

template <class T>
using DeviceResult = std::expected<T, DmError>;

bool same_bytes(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

std::vector<wire::Bytes> to_wire(const std::vector<Bytes>& packages) {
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
    // Reached only when content_type holds a value outside the three cases above.
    return "unbekannter Inhalt";
  }
  if (std::holds_alternative<e2ee::mls::PublicMessage>(message.body)) return "öffentliche Nachricht";
  if (std::holds_alternative<e2ee::mls::Welcome>(message.body)) return "Welcome";
  if (std::holds_alternative<e2ee::mls::GroupInfo>(message.body)) return "GroupInfo";
  return "KeyPackage";
}

}  // namespace

// Renders the result for a log line. The plaintext is left out, so the warning in decrypt_messages
// shows only the sender bytes: a sender "42" gives "Message { sender: [52, 50] }".
std::string debug_form(const e2ee::ProcessedMessage& processed) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, e2ee::ProcessedMessage::Removed>) {
          return "Removed";
        } else if constexpr (std::is_same_v<T, e2ee::ProcessedMessage::EpochChanged>) {
          return "EpochChanged { epoch: " + std::to_string(r.epoch) + " }";
        } else {
          // Takes whatever alternative is left, so one added to the variant needs its own branch
          // above unless it has a sender too.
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

ConversationDevice::ConversationDevice(DmStore store, e2ee::MlsIdentity mls, UserId user, DeviceId device,
                                       std::map<ChannelId, Bytes> groups)
    : store_(std::move(store)), mls_(std::move(mls)), user_(user), device_(device), groups_(std::move(groups)) {}

// Resumes the stored device if its state can be read, the server still lists its id, and both the
// signature key and the identity match. Otherwise it logs a warning, if a row was there, and
// registers a fresh device without groups. A failed request or store read ends the call with an
// error instead, so a network failure does not replace the stored device.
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
    // entry is set only when state was read, so testing it first also guards the uses of state
    // behind it. The identity is the user id in decimal, which rules out a row that belongs to
    // another user.
    const bool valid = entry != nullptr && same_bytes(entry->signature_key, state->signature_public) &&
                       same_bytes(state->identity, e2ee::to_bytes(std::string_view(identity)));
    if (valid) {
      const std::optional<std::uint32_t> count = entry->key_packages;
      auto device = std::make_unique<ConversationDevice>(std::move(store), std::move(state->mls), user, row.device,
                                                         std::move(row.groups));
      // Exactly kTopUpThreshold packages left, or no count from the server, still leads to an
      // upload; only a count above it skips that.
      if (count && *count > kTopUpThreshold) co_return Out(std::move(device));
      auto packages = e2ee::generate_key_packages(device->mls_);
      if (!packages) co_return Out(std::unexpected(DmError::crypto(packages.error().text())));
      // The private parts are on disk before anything is published.
      if (auto saved = device->save(); !saved) co_return Out(std::unexpected(std::move(saved.error())));
      auto uploaded = co_await client.upload_key_packages(device->device_, to_wire(*packages));
      if (!uploaded) co_return Out(std::unexpected(DmError::failed_request(std::move(uploaded.error()))));
      co_return Out(std::move(device));
    }
    log_warn(kTargetDm, "Gespeichertes Gerät für Unterhaltungen ist ungültig, melde ein neues an");
  }

  auto mls = e2ee::MlsIdentity::generate(identity);
  if (!mls) co_return Out(std::unexpected(DmError::crypto(mls.error().text())));
  auto packages = e2ee::generate_key_packages(*mls);
  if (!packages) co_return Out(std::unexpected(DmError::crypto(packages.error().text())));
  const auto& public_key = mls->key_pair().public_key;
  // The server hands out the device id that the stored row needs, so saving has to follow
  // registration here. public_key refers into *mls and must not be used once that is moved into
  // the device below.
  auto id = co_await client.register_device(wire::Bytes(public_key.begin(), public_key.end()), to_wire(*packages));
  if (!id) co_return Out(std::unexpected(DmError::failed_request(std::move(id.error()))));
  auto device = std::make_unique<ConversationDevice>(std::move(store), std::move(*mls), user, *id,
                                                     std::map<ChannelId, Bytes>{});
  if (auto saved = device->save(); !saved) co_return Out(std::unexpected(std::move(saved.error())));
  co_return Out(std::move(device));
}

// Drops only the map entry and tells whether there was one. The group's keys stay in the key store
// until the next save clears them out.
bool ConversationDevice::remove_group(ChannelId conversation) { return groups_.erase(conversation) > 0; }

// The group lifecycle (catch-up from the commit log, adding member devices, following the
// conversation list) is not built yet: the device keeps the groups it has.
asio::awaitable<void> ConversationDevice::sync_all(const sdk::ApiClient&, const core::Community&) { co_return; }

asio::awaitable<std::expected<void, DmError>> ConversationDevice::sync_conversation(const sdk::ApiClient&,
                                                                                     const Conversation&) {
  co_return std::expected<void, DmError>();
}

asio::awaitable<std::expected<void, DmError>> ConversationDevice::catch_up(const sdk::ApiClient&, ChannelId) {
  co_return std::expected<void, DmError>();
}

// Replaces ciphertext bodies in place, looking first in pending_, then in the store's cache, and
// decrypting only when both have nothing. The order matters because MLS message keys are used up:
// a message that was opened once cannot be opened again from the group state. A message that fails
// at some step keeps its ciphertext body, and the loop goes on with the next.
void ConversationDevice::decrypt_messages(std::span<core::Message> messages) {
  bool changed = false;
  for (core::Message& message : messages) {
    const auto* body = std::get_if<MessageBody::MlsCiphertext>(&message.body.v);
    if (body == nullptr) continue;
    if (auto it = pending_.find(message.id); it != pending_.end()) {
      message.body = MessageBody{MessageBody::Plaintext{it->second}};
      continue;
    }
    auto cached = store_.cached_plaintext(message.id);
    // An unreadable cache is only logged; the message then goes on to decryption like one that was
    // not cached.
    if (!cached) {
      log_warn(kTargetDm, "Klartext nicht lesbar: {}", cached.error());
    } else if (*cached) {
      message.body = MessageBody{MessageBody::Plaintext{std::move(**cached)}};
      continue;
    }
    auto group_id = groups_.find(message.channel);
    // Without a group for the channel there is no key to try, and the body stays as it is.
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
    auto group = e2ee::load_group(mls_.key_store(), group_id->second);
    if (!group) {
      log_debug(kTargetDm, "Nachricht {} nicht lesbar: {}", message.id.value, group.error().text());
      continue;
    }
    auto processed = group->process(*parsed, e2ee::unix_now());
    // The receiving ratchet moves on even when the message is refused.
    if (auto kept = e2ee::store_group(mls_.key_store(), *group); !kept) {
      log_debug(kTargetDm, "Nachricht {} nicht lesbar: {}", message.id.value, kept.error().text());
      continue;
    }
    if (!processed) {
      log_debug(kTargetDm, "Nachricht {} nicht lesbar: {}", message.id.value, processed.error().text());
      continue;
    }
    // Set ahead of the sender check, because a message that is refused there has used up its key
    // as well and the group state has to be saved.
    changed = true;
    const auto* text = std::get_if<e2ee::ProcessedMessage::Message>(&processed->result);
    // The sender authenticated by the group must be the author the server names, compared as
    // decimal text: author 42 needs the bytes of "42". Otherwise the server could attribute a
    // member's message to somebody else.
    if (text == nullptr || !same_bytes(text->sender, e2ee::to_bytes(std::string_view(std::to_string(message.author.value))))) {
      log_warn(kTargetDm, "Nachricht {} unerwartet: {}", message.id.value, debug_form(*processed));
      continue;
    }
    std::string plaintext = wire::unicode::lossy_utf8(
        std::string_view(reinterpret_cast<const char*>(text->plaintext.data()), text->plaintext.size()));
    // pending_ gets a copy before the text is moved into the message; the other way round it would
    // remember a moved-from string.
    pending_.insert_or_assign(message.id, plaintext);
    message.body = MessageBody{MessageBody::Plaintext{std::move(plaintext)}};
  }
  if (changed) {
    // One save covers the whole batch. If it fails, the messages stay decrypted and pending_ keeps
    // their texts for the next attempt.
    if (auto saved = save(); !saved) log_warn(kTargetDm, "{}", saved.error().text);
  }
}

// Clears out groups missing from groups_, serialises the identity with the key store, and writes
// device id, state, groups and new plaintexts in one call. An error on the way returns early and
// leaves pending_ filled.
std::expected<void, DmError> ConversationDevice::save() {
  // The state of groups the device no longer holds goes: it would only keep old epochs' keys.
  auto held = e2ee::stored_group_ids(mls_.key_store());
  if (!held) return std::unexpected(DmError::crypto(held.error().text()));
  for (const auto& id : *held) {
    const bool kept = std::ranges::any_of(groups_, [&](const auto& g) { return same_bytes(g.second, id); });
    if (kept) continue;
    if (auto forgotten = e2ee::forget_group(mls_.key_store(), id); !forgotten) {
      return std::unexpected(DmError::crypto(forgotten.error().text()));
    }
  }
  const std::string identity = std::to_string(user_.value);
  auto blob = write_device_state(e2ee::to_bytes(std::string_view(identity)), mls_.key_pair().public_key, mls_.key_store());
  if (!blob) return std::unexpected(DmError::crypto(blob.error().text()));
  if (auto written = store_.write(device_, *blob, groups_, pending_); !written) {
    return std::unexpected(DmError::store(written.error()));
  }
  // Only after a successful write: until then these may be the only copies of texts whose message
  // keys are gone.
  pending_.clear();
  return {};
}

// Seals the UTF-8 bytes of the text for the conversation's group; a conversation missing from
// groups_ is an error, and no group is created for it.
std::expected<wire::Bytes, DmError> ConversationDevice::encrypt_message(ChannelId conversation, std::string_view text) {
  auto group_id = groups_.find(conversation);
  if (group_id == groups_.end()) return std::unexpected(DmError::not_in_conversation());
  auto sealed = e2ee::encrypt_message(mls_, group_id->second,
                                      ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!sealed) return std::unexpected(DmError::crypto(sealed.error().text()));
  return wire::Bytes(sealed->begin(), sealed->end());
}

// Holds the text until the next save. decrypt_messages asks pending_ first, so a message
// remembered here is shown without being decrypted. A second call for the same id replaces the
// text.
void ConversationDevice::remember_plaintext(MessageId message, std::string text) {
  pending_.insert_or_assign(message, std::move(text));
}

// Opens the database when the location names one, and falls back to memory only if there is no
// database or no secret store can be reached. Other failures to open it are returned, so a broken
// database does not silently turn into a new device.
asio::awaitable<std::expected<std::unique_ptr<DmDevice>, DmError>> ConversationDevices::ready(
    const DmLocation& location, const sdk::ApiClient& client, UserId me) {
  using Out = std::expected<std::unique_ptr<DmDevice>, DmError>;
  std::optional<DmStore> store;
  if (location.database) {
    auto opened = DmStore::open(*location.database, location.account_key, location.legacy_device_file, keys_);
    if (opened) {
      store.emplace(std::move(*opened));
    } else if (!opened.error().no_secret_store) {
      co_return Out(std::unexpected(DmError::store(opened.error().text)));
    } else if (!memory_said_.exchange(true)) {
      log_warn(kTargetDmStore, "Kein Schlüsselbund erreichbar, Unterhaltungen bleiben bis zum Ende des Programms nur im "
                               "Speicher: {}",
               opened.error().text);
    }
  }
  if (!store) {
    auto memory = DmStore::open_in_memory();
    if (!memory) co_return Out(std::unexpected(DmError::store(memory.error())));
    store.emplace(std::move(*memory));
  }
  auto device = co_await ConversationDevice::load_or_register(std::move(*store), client, me);
  if (!device) co_return Out(std::unexpected(std::move(device.error())));
  co_return Out(std::move(*device));
}

}  // namespace korvane::desktop
