// The commands that add, list, query, restart and remove instances: connect, restore,
// get_state, reconnect_instance and disconnect.

#include "korvane/desktop/account.hpp"
#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/instances.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/desktop/replies.hpp"
#include "korvane/desktop/session.hpp"
#include "korvane/desktop/view.hpp"
#include "korvane/desktop/voice_manager.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::desktop {

namespace asio = boost::asio;


namespace {

// Takes the client by value so that the coroutine owns it: the instance it came from may be gone
// before the request is sent.
asio::awaitable<void> logout_quietly(sdk::ApiClient client) { (void)co_await client.logout(); }

// Ends a session at the server without waiting for it; whatever the server answers is
// dropped without a log line.
void logout_in_background(const Sessions& sessions, sdk::ApiClient client) {
  // The registry keeps the task's handle, so shutdown can still abort it and wait for its end.
  sessions.instances.spawn_background(logout_quietly(std::move(client)));
}

// A trimmed optional text; none when nothing remains.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  // For example, "  abc " gives "abc", while "   " gives none, the same as an absent argument.
  if (!text) return std::nullopt;
  const std::string_view t = wire::unicode::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The arguments as the UI sent them. server_url is what the user typed; accounts are compared and
// saved by the client's base_url, which discover settles.
struct ConnectArgs {
  std::string server_url;
  std::string username;
  std::string password;
  bool register_account = false;
  std::optional<std::string> setup_token;
  std::optional<std::string> invite;
  std::optional<std::string> server_password;
  bool remember = false;
};

std::expected<ConnectArgs, std::string> read_connect_args(const Args& args) {
  ConnectArgs out;
  auto text = [&](std::string_view key, std::string& into) -> std::expected<void, std::string> {
    auto v = args.required<std::string>(key);
    if (!v) return std::unexpected(v.error());
    into = std::move(*v);
    return {};
  };
  auto optional_text = [&](std::string_view key, std::optional<std::string>& into) -> std::expected<void, std::string> {
    auto v = args.optional<std::string>(key);
    if (!v) return std::unexpected(v.error());
    into = std::move(*v);
    return {};
  };
  auto flag = [&](std::string_view key, bool& into) -> std::expected<void, std::string> {
    auto v = args.required<bool>(key);
    if (!v) return std::unexpected(v.error());
    into = *v;
    return {};
  };
  // All the readers run while this list is built, from left to right, before the loop looks at the
  // first result. With several bad arguments the one listed first is reported.
  for (auto read : {text("serverUrl", out.server_url), text("username", out.username), text("password", out.password),
                    flag("register", out.register_account), optional_text("setupToken", out.setup_token),
                    optional_text("invite", out.invite), optional_text("serverPassword", out.server_password),
                    flag("remember", out.remember)}) {
    if (!read) return std::unexpected(read.error());
  }
  return out;
}

// Signs in or registers, opens the gateway, and only then touches the registry. Any failure up to
// that point rejects the call and leaves an existing instance of the same account running.
asio::awaitable<Reply> connect(const Sessions& sessions, Args args) {
  auto read = read_connect_args(args);
  if (!read) co_return reject_text(read.error());
  ConnectArgs a = std::move(*read);
  Instances& instances = sessions.instances;
  const SessionOptions& options = instances.options();

  sdk::DiscoverOptions discover{options.http, options.srv};
  auto found = co_await sdk::ApiClient::discover(a.server_url, std::move(discover));
  if (!found) co_return reject(UiError::from_sdk(found.error()));
  sdk::ApiClient client = std::move(*found);
  log_debug(kTargetClient, "{} bei {}", a.register_account ? "Registrierung" : "Anmeldung", client.base_url);

  sdk::SdkResult<void> signed_in;
  if (a.register_account) {
    sdk::RegisterRequest request{a.username, a.password, trimmed(a.setup_token), trimmed(a.invite), std::nullopt,
                                 std::nullopt};
    // Not trimmed, unlike the setup token and the invite, since spaces can belong to a password.
    // An empty text counts as no password.
    if (a.server_password && !a.server_password->empty()) request.server_password = a.server_password;
    signed_in = co_await client.register_account(std::move(request));
  } else {
    signed_in = co_await client.login(a.username, a.password);
  }
  if (!signed_in) co_return reject(UiError::from_sdk(signed_in.error()));

  auto gateway = co_await sdk::Gateway::connect(client, kIntents, options.gateway);
  if (!gateway) {
    // The new server session would otherwise stay open.
    logout_in_background(sessions, client);
    co_return reject(UiError::from_sdk(gateway.error()));
  }
  log_debug(kTargetClient, "Gateway verbunden ({})", client.base_url);
  // The community and its view are built before the registry lock is taken, so other commands do
  // not wait for this work.
  auto ready = gateway->take_snapshot();
  core::Community community = core::Community::from_snapshot(core::snapshot_or_empty(ready));
  const UserId me = gateway->user();
  // Built here because the community is moved into the slot below. The view owns its data, so the
  // reply can be written from it even when the new session has already changed the community.
  const View view = build_view(community, me);

  AccountInfo info;
  // Finding the old instance, replacing it and queueing the save happen under one lock, so no
  // other command sees the account missing or twice in between.
  instances.locked([&](Instances::Map& map) {
    // The same account: same base URL and user name, byte for byte. Of two (restore may
    // have made duplicates) the one with the lower id is replaced.
    std::optional<InstanceId> same;
    for (const auto& [id, entry] : map) {
      // With the same account under ids 3 and 5, 3 is chosen whatever the map's order, and 5
      // stays.
      if (entry.server_url == client.base_url && entry.username == a.username && (!same || id < *same)) same = id;
    }
    InstanceId id = 0;
    if (same) {
      // The old session is stopped and signed out at the server. The new instance takes over its
      // id, so the UI's references to that id stay valid.
      auto node = map.extract(*same);
      node.mapped().task.abort();
      logout_in_background(sessions, std::move(node.mapped().client));
      id = *same;
    } else {
      id = instances.next_id();
    }
    auto slot = std::make_shared<CommunitySlot>();
    slot->state = CommunitySlot::State{std::move(community), me};
    auto device = std::make_shared<DeviceSlot>();
    // The task is left empty here and filled on the next line. The entry and the session share the
    // two slots, which is how get_state sees what the session writes.
    Instance entry{client, client.base_url, a.username, view.name, id, a.remember, slot, device, {}};
    entry.task = spawn_session(sessions, id, client, slot, device, std::move(*gateway));
    // Taken before the entry is moved into the map.
    info = AccountInfo::of(entry);
    map.emplace(id, std::move(entry));
    std::vector<SavedSignIn> removed;
    // Without "remember", an earlier saved sign-in of this account must go too. The address and
    // the user name are enough to name it.
    if (!a.remember) removed.push_back({client.base_url, a.username, std::nullopt, std::nullopt});
    // Must follow the emplace: the save lists what is in the map, and the new instance would be
    // left out otherwise.
    instances.save_locked(map, std::move(removed));
  });
  // The reply waits until the save is done. The wait is outside the registry lock, which other
  // commands need meanwhile.
  co_await instances.saved().flush();

  wire::JsonWriter w;
  w.begin_object().key("info");
  info.serialize(w);
  w.key("view");
  view.serialize(w);
  w.end_object();
  co_return json_reply(w.str());
}

// Turns the saved sign-ins into instances on the first call and lists all instances on every call.
// It does not wait for any of them to connect; their sessions report that through events.
asio::awaitable<Reply> restore(const Sessions& sessions) {
  Instances& instances = sessions.instances;
  // An awaitable lock, held across the file read: a second call made meanwhile waits here, then
  // finds the work done and lists the same instances.
  auto restoring = co_await instances.restoring.lock();
  if (!instances.restored) {
    // Set before the file is read: later calls never read it, whatever happens next.
    instances.restored = true;
    std::vector<PendingSignIn> pending = co_await instances.saved().pending();
    instances.locked([&](Instances::Map& map) {
      log_debug(kTargetClient, "{} gespeicherte Anmeldung(en) gefunden", pending.size());
      std::vector<std::uint64_t> adopted;
      for (auto& p : pending) {
        // An entry skipped in this loop is not adopted, so later saves leave it in the file as it
        // is. One bad entry does not stop the others.
        auto client = sdk::ApiClient::create(p.sign_in.server_url, instances.options().http);
        if (!client) {
          log_warn(kTargetClient, "Gespeicherte Anmeldung mit ungültiger Adresse übersprungen");
          continue;
        }
        if (!p.sign_in.token) {
          log_warn(kTargetClient, "Gespeicherte Anmeldung ohne Sitzungsschlüssel übersprungen ({}), neue Anmeldung nötig",
                   p.token_error.empty() ? std::string("kein Eintrag im Schlüsselbund") : p.token_error);
          continue;
        }
        // Must be set before the client is copied into the entry and the session, as both copies
        // need the token.
        client->token = std::move(p.sign_in.token);
        const InstanceId id = instances.next_id();
        auto slot = std::make_shared<CommunitySlot>();
        auto device = std::make_shared<DeviceSlot>();
        // The name is the one saved last and may be missing; the first state the session sends
        // brings it up to date.
        Instance entry{*client, client->base_url, std::move(p.sign_in.username), std::move(p.sign_in.name), id, true,
                       slot, device, {}};
        entry.task = spawn_session(sessions, id, *client, slot, device, std::nullopt);
        map.emplace(id, std::move(entry));
        adopted.push_back(p.key);
      }
      // Called while the registry is still locked, so no save can come between adding the
      // instances and adopting their entries.
      instances.saved().adopt(std::move(adopted));
    });
  }
  wire::JsonWriter w;
  w.begin_array();
  for (const auto& info : instances.list()) info.serialize(w);
  w.end_array();
  co_return json_reply(w.str());
}

// Null means the instance exists but has no community yet, as after restore before the first
// connection. An unknown id is rejected instead.
asio::awaitable<Reply> get_state(const Sessions& sessions, Args args) {
  auto id = args.required<InstanceId>("instance");
  if (!id) co_return reject_text(id.error());
  auto slot = sessions.instances.community_for(*id);
  if (!slot) co_return reject(slot.error());
  std::optional<View> view;
  {
    // Only the copying into the view runs under the community's lock; the JSON is written after it
    // is released, so the session is not held up by it.
    std::lock_guard lock((*slot)->mutex);
    if ((*slot)->state) view = build_view((*slot)->state->community, (*slot)->state->me);
  }
  if (!view) co_return wire::Value(nullptr);
  co_return json_reply(view->to_json());
}

// Restarts the session task and keeps the rest of the instance. As both slots stay, get_state goes
// on answering with the last known community while the new task connects.
asio::awaitable<Reply> reconnect_instance(const Sessions& sessions, Args args) {
  auto id = args.required<InstanceId>("instance");
  if (!id) co_return reject_text(id.error());
  const bool found = sessions.instances.locked([&](Instances::Map& map) {
    auto it = map.find(*id);
    if (it == map.end()) return false;
    Instance& entry = it->second;
    // Must come before the assignment, which replaces the handle of the old task.
    entry.task.abort();
    entry.task = spawn_session(sessions, entry.id, entry.client, entry.community, entry.device, std::nullopt);
    return true;
  });
  if (!found) co_return reject(UiError(ErrorCode::not_connected));
  co_return wire::Value(nullptr);
}

// Signs an instance out and forgets it. An unknown id is no error: the extract gives nothing, the
// save is queued all the same, and the reply is null.
asio::awaitable<Reply> disconnect(const Sessions& sessions, Args args) {
  auto id = args.required<InstanceId>("instance");
  if (!id) co_return reject_text(id.error());
  // Awaited first, while the instance is still registered and its session still runs.
  co_await sessions.voice.remove_instance(*id);
  Instances& instances = sessions.instances;
  auto removed = instances.locked([&](Instances::Map& map) {
    std::optional<Instance> out;
    if (auto node = map.extract(*id)) out = std::move(node.mapped());
    std::vector<SavedSignIn> forgotten;
    // Only a remembered instance has a saved sign-in to forget.
    if (out && out->remembered) forgotten.push_back({out->server_url, out->username, std::nullopt, std::nullopt});
    instances.save_locked(map, std::move(forgotten));
    return out;
  });
  if (removed) {
    // Stops the session at its current wait; its requests in flight end with it.
    removed->task.abort();
    // Not awaited: a server that does not answer must not hold up the sign-out.
    logout_in_background(sessions, std::move(removed->client));
  }
  co_await instances.saved().flush();
  co_return wire::Value(nullptr);
}

}  // namespace

// The handlers capture Sessions by value, which copies its references, not what they refer to. The
// coroutines refer to the copy inside the handler, so a handler must stay alive while a call of it
// runs.
void register_session_commands(Dispatcher& d, const Sessions& sessions) {
  d.add_async("connect", [sessions](Args a) { return connect(sessions, std::move(a)); });
  d.add_async("restore", [sessions](Args) { return restore(sessions); });
  d.add_async("get_state", [sessions](Args a) { return get_state(sessions, std::move(a)); });
  d.add_async("reconnect_instance", [sessions](Args a) { return reconnect_instance(sessions, std::move(a)); });
  d.add_async("disconnect", [sessions](Args a) { return disconnect(sessions, std::move(a)); });
  register_account_commands(d, sessions.instances);
}

}  // namespace korvane::desktop
