#pragma once

// What the commands on an instance share: their arguments read in declared order, the
// instance looked up after them, one request, and its answer turned into the call's reply.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "korvane/desktop/args.hpp"
#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/instances.hpp"
#include "korvane/desktop/replies.hpp"
#include "korvane/sdk/api_client.hpp"

namespace korvane::desktop::request {

// A required argument (null is refused) and an optional one (missing and null alike absent).
template <class T>
struct Required {
  using Type = T;
  std::string_view key;
};
template <class T>
struct Optional {
  using Type = std::optional<T>;
  std::string_view key;
};

template <class T>
constexpr Required<T> req(std::string_view key) {
  return {key};
}
template <class T>
constexpr Optional<T> opt(std::string_view key) {
  return {key};
}

template <class T>
std::expected<T, std::string> read_arg(const Args& args, Required<T> arg) {
  return args.required<T>(arg.key);
}
template <class T>
std::expected<std::optional<T>, std::string> read_arg(const Args& args, Optional<T> arg) {
  return args.optional<T>(arg.key);
}

// The arguments in the order given; the first that fails gives the bridge's rejection text.
template <class... Wanted>
std::expected<std::tuple<typename Wanted::Type...>, std::string> read_args(const Args& args, Wanted... wanted) {
  std::tuple<std::optional<typename Wanted::Type>...> read;
  std::string error;
  auto one = [&](auto& slot, auto arg) {
    auto v = read_arg(args, arg);
    if (!v) {
      error = std::move(v.error());
      return false;
    }
    slot.emplace(std::move(*v));
    return true;
  };
  const bool ok = std::apply([&](auto&... slots) { return (one(slots, wanted) && ...); }, read);
  if (!ok) return std::unexpected(std::move(error));
  return std::apply([](auto&... slots) { return std::tuple<typename Wanted::Type...>(std::move(*slots)...); }, read);
}

inline constexpr Required<InstanceId> kInstance{"instance"};

// The reply to a request without a result: null, or the failure (logged once at WARN).
inline Reply answer(const sdk::SdkResult<void>& result) { return null_or_failure(result); }

// The reply to a create request: the new id as a bare number.
template <class Tag>
Reply answer(const sdk::SdkResult<Id<Tag>>& result) {
  if (!result) return sdk_failure(result.error());
  return wire::Value(result->value);
}

// The reply to a request whose answer is JSON already, or its UiError (logged where converted).
inline Reply answer(const std::expected<wire::Value, UiError>& result) {
  if (!result) return reject(result.error());
  return *result;
}

// A command of one request: reads `instance` and then `wanted`, looks the instance up and
// answers with what call(client, arguments...) gives.
template <class Call, class... Wanted>
boost::asio::awaitable<Reply> one_request(Instances& instances, Args args, Call call, Wanted... wanted) {
  auto in = read_args(args, kInstance, wanted...);
  if (!in) co_return reject_text(std::move(in.error()));
  auto client = instances.client_for(std::get<0>(*in));
  if (!client) co_return reject(client.error());
  auto request = std::apply([&](InstanceId, auto&... rest) { return call(*client, std::move(rest)...); }, *in);
  auto result = co_await std::move(request);
  co_return answer(result);
}

template <class Call, class... Wanted>
void add_one_request(Dispatcher& dispatcher, Instances& instances, std::string_view name, Call call, Wanted... wanted) {
  dispatcher.add_async(name, [&instances, call, wanted...](Args a) { return one_request(instances, std::move(a), call, wanted...); });
}

}  // namespace korvane::desktop::request
