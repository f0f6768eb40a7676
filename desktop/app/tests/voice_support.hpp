#pragma once

// Calling the voice commands through the dispatcher, and a test receiver in place of the
// voice session.

#include <future>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvane/desktop/app.hpp"
#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/runtime.hpp"
#include "korvane/desktop/voice_manager.hpp"

namespace korvane::desktop::testing {

// "ok <json>", "err <json>" or "bytes <data>"; the answer of a command, waited for.
std::string call(Dispatcher& d, std::string_view name, Args args);
std::string call(Dispatcher& d, std::string_view name, std::string_view json_args);

template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

// A session stand-in: owns the receiving end of a command queue stored in the slot.
struct TestSession {
  CommandReceiver commands;
  std::uint64_t generation = 0;
};
TestSession start_test_session(Runtime& runtime, VoiceManager& voice, std::uint32_t instance);

// The command as a short text, for example "SetVolumes {5: 0.5, 7: 0}".
std::string describe(const VoiceCommand& command);
// Every command that waits, described, oldest first.
std::vector<std::string> drain(CommandReceiver& commands);

}  // namespace korvane::desktop::testing
