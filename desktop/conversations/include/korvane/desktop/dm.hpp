#pragma once

// The conversation device of an account: its MLS identity and key store, the id the server
// gave it, its conversation groups and the texts read or sent since the last save, kept in the
// account's DmStore.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "korvane/desktop/dm_device.hpp"
#include "korvane/desktop/dm_store.hpp"
#include "korvane/e2ee/mls_group.hpp"
#include "korvane/e2ee/mls_identity.hpp"

namespace korvane::desktop {

// Key packages made at registration and at each top-up; a top-up happens when the server
// counts this many or fewer for the device, or gives no count.
inline constexpr std::size_t kKeyPackageBatch = 20;
inline constexpr std::uint32_t kTopUpThreshold = 4;
// Attempts of one call to bring a conversation's group in line with its members.
inline constexpr int kMemberAttempts = 6;

// The text of a new conversation's group id: "korvane-dm:{user}:{device}:{nanoseconds}".
std::string conversation_group_id(UserId user, DeviceId device, std::chrono::system_clock::time_point now);

// "Removed", "EpochChanged { epoch: 7 }", "Message { sender: [52, 50] }"; never the plaintext.
std::string debug_form(const e2ee::ProcessedMessage& processed);

// Where a known text belongs: the conversation and the author it was read or written in.
struct TextBinding {
  ChannelId conversation;
  UserId author;
  friend bool operator==(const TextBinding&, const TextBinding&) = default;
};

class ConversationDevice final : public DmDevice {
 public:
  // The stored device when the server still lists it with the same signature key and the
  // account's identity (its key packages topped up when few are left), else a new one
  // registered with the server. The store goes with the device.
  static boost::asio::awaitable<std::expected<std::unique_ptr<ConversationDevice>, DmError>> load_or_register(
      DmStore store, const sdk::ApiClient& client, UserId user);

  ConversationDevice(DmStore store, e2ee::MlsIdentity mls, UserId user, DeviceId device,
                     std::map<ChannelId, e2ee::Bytes> groups);

  DeviceId device_id() const override { return device_; }
  bool remove_group(ChannelId conversation) override;
  boost::asio::awaitable<void> sync_all(const sdk::ApiClient& client, const core::Community& community) override;
  boost::asio::awaitable<std::expected<void, DmError>> sync_conversation(const sdk::ApiClient& client,
                                                                          const Conversation& conversation) override;
  boost::asio::awaitable<std::expected<void, DmError>> catch_up(const sdk::ApiClient& client,
                                                                 const Conversation& conversation) override;
  boost::asio::awaitable<std::expected<ChannelId, DmError>> create_conversation(
      const sdk::ApiClient& client, std::vector<UserId> members, std::optional<std::string> title) override;
  // Removes the leaves of users who are no longer members and adds the devices of members the
  // group lacks, one commit per attempt, at most kMemberAttempts attempts; a commit refused
  // with "conflict" is dropped and the group caught up before the next.
  boost::asio::awaitable<std::expected<void, DmError>> add_missing_members(const sdk::ApiClient& client,
                                                                            const Conversation& conversation);
  void decrypt_messages(std::span<core::Message> messages) override;
  std::expected<void, DmError> save() override;
  std::expected<wire::Bytes, DmError> encrypt_message(ChannelId conversation, std::string_view text) override;
  void remember_plaintext(MessageId message, std::string text) override;
  bool holds_outsiders(ChannelId conversation) const override { return outsiders_.contains(conversation); }

  const std::map<ChannelId, e2ee::Bytes>& groups() const { return groups_; }
  const std::map<MessageId, std::string>& pending_plaintexts() const { return pending_; }
  e2ee::MlsIdentity& mls() { return mls_; }

 private:
  // The claimed key packages that may be added: each of a device that was asked for, of that
  // device's user, naming that user and signed with that device's key, and no key twice. The
  // others are dropped with a warning that starts with `what`.
  std::vector<sdk::ClaimedKeyPackage> checked_packages(std::string_view what, std::vector<sdk::ClaimedKeyPackage> claimed,
                                                       const std::vector<sdk::DeviceInfo>& asked) const;

  // Takes up a group this device made for a conversation whose registration it did not hear
  // back from, when `log` (the conversation's from its start) shows it is that conversation's;
  // true when it did.
  std::expected<bool, DmError> adopt_unregistered(const Conversation& conversation,
                                                  const std::vector<sdk::CommitEntry>& log);

  // The kept text of an own message that was sent without an answer, when `message` is that
  // message (its author this user, its conversation and ciphertext those it was made for);
  // the kept entry goes with it.
  std::optional<std::string> take_outgoing(const core::Message& message, e2ee::ByteView ciphertext);

  // Keeps whether the group holds a leaf of someone who is not among `members`: sending waits
  // until a synchronisation has removed it.
  void note_outsiders(ChannelId conversation, const e2ee::MlsGroup& group, const std::vector<std::string>& members);

  DmStore store_;
  e2ee::MlsIdentity mls_;
  UserId user_;
  DeviceId device_;
  std::map<ChannelId, e2ee::Bytes> groups_;
  std::map<MessageId, std::string> pending_;
  // The conversation and author of each pending text, stored with it.
  std::map<MessageId, TextBinding> pending_bindings_;
  // The key store entry of the text encrypted last, until remember_plaintext names its message.
  struct Outgoing {
    e2ee::Bytes key;
    ChannelId conversation;
  };
  std::optional<Outgoing> outgoing_;
  // Conversations whose group holds a device of a non-member.
  std::set<ChannelId> outsiders_;
};

// Opens each account's store in state.db and readies its device. With no secret store on the
// desktop at all, an account runs on an in-memory store for the run (said once) and state.db
// stays untouched; a locked or failing secret store fails the readying, and the session tries
// again at its next connection.
//
// A store whose storage key is gone for good is set aside (kept, never deleted) and a fresh one
// takes its place. What the user must know of either (a store set aside, nothing kept on this
// device) goes to `notify` as a display text.
class ConversationDevices final : public DmDevices {
 public:
  explicit ConversationDevices(StorageKeys& keys, std::function<void(std::string)> notify = {})
      : keys_(keys), notify_(std::move(notify)) {}
  boost::asio::awaitable<std::expected<std::unique_ptr<DmDevice>, DmError>> ready(const DmLocation& location,
                                                                                  const sdk::ApiClient& client,
                                                                                  UserId me) override;

 private:
  void notify(std::string text) const {
    if (notify_) notify_(std::move(text));
  }

  StorageKeys& keys_;
  std::function<void(std::string)> notify_;
  std::atomic<bool> memory_said_{false};
};

}  // namespace korvane::desktop
