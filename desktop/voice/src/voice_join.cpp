// Joining and leaving a voice room: voice_join starts the one voice session (replacing a running
// one), voice_leave tells it to leave.

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "korvane/desktop/voice_commands.hpp"
#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/events.hpp"
#include "korvane/desktop/keyframe_relay.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/desktop/voice_manager.hpp"
#include "korvane/desktop/voice_session.hpp"
#include "korvane/media/audio_engine.hpp"
#include "korvane/wire/describe.hpp"
#include "korvane/wire/reader.hpp"
#include "voice_args.hpp"

namespace korvane::desktop {

// What the page asks voice_join for, under the key "args".
struct JoinArgs {
  std::uint32_t instance = 0;
  ChannelId channel;
  VoiceMode mode = VoiceMode::voice_activity;
  wire::Value threshold;  // any JSON number, taken as the nearest 32-bit float
  bool noise_suppression = true;
  bool auto_gain = true;
  std::optional<std::string> input;
  std::optional<std::string> output;
  bool muted = false;
  bool deafened = false;
};

}  // namespace korvane::desktop

namespace korvane::wire {

// The strings are the page's JSON keys and so a contract with it; noiseSuppression and autoGain
// differ in spelling from their members. Renaming a member is free, renaming a key is not.
template <>
struct RecordInfo<desktop::JoinArgs> {
  using T = desktop::JoinArgs;
  static constexpr std::string_view name = "JoinArgs";
  static constexpr auto fields = std::tuple{
      field("instance", &T::instance),
      field("channel", &T::channel),
      field("mode", &T::mode),
      field("threshold", &T::threshold),
      field("noiseSuppression", &T::noise_suppression, Presence::defaulted),
      field("autoGain", &T::auto_gain, Presence::defaulted),
      field("input", &T::input, Presence::optional_defaulted),
      field("output", &T::output, Presence::optional_defaulted),
      field("muted", &T::muted),
      field("deafened", &T::deafened),
  };
};

}  // namespace korvane::wire

namespace korvane::desktop {

namespace {

namespace asio = boost::asio;

// Some("alsa:default") or None, as the debug line writes a device id.
std::string debug_device(const std::optional<std::string>& id) {
  return id ? fmt::format("Some(\"{}\")", *id) : "None";
}

// The checked form of JoinArgs: args.threshold still holds the raw JSON value, so code after
// read_join takes the converted float from here.
struct JoinRequest {
  JoinArgs args;
  float threshold = -45.0f;
};

// Reads in two stages. The record reader reports a missing or malformed "args"; the threshold
// passes that stage as any JSON value and is converted here, so its type error has to be built by
// hand, naming the field.
std::expected<JoinRequest, std::string> read_join(const Args& args) {
  auto join = args.required<JoinArgs>("args");
  if (!join) return std::unexpected(std::move(join.error()));
  auto threshold = f32_of(join->threshold);
  if (!threshold) {
    return std::unexpected(
        args.reject("args", wire::invalid_type(wire::describe(join->threshold), "f32") + " at field `threshold`"));
  }
  return JoinRequest{std::move(*join), *threshold};
}

// The gateway and user checks come before the slot is touched, so a join refused there leaves a
// running session as it was. Past that point the old session is given up even if the audio devices
// then fail to open.
asio::awaitable<Reply> voice_join(const VoiceCommandContext& context, Args args) {
  auto request = read_join(args);
  if (!request) co_return reject_text(request.error());
  const JoinArgs& join = request->args;
  const std::shared_ptr<VoiceManager> voice = context.voice;

  auto gateway = co_await voice->gateway(join.instance);
  if (!gateway) co_return reject(UiError(ErrorCode::not_connected));
  const auto me = context.own_user ? context.own_user(join.instance) : std::nullopt;
  if (!me) co_return reject(UiError(ErrorCode::not_connected));
  {
    // The microphone test is ended before the audio engine starts. The block releases this lock
    // before the session lock is awaited, so the two are not held together.
    auto test = co_await voice->lock_mic_test();
    test->reset();
  }

  // Held until the coroutine returns. Commands, gateway events and end_session wait on the same
  // lock, so none of them sees the slot between the removal of the old session and the storing of
  // the new one.
  auto slot = co_await voice->lock_session();
  // Emptying the slot at once means that the error return below leaves no session behind in it.
  std::optional<SessionSlot> replaced = std::exchange(*slot, std::nullopt);
  // Marks this session, so that the late end of an earlier one cannot clear the slot: end_session
  // compares the numbers first.
  const std::uint64_t generation = voice->next_generation();
  auto [capture_tx, capture_rx] = media::make_capture_queue();
  log_debug(kVoiceTarget, "Voice: Kanal {} betreten (Modus {}, Eingabe {}, Ausgabe {})", join.channel.value,
            wire::EnumInfo<VoiceMode>::debug_names[static_cast<std::size_t>(join.mode)], debug_device(join.input),
            debug_device(join.output));
  const auto executor = co_await asio::this_coro::executor;
  // Started before the old session is told anything, because the outcome decides whether that
  // session has to leave its room.
  auto engine = media::AudioEngine::start(executor, join.input, join.output, std::move(capture_tx),
                                          {.host = voice->audio_host(), .clock = {}});
  // The replaced session leaves its room unless this join takes its place on the same
  // connection: the server would otherwise keep it in a room nobody is in any more.
  if (replaced) {
    // Also false when the engine failed. From instance 3 to 3 with a working engine the old
    // session is told leave = false; from 3 to 4, or after a failed start, leave = true.
    const bool same_connection = engine && replaced->instance == join.instance;
    (void)replaced->commands.push(VoiceCommand{VoiceCommand::Replaced{!same_connection}});
    replaced.reset();
  }
  if (!engine) {
    log_warn(kVoiceTarget, "Voice: Audiogeräte nicht nutzbar: {}", engine.error());
    co_return reject(UiError(ErrorCode::audio_device, engine.error()));
  }

  auto [commands_tx, commands_rx] = make_command_queue();
  const std::uint32_t instance = join.instance;
  // The callbacks below hold the manager weakly and do nothing once it is gone, so they do not
  // prolong its life.
  const std::weak_ptr<VoiceManager> weak = voice;
  Events& events = context.events;
  auto relay = KeyframeRelay::create(executor, keyframe_emitter(events, [weak] {
                                       auto v = weak.lock();
                                       return v && v->screen().request_keyframe();
                                     }));
  VoiceSessionStart start;
  start.instance = instance;
  start.channel = join.channel;
  start.user = *me;
  start.gateway = std::move(*gateway);
  start.mode = join.mode;
  start.threshold = request->threshold;
  start.noise_suppression = join.noise_suppression;
  start.auto_gain = join.auto_gain;
  start.muted = join.muted;
  start.deafened = join.deafened;
  start.playback = engine->playback();
  start.capture = std::move(capture_rx);
  start.commands = std::move(commands_rx);
  // Captures events by reference, so the Events object has to outlive the session.
  start.status_sink = [&events, instance](const VoiceStatus& status) {
    events.emit(kEventVoice, voice_event_payload(instance, &status, nullptr));
  };
  start.video_sink = [weak](UserId user, VideoSource source, const media::VideoFrame& frame) {
    if (auto v = weak.lock()) v->forward_video_to_ui(user, source, frame);
  };
  start.keyframe_sink = [relay](VideoSource source) { relay->request(source); };
  // Nobody awaits the task; it reports its own end through end_session and an event. Should it end
  // at once, end_session still waits for the lock held here and finds the slot already filled.
  asio::co_spawn(executor, voice_session_task(std::move(start), voice, events, generation, engine->take_stop()),
                 asio::detached);
  *slot = SessionSlot{std::move(commands_tx), generation, instance};
  co_return wire::Value(nullptr);
}

}  // namespace

void register_voice_join_commands(Dispatcher& d, const VoiceCommandContext& context) {
  d.add_async("voice_join", [context](Args args) -> asio::awaitable<Reply> {
    co_return co_await voice_join(context, std::move(args));
  });
  // Returns as soon as the command is queued, not when the room has been left. The slot is cleared
  // later by the session task, and without a session the caller gets the error from send.
  d.add_async("voice_leave", [voice = context.voice](Args) -> asio::awaitable<Reply> {
    // A share goes with the room, whether or not a session still runs.
    voice->screen().stop();
    VoiceCommand leave{VoiceCommand::Leave{}};
    auto sent = co_await voice->send(std::move(leave));
    if (!sent) co_return reject(sent.error());
    co_return wire::Value(nullptr);
  });
}

}  // namespace korvane::desktop
