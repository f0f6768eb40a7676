/*
 * Maps command names to handlers and sees that an accepted call gets its reply. A synchronous
 * handler runs on the caller's thread, an asynchronous one as a coroutine spawned on the runtime;
 * both hand their reply to the responder, and an exception from either becomes an internal error.
 */
#include "korvane/desktop/dispatcher.hpp"

#include <algorithm>
#include <exception>

#include <fmt/core.h>

#include "korvane/desktop/runtime.hpp"

namespace korvane::desktop {

namespace {

// The answer for a handler that threw: no exception may leave a call unanswered, nor unwind
// into the shell's callback.
Reply thrown() {
  try {
    // Rethrows the exception being handled to learn its type, so this may only be called from
    // inside a catch block.
    throw;
  } catch (const std::exception& e) {
    return reject(UiError(ErrorCode::internal, e.what()));
  } catch (...) {
    return reject(UiError(ErrorCode::internal));
  }
}

// The task of one asynchronous call; handler, arguments and responder live in its frame.
boost::asio::awaitable<void> run_async(AsyncHandler handler, Args args, Responder respond) {
  Reply reply;
  try {
    reply = co_await handler(std::move(args));
  } catch (...) {
    reply = thrown();
  }
  // Outside the try block, so an exception from the responder is not answered a second time.
  respond(std::move(reply));
}

}  // namespace

bool Dispatcher::add(std::string_view name, Handler handler) {
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return false;
  // A name already taken keeps its first handler, and the result is false.
  return handlers_.emplace(std::string(name), std::move(handler)).second;
}

bool Dispatcher::add_sync(std::string_view name, SyncHandler handler) {
  return add(name, Handler{std::move(handler), {}});
}

bool Dispatcher::add_async(std::string_view name, AsyncHandler handler) {
  return add(name, Handler{{}, std::move(handler)});
}

bool Dispatcher::contains(std::string_view name) const {
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return false;
  return handlers_.contains(std::string(name));
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) out.push_back(name);
  std::ranges::sort(out);
  return out;
}

bool Dispatcher::invoke(std::string_view name, Args args, Responder respond) const {
  // False means that the responder was not called and the caller has to answer.
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return false;
  auto it = handlers_.find(std::string(name));
  if (it == handlers_.end()) return false;
  const Handler& h = it->second;
  if (h.sync) {
    Reply reply;
    try {
      reply = h.sync(args);
    } catch (...) {
      reply = thrown();
    }
    // The reply is given before invoke returns.
    respond(std::move(reply));
  } else {
    // The handler is copied into the task, which therefore does not depend on the map entry.
    runtime_.spawn(run_async(h.async, std::move(args), std::move(respond)));
  }
  return true;
}

std::string Dispatcher::not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace korvane::desktop
