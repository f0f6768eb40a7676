// The REST operations of ApiClient: each formats its path, writes its body and hands both to
// the request helper of its answer kind.
#include <boost/asio/use_awaitable.hpp>

#include "korvane/sdk/api_client.hpp"
#include "korvane/wire/json_writer.hpp"

namespace korvane::sdk {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Ids of every tag go into a path as the plain decimal digits of their value, so they need no
// percent encoding: an id of 42 becomes "42".
template <class Tag>
std::string dec(Id<Tag> id) {
  return std::to_string(id.value);
}

// A one-key object {"key": value}.
template <class T>
std::string object_of(std::string_view key, const T& value) {
  wire::JsonWriter w;
  w.begin_object().field(key, value).end_object();
  return w.take();
}

// Unlike a field that is left out, the key is written here whether or not there is an id: with key
// "before", an id of 7 gives {"before": 7} and no id gives {"before": null}.
template <class Tag>
std::string object_of_id(std::string_view key, const std::optional<Id<Tag>>& id) {
  wire::JsonWriter w;
  w.begin_object().key(key);
  if (id) w.value(id->value);
  else w.null();
  w.end_object();
  return w.take();
}

// With no reason the body is still an object, the empty one, so kick and ban send JSON either way.
// An empty string counts as a reason and is sent as "".
std::string reason_body(const std::optional<std::string>& reason) {
  return reason ? object_of("reason", *reason) : std::string("{}");
}

// Appends to an object that the caller has already opened in w and must close afterwards. Each
// package becomes its own base64 string, since JSON text cannot hold raw bytes, and an empty list
// still writes the key with an empty array.
void key_packages_field(wire::JsonWriter& w, const std::vector<wire::Bytes>& packages) {
  w.key("key_packages").begin_array();
  for (const auto& p : packages) w.value(wire::base64_encode(p));
  w.end_array();
}

// The answer read straight from its text, so that an unreadable one is logged with the
// reader's position.
template <class T>
awaitable<SdkResult<T>> fetch_record(const ApiClient& client, std::string method, std::string path,
                                     std::optional<std::string> body = std::nullopt) {
  // The outcome of build goes into send_checked without a test of its own, so the one check below
  // covers a request that could not be built as well as one that failed on the way.
  auto answer = co_await client.send_checked(client.build(std::move(method), path, std::move(body)));
  // The answer and the result are different expected types that share the error type, so the error
  // is moved out and wrapped again instead of returning answer itself.
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return decode_body<T>(*answer);
}

// The client is held by reference across the suspension, so it must outlive the awaited call. The
// path is taken by value and so lives in the coroutine's own frame.
template <class T>
awaitable<SdkResult<T>> get_record(const ApiClient& client, std::string path) {
  co_return co_await fetch_record<T>(client, "GET", std::move(path));
}

// The body is a plain string here, not an optional, so a POST that expects a record back cannot be
// written without one.
template <class T>
awaitable<SdkResult<T>> post_record(const ApiClient& client, std::string path, std::string body) {
  co_return co_await fetch_record<T>(client, "POST", std::move(path), std::move(body));
}

// For operations that answer with just the new id. The answer is read as Created and its bare id
// is wrapped in the IdType the caller names; nothing in the answer tells which kind of id it is,
// so the type argument has to match the path.
template <class IdType>
awaitable<SdkResult<IdType>> post_created(const ApiClient& client, std::string path, std::string body) {
  auto created = co_await fetch_record<Created>(client, "POST", std::move(path), std::move(body));
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return IdType(created->id);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Account and setup

awaitable<SdkResult<void>> ApiClient::update_profile(UpdateProfile update) const {
  // to_json writes just the fields that are set in update, so an unset field is absent from the
  // PATCH body and not sent as null.
  co_return co_await send_empty("PATCH", "/users/@me", update.to_json());
}

// The parameter next is sent under the key "new", a word C++ reserves and so cannot use as a
// parameter name.
awaitable<SdkResult<void>> ApiClient::change_password(std::string current, std::string next) const {
  wire::JsonWriter w;
  w.begin_object().field("current", current).field("new", next).end_object();
  co_return co_await send_empty("PUT", "/users/@me/password", w.take());
}

awaitable<SdkResult<std::vector<SessionInfo>>> ApiClient::sessions() const {
  co_return co_await get_record<std::vector<SessionInfo>>(*this, "/users/@me/sessions");
}

// The session is a bare integer, not an Id, so it is formatted with std::to_string directly; dec
// accepts tagged ids only.
awaitable<SdkResult<void>> ApiClient::end_session(std::uint64_t session) const {
  co_return co_await send_empty("DELETE", "/users/@me/sessions/" + std::to_string(session));
}

// This DELETE carries a body: the password goes there and stays out of the URL.
awaitable<SdkResult<void>> ApiClient::delete_account(std::string password) const {
  co_return co_await send_empty("DELETE", "/users/@me", object_of("password", password));
}

awaitable<SdkResult<void>> ApiClient::check_setup(std::string setup_token) const {
  co_return co_await send_empty("POST", "/setup/check", object_of("setup_token", setup_token));
}

// ---------------------------------------------------------------------------------------
// Invites and bots

awaitable<SdkResult<std::vector<Invite>>> ApiClient::invites() const {
  co_return co_await get_record<std::vector<Invite>>(*this, "/invites");
}

// The answer is a whole CreatedInvite, not only an id, hence post_record and not post_created.
awaitable<SdkResult<CreatedInvite>> ApiClient::create_invite(NewInvite invite) const {
  co_return co_await post_record<CreatedInvite>(*this, "/invites", invite.to_json());
}

awaitable<SdkResult<void>> ApiClient::revoke_invite(InviteId invite) const {
  co_return co_await send_empty("DELETE", "/invites/" + dec(invite));
}

awaitable<SdkResult<std::vector<Bot>>> ApiClient::bots() const {
  co_return co_await get_record<std::vector<Bot>>(*this, "/bots");
}

// As with invites, the whole CreatedBot is read back, because its token is part of the answer and
// an id alone would lose it.
awaitable<SdkResult<CreatedBot>> ApiClient::create_bot(std::string username) const {
  co_return co_await post_record<CreatedBot>(*this, "/bots", object_of("username", username));
}

awaitable<SdkResult<void>> ApiClient::delete_bot(std::uint64_t bot) const {
  co_return co_await send_empty("DELETE", "/bots/" + std::to_string(bot));
}

// ---------------------------------------------------------------------------------------
// Categories and channels

awaitable<SdkResult<CategoryId>> ApiClient::create_category(std::string name) const {
  co_return co_await post_created<CategoryId>(*this, "/categories", object_of("name", name));
}

awaitable<SdkResult<void>> ApiClient::rename_category(CategoryId category, std::string name) const {
  co_return co_await send_empty("PATCH", "/categories/" + dec(category), object_of("name", name));
}

awaitable<SdkResult<void>> ApiClient::delete_category(CategoryId category) const {
  co_return co_await send_empty("DELETE", "/categories/" + dec(category));
}

// The body names before in either case, as an id or as null, so a move without a neighbour is
// stated explicitly and not by a missing key.
awaitable<SdkResult<void>> ApiClient::move_category(CategoryId category, std::optional<CategoryId> before) const {
  co_return co_await send_empty("POST", "/categories/" + dec(category) + "/move", object_of_id("before", before));
}

// The alternative held by subject picks the path: ChannelId 5 gives "/channels/5/overrides",
// CategoryId 5 gives "/categories/5/overrides". Anything that is not a channel is taken as a
// category, and std::get would throw for a third alternative, so a new kind of subject needs its
// own branch here. An empty list is sent too.
awaitable<SdkResult<void>> ApiClient::put_overrides(OverrideSubject subject, std::vector<Override> overrides) const {
  std::string path = std::holds_alternative<ChannelId>(subject)
                         ? "/channels/" + dec(std::get<ChannelId>(subject)) + "/overrides"
                         : "/categories/" + dec(std::get<CategoryId>(subject)) + "/overrides";
  co_return co_await send_empty("PUT", std::move(path), overrides_body(overrides));
}

awaitable<SdkResult<ChannelId>> ApiClient::create_channel(NewChannel channel) const {
  co_return co_await post_created<ChannelId>(*this, "/channels", channel.to_json());
}

awaitable<SdkResult<void>> ApiClient::rename_channel(ChannelId channel, std::string name) const {
  co_return co_await send_empty("PATCH", "/channels/" + dec(channel), object_of("name", name));
}

awaitable<SdkResult<void>> ApiClient::delete_channel(ChannelId channel) const {
  co_return co_await send_empty("DELETE", "/channels/" + dec(channel));
}

// Both keys are written on each call, with null for a missing id: category 3 and no before give
// {"category": 3, "before": null}. The object is built by hand because object_of_id closes its
// object after a single key.
awaitable<SdkResult<void>> ApiClient::move_channel(ChannelId channel, std::optional<CategoryId> category,
                                                   std::optional<ChannelId> before) const {
  wire::JsonWriter w;
  w.begin_object().key("category");
  if (category) w.value(category->value);
  else w.null();
  w.key("before");
  if (before) w.value(before->value);
  else w.null();
  w.end_object();
  co_return co_await send_empty("POST", "/channels/" + dec(channel) + "/move", w.take());
}

// ---------------------------------------------------------------------------------------
// Messages and reactions

awaitable<SdkResult<std::vector<Message>>> ApiClient::messages(ChannelId channel, std::optional<MessageId> before,
                                                               std::optional<std::uint32_t> limit) const {
  // The query is collected apart from the path so that "?" is added only when there is something
  // to follow it. With before 90 and limit 50 the path ends in "?before=90&limit=50", with the
  // limit alone in "?limit=50", and with neither it ends in "/messages".
  std::string path = "/channels/" + dec(channel) + "/messages";
  std::string query;
  if (before) query = "before=" + dec(*before);
  // The "&" is needed only after a before part. The std::string around "limit=" matters: the
  // conditional yields a char pointer, and adding a second literal to that would not compile. The
  // test is on the optional, not the number, so a limit of 0 is sent as well.
  if (limit) query += (query.empty() ? "" : "&") + std::string("limit=") + std::to_string(*limit);
  if (!query.empty()) path += "?" + query;
  co_return co_await get_record<std::vector<Message>>(*this, std::move(path));
}

// The path is the one messages() reads from; only the method differs. Of the stored message just
// its id comes back.
awaitable<SdkResult<MessageId>> ApiClient::send_message(ChannelId channel, NewMessage message) const {
  co_return co_await post_created<MessageId>(*this, "/channels/" + dec(channel) + "/messages", message.to_json());
}

// Channel, message and emoji are all named by the path, so no body is sent. Adding and removing
// share reaction_path and differ only in the method, which keeps both pointed at the same
// resource.
awaitable<SdkResult<void>> ApiClient::add_reaction(ChannelId channel, MessageId message, ReactionEmoji emoji) const {
  co_return co_await send_empty("PUT", reaction_path(channel, message, emoji));
}

awaitable<SdkResult<void>> ApiClient::remove_reaction(ChannelId channel, MessageId message,
                                                      ReactionEmoji emoji) const {
  co_return co_await send_empty("DELETE", reaction_path(channel, message, emoji));
}

// ---------------------------------------------------------------------------------------
// Conversation devices and direct conversations

awaitable<SdkResult<std::vector<DeviceInfo>>> ApiClient::get_devices(std::string path) const {
  // The common part of devices and member_devices, which differ only in the path they pass.
  co_return co_await get_record<std::vector<DeviceInfo>>(*this, std::move(path));
}

awaitable<SdkResult<std::vector<DeviceInfo>>> ApiClient::devices() const { co_return co_await get_devices("/devices"); }

awaitable<SdkResult<std::vector<DeviceInfo>>> ApiClient::member_devices(UserId member) const {
  co_return co_await get_devices("/members/" + dec(member) + "/devices");
}

// Sends the signature key and the first key packages in one object. key_packages_field writes into
// an open object, so it has to come after begin_object and before end_object.
awaitable<SdkResult<DeviceId>> ApiClient::register_device(wire::Bytes signature_key,
                                                          std::vector<wire::Bytes> key_packages) const {
  wire::JsonWriter w;
  w.begin_object().field("signature_key", wire::base64_encode(signature_key));
  key_packages_field(w, key_packages);
  w.end_object();
  co_return co_await post_created<DeviceId>(*this, "/devices", w.take());
}

// The same "key_packages" array as in register_device, but for a device that already has an id and
// without a signature key.
awaitable<SdkResult<void>> ApiClient::upload_key_packages(DeviceId device,
                                                          std::vector<wire::Bytes> key_packages) const {
  wire::JsonWriter w;
  w.begin_object();
  key_packages_field(w, key_packages);
  w.end_object();
  co_return co_await send_empty("POST", "/devices/" + dec(device) + "/key-packages", w.take());
}

// The ids are written as bare numbers in the caller's order, with duplicates kept. The answer is
// returned as read; its length is not compared with the number of devices asked for, so callers
// should match entries by content and not by position.
awaitable<SdkResult<std::vector<ClaimedKeyPackage>>> ApiClient::claim_key_packages(
    std::vector<DeviceId> devices) const {
  wire::JsonWriter w;
  w.begin_object().key("devices").begin_array();
  for (DeviceId d : devices) w.value(d.value);
  w.end_array().end_object();
  co_return co_await post_record<std::vector<ClaimedKeyPackage>>(*this, "/key-packages/claim", w.take());
}

// The new conversation comes back as a ChannelId, the id type that post_commit, commits and
// leave_conversation then take.
awaitable<SdkResult<ChannelId>> ApiClient::create_conversation(NewConversation conversation) const {
  co_return co_await post_created<ChannelId>(*this, "/conversations", conversation.to_json());
}

awaitable<SdkResult<void>> ApiClient::post_commit(ChannelId conversation, NewCommit commit) const {
  co_return co_await send_empty("POST", "/conversations/" + dec(conversation) + "/commits", commit.to_json());
}

// Unlike the optional paging of messages(), from is a plain number and is in the query each time,
// so starting at zero is sent as "?from=0".
awaitable<SdkResult<std::vector<CommitEntry>>> ApiClient::commits(ChannelId conversation, std::uint64_t from) const {
  co_return co_await get_record<std::vector<CommitEntry>>(
      *this, "/conversations/" + dec(conversation) + "/commits?from=" + std::to_string(from));
}

// The path ends in "members/me", so no user id is passed and the call can only name the account
// that makes it.
awaitable<SdkResult<void>> ApiClient::leave_conversation(ChannelId conversation) const {
  co_return co_await send_empty("DELETE", "/conversations/" + dec(conversation) + "/members/me");
}

// ---------------------------------------------------------------------------------------
// Roles

awaitable<SdkResult<RoleId>> ApiClient::create_role(NewRole role) const {
  co_return co_await post_created<RoleId>(*this, "/roles", role.to_json());
}

// Sends just the fields that are set. A role's position is not among those RoleUpdate writes;
// moving a role goes through move_role.
awaitable<SdkResult<void>> ApiClient::update_role(RoleId role, RoleUpdate update) const {
  co_return co_await send_empty("PATCH", "/roles/" + dec(role), update.to_json());
}

awaitable<SdkResult<void>> ApiClient::move_role(RoleId role, std::optional<RoleId> before) const {
  co_return co_await send_empty("POST", "/roles/" + dec(role) + "/move", object_of_id("before", before));
}

awaitable<SdkResult<void>> ApiClient::delete_role(RoleId role) const {
  co_return co_await send_empty("DELETE", "/roles/" + dec(role));
}

// Granting and withdrawing share one path and one body and differ only in the method. The role and
// its scope are therefore in the body of the DELETE too, and dropping that body would leave the
// role to remove unnamed.
awaitable<SdkResult<void>> ApiClient::set_member_role(UserId member, RoleAssignment assignment, bool assigned) const {
  co_return co_await send_empty(assigned ? "POST" : "DELETE", "/members/" + dec(member) + "/roles",
                                role_assignment_body(assignment));
}

// ---------------------------------------------------------------------------------------
// Server settings and custom emoji

awaitable<SdkResult<void>> ApiClient::update_server(UpdateServer update) const {
  co_return co_await send_empty("PATCH", "/server", update.to_json());
}

// No password is sent as null, while an empty string is sent as "", so the two stay distinct on
// the wire. A missing key is never produced.
awaitable<SdkResult<void>> ApiClient::set_server_password(std::optional<std::string> password) const {
  wire::JsonWriter w;
  w.begin_object().key("password");
  if (password) w.value(*password);
  else w.null();
  w.end_object();
  co_return co_await send_empty("PUT", "/server/password", w.take());
}

// The file is given by its id, so it has to be uploaded first; upload_file returns the FileId to
// pass here.
awaitable<SdkResult<EmojiId>> ApiClient::create_emoji(std::string name, FileId file) const {
  wire::JsonWriter w;
  w.begin_object().field("name", name).field("file", file.value).end_object();
  co_return co_await post_created<EmojiId>(*this, "/emojis", w.take());
}

awaitable<SdkResult<void>> ApiClient::rename_emoji(EmojiId emoji, std::string name) const {
  co_return co_await send_empty("PATCH", "/emojis/" + dec(emoji), object_of("name", name));
}

awaitable<SdkResult<void>> ApiClient::delete_emoji(EmojiId emoji) const {
  co_return co_await send_empty("DELETE", "/emojis/" + dec(emoji));
}

// ---------------------------------------------------------------------------------------
// Moderation

awaitable<SdkResult<void>> ApiClient::kick_member(UserId member, std::optional<std::string> reason) const {
  co_return co_await send_empty("POST", "/members/" + dec(member) + "/kick", reason_body(reason));
}

// Sends no body at all, where kick_member sends at least an empty object.
awaitable<SdkResult<void>> ApiClient::disconnect_member(UserId member) const {
  co_return co_await send_empty("POST", "/members/" + dec(member) + "/disconnect");
}

// Both flags go out on each call, so a caller that means to change one must also pass the value
// the other is to keep.
awaitable<SdkResult<void>> ApiClient::moderate_voice(UserId member, bool muted, bool deafened) const {
  wire::JsonWriter w;
  w.begin_object().field("muted", muted).field("deafened", deafened).end_object();
  co_return co_await send_empty("PUT", "/members/" + dec(member) + "/voice", w.take());
}

// The channel is a plain id, not an optional, so this call cannot express "no channel"; its path
// is one level below that of moderate_voice, whose flags it does not send.
awaitable<SdkResult<void>> ApiClient::move_member_voice(UserId member, ChannelId channel) const {
  co_return co_await send_empty("PUT", "/members/" + dec(member) + "/voice/channel",
                                object_of("channel", channel.value));
}

// The member is named in the path and the body holds only the reason, so unban_member can address
// the same path without a body.
awaitable<SdkResult<void>> ApiClient::ban_member(UserId member, std::optional<std::string> reason) const {
  co_return co_await send_empty("PUT", "/bans/" + dec(member), reason_body(reason));
}

awaitable<SdkResult<void>> ApiClient::unban_member(UserId member) const {
  co_return co_await send_empty("DELETE", "/bans/" + dec(member));
}

awaitable<SdkResult<std::vector<ModerationEntry>>> ApiClient::moderation_log() const {
  co_return co_await get_record<std::vector<ModerationEntry>>(*this, "/moderation-log");
}

// ---------------------------------------------------------------------------------------
// Files

awaitable<SdkResult<FileId>> ApiClient::upload_file(std::string name, std::string bytes,
                                                   std::function<void(const TransferProgress&)> progress) const {
  // This does not go through post_record, because the request must be changed between build and
  // sending: it needs a progress callback, its own headers and a raw body that is not JSON.
  auto request = build("POST", "/files");
  // Only a built request can be filled in. A failed one skips this block and still goes to
  // send_checked, whose error is then returned like that of a failed transfer.
  if (request) {
    request->progress = std::move(progress);
    request->transfer = true;
    // libcurl drops a header written "name:" with no value; "name;" sends it empty.
    std::string encoded = percent_encode(name);
    // The encoded name is plain ASCII without spaces or line breaks, so it stays one header line:
    // "a b.txt" is sent as "x-filename: a%20b.txt".
    request->headers.push_back(encoded.empty() ? std::string("x-filename;") : "x-filename: " + encoded);
    request->headers.emplace_back("Content-Type: application/octet-stream");
    // The content is moved, not copied, which matters for large files.
    request->body = std::move(bytes);
  }
  auto answer = co_await send_checked(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // No special case for 204: only a Created answer is a result.
  auto created = wire::read_text<Created>(answer->body);
  // The error is built with the URL of the answer and the reader's own error, so it tells both
  // which request failed and why its text did not read as Created.
  if (!created) co_return std::unexpected(unreadable_body(answer->url, created.error()));
  co_return FileId(created->id);
}

awaitable<SdkResult<std::vector<FileEntry>>> ApiClient::files() const {
  co_return co_await get_record<std::vector<FileEntry>>(*this, "/files");
}

awaitable<SdkResult<StorageUsage>> ApiClient::storage_usage() const {
  co_return co_await get_record<StorageUsage>(*this, "/files/usage");
}

awaitable<SdkResult<void>> ApiClient::delete_file(FileId file) const {
  co_return co_await send_empty("DELETE", "/files/" + dec(file));
}

}  // namespace korvane::sdk
