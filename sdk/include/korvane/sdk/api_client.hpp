#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/sdk/address.hpp"
#include "korvane/sdk/api_error.hpp"
#include "korvane/sdk/api_records.hpp"
#include "korvane/sdk/http.hpp"
#include "korvane/sdk/instance_info.hpp"
#include "korvane/sdk/sdk_error.hpp"
#include "korvane/wire/ids.hpp"
#include "korvane/wire/json_value.hpp"
#include "korvane/wire/reader.hpp"

namespace korvane::sdk {

// Body of POST /auth/register; absent optional fields are left out.
struct RegisterRequest {
  std::string username;
  std::string password;
  std::optional<std::string> setup_token;
  std::optional<std::string> invite;
  std::optional<std::string> server_password;
  std::optional<std::string> bot_token;

  std::string to_json() const;
};

// The answer of login and registration.
struct AuthResponse {
  std::string token;
  UserId user;
};

// The answer of creation requests.
struct Created {
  std::uint64_t id = 0;
};

// The error of a 2xx answer whose body does not read as expected: Unreachable with the
// decoding error. The reader's message (and position, when it has one) goes to a DEBUG line
// with the request's path, so that a debug log shows what the server sent wrong.
SdkError unreadable_body(std::string_view url, const wire::ReadError& error);

// Turns a parsed 2xx body into a record; a body that does not fit is Unreachable with the
// decoding error.
template <class T>
SdkResult<T> decode_record(const wire::Value& v) {
  auto r = wire::read_value<T>(v);
  if (!r) return std::unexpected(unreadable_body({}, r.error()));
  return std::move(*r);
}

// A 2xx answer's body read as T straight from its text: 204 is UnexpectedResponse
// "leere Antwort"; a body that does not read as T is the error of unreadable_body.
template <class T>
SdkResult<T> decode_body(const HttpResponse& answer) {
  if (answer.status == 204) return std::unexpected(SdkError::unexpected_response("leere Antwort"));
  auto r = wire::read_text<T>(answer.body);
  if (!r) return std::unexpected(unreadable_body(answer.url, r.error()));
  return std::move(*r);
}

struct DiscoverOptions {
  HttpConfig http;
  SrvLookup srv = srv_lookup();
};

// The client of one server's HTTP API. A value: copies are cheap and share the HTTP client
// (connection pool, TLS configuration). Requests go below base_url + "/api/v1" and run on
// the executor of the awaiting coroutine.
class ApiClient {
 public:
  std::optional<UserId> user;
  std::string base_url;
  std::optional<std::string> token;
  HttpClient http;

  // Trims the address and its trailing slashes; it must then begin with http:// or https://.
  static SdkResult<ApiClient> create(std::string_view address, HttpConfig config = {});

  // Resolves the address into candidates and returns a client for the first one that answers
  // GET /instance (an Api error counts as an answer). One candidate is returned unprobed.
  static boost::asio::awaitable<SdkResult<ApiClient>> discover(std::string address, DiscoverOptions options = {});

  // The request for method and path (below /api/v1) with the bearer token and an optional
  // JSON body. Fails with Unreachable for an invalid URL or token; nothing is sent then.
  SdkResult<HttpRequest> build(std::string method, std::string_view path,
                               std::optional<std::string> json_body = std::nullopt) const;

  // 204: no value; other 2xx: the parsed body.
  boost::asio::awaitable<SdkResult<std::optional<wire::Value>>> request(
      std::string method, std::string path, std::optional<std::string> json_body = std::nullopt) const;
  boost::asio::awaitable<SdkResult<std::optional<wire::Value>>> execute(SdkResult<HttpRequest> request) const;
  // 204 or any 2xx with a JSON body: success.
  boost::asio::awaitable<SdkResult<void>> send_empty(std::string method, std::string path,
                                                     std::optional<std::string> json_body = std::nullopt) const;
  // 204: UnexpectedResponse "leere Antwort"; other 2xx: the parsed body.
  boost::asio::awaitable<SdkResult<wire::Value>> get_json(std::string path) const;
  boost::asio::awaitable<SdkResult<wire::Value>> post_json(std::string path, std::string json_body) const;
  // The id of a Created answer.
  static SdkResult<std::uint64_t> read_created(const wire::Value& v);
  // Any 2xx: the answer itself for the caller to consume.
  boost::asio::awaitable<SdkResult<HttpResponse>> send_checked(SdkResult<HttpRequest> request) const;
  // The error for an answer whose status is outside 200 to 299.
  static SdkError error_from_response(const HttpResponse& answer);

  // Sign-in: on success token and user are replaced; on failure nothing changes.
  boost::asio::awaitable<SdkResult<void>> login(std::string username, std::string password);
  boost::asio::awaitable<SdkResult<void>> register_account(RegisterRequest request);
  boost::asio::awaitable<SdkResult<void>> authenticate(std::string path, std::string json_body);
  // Ends the session at the server and clears token and user; without a token nothing is sent.
  boost::asio::awaitable<SdkResult<void>> logout();

  // GET /instance, with the invite code as a form-encoded query when given.
  boost::asio::awaitable<SdkResult<InstanceInfo>> instance_info(std::optional<std::string> invite = std::nullopt) const;

  // The REST operations below /api/v1. Each sends one request and retries none; the server
  // decides every permission. Operations without a result accept 204 and any 2xx JSON body.
  template <class T>
  using Op = boost::asio::awaitable<SdkResult<T>>;

  // Account and setup
  Op<void> update_profile(UpdateProfile update) const;                 // PATCH /users/@me
  Op<void> change_password(std::string current, std::string next) const;  // PUT /users/@me/password
  Op<std::vector<SessionInfo>> sessions() const;                       // GET /users/@me/sessions
  Op<void> end_session(std::uint64_t session) const;                   // DELETE /users/@me/sessions/{session}
  Op<void> delete_account(std::string password) const;                 // DELETE /users/@me with a body
  Op<void> check_setup(std::string setup_token) const;                 // POST /setup/check

  // Invites and bots
  Op<std::vector<Invite>> invites() const;
  Op<CreatedInvite> create_invite(NewInvite invite) const;
  Op<void> revoke_invite(InviteId invite) const;
  Op<std::vector<Bot>> bots() const;
  Op<std::vector<Bot>> list_bots() const { return bots(); }
  Op<CreatedBot> create_bot(std::string username) const;
  Op<void> delete_bot(std::uint64_t bot) const;

  // Categories and channels
  Op<CategoryId> create_category(std::string name) const;
  Op<void> rename_category(CategoryId category, std::string name) const;
  Op<void> delete_category(CategoryId category) const;
  // No `before`: to the end.
  Op<void> move_category(CategoryId category, std::optional<CategoryId> before) const;
  // Replaces the whole override list of a channel or a category.
  Op<void> put_overrides(OverrideSubject subject, std::vector<Override> overrides) const;
  Op<ChannelId> create_channel(NewChannel channel) const;
  Op<void> rename_channel(ChannelId channel, std::string name) const;
  Op<void> delete_channel(ChannelId channel) const;
  Op<void> move_channel(ChannelId channel, std::optional<CategoryId> category, std::optional<ChannelId> before) const;

  // Messages and reactions
  // The query holds "before" and then "limit", each only when given.
  Op<std::vector<Message>> messages(ChannelId channel, std::optional<MessageId> before,
                                    std::optional<std::uint32_t> limit) const;
  Op<MessageId> send_message(ChannelId channel, NewMessage message) const;
  Op<void> add_reaction(ChannelId channel, MessageId message, ReactionEmoji emoji) const;     // PUT
  Op<void> remove_reaction(ChannelId channel, MessageId message, ReactionEmoji emoji) const;  // DELETE

  // Conversation devices and direct conversations
  Op<std::vector<DeviceInfo>> devices() const;                   // the signed-in account's
  Op<std::vector<DeviceInfo>> member_devices(UserId member) const;
  Op<std::vector<DeviceInfo>> get_devices(std::string path) const;
  Op<DeviceId> register_device(wire::Bytes signature_key, std::vector<wire::Bytes> key_packages) const;
  Op<void> upload_key_packages(DeviceId device, std::vector<wire::Bytes> key_packages) const;
  Op<std::vector<ClaimedKeyPackage>> claim_key_packages(std::vector<DeviceId> devices) const;
  Op<ChannelId> create_conversation(NewConversation conversation) const;
  Op<void> post_commit(ChannelId conversation, NewCommit commit) const;
  Op<std::vector<CommitEntry>> commits(ChannelId conversation, std::uint64_t from) const;
  Op<std::vector<CommitEntry>> conversation_commits(ChannelId conversation, std::uint64_t from) const {
    return commits(conversation, from);
  }
  Op<void> leave_conversation(ChannelId conversation) const;

  // Roles
  Op<RoleId> create_role(NewRole role) const;
  Op<void> update_role(RoleId role, RoleUpdate update) const;
  Op<void> move_role(RoleId role, std::optional<RoleId> before) const;
  Op<void> delete_role(RoleId role) const;
  // POST to assign, DELETE with the same body to unassign.
  Op<void> set_member_role(UserId member, RoleAssignment assignment, bool assigned) const;

  // Server settings and custom emoji
  Op<void> update_server(UpdateServer update) const;
  // No password: removes it.
  Op<void> set_server_password(std::optional<std::string> password) const;
  Op<EmojiId> create_emoji(std::string name, FileId file) const;
  Op<void> rename_emoji(EmojiId emoji, std::string name) const;
  Op<void> delete_emoji(EmojiId emoji) const;

  // Moderation
  Op<void> kick_member(UserId member, std::optional<std::string> reason) const;
  Op<void> disconnect_member(UserId member) const;
  Op<void> moderate_voice(UserId member, bool muted, bool deafened) const;
  Op<void> move_member_voice(UserId member, ChannelId channel) const;
  Op<void> ban_member(UserId member, std::optional<std::string> reason) const;
  Op<void> unban_member(UserId member) const;
  // The whole log in the server's order; one unreadable entry fails all of it.
  Op<std::vector<ModerationEntry>> moderation_log() const;

  // Files
  // The name travels percent-encoded in "x-filename"; the answer is the new file's id.
  Op<FileId> upload_file(std::string name, std::string bytes,
                         std::function<void(const TransferProgress&)> progress = {}) const;
  Op<std::vector<FileEntry>> files() const;
  Op<std::vector<FileEntry>> list_files() const { return files(); }
  Op<StorageUsage> storage_usage() const;
  // The whole body of any 2xx answer (within HttpConfig::max_body) and its content type.
  Op<DownloadedFile> download_file(FileId file) const;
  // Hands the body of a 2xx answer to `sink` piece by piece as it arrives, within `max_size`
  // bytes (a sink answering false ends the transfer as a failure); the answer's content type.
  Op<std::string> download_file_into(FileId file, std::function<bool(std::string_view)> sink, std::uint64_t max_size,
                                     std::function<void(const TransferProgress&)> progress = {}) const;
  // Streams the file into `target` through a temporary file beside it, which replaces the
  // target path only once the whole body has arrived within `max_size` bytes; on any failure
  // no file is left behind.
  // An existing file at `target` is never replaced: that fails with EEXIST's text.
  boost::asio::awaitable<std::expected<SavedFile, DownloadError>> download_file_to(
      FileId file, std::filesystem::path target, std::uint64_t max_size) const;
  Op<void> delete_file(FileId file) const;
};

// application/x-www-form-urlencoded form of a text: A-Z a-z 0-9 * - . _ kept, blank as "+",
// every other byte as %XX.
std::string form_urlencode(std::string_view text);

}  // namespace korvane::sdk

namespace korvane::wire {

template <>
struct RecordInfo<sdk::AuthResponse> {
  static constexpr std::string_view name = "AuthResponse";
  static constexpr auto fields =
      std::tuple{field("token", &sdk::AuthResponse::token), field("user", &sdk::AuthResponse::user)};
};

template <>
struct RecordInfo<sdk::Created> {
  static constexpr std::string_view name = "Created";
  static constexpr auto fields = std::tuple{field("id", &sdk::Created::id)};
};

}  // namespace korvane::wire
