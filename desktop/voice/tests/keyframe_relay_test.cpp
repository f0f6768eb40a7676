// The key-frame relay: at once when a source's last relay is 500 ms old, otherwise once more when
// the 500 ms are over; the page's event or a native screen share's flag.

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "korvane/desktop/events.hpp"
#include "korvane/desktop/keyframe_relay.hpp"

namespace korvane::desktop {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

TEST(KeyframeRelay, OnePerSourceEvery500MillisecondsAndEarlyOnesBecomeOneLater) {
  boost::asio::io_context io;
  const Instant t0 = std::chrono::steady_clock::now();
  Instant now = t0;
  std::vector<std::pair<VideoSource, std::chrono::milliseconds>> relayed;
  auto relay = KeyframeRelay::create(
      io.get_executor(),
      [&](VideoSource s) { relayed.emplace_back(s, std::chrono::duration_cast<std::chrono::milliseconds>(now - t0)); },
      [&] { return now; });

  relay->request(VideoSource::camera);
  now = t0 + 100ms;
  relay->request(VideoSource::camera);
  now = t0 + 300ms;
  relay->request(VideoSource::camera);
  // The screen's own limit: relayed at once.
  relay->request(VideoSource::screen);
  EXPECT_EQ(relayed, (decltype(relayed){{VideoSource::camera, 0ms}, {VideoSource::screen, 300ms}}));

  // The two early camera requests become one relay when the hold-off is over (a timer of the
  // remaining 400 ms); the relay outlives the session that made it.
  std::weak_ptr<KeyframeRelay> alive = relay;
  relay.reset();
  now = t0 + 500ms;
  io.run();
  EXPECT_EQ(relayed, (decltype(relayed){
                         {VideoSource::camera, 0ms}, {VideoSource::screen, 300ms}, {VideoSource::camera, 500ms}}));
  EXPECT_TRUE(alive.expired());
}

TEST(KeyframeRelay, ANativeScreenShareTakesScreenRequests) {
  Events events;
  std::vector<std::string> emitted;
  events.listen(std::string(kEventVideoKeyframe), [&](std::string_view p) { emitted.emplace_back(p); });
  bool sharing = true;
  auto emit = keyframe_emitter(events, [&] { return sharing; });
  emit(VideoSource::screen);
  emit(VideoSource::camera);
  sharing = false;
  emit(VideoSource::screen);
  EXPECT_EQ(emitted, (std::vector<std::string>{R"("camera")", R"("screen")"}));
}

}  // namespace
}  // namespace korvane::desktop
