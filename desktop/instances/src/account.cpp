/*
 * Forwards account requests from the UI to the server of one instance. A handler reads its own
 * arguments first, then gets a copy of the instance's client through client_of, and awaits the
 * request on that copy, so the registry is not locked while the server answers. A failed request
 * becomes a rejection carrying the SDK's error; a request without a result answers null. Nothing
 * here changes the registry or the saved sign-ins.
 */
#include "korvane/desktop/account.hpp"

#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/instances.hpp"

namespace korvane::desktop {

namespace asio = boost::asio;

namespace {

Reply failed(const sdk::SdkError& error) { return reject(UiError::from_sdk(error)); }

Reply done(const sdk::SdkResult<void>& result) {
  if (!result) return failed(result.error());
  return wire::Value(nullptr);
}

// The client of the call's instance, or the call's rejection. Read after the other arguments:
// an unreadable argument rejects the call before any lookup.
std::expected<sdk::ApiClient, Reply> client_of(Instances& instances, const Args& args) {
  // Two kinds of rejection leave here: a plain text for an unreadable id, and a UiError when no
  // instance has that id.
  auto id = args.required<InstanceId>("instance");
  if (!id) return std::unexpected(reject_text(id.error()));
  auto client = instances.client_for(*id);
  if (!client) return std::unexpected(reject(client.error()));
  return std::move(*client);
}

// The arguments are taken by value because the coroutine keeps running after the caller has
// returned. Both passwords are moved into the request and not kept here.
asio::awaitable<Reply> change_password(Instances& instances, Args args) {
  auto current = args.required<std::string>("current");
  if (!current) co_return reject_text(current.error());
  auto next = args.required<std::string>("new");
  if (!next) co_return reject_text(next.error());
  auto client = client_of(instances, args);
  if (!client) co_return std::move(client.error());
  co_return done(co_await client->change_password(std::move(*current), std::move(*next)));
}

asio::awaitable<Reply> sessions(Instances& instances, Args args) {
  auto client = client_of(instances, args);
  if (!client) co_return std::move(client.error());
  auto list = co_await client->sessions();
  if (!list) co_return failed(list.error());
  wire::Array out;
  out.reserve(list->size());
  // The reply is an array in the order the server gave; an empty list gives an empty array, not
  // null.
  for (const auto& s : *list) {
    out.emplace_back(wire::Object{{"id", s.id}, {"created_ms", s.created_ms}, {"current", s.current}});
  }
  co_return wire::Value(std::move(out));
}

asio::awaitable<Reply> end_session(Instances& instances, Args args) {
  auto session = args.required<std::uint64_t>("id");
  if (!session) co_return reject_text(session.error());
  auto client = client_of(instances, args);
  if (!client) co_return std::move(client.error());
  co_return done(co_await client->end_session(*session));
}

asio::awaitable<Reply> delete_account(Instances& instances, Args args) {
  auto password = args.required<std::string>("password");
  if (!password) co_return reject_text(password.error());
  auto client = client_of(instances, args);
  if (!client) co_return std::move(client.error());
  co_return done(co_await client->delete_account(std::move(*password)));
}

}  // namespace

// The handlers hold a reference to the registry, so it must outlive the dispatcher's use of them.
void register_account_commands(Dispatcher& d, Instances& instances) {
  d.add_async("account_change_password", [&instances](Args a) { return change_password(instances, std::move(a)); });
  d.add_async("account_sessions", [&instances](Args a) { return sessions(instances, std::move(a)); });
  d.add_async("account_end_session", [&instances](Args a) { return end_session(instances, std::move(a)); });
  d.add_async("account_delete", [&instances](Args a) { return delete_account(instances, std::move(a)); });
}

}  // namespace korvane::desktop
