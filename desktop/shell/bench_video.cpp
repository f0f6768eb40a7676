// Speed of sending a camera in the desktop program under Xvfb: two programs in one voice room of
// the local instance server (the loopback media relay carries the frames); anna turns on the web
// engine's stand-in camera (1280×720 at 30 frames a second) and sends it for a few seconds. The
// figures: the camera's frames, the `video_frame` records the page sent for them (the frames the
// sender's rules dropped are the difference) and their bytes; next to them, in the same page in
// the same run, a bare encoder fed every frame of the same camera picture.
#include <cstdio>
#include <string>

#include "korvane/testing/demo_community.hpp"
#include "korvane/testing/media_relay.hpp"
#include "korvane/testing/pipewire.hpp"
#include "korvane/testing/voice_rooms.hpp"
#include "tests/harness.hpp"

using namespace korvane::desktop::shell::testing;

namespace {

constexpr int kSeconds = 6;

// Opens the voice room "Sprechraum" and joins it through its panel; waits for the connected
// voice bar.
constexpr const char* kJoin = R"JS(
const panel = () => document.querySelector('section.voice-panel');
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
const join = async () => {
  (await until(() => document.querySelector('button[data-channel="11"]'))).click();
  (await until(() => [...(panel()?.querySelectorAll('button') ?? [])].find((b) => b.textContent.trim() === 'Join'))).click();
  await until(() => { const b = document.querySelector('.statusbar button[aria-controls="voice-connection"]'); return b && !b.classList.contains('connecting'); });
};
)JS";

// The sender's figures, after a bare encoder's on the same stand-in camera.
constexpr const char* kSend = R"JS(
await join();
// The bare encoder first (two encoders at once are not what is measured): every frame of the
// stand-in camera, no drop rule, no records.
const stream = await navigator.mediaDevices.getUserMedia({video: {width: {ideal: 1280}, height: {ideal: 720}}, audio: false});
const probe = Object.assign(document.createElement('video'), {muted: true, playsInline: true, srcObject: stream});
document.body.appendChild(probe);
await probe.play();
await until(() => probe.readyState >= 2);
await VideoDecoder.isConfigSupported({codec: 'vp8'});
let config = null;
for (const codec of ['avc1.640033', 'vp09.00.41.08', 'vp8']) {
  const c = {codec, width: 1280, height: 720, bitrate: 1200000, framerate: 30, latencyMode: 'realtime'};
  if (codec.startsWith('avc1')) c.avc = {format: 'annexb'};
  if (!config && (await VideoEncoder.isConfigSupported(c).catch(() => ({}))).supported) config = c;
}
let out = 0, fed = 0, queued = 0;
const encoder = new VideoEncoder({output: () => out++, error: () => {}});
encoder.configure(config);
const end = performance.now() + SECONDS * 1000;
for (let next = performance.now(); performance.now() < end; next += 1000 / 30) {
  const f = new VideoFrame(probe, {timestamp: fed * 33333});
  queued = Math.max(queued, encoder.encodeQueueSize);
  encoder.encode(f, {keyFrame: fed++ % 150 === 0});
  f.close();
  await wait(Math.max(0, next + 1000 / 30 - performance.now()));
}
await encoder.flush();
encoder.close();
stream.getTracks().forEach((t) => t.stop());
probe.remove();

// The program's sender: the records the page hands to the program, and the camera's frames on
// the own tile over the same seconds.
const fetched = window.fetch;
let records = 0, bytes = 0, counting = false;
window.fetch = (url, init) => {
  if (counting && String(url) === '/__ipc/video_frame') { records++; bytes += init.body.length; }
  return fetched(url, init);
};
(await until(() => panel().querySelector('button[aria-label="Turn camera on"]'))).click();
const video = await until(() => { const v = document.querySelector('.tile[data-user="ANNA"] video'); return v?.readyState >= 2 ? v : null; });
await wait(1000);
const shown = () => video.getVideoPlaybackQuality().totalVideoFrames;
const first = shown();
counting = true;
await wait(SECONDS * 1000);
counting = false;
const frames = shown() - first;
return {sent: {frames, records, bytes}, bare: {codec: config.codec, fed, out, queued}};
)JS";

double per_second(const std::string& json, std::initializer_list<std::string_view> path) {
  return std::stod(at(json, path)) / kSeconds;
}

}  // namespace

int main() {
  Session session;
  auto sound = korvane::testing::PipeWireSession::start();
  if (!sound || !(*sound)->create_null_node("silence", "Audio/Source/Virtual") ||
      !(*sound)->create_null_node("speakers", "Audio/Sink") || !(*sound)->set_default("source", "silence") ||
      !(*sound)->set_default("sink", "speakers")) {
    std::puts("bench_desktop_video: skipped (no private sound system)");
    return 0;
  }
  korvane::testing::DemoCommunity community;
  korvane::testing::MediaRelay relay;
  korvane::testing::VoiceRooms rooms{relay};
  rooms.on_voice_state([&](const std::string& event) { community.announce(event); });

  const auto anna_id = community.user("anna").value_or(0);
  auto run = [&](const std::string& user, std::string body) {
    // Sound cues off, as in the window tests: on this sound system's silent speakers the web
    // engine's audio output holds the page's script thread.
    write_file(session.settings_dir() / "profiles" / user / "settings.json", R"({"sounds":{"enabled":false},"version":1})");
    std::string script = std::string(kInvoke) + kDom + kJoin + "await signIn('" + community.origin() + "', '" + user + "', '" +
                         korvane::testing::kDemoPassword + "', false);\n" + body;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"ANNA", std::to_string(anna_id)}, {"SECONDS", std::to_string(kSeconds)}}) {
      for (auto at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size())) script.replace(at, from.size(), to);
    }
    const auto file = session.dir() / (user + ".js");
    write_file(file, script);
    auto env = session.env();
    env["KORVANE_TEST_SCRIPT"] = file.string();
    env["XDG_RUNTIME_DIR"] = (*sound)->dir().string();
    auto p = std::make_unique<Process>(std::vector<std::string>{program_path().string(), "--profile", user}, env);
    if (auto connection = community.server().next_connection(kPatience)) rooms.serve(connection, community.user(user).value_or(0));
    return p;
  };
  auto ben = run("ben", "await join(); return true;");
  auto anna = run("anna", "await until(() => document.querySelector('.tile[data-user=\"" + std::to_string(community.user("ben").value_or(0)) +
                              "\"]'));\n" + kSend);
  const auto line = anna->wait_line("RESULT main ", 3 * kPatience);
  const bool anna_ran = anna->running();
  anna->terminate();
  ben->terminate();
  if (!line || line->size() < 13 || (*line)[12] != '{') {
    std::printf("bench_desktop_video: no figures from the page (%s; the program %s)\n", line ? line->c_str() : "nothing",
                anna_ran ? "still ran" : "had ended");
    for (const auto& l : anna->lines()) {
      if (l.find("korvane://voice") == std::string::npos) std::printf("  %.160s\n", l.c_str());
    }
    return 1;
  }
  const std::string r = line->substr(12);
  const double frames = per_second(r, {"sent", "frames"});
  const double records = per_second(r, {"sent", "records"});
  const double dropped = frames > 0 ? 100.0 * (1.0 - std::min(records, frames) / frames) : 0.0;
  std::printf("\nCamera sending in the desktop program (stand-in camera 1280x720 at 30/s, %d s; baseline: a bare %s encoder on the same picture in the same page)\n",
              kSeconds, at(r, {"bare", "codec"}).c_str());
  std::printf("%-52s %9.1f baseline %.1f frames fed/s\n", "camera frames per second", frames, per_second(r, {"bare", "fed"}));
  std::printf("%-52s %8.1f%% baseline 0 (the bare encoder drops none; most queued %s)\n", "frames dropped by the sender", dropped,
              at(r, {"bare", "queued"}).c_str());
  std::printf("%-52s %9.1f baseline %.1f chunks/s\n", "video_frame records per second", records, per_second(r, {"bare", "out"}));
  std::printf("%-52s %9.0f baseline target 1200\n", "kbit per second", per_second(r, {"sent", "bytes"}) * 8 / 1000);
  return 0;
}
