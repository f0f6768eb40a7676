// The administration commands. Each reads its arguments in order (the first unreadable one
// rejects the call before anything else happens), looks up the instance, sends one request
// and answers null, a new id or the records as this client writes them.
#include <boost/asio/awaitable.hpp>

#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/instances.hpp"
#include "korvane/desktop/invite_link.hpp"
#include "korvane/desktop/replies.hpp"
#include "korvane/desktop/server_admin.hpp"

namespace korvane::desktop {

namespace asio = boost::asio;

namespace {

// Reads arguments in order; after the first failure the later reads are skipped and the
// call is rejected with that failure's text.
class ArgReader {
 public:
  // Keeps a reference, not a copy: the Args must outlive the reader. The commands below take
  // theirs by value, so they stay in the coroutine's frame for as long as the reader does.
  explicit ArgReader(const Args& args) : args_(args) {}

  // Gives a default-constructed T after a failure, so a command can read all its arguments in a
  // row without a check after each. Such a placeholder must not reach a request; with_client or an
  // explicit failed() stands between.
  template <class T>
  T required(std::string_view key) {
    if (error_) return T{};
    auto v = args_.required<T>(key);
    if (!v) {
      error_ = std::move(v.error());
      return T{};
    }
    return std::move(*v);
  }

  // Absent and null alike give none.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    // Gives none for a failed read too; only failed() tells that apart from an absent argument.
    if (error_) return std::nullopt;
    auto v = args_.optional<T>(key);
    if (!v) {
      error_ = std::move(v.error());
      return std::nullopt;
    }
    return std::move(*v);
  }

  bool failed() const { return error_.has_value(); }
  // Precondition: failed() is true. Without a stored error the dereference is undefined behaviour.
  Reply rejection() const { return reject_text(*error_); }

 private:
  const Args& args_;
  std::optional<std::string> error_;
};

// The instance's client, or the call's rejection (not_connected, not logged).
std::expected<sdk::ApiClient, Reply> client_of(Instances& instances, InstanceId id) {
  // The client is handed over by value: with_client keeps it in its own frame while the request is
  // suspended.
  auto client = instances.client_for(id);
  if (!client) return std::unexpected(reject(client.error()));
  return std::move(*client);
}

// Writes a list of records with `write` into a JSON array answer.
template <class T, class Write>
Reply list_reply(const sdk::SdkResult<std::vector<T>>& list, Write write) {
  // A failed request answers as a whole; an empty list answers []. The answer is built without
  // suspending, so the callers can pass the result of co_await directly as a temporary.
  if (!list) return sdk_failure(list.error());
  wire::JsonWriter w;
  w.begin_array();
  for (const T& item : *list) write(item, w);
  w.end_array();
  return json_reply(w.str());
}

// Runs `op` with the instance's client once the arguments have been read.
template <class Op>
asio::awaitable<Reply> with_client(Instances& instances, const ArgReader& reader, InstanceId id, Op op) {
  // Arguments first, instance second: a call with both an unreadable argument and an unknown
  // instance is rejected for the argument. The id may be a placeholder until this check has
  // passed.
  if (reader.failed()) co_return reader.rejection();
  auto client = client_of(instances, id);
  if (!client) co_return std::move(client.error());
  // The op and the client both live in this frame until the request has finished. Commands await
  // with_client in turn, which is why their lambdas may capture the commands' own locals by
  // reference.
  co_return co_await op(*client);
}

// A request of the client that answers nothing.
template <class... Params>
using Call = asio::awaitable<sdk::SdkResult<void>> (sdk::ApiClient::*)(Params...) const;

// A command that names one object by its id under `key` and answers null.
template <class IdType>
asio::awaitable<Reply> by_id(Instances& instances, Args args, std::string_view key, Call<IdType> call) {
  // The instance is read before the object, so when both are unreadable the rejection is about the
  // instance. Call ties the type of the id to the method's parameter: a method that takes another
  // id type does not compile here.
  ArgReader r(args);
  const auto id = r.required<InstanceId>("instance");
  const auto object = r.required<IdType>(key);
  co_return co_await with_client(instances, r, id, [object, call](sdk::ApiClient& c) -> asio::awaitable<Reply> {
    co_return null_or_failure(co_await (c.*call)(object));
  });
}

// A command on a member with an optional reason (kick, ban); the reason is sent unchanged.
asio::awaitable<Reply> with_reason(Instances& instances, Args args, Call<UserId, std::optional<std::string>> call) {
  ArgReader r(args);
  const auto id = r.required<InstanceId>("instance");
  const auto user = r.required<UserId>("user");
  auto reason = r.optional<std::string>("reason");
  // The reason is captured by reference and moved out, which relies on with_client running the
  // lambda at most once while this frame waits.
  co_return co_await with_client(instances, r, id, [user, &reason, call](sdk::ApiClient& c) -> asio::awaitable<Reply> {
    co_return null_or_failure(co_await (c.*call)(user, std::move(reason)));
  });
}

// ---------------------------------------------------------------------------------------
// Invites

asio::awaitable<Reply> invites_list(Instances& instances, Args args) {
  ArgReader r(args);
  const auto id = r.required<InstanceId>("instance");
  co_return co_await with_client(instances, r, id, [](sdk::ApiClient& c) -> asio::awaitable<Reply> {
    co_return list_reply(co_await c.invites(), sdk::serialize_invite);
  });
}

asio::awaitable<Reply> invites_create(Instances& instances, Args args) {
  ArgReader r(args);
  const auto id = r.required<InstanceId>("instance");
  sdk::NewInvite invite;
  // Each limit is independent: one left out or null stays none in the request. An unreadable one
  // rejects the call and the remaining reads are skipped, so a half-filled invite is never sent.
  invite.expires_in_ms = r.optional<std::uint64_t>("expiresInMs");
  invite.max_uses = r.optional<std::uint32_t>("maxUses");
  invite.role = r.optional<RoleId>("role");
  co_return co_await with_client(instances, r, id, [&invite](sdk::ApiClient& c) -> asio::awaitable<Reply> {
    auto created = co_await c.create_invite(invite);
    if (!created) co_return sdk_failure(created.error());
    // The code is shown once, here: it reaches no log.
    const join::ShareLinks links = join::share_links(c.base_url, created->code);
    wire::JsonWriter w;
    w.begin_object().key("invite");
    sdk::serialize_invite(created->invite, w);
    w.field("code", created->code)
        .field("client_link", links.client_link)
        .key("browser_link");
    // The key is already written, so a value must follow in both cases: the page finds
    // browser_link as null, not missing, when share_links gives none.
    if (links.browser_link) w.value(*links.browser_link);
    else w.null();
    w.end_object();
    co_return json_reply(w.str());
  });
}

// ---------------------------------------------------------------------------------------
// Bots

asio::awaitable<Reply> bots_list(Instances& instances, Args args) {
  ArgReader r(args);
  const auto id = r.required<InstanceId>("instance");
  co_return co_await with_client(instances, r, id, [](sdk::ApiClient& c) -> asio::awaitable<Reply> {
    co_return list_reply(co_await c.list_bots(), [](const sdk::Bot& b, wire::JsonWriter& w) { b.serialize(w); });
  });
}

asio::awaitable<Reply> bots_create(Instances& instances, Args args) {
  ArgReader r(args);
  const auto id = r.required<InstanceId>("instance");
  auto username = r.required<std::string>("username");
  co_return co_await with_client(instances, r, id, [&username](sdk::ApiClient& c) -> asio::awaitable<Reply> {
    auto created = co_await c.create_bot(std::move(username));
    if (!created) co_return sdk_failure(created.error());
    // The bot's token goes to the page in this answer and nowhere else.
    wire::JsonWriter w;
    created->serialize(w);
    co_return json_reply(w.str());
  });
}

// ---------------------------------------------------------------------------------------
// Custom emoji

asio::awaitable<Reply> emoji_create(Instances& instances, Args args) {
  ArgReader r(args);
  const auto id = r.required<InstanceId>("instance");
  auto name = r.required<std::string>("name");
  const auto file = r.required<FileId>("file");
  co_return co_await with_client(instances, r, id, [&name, file](sdk::ApiClient& c) -> asio::awaitable<Reply> {
    auto emoji = co_await c.create_emoji(std::move(name), file);
    if (!emoji) co_return sdk_failure(emoji.error());
    // Answers the bare id of the new emoji, without an object around it.
    co_return wire::Value(emoji->value);
  });
}

asio::awaitable<Reply> emoji_rename(Instances& instances, Args args) {
  ArgReader r(args);
  const auto id = r.required<InstanceId>("instance");
  const auto emoji = r.required<EmojiId>("emoji");
  auto name = r.required<std::string>("name");
  co_return co_await with_client(instances, r, id, [emoji, &name](sdk::ApiClient& c) -> asio::awaitable<Reply> {
    co_return null_or_failure(co_await c.rename_emoji(emoji, std::move(name)));
  });
}

// ---------------------------------------------------------------------------------------
// Member moderation and bans

asio::awaitable<Reply> member_voice_moderate(Instances& instances, Args args) {
  ArgReader r(args);
  const auto id = r.required<InstanceId>("instance");
  const auto user = r.required<UserId>("user");
  // Both flags are required, so a caller that wants to change one has to send the other as well.
  const auto muted = r.required<bool>("muted");
  const auto deafened = r.required<bool>("deafened");
  co_return co_await with_client(instances, r, id, [=](sdk::ApiClient& c) -> asio::awaitable<Reply> {
    co_return null_or_failure(co_await c.moderate_voice(user, muted, deafened));
  });
}

asio::awaitable<Reply> member_voice_move(Instances& instances, Args args) {
  ArgReader r(args);
  const auto id = r.required<InstanceId>("instance");
  const auto user = r.required<UserId>("user");
  const auto channel = r.required<ChannelId>("channel");
  co_return co_await with_client(instances, r, id, [user, channel](sdk::ApiClient& c) -> asio::awaitable<Reply> {
    co_return null_or_failure(co_await c.move_member_voice(user, channel));
  });
}

asio::awaitable<Reply> moderation_log(Instances& instances, Args args) {
  ArgReader r(args);
  const auto id = r.required<InstanceId>("instance");
  co_return co_await with_client(instances, r, id, [](sdk::ApiClient& c) -> asio::awaitable<Reply> {
    co_return list_reply(co_await c.moderation_log(),
                         [](const sdk::ModerationEntry& e, wire::JsonWriter& w) { e.serialize(w); });
  });
}

// ---------------------------------------------------------------------------------------
// Server settings and password

asio::awaitable<Reply> server_update(Instances& instances, Args args) {
  ArgReader r(args);
  const auto id = r.required<InstanceId>("instance");
  const auto value = r.required<wire::Value>("patch");
  // Checked here as well as in with_client: after a failure value is only a placeholder, and
  // read_server_patch could report an error about that instead of the first unreadable argument.
  if (r.failed()) co_return r.rejection();
  auto patch = read_server_patch(value);
  // The patch is checked before the instance is looked up, so a malformed one is rejected even
  // while not connected. args.reject gets the argument's key along with the message of the patch
  // reader.
  if (!patch) co_return reject_text(args.reject("patch", patch.error().message));
  co_return co_await with_client(instances, r, id, [&patch](sdk::ApiClient& c) -> asio::awaitable<Reply> {
    co_return null_or_failure(co_await c.update_server(std::move(*patch)));
  });
}

asio::awaitable<Reply> server_set_password(Instances& instances, Args args) {
  ArgReader r(args);
  const auto id = r.required<InstanceId>("instance");
  // The password travels in the body only; the one log line of a failure holds the error.
  auto password = r.optional<std::string>("password");
  // None and an empty string stay apart: absent or null passes none, while "" passes a present,
  // empty text.
  co_return co_await with_client(instances, r, id, [&password](sdk::ApiClient& c) -> asio::awaitable<Reply> {
    co_return null_or_failure(co_await c.set_server_password(std::move(password)));
  });
}

}  // namespace

// The table can hold only commands with the plain (Instances&, Args) signature; those that need a
// type, a key or a method pointer are added one by one below. The handlers capture instances by
// reference, so it must outlive the dispatcher's use of them.
void register_admin_commands(Dispatcher& d, Instances& instances) {
  const std::pair<std::string_view, asio::awaitable<Reply> (*)(Instances&, Args)> commands[] = {
      {"invites_list", invites_list},
      {"invites_create", invites_create},
      {"bots_list", bots_list},
      {"bots_create", bots_create},
      {"emoji_create", emoji_create},
      {"emoji_rename", emoji_rename},
      {"member_voice_moderate", member_voice_moderate},
      {"member_voice_move", member_voice_move},
      {"moderation_log", moderation_log},
      {"server_update", server_update},
      {"server_set_password", server_set_password},
  };
  for (const auto& [name, command] : commands) {
    // The function pointer is captured by value because the table is gone when this function
    // returns.
    d.add_async(name, [&instances, command](Args a) { return command(instances, std::move(a)); });
  }
  using sdk::ApiClient;
  // The string after the arguments is the key that by_id reads, and it depends on the command:
  // "invite", "bot", "emoji", and "user" for both member commands.
  d.add_async("invites_revoke",
              [&instances](Args a) { return by_id<InviteId>(instances, std::move(a), "invite", &ApiClient::revoke_invite); });
  // Bots have no id type of their own here: the id is read as a plain 64-bit number.
  d.add_async("bots_delete",
              [&instances](Args a) { return by_id<std::uint64_t>(instances, std::move(a), "bot", &ApiClient::delete_bot); });
  d.add_async("emoji_delete",
              [&instances](Args a) { return by_id<EmojiId>(instances, std::move(a), "emoji", &ApiClient::delete_emoji); });
  d.add_async("member_disconnect",
              [&instances](Args a) { return by_id<UserId>(instances, std::move(a), "user", &ApiClient::disconnect_member); });
  d.add_async("member_unban",
              [&instances](Args a) { return by_id<UserId>(instances, std::move(a), "user", &ApiClient::unban_member); });
  d.add_async("member_kick", [&instances](Args a) { return with_reason(instances, std::move(a), &ApiClient::kick_member); });
  d.add_async("member_ban", [&instances](Args a) { return with_reason(instances, std::move(a), &ApiClient::ban_member); });
}

}  // namespace korvane::desktop
