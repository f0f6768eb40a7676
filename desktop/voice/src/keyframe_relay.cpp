/*
 * Relays key frame requests to the page at a limited rate. A first request for a source is emitted
 * at once. One that comes within the hold-off after it starts a timer, and further requests are
 * merged into that one until it fires. Each source has its own pending mark and last relay time,
 * all guarded by one mutex that is also held while the emit callback runs.
 */
#include "korvane/desktop/keyframe_relay.hpp"

#include <boost/asio/steady_timer.hpp>

#include "korvane/desktop/events.hpp"

namespace korvane::desktop {

namespace asio = boost::asio;
using Instant = std::chrono::steady_clock::time_point;

std::shared_ptr<KeyframeRelay> KeyframeRelay::create(asio::any_io_executor executor, Emit emit, Clock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return std::shared_ptr<KeyframeRelay>(new KeyframeRelay(std::move(executor), std::move(emit), std::move(clock)));
}

void KeyframeRelay::relay_locked(VideoSource source) {
  PerSource &s = state(source);
  s.pending = false;
  s.last_relayed = clock_();
  emit_(source);
}

void KeyframeRelay::request(VideoSource source) {
  std::lock_guard lock(mutex_);
  PerSource &s = state(source);
  if (s.pending) return;
  const Instant now = clock_();
  if (s.last_relayed) {
    const auto passed = now - *s.last_relayed;
    if (passed < kKeyframeHoldOff) {
      // A clock that went backwards waits the whole hold-off.
      const auto delay = passed.count() < 0 ? kKeyframeHoldOff : kKeyframeHoldOff - passed;
      s.pending = true;
      // The handler holds the timer too: destroying it would cancel the wait, and as the error
      // code is ignored, the relay would come at once.
      auto timer = std::make_shared<asio::steady_timer>(executor_, delay);
      // The timer keeps the relay alive: a delayed relay still happens after its session ended.
      timer->async_wait([self = shared_from_this(), timer, source](boost::system::error_code) {
        std::lock_guard l(self->mutex_);
        self->relay_locked(source);
      });
      return;
    }
  }
  relay_locked(source);
}

// Keeps a reference to events, which must outlive the returned function. A screen request is
// swallowed when native_screen answers true; camera requests are emitted regardless.
KeyframeRelay::Emit keyframe_emitter(Events &events, std::function<bool()> native_screen) {
  return [&events, native_screen = std::move(native_screen)](VideoSource source) {
    if (source == VideoSource::screen && native_screen && native_screen()) return;
    events.emit(kEventVideoKeyframe, source == VideoSource::screen ? "\"screen\"" : "\"camera\"");
  };
}

}  // namespace korvane::desktop
