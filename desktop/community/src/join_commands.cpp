/*
 * Answers the join commands, which run before the user has an account. Apart from join_take, which
 * empties the pending links, each reads its arguments, finds a server from the session options,
 * sends it a request and turns the result into a reply. join_resolve walks the candidate addresses
 * itself, while the two commands for typed addresses leave that to discover. Argument errors are
 * returned before any server is contacted.
 */
#include <boost/asio/awaitable.hpp>

#include "korvane/desktop/instances.hpp"
#include "korvane/desktop/links.hpp"
#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/instances.hpp"
#include "korvane/desktop/invite_link.hpp"
#include "korvane/desktop/join.hpp"
#include "korvane/desktop/replies.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::desktop {

namespace asio = boost::asio;

namespace {

Reply preview_reply(const sdk::InstanceInfo& info) {
  wire::JsonWriter w;
  info.serialize(w);
  return json_reply(w.str());
}

asio::awaitable<Reply> join_take(PendingLinks& pending) {
  wire::Array links;
  // take() has already emptied the store, so these links are handed out once and a second call
  // returns only later arrivals.
  for (auto& link : pending.take()) links.emplace_back(std::move(link));
  co_return wire::Value(std::move(links));
}

asio::awaitable<Reply> join_resolve(const SessionOptions& options, Args args) {
  auto link = args.required<std::string>("link");
  if (!link) co_return reject_text(link.error());
  auto parsed = join::parse_invite_link(*link);
  if (!parsed) {
    // A plain-http link to a server abroad says why; any other text is no invite link at all.
    UiError refused(ErrorCode::invite_link_invalid);
    // Stays empty unless the link failed solely for being plain http to a distant host, so the
    // page can tell the two cases apart.
    refused.detail = join::invite_link_refusal(*link);
    co_return reject(std::move(refused));
  }

  // An explicit scheme pins the server to that one URL; a client link lets the resolution
  // choose (SRV, then https, then http on this machine).
  const std::string_view text = wire::unicode::trim_white_space(*link);
  std::string address = parsed->host;
  if (text.starts_with("https://")) address = "https://" + parsed->host;
  else if (text.starts_with("http://")) address = "http://" + parsed->host;

    auto candidates = co_await sdk::resolve_candidates(address, options.srv);
  if (!candidates) co_return sdk_failure(candidates.error());

  // Returned as it is when the list is empty or no candidate yields a client; otherwise the latest
  // request failure replaces it.
  UiError last(ErrorCode::unreachable);
  for (const std::string& candidate : *candidates) {
    auto client = sdk::ApiClient::create(candidate, options.http);
    if (!client) continue;
    // The code goes along with the request, so any failed answer, not only a failed connection,
    // moves on to the next candidate. The first success ends the loop.
    auto info = co_await client->instance_info(parsed->code);
    if (!info) {
      last = UiError::from_sdk(info.error());
      continue;
    }
    wire::JsonWriter w;
    // server_url is the base URL of the candidate that answered, which can differ from the host in
    // the link.
    w.begin_object().field("server_url", client->base_url).field("code", parsed->code).key("preview");
    info->serialize(w);
    w.end_object();
    co_return json_reply(w.str());
  }
  co_return reject(last);
}

asio::awaitable<sdk::SdkResult<sdk::ApiClient>> discover(const SessionOptions& options, std::string address) {
    sdk::DiscoverOptions discover{options.http, options.srv};
  co_return co_await sdk::ApiClient::discover(std::move(address), std::move(discover));
}

asio::awaitable<Reply> join_preview(const SessionOptions& options, Args args) {
  auto server_url = args.required<std::string>("serverUrl");
  if (!server_url) co_return reject_text(server_url.error());
  auto invite = args.optional<std::string>("invite");
  if (!invite) co_return reject_text(invite.error());

  auto client = co_await discover(options, std::move(*server_url));
  if (!client) co_return sdk_failure(client.error());
  // Sent as typed: the server reads the code its own way.
  std::optional<std::string> code;
  // The outer result was checked above; this tests whether an invite was given at all. One of only
  // white space leaves code unset, so the preview is requested without an invite.
  if (*invite) {
    std::string_view trimmed = wire::unicode::trim_white_space(**invite);
    if (!trimmed.empty()) code = std::string(trimmed);
  }
  auto info = co_await client->instance_info(std::move(code));
  if (!info) co_return sdk_failure(info.error());
  co_return preview_reply(*info);
}

asio::awaitable<Reply> join_check_setup(const SessionOptions& options, Args args) {
  auto server_url = args.required<std::string>("serverUrl");
  if (!server_url) co_return reject_text(server_url.error());
  auto token = args.required<std::string>("setupToken");
  if (!token) co_return reject_text(token.error());

  auto client = co_await discover(options, std::move(*server_url));
  if (!client) co_return sdk_failure(client.error());
  co_return null_or_failure(co_await client->check_setup(std::string(wire::unicode::trim_white_space(*token))));
}

}  // namespace

// The handlers keep references, and the coroutines use them after suspending, so options and
// pending must outlive the registered commands and every call still running.
void register_join_commands(Dispatcher& d, const SessionOptions& options, PendingLinks& pending) {
  d.add_async("join_take", [&pending](Args) { return join_take(pending); });
  d.add_async("join_resolve", [&options](Args a) { return join_resolve(options, std::move(a)); });
  d.add_async("join_preview", [&options](Args a) { return join_preview(options, std::move(a)); });
  d.add_async("join_check_setup", [&options](Args a) { return join_check_setup(options, std::move(a)); });
}

}  // namespace korvane::desktop
