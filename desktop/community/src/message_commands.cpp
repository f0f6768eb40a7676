// fetch_messages and send_message: a channel's history page, decrypted where the instance's
// conversation device can, and a new message, encrypted by that device in a direct
// conversation. The new message itself reaches the UI through the session, like every other.

#include <mutex>

#include "community_commands_impl.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/desktop/replies.hpp"

namespace korvane::desktop::community {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kPageSize = 50;

Reply page_answer(const std::vector<core::Message>& page) {
  wire::JsonWriter w;
  w.begin_array();
  for (const auto& m : page) m.serialize(w);
  w.end_array();
  return json_reply(w.str());
}

// Whether the channel is one of the instance's direct conversations as its community knows
// them now; an instance without a community yet has none.
bool is_conversation(Instances& instances, InstanceId instance, ChannelId channel) {
  auto community = instances.community_for(instance);
  if (!community) return false;
  std::lock_guard lock((*community)->mutex);
  const auto& state = (*community)->state;
  return state && state->community.conversations.contains(channel);
}

// The server's order and contents are kept; only ciphertext bodies the device can read turn
// into plaintext. The device's lock is taken after the answer has come.
asio::awaitable<Reply> fetch_messages(Instances& instances, Args args) {
  auto in = read_args(args, kInstance, req<ChannelId>("channel"), opt<MessageId>("before"));
  if (!in) co_return reject_text(std::move(in.error()));
  auto& [instance, channel, before] = *in;
  auto session = instances.session_for(instance);
  if (!session) co_return reject(session.error());
  auto& [client, slot] = *session;
  auto page = co_await client.messages(channel, before, kPageSize);
  if (!page) co_return reject(UiError::from_sdk(page.error()));
  {
    auto guard = co_await slot->mutex.lock();
    if (slot->device && is_conversation(instances, instance, channel)) {
      // Reading a conversation is a use: a device that registers on first use does so now,
      // so that what is sent from here on reaches it.
      if (auto used = co_await slot->device->use(client); !used) {
        log_warn(kTargetDm, "Gerät für Unterhaltungen nicht angemeldet: {}", used.error().text);
      }
    }
    if (slot->device) slot->device->decrypt_messages(*page);
  }
  co_return page_answer(*page);
}

// Holds the device's lock from the encryption to the last save, the request included: the
// group's state cannot move on in between, and history reads of the instance wait.
asio::awaitable<Reply> send_encrypted(const sdk::ApiClient& client, DeviceSlot& slot, ChannelId conversation,
                                      std::string content) {
  auto guard = co_await slot.mutex.lock();
  if (!slot.device) co_return reject(UiError(ErrorCode::conversation_not_ready));
  DmDevice& device = *slot.device;
  if (auto used = co_await device.use(client); !used) co_return reject(UiError::from_dm(used.error()));
  auto ciphertext = device.encrypt_message(conversation, content);
  if (!ciphertext) co_return reject(UiError::from_dm(ciphertext.error()));
  // The group has moved on: that is stored before the message leaves.
  if (auto saved = device.save(); !saved) co_return reject(UiError::from_dm(saved.error()));
  sdk::NewMessage message{std::string(), std::move(*ciphertext), {}};
  auto sent = co_await client.send_message(conversation, std::move(message));
  if (!sent) co_return reject(UiError::from_dm(DmError::failed_request(std::move(sent.error()))));
  device.remember_plaintext(*sent, std::move(content));
  // The message exists now: answering a failure would have the user send it twice. The text
  // stays in the device's memory for its next save.
  if (auto saved = device.save(); !saved) {
    log_warn(kTargetDm, "Nachricht {} gesendet, ihr Klartext ist nicht gespeichert: {}", sent->value,
             saved.error().text);
  }
  co_return wire::Value(nullptr);
}

// Texts go as given, empty ones included. In a direct conversation attachments are refused
// before anything is encrypted: the server would only see the ciphertext without them.
asio::awaitable<Reply> send_message(Instances& instances, Args args) {
  auto in = read_args(args, kInstance, req<ChannelId>("channel"), req<std::string>("content"),
                      opt<std::vector<FileId>>("attachments"));
  if (!in) co_return reject_text(std::move(in.error()));
  auto& [instance, channel, content, attachments] = *in;
  auto session = instances.session_for(instance);
  if (!session) co_return reject(session.error());
  auto& [client, slot] = *session;
  std::vector<FileId> files = std::move(attachments).value_or(std::vector<FileId>{});
  if (is_conversation(instances, instance, channel)) {
    if (!files.empty()) {
      co_return reject(UiError(ErrorCode::invalid_input, "Anhänge sind in verschlüsselten Unterhaltungen nicht möglich"));
    }
    co_return co_await send_encrypted(client, *slot, channel, std::move(content));
  }
  sdk::NewMessage message{std::move(content), std::nullopt, std::move(files)};
  auto sent = co_await client.send_message(channel, std::move(message));
  if (!sent) co_return reject(UiError::from_sdk(sent.error()));
  co_return wire::Value(nullptr);
}

}  // namespace

void register_message_commands(Dispatcher& d, Instances& instances) {
  d.add_async("fetch_messages", [&instances](Args a) { return fetch_messages(instances, std::move(a)); });
  d.add_async("send_message", [&instances](Args a) { return send_message(instances, std::move(a)); });
}

}  // namespace korvane::desktop::community
