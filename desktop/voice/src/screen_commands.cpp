// The screen-share commands: native capture through the desktop portal into the running voice
// session, and its preview on the page's video channel.

#include <memory>
#include <string>
#include <utility>

#include "korvane/capture/encoder.hpp"
#include "korvane/capture/portal.hpp"
#include "korvane/capture/screen_capture.hpp"
#include "korvane/desktop/voice_commands.hpp"
#include "korvane/desktop/blocking.hpp"
#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/events.hpp"
#include "korvane/desktop/screen_share.hpp"
#include "korvane/desktop/voice_manager.hpp"

namespace korvane::desktop {

namespace {

namespace asio = boost::asio;

capture::ShareLimits limits_of(const ScreenOptions& o) {
  return {.max_width = o.width, .max_height = o.height, .fps = capture::clamp_fps(o.fps)};
}

std::unique_ptr<capture::VideoEncoder> encoder_for(const capture::ShareLimits& limits, const ScreenOptions& o) {
  return std::make_unique<capture::H264Encoder>(limits.fps, o.bitrate);
}

asio::awaitable<Reply> screen_start(std::shared_ptr<VoiceManager> voice, const Events& events, Args args) {
  auto source = args.required<std::string>("source");
  if (!source) co_return reject_text(source.error());
  auto options = args.required<ScreenOptions>("options");
  if (!options) co_return reject_text(options.error());
  auto me = args.required<UserId>("me");
  if (!me) co_return reject_text(me.error());

  const auto id = capture::parse_source_id(*source);
  if (!id) co_return reject(UiError(ErrorCode::not_found));
  CommandSender commands;
  {
    auto session = co_await voice->lock_session();
    if (!session->has_value()) co_return reject(UiError(ErrorCode::no_voice_session));
    commands = (*session)->commands;
  }
  const capture::ShareLimits limits = limits_of(*options);
  capture::CaptureRequest request{
      .window = id->window,
      .limits = limits,
      .encoder = encoder_for(limits, *options),
      .sink = forward_encoded_frame(voice, std::move(commands), *me),
      .ended = [&events] { emit_screen_ended(events); },
      .portal = {},
  };
  // It waits there while the portal's picker is open, for as long as the user likes. (The job
  // is named before the co_await: g++ 12 mishandles a capturing temporary inside one.)
  auto job = [request = std::move(request)]() mutable { return capture::start_capture(std::move(request)); };
  auto started = co_await run_blocking(std::move(job));
  if (!started) co_return reject(UiError(ErrorCode::screen_capture, started.error()));
  if (!*started) {
    const capture::CaptureError& error = started->error();
    switch (error.kind()) {
      case capture::CaptureError::Kind::SourceNotFound: co_return reject(UiError(ErrorCode::not_found));
      case capture::CaptureError::Kind::Cancelled: co_return wire::Value(false);
      default: co_return reject(UiError::from_capture(error));
    }
  }
  voice->screen().set_preview(false);
  voice->screen().replace(std::move(**started));
  co_return wire::Value(true);
}

}  // namespace

void register_screen_commands(Dispatcher& d, const VoiceCommandContext& context) {
  const std::shared_ptr<VoiceManager> voice = context.voice;
  const Events& events = context.events;

  // Asked of the portal once per process, on a thread of its own; a failed job is no answer.
  d.add_async("screen_native", [](Args) -> asio::awaitable<Reply> {
    auto job = [] { return capture::native_capture_available(); };
    const auto available = co_await run_blocking(std::move(job));
    co_return available && *available ? wire::Value("system") : wire::Value(nullptr);
  });
  // The portal lists no sources and gives no thumbnails: both answer at once.
  d.add_async("screen_sources", [](Args) -> asio::awaitable<Reply> {
    co_return reject(UiError::from_capture(capture::CaptureError::unsupported()));
  });
  d.add_async("screen_thumbnails", [](Args args) -> asio::awaitable<Reply> {
    auto ids = args.required<std::vector<std::string>>("ids");
    if (!ids) co_return reject_text(ids.error());
    co_return wire::Value(wire::Array(ids->size(), wire::Value(nullptr)));
  });
  d.add_async("screen_start", [voice, &events](Args args) -> asio::awaitable<Reply> {
    co_return co_await screen_start(voice, events, std::move(args));
  });
  d.add_async("screen_stop", [voice](Args) -> asio::awaitable<Reply> {
    voice->screen().stop();
    co_return wire::Value(nullptr);
  });
  d.add_sync("screen_update", [voice](const Args& args) -> Reply {
    auto options = args.required<ScreenOptions>("options");
    if (!options) return reject_text(options.error());
    const capture::ShareLimits limits = limits_of(*options);
    (void)voice->screen().update(limits, encoder_for(limits, *options));
    return wire::Value(nullptr);
  });
  d.add_sync("screen_preview", [voice](const Args& args) -> Reply {
    auto on = args.required<bool>("on");
    if (!on) return reject_text(on.error());
    voice->screen().set_preview(*on);
    // The page gets a key frame soon.
    if (*on) (void)voice->screen().request_keyframe();
    return wire::Value(nullptr);
  });
}

}  // namespace korvane::desktop
