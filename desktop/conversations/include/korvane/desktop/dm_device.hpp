#pragma once

// What an instance session needs of an account's device for direct conversations: readying
// it at every connection start, keeping it in step with conversation events, and decrypting
// incoming messages; and what the message commands need of it: decrypting a history page,
// encrypting a message to send. The device and its store plug in through DmDevices; without
// them the sessions run without a device and conversation messages arrive as they came.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvane/core/community.hpp"
#include "korvane/core/message.hpp"
#include "korvane/sdk/api_client.hpp"

namespace korvane::desktop {

// A failure of the device or its store; `text` is its display text.
struct DmError {
  enum class Kind : std::uint8_t {
    crypto,               // an MLS operation failed
    store,                // the local store could not be read or written
    request,              // a server request failed: `request` holds its error
    not_in_conversation,  // the device holds no group for the conversation
  };

  explicit DmError(std::string display, Kind k = Kind::crypto, std::optional<sdk::SdkError> cause = std::nullopt)
      : text(std::move(display)), kind(k), request(std::move(cause)) {}

  std::string text;
  Kind kind = Kind::crypto;
  std::optional<sdk::SdkError> request;

  // "Verschlüsselung: {cause}"
  static DmError crypto(std::string_view cause);
  // "Gerätezustand nicht gespeichert: {cause}"
  static DmError store(std::string_view cause);
  // The server client's error, its display text unchanged.
  static DmError failed_request(sdk::SdkError error);
  // "Gerät noch nicht in der Unterhaltung"
  static DmError not_in_conversation();
};

// The conversation device of one account.
class DmDevice {
 public:
  virtual ~DmDevice() = default;

  virtual DeviceId device_id() const = 0;
  // Drops the local group of a conversation the own user left; whether there was one.
  virtual bool remove_group(ChannelId conversation) = 0;
  // Brings every conversation of the community into step; logs its own failures.
  virtual boost::asio::awaitable<void> sync_all(const sdk::ApiClient& client, const core::Community& community) = 0;
  // Catches up and adds missing members for one conversation.
  virtual boost::asio::awaitable<std::expected<void, DmError>> sync_conversation(const sdk::ApiClient& client,
                                                                                  const Conversation& conversation) = 0;
  // Applies the server's commits of one conversation, joining its group first from the newest
  // Welcome for this device when it has none. The member list decides whether a joined group
  // is kept: this account's user and every other leaf must be members.
  virtual boost::asio::awaitable<std::expected<void, DmError>> catch_up(const sdk::ApiClient& client,
                                                                         const Conversation& conversation) = 0;
  // Makes a new conversation's group with every device of the members and of this account
  // that has a key package left, registers the conversation with the server and keeps its
  // group; the new conversation's id.
  virtual boost::asio::awaitable<std::expected<ChannelId, DmError>> create_conversation(
      const sdk::ApiClient& client, std::vector<UserId> members, std::optional<std::string> title) = 0;
  // Replaces each ciphertext body it can read by its plaintext; never fails.
  virtual void decrypt_messages(std::span<core::Message> messages) = 0;
  // Writes the device state to its store.
  virtual std::expected<void, DmError> save() = 0;
  // One application message carrying `text` in the conversation's group (whose state moves
  // on); not_in_conversation when the device holds no group for it. Until remember_plaintext
  // names the message, the text is kept with the device state, bound to the conversation and
  // the ciphertext: a message whose answer never came reads as this text when it comes back.
  virtual std::expected<wire::Bytes, DmError> encrypt_message(ChannelId conversation, std::string_view text) = 0;
  // Keeps the text of a message this device sent under the id the server gave it, so that the
  // message reads as plaintext when it comes back; the next save stores it.
  virtual void remember_plaintext(MessageId message, std::string text) = 0;
  // Whether the conversation's group holds a device of someone who is not a member (found by
  // the last catch-up); sending there waits until a synchronisation has removed it.
  virtual bool holds_outsiders(ChannelId) const { return false; }
  // Called before the user reads or sends in a direct conversation: a device that registers
  // only on first use does so now.
  virtual boost::asio::awaitable<std::expected<void, DmError>> use(const sdk::ApiClient&) { co_return std::expected<void, DmError>(); }
};

// Where an account's conversation store lives.
struct DmLocation {
  // The database file; none: an in-memory database for the life of the device.
  std::optional<std::filesystem::path> database;
  // The account's key inside the database (empty in memory): dm_account_key.
  std::string account_key;
  // The device file of earlier versions, imported once.
  std::optional<std::filesystem::path> legacy_device_file;
};

// Opens conversation stores and readies devices.
class DmDevices {
 public:
  virtual ~DmDevices() = default;
  // Opens the store at `location` and returns the account's device: the stored one when the
  // server still lists it, else a newly registered one.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<DmDevice>, DmError>> ready(
      const DmLocation& location, const sdk::ApiClient& client, UserId me) = 0;
};

// The key of an account's conversation store: the server's base URL with every byte other
// than an ASCII letter or digit written "_" and two hex digits, then "-" and the user id. One
// key per server and user: different URLs never share a key.
std::string dm_account_key(std::string_view base_url, UserId user);
// The name of the device file of earlier versions: every character (not byte) other than an
// ASCII letter or digit as one "_", then "-" and the user id. Different servers could share
// it; it only locates an old file.
std::string legacy_device_key(std::string_view base_url, UserId user);
// The store's place below the data folder (state.db and devices/<legacy key>.json); none:
// in memory.
DmLocation dm_location(const std::optional<std::filesystem::path>& data_dir, std::string_view base_url, UserId user);

}  // namespace korvane::desktop
