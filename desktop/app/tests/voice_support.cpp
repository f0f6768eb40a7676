/*
 * Turns command replies and queued voice commands into short strings that a test can compare.
 * Calls go in through the dispatcher, and the test thread blocks until the reply arrives. For the
 * other direction, start_test_session stores the sending end of a fresh queue in the voice
 * manager's slot and hands back the receiving end, which drain then empties through describe.
 */
#include "voice_support.hpp"

#include <fmt/core.h>

#include "korvane/wire/reader.hpp"

namespace korvane::desktop::testing {

std::string call(Dispatcher& d, std::string_view name, Args args) {
  std::promise<Reply> answer;
  auto future = answer.get_future();
  // A false return from invoke means no reply is awaited; otherwise get() below blocks this thread
  // until the callback runs, so the reply must not depend on this thread.
  if (!d.invoke(name, std::move(args), [&answer](Reply r) { answer.set_value(std::move(r)); })) return "unknown";
  Reply r = future.get();
  if (!r) return "err " + wire::to_json(r.error());
  if (const auto* bytes = std::get_if<Bytes>(&*r)) return "bytes " + bytes->data;
  return "ok " + wire::to_json(std::get<wire::Value>(*r));
}

std::string call(Dispatcher& d, std::string_view name, std::string_view json_args) {
  // The JSON has to be well formed, since value() is called without a check.
  return call(d, name, Args(name, wire::parse(json_args).value()));
}

TestSession start_test_session(Runtime& runtime, VoiceManager& voice, std::uint32_t instance) {
  // The lambda captures nothing: a coroutine frame keeps its parameters, but not the captures of
  // its closure.
  return run(runtime, [](VoiceManager& v, std::uint32_t id) -> boost::asio::awaitable<TestSession> {
    auto [tx, rx] = make_command_queue();
    const std::uint64_t generation = v.next_generation();
    // The guard lives until the coroutine ends, so sender, generation and id change under one
    // lock. The test gets the same generation that the slot holds.
    auto slot = co_await v.lock_session();
    *slot = SessionSlot{std::move(tx), generation, id};
    co_return TestSession{std::move(rx), generation};
  }(voice, instance));
}

std::string describe(const VoiceCommand& command) {
  // The last branch takes whatever no earlier one matched, so a new alternative would print as
  // "Overflow" until it has its own branch.
  return std::visit(
      []<class T>(const T& c) -> std::string {
        using C = VoiceCommand;
        if constexpr (std::is_same_v<T, C::Event>) return "Event " + std::string(wire::UnionInfo<VoiceEvent>::tags[c.event.v.index()]);
        else if constexpr (std::is_same_v<T, C::PushToTalk>) return fmt::format("PushToTalk {}", c.pressed);
        else if constexpr (std::is_same_v<T, C::SetMuted>) return fmt::format("SetMuted {}", c.muted);
        else if constexpr (std::is_same_v<T, C::SetDeafened>) return fmt::format("SetDeafened {}", c.deafened);
        else if constexpr (std::is_same_v<T, C::SetMode>) return fmt::format("SetMode {}", wire::enum_name(c.mode));
        else if constexpr (std::is_same_v<T, C::SetVolumes>) {
          std::string out = "SetVolumes {";
          // The last character tells whether an entry came before: after "{" no separator is
          // written, after "5: 0.5" it is ", ". An empty map gives "SetVolumes {}".
          for (const auto& [user, gain] : c.gains) out += fmt::format("{}{}: {}", out.back() == '{' ? "" : ", ", user.value, gain);
          return out + "}";
        } else if constexpr (std::is_same_v<T, C::SetThreshold>) return fmt::format("SetThreshold {}", c.threshold);
        else if constexpr (std::is_same_v<T, C::SetNoiseSuppression>) return fmt::format("SetNoiseSuppression {}", c.enabled);
        else if constexpr (std::is_same_v<T, C::SetAutoGain>) return fmt::format("SetAutoGain {}", c.enabled);
        else if constexpr (std::is_same_v<T, C::SetVideo>) return fmt::format("SetVideo {} {}", c.screen, c.camera);
        else if constexpr (std::is_same_v<T, C::VideoFrame>) {
          return fmt::format("VideoFrame {} {} {} {}x{} key {} data {}", wire::enum_name(c.source), c.frame.codec,
                             c.frame.timestamp, c.frame.width, c.frame.height, c.frame.keyframe, c.frame.data.size());
        } else if constexpr (std::is_same_v<T, C::WatchVideo>) {
          return fmt::format("WatchVideo {} {} {}", c.user.value, wire::enum_name(c.source), c.watching);
        } else if constexpr (std::is_same_v<T, C::Leave>) return "Leave";
        else if constexpr (std::is_same_v<T, C::Replaced>) return c.leave ? "Replaced leave" : "Replaced";
        else if constexpr (std::is_same_v<T, C::GatewayLost>) return "GatewayLost";
        else return "Overflow";
      },
      command.v);
}

std::vector<std::string> drain(CommandReceiver& commands) {
  // Commands are removed as they are described, and the loop stops at the first empty receive
  // instead of waiting.
  std::vector<std::string> out;
  while (auto c = commands.try_receive()) out.push_back(describe(*c));
  return out;
}

}  // namespace korvane::desktop::testing
