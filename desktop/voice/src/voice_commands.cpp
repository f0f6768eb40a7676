// The voice control commands, the video transport commands and their argument readers.

#include <cmath>
#include <limits>
#include <span>

#include <fmt/core.h>

#include "korvane/desktop/voice_commands.hpp"
#include "korvane/desktop/channels.hpp"
#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/events.hpp"
#include "korvane/desktop/voice_manager.hpp"
#include "korvane/media/level.hpp"
#include "korvane/wire/describe.hpp"
#include "mic_test.hpp"
#include "voice_args.hpp"

namespace korvane::desktop {

namespace {

namespace asio = boost::asio;
using Voice = std::shared_ptr<VoiceManager>;

// The nearest 32-bit float; beyond its range the infinity of that sign.
float to_f32(double d) {
  // Halfway between the largest float (0x1.fffffep127) and 2^128. A tie rounds to even, here to
  // infinity, so the comparison includes the bound: 1e39 gives infinity, while a double just above
  // the largest float still rounds down to it. Testing first also keeps the cast below from a
  // value outside the float range, which the language leaves undefined.
  constexpr double kHalfwayToOverflow = 0x1.ffffffp127;
  if (d >= kHalfwayToOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kHalfwayToOverflow) return -std::numeric_limits<float>::infinity();
  // NaN fails both comparisons above and stays NaN, so callers have to deal with it.
  return static_cast<float>(d);
}

// The integer kinds go through double, so one beyond 2^53 may lose its last digits:
// 9007199254740993 becomes 9007199254740992. Booleans, strings, null, arrays and objects give
// nothing.
std::optional<double> number_of(const wire::Value& v) {
  if (v.is_u64()) return static_cast<double>(v.as_u64());
  if (v.is_i64()) return static_cast<double>(v.as_i64());
  if (v.is_f64()) return v.as_f64();
  return std::nullopt;
}

}  // namespace

// Stands outside the unnamed namespace because voice_args.hpp declares it for other sources. It
// drops the reason for a refusal; required_f32 and optional_f32 build their own error text
// instead.
std::optional<float> f32_of(const wire::Value& v) {
  auto d = number_of(v);
  if (!d) return std::nullopt;
  return to_f32(*d);
}

namespace {

// Any JSON number, as the nearest 32-bit float.
std::expected<float, std::string> required_f32(const Args& args, std::string_view key) {
  // Read as a plain JSON value first, so that integers are accepted as well as fractions and the
  // error can describe what was given.
  auto v = args.required<wire::Value>(key);
  if (!v) return std::unexpected(std::move(v.error()));
  auto d = number_of(*v);
  if (!d) return std::unexpected(args.reject(key, wire::invalid_type(wire::describe(*v), "f32")));
  return to_f32(*d);
}

// Absent or null: nothing; otherwise any JSON number as the nearest 32-bit float.
std::expected<std::optional<float>, std::string> optional_f32(const Args& args, std::string_view key) {
  auto v = args.optional<wire::Value>(key);
  if (!v) return std::unexpected(std::move(v.error()));
  // The outer result says whether reading worked, the inner optional whether there was a value.
  if (!*v) return std::optional<float>();
  auto d = number_of(**v);
  if (!d) return std::unexpected(args.reject(key, wire::invalid_type(wire::describe(**v), "f32")));
  return std::optional<float>(to_f32(*d));
}

wire::Value devices_json(const std::vector<media::AudioDevice>& devices) {
  wire::Array out;
  for (const auto& d : devices) out.emplace_back(wire::Object{{"id", d.id}, {"name", d.name}});
  return wire::Value(std::move(out));
}

// [[user, gain], ...] into the map the session takes: gains held to 0..2, NaN as 1, a user
// given twice keeps the later gain.
std::expected<std::map<UserId, float>, std::string> read_volumes(const Args& args) {
  // The first bad entry rejects the whole list, so a session never gets part of it.
  constexpr std::string_view key = "volumes";
  auto v = args.required<wire::Value>(key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is_array()) return std::unexpected(args.reject(key, wire::invalid_type(wire::describe(*v), "a sequence")));
  std::map<UserId, float> gains;
  for (const wire::Value& pair : v->as_array()) {
    if (!pair.is_array()) {
      return std::unexpected(args.reject(key, wire::invalid_type(wire::describe(pair), "a tuple of size 2")));
    }
    const auto& items = pair.as_array();
    if (items.size() != 2) {
      return std::unexpected(args.reject(key, fmt::format("invalid length {}, expected a tuple of size 2", items.size())));
    }
    auto user = wire::read_value<std::uint64_t>(items[0]);
    if (!user) return std::unexpected(args.reject(key, user.error().message));
    auto gain = number_of(items[1]);
    if (!gain) return std::unexpected(args.reject(key, wire::invalid_type(wire::describe(items[1]), "f32")));
    float g = to_f32(*gain);
    // NaN is tested first because std::clamp would hand it back unchanged. So -1 becomes 0, 3.5
    // becomes 2, and 1e39, already infinity by now, also becomes 2.
    g = std::isnan(g) ? 1.0f : std::clamp(g, 0.0f, 2.0f);
    // insert would keep the first gain; with this, [[7, 0.5], [7, 1.5]] leaves user 7 at 1.5.
    gains.insert_or_assign(UserId(*user), g);
  }
  return gains;
}

// Turns the outcome of a send or a test start into the page's answer: null on success, the UiError
// otherwise. Arguments that can't be read don't come here; they are rejected with a text.
Reply done(const std::expected<void, UiError>& sent) {
  if (!sent) return reject(sent.error());
  return wire::Value(nullptr);
}

// The five plain commands: read one argument, queue one command, answer its outcome.
template <class T, class Make>
void add_plain(Dispatcher& d, const Voice& voice, std::string_view name, std::string_view key, Make make) {
  // The handler runs long after this function returned, so it owns a copy of the key and shares
  // ownership of the manager.
  d.add_async(name, [voice, key = std::string(key), make](Args args) -> asio::awaitable<Reply> {
    auto value = args.required<T>(key);
    if (!value) co_return reject_text(value.error());
    VoiceCommand command{make(std::move(*value))};
    co_return done(co_await voice->send(std::move(command)));
  });
}

// The three settings commands also serve a running microphone test, and answer null whether
// or not a session took them.
template <class T>
void add_setting(Dispatcher& d, const Voice& voice, std::string_view name, std::string_view key,
                 void (*write)(MicTestCells&, T), VoiceCommand (*make)(T)) {
  // Here the key is captured as a string_view, not copied, so callers must pass text that lives as
  // long as the handler; the calls below pass literals.
  d.add_async(name, [voice, key, write, make](Args args) -> asio::awaitable<Reply> {
    std::expected<T, std::string> value;
    // Floats need the reader that takes any JSON number; other types are read directly.
    if constexpr (std::is_same_v<T, float>) value = required_f32(args, key);
    else value = args.required<T>(key);
    if (!value) co_return reject_text(value.error());
    {
      // The block releases the test's lock before the send is awaited, so a slow send doesn't hold
      // up starting or stopping a test.
      auto test = co_await voice->lock_mic_test();
      // Writes the atomic cells that run_mic_test loads before it processes each frame.
      if (*test) write((*test)->cells(), *value);
    }
    VoiceCommand command = make(*value);
    (void)co_await voice->send(std::move(command));
    co_return wire::Value(nullptr);
  });
}

}  // namespace

void register_voice_commands(Dispatcher& d, const VoiceCommandContext& context) {
  const Voice voice = context.voice;
  // The handlers below capture events and channels by reference, so both must outlive the
  // dispatcher's use of them, while the manager is kept alive by the shared pointer each handler
  // copies.
  Events& events = context.events;
  ByteChannels& channels = context.channels;
  register_voice_join_commands(d, context);

  add_plain<bool>(d, voice, "voice_ptt", "pressed", [](bool b) { return VoiceCommand{VoiceCommand::PushToTalk{b}}; });
  add_plain<bool>(d, voice, "voice_mute", "muted", [](bool b) { return VoiceCommand{VoiceCommand::SetMuted{b}}; });
  add_plain<bool>(d, voice, "voice_deafen", "deafened",
                  [](bool b) { return VoiceCommand{VoiceCommand::SetDeafened{b}}; });
  add_plain<VoiceMode>(d, voice, "voice_mode", "mode",
                       [](VoiceMode m) { return VoiceCommand{VoiceCommand::SetMode{m}}; });
  // Not an add_plain command because its argument needs read_volumes, which checks and limits each
  // pair; the answer follows the same pattern.
  d.add_async("voice_volumes", [voice](Args args) -> asio::awaitable<Reply> {
    auto gains = read_volumes(args);
    if (!gains) co_return reject_text(gains.error());
    VoiceCommand command{VoiceCommand::SetVolumes{std::move(*gains)}};
    co_return done(co_await voice->send(std::move(command)));
  });

  // The test's cell gets the limited threshold, while the command carries the value as the page
  // gave it. The type is spelled out because T can't be deduced from a lambda passed for a
  // function pointer, and both lambdas must stay without captures to convert to one.
  add_setting<float>(
      d, voice, "voice_threshold", "threshold",
      [](MicTestCells& c, float t) { c.threshold.store(media::limit_threshold(t)); },
      [](float t) { return VoiceCommand{VoiceCommand::SetThreshold{t}}; });
  add_setting<bool>(
      d, voice, "voice_noise_suppression", "enabled", [](MicTestCells& c, bool on) { c.noise_suppression.store(on); },
      [](bool on) { return VoiceCommand{VoiceCommand::SetNoiseSuppression{on}}; });
  add_setting<bool>(
      d, voice, "voice_auto_gain", "enabled", [](MicTestCells& c, bool on) { c.auto_gain.store(on); },
      [](bool on) { return VoiceCommand{VoiceCommand::SetAutoGain{on}}; });

  d.add_sync("voice_devices", [voice](const Args&) -> Reply {
    // Asks the same audio host that start_mic_test hands to the engine, so the ids listed here
    // come from the host that later opens the devices.
    const media::DeviceListing listing = media::list_devices(*voice->audio_host());
    return wire::Value(wire::Object{{"inputs", devices_json(listing.inputs)}, {"outputs", devices_json(listing.outputs)}});
  });
  d.add_async("voice_test_start", [voice, &events](Args args) -> asio::awaitable<Reply> {
    MicTestArgs test;
    auto input = args.optional<std::string>("input");
    if (!input) co_return reject_text(input.error());
    auto output = args.optional<std::string>("output");
    if (!output) co_return reject_text(output.error());
    // Absent or null means a test without a gate, which is not the same as a threshold of 0.
    auto threshold = optional_f32(args, "threshold");
    if (!threshold) co_return reject_text(threshold.error());
    auto noise = args.optional<bool>("noiseSuppression");
    if (!noise) co_return reject_text(noise.error());
    auto gain = args.optional<bool>("autoGain");
    if (!gain) co_return reject_text(gain.error());
    test.input = std::move(*input);
    test.output = std::move(*output);
    test.threshold = *threshold;
    // Absent or null switches noise suppression on, and likewise auto gain below; only an explicit
    // false turns them off.
    test.noise_suppression = noise->value_or(true);
    test.auto_gain = gain->value_or(true);
    co_return done(co_await start_mic_test(*voice, events, std::move(test)));
  });
  d.add_async("voice_test_stop", [voice](Args) -> asio::awaitable<Reply> {
    // Answers null even if no test was running, so the page may call it at any time.
    co_await stop_mic_test(*voice);
    co_return wire::Value(nullptr);
  });

  d.add_async("video_frame", [voice](Args args) -> asio::awaitable<Reply> {
    // The frame comes as the raw request body, not as JSON arguments. A call without such a body
    // leaves the frame empty and ends in the same voice_failed as bytes that don't parse.
    const RawBody* raw = args.raw();
    std::optional<media::UiVideoFrame> frame;
    if (raw != nullptr) {
      frame = media::parse_ui_video_frame(
          std::span(reinterpret_cast<const std::uint8_t*>(raw->bytes.data()), raw->bytes.size()));
    }
    if (!frame) co_return reject(UiError(ErrorCode::voice_failed));
    // The same command that forward_encoded_frame queues for a native share, but here the source
    // comes from the parsed frame, and a failed send is reported to the page.
    VoiceCommand command{VoiceCommand::VideoFrame{frame->source, std::move(frame->frame)}};
    co_return done(co_await voice->send(std::move(command)));
  });
  d.add_sync("video_subscribe", [voice, &channels](const Args& args) -> Reply {
    auto channel = channel_arg(args, "channel", channels);
    if (!channel) return reject_text(channel.error());
    // Set on the manager directly and not sent as a command to a session. forward_encoded_frame
    // likewise goes through the manager for the preview.
    voice->set_video_channel(std::move(*channel));
    return wire::Value(nullptr);
  });
  d.add_async("video_set", [voice](Args args) -> asio::awaitable<Reply> {
    auto screen = args.required<bool>("screen");
    if (!screen) co_return reject_text(screen.error());
    auto camera = args.required<bool>("camera");
    if (!camera) co_return reject_text(camera.error());
    // Both flags travel in one command, so the page has to repeat the one it doesn't want to
    // change.
    VoiceCommand command{VoiceCommand::SetVideo{*screen, *camera}};
    co_return done(co_await voice->send(std::move(command)));
  });
  d.add_async("video_watch", [voice](Args args) -> asio::awaitable<Reply> {
    auto user = args.required<UserId>("user");
    if (!user) co_return reject_text(user.error());
    auto source = args.required<VideoSource>("source");
    if (!source) co_return reject_text(source.error());
    auto watching = args.required<bool>("watching");
    if (!watching) co_return reject_text(watching.error());
    // Built only after all three arguments were read, so a bad one is rejected before anything
    // reaches the session.
    VoiceCommand command{VoiceCommand::WatchVideo{*user, *source, *watching}};
    co_return done(co_await voice->send(std::move(command)));
  });
}

}  // namespace korvane::desktop
