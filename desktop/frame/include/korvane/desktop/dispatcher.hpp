#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvane/desktop/args.hpp"
#include "korvane/desktop/ui_error.hpp"
#include "korvane/wire/json_value.hpp"

namespace korvane::desktop {

class Runtime;

// A result given as bytes (file contents): the page receives it as an ArrayBuffer, never as JSON.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// What a command answers with: JSON or bytes.
using Answer = std::variant<wire::Value, Bytes>;

// A command's answer, or the JSON of the rejection (a UiError's object, or the bridge's plain
// text for unreadable arguments).
using Reply = std::expected<Answer, wire::Value>;

inline Reply bytes_reply(std::string data) { return Answer(Bytes{std::move(data)}); }

inline Reply reject(const UiError& error) { return std::unexpected(error.to_value()); }
// A rejection of the bridge itself: a plain JSON string.
inline Reply reject_text(std::string text) { return std::unexpected(wire::Value(std::move(text))); }

// Through it exactly one answer is given.
using Responder = std::function<void(Reply)>;

using SyncHandler = std::function<Reply(const Args&)>;
using AsyncHandler = std::function<boost::asio::awaitable<Reply>(Args)>;

inline constexpr std::size_t kMinCommandName = 5;
inline constexpr std::size_t kMaxCommandName = 23;

// Name to handler. Synchronous handlers run inside invoke; asynchronous ones are started as
// tasks on the runtime and answer when they finish.
class Dispatcher {
 public:
  explicit Dispatcher(Runtime& runtime) : runtime_(runtime) {}

  // Registration refuses (returns false) a name outside 5..23 bytes or one already taken.
  bool add_sync(std::string_view name, SyncHandler handler);
  bool add_async(std::string_view name, AsyncHandler handler);

  // invoke_handler: false for an unknown name, whose call is left unanswered (the shell
  // rejects it with not_found_text).
  bool invoke(std::string_view name, Args args, Responder respond) const;

  bool contains(std::string_view name) const;
  std::size_t size() const { return handlers_.size(); }
  // Every registered name, sorted.
  std::vector<std::string> names() const;

  // "Command {} not found"
  static std::string not_found_text(std::string_view name);

 private:
  struct Handler {
    SyncHandler sync;
    AsyncHandler async;
  };
  bool add(std::string_view name, Handler handler);

  Runtime& runtime_;
  std::unordered_map<std::string, Handler> handlers_;
};

}  // namespace korvane::desktop
