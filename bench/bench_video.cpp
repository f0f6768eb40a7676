// Speed of video in the desktop program under Xvfb, against the local instance server with the
// loopback media relay carrying the frames. Two parts, one after the other:
// - sending: two programs in one voice room; anna turns on the web engine's stand-in camera
//   (1280×720 at 30 frames a second) and sends it for a few seconds. The figures: the camera's
//   frames, the `video_frame` records the page sent for them (the frames the sender's rules
//   dropped are the difference) and their bytes; next to them, in the same page in the same run,
//   a bare encoder fed every frame of the same camera picture.
// - watching: ben's program in a voice room with four camera senders (the backend in this
//   process, each sending the same pre-encoded 1920×1080 pictures at 30 a second). The figures:
//   the frames dropped before decoding, the decoded pictures never drawn, and the time from a
//   frame's hand-over to the sender's backend (and from its arrival on the page) to its drawing;
//   next to them a bare decoder on one sender's frames in the same page.
#include <cstdio>
#include <string>

#include "bench_senders.hpp"
#include "harness.hpp"
#include "korvane/testing/demo_community.hpp"
#include "korvane/testing/media_relay.hpp"
#include "korvane/testing/pipewire.hpp"
#include "korvane/testing/voice_rooms.hpp"
#include "smoke.hpp"

using namespace korvane::desktop::shell::testing;

namespace {

// One second and one sender when only checking that the benchmark runs.
const int kSeconds = korvane::bench::smoke_run() ? 1 : 6;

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

const int kStreams = korvane::bench::smoke_run() ? 1 : 4;

// The watching program's early script, before the page's own: it follows every camera frame
// by its timestamp (90 kHz, unique per sender) from its arrival on the page's byte channel to
// the decoder, out of it, and onto a canvas. The page's receivers are not reachable from a
// script, so the web engine's fetch, VideoDecoder and canvas drawing are wrapped. The first
// 90 frames of one sender from a key frame are kept for the bare decoder.
constexpr const char* kWatchStart = R"JS(
(() => {
  const w = window.__watch = { on: false, frames: new Map(), users: new Set(), clip: [], clipUser: null, codec: null, Decoder: window.VideoDecoder };
  const clock90 = () => Math.floor((performance.timeOrigin + performance.now()) * 90) >>> 0;
  const stamp = (us) => Math.round(us * 0.09) >>> 0;
  const fetched = window.fetch;
  window.fetch = async (url, init) => {
    const r = await fetched(url, init);
    if (String(url).startsWith('/__channel/') && r.ok) {
      r.clone().arrayBuffer().then((b) => {
        const at = performance.now();
        const v = new DataView(b);
        for (let o = 0; o + 4 <= b.byteLength; o += 4 + v.getUint32(o)) {
          const m = o + 4, n = v.getUint32(o);
          if (n < 19 || v.getUint8(m + 8) !== 2) continue;
          const user = Number(v.getBigUint64(m)), key = v.getUint8(m + 9) !== 0, ts = v.getUint32(m + 10), codecLength = v.getUint8(m + 18);
          w.users.add(user);
          w.frames.set(ts, { user, at, win: w.on });
          if (w.clipUser === null && key) { w.clipUser = user; w.codec = new TextDecoder().decode(new Uint8Array(b, m + 19, codecLength)); }
          if (w.clipUser === user && w.clip.length < 90) w.clip.push({ key, data: new Uint8Array(b.slice(m + 19 + codecLength, m + n)) });
        }
      });
    }
    return r;
  };
  if (w.Decoder) {
    window.VideoDecoder = class extends w.Decoder {
      constructor(init) {
        super({ output: (f) => { const e = w.frames.get(stamp(f.timestamp)); if (e) e.decoded = true; init.output(f); }, error: init.error });
      }
      decode(chunk) {
        const e = w.frames.get(stamp(chunk.timestamp));
        if (e) e.fed = true;
        return super.decode(chunk);
      }
    };
  }
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (image, ...rest) {
    if (typeof VideoFrame !== 'undefined' && image instanceof VideoFrame) {
      const ts = stamp(image.timestamp), e = w.frames.get(ts);
      if (e && e.drawn === undefined) { e.drawn = performance.now(); e.capture = ((clock90() - ts) >>> 0) / 90; }
    }
    return draw.call(this, image, ...rest);
  };
})();
)JS";

// The watcher: joins the room, waits until all senders' pictures are drawn, then follows the
// frames that arrive over SECONDS; then the bare decoder on one sender's frames.
constexpr const char* kWatch = R"JS(
await join();
const w = window.__watch;
const drawnUsers = () => new Set([...w.frames.values()].filter((e) => e.drawn !== undefined).map((e) => e.user)).size;
await until(() => drawnUsers() >= STREAMS);
await wait(2000);
w.on = true;
await wait(SECONDS * 1000);
w.on = false;
await wait(1000);
const mine = [...w.frames.values()].filter((e) => e.win);
const count = (k) => mine.filter((e) => e[k] !== undefined).length;
const shown = mine.filter((e) => e.drawn !== undefined);
const rank = (list, q) => { list.sort((a, b) => a - b); return list.length ? list[Math.floor(list.length * q)] : -1; };
const capture = shown.map((e) => e.capture), arrival = shown.map((e) => e.drawn - e.at);
const out = { codec: w.codec, arrived: mine.length, fed: count('fed'), decoded: count('decoded'), drawn: shown.length,
  streams: new Set(shown.map((e) => e.user)).size,
  capture50: rank(capture, 0.5), capture90: rank(capture, 0.9), arrival50: rank(arrival, 0.5), arrival90: rank(arrival, 0.9) };

// The bare decoder: one sender's frames as fast as it goes, no drawing.
let decoded = 0;
const dec = new w.Decoder({ output: (f) => (decoded++, f.close()), error: () => {} });
dec.configure({ codec: w.codec, codedWidth: 1920, codedHeight: 1080, optimizeForLatency: true, avc: { format: 'annexb' } });
const t0 = performance.now();
for (let i = 0; i < 180; i++) {
  const c = w.clip[i % w.clip.length];
  dec.decode(new EncodedVideoChunk({ type: c.key ? 'key' : 'delta', timestamp: i * 33333, data: c.data }));
}
await dec.flush().catch(() => {});
out.bareFps = (decoded * 1000) / (performance.now() - t0);
dec.close();
return out;
)JS";

double per_second(const std::string& json, std::initializer_list<std::string_view> path) {
  return std::stod(at(json, path)) / kSeconds;
}

// Starts the program as `user` with a page script that signs in to the community and then runs
// `body` (ANNA and SECONDS in it replaced); `start`, when given, runs before the page's own
// scripts. The program's gateway connection is served by the voice rooms.
std::unique_ptr<Process> start_program(Session& session, korvane::testing::PipeWireSession& sound,
                                       korvane::testing::DemoCommunity& community, korvane::testing::VoiceRooms& rooms,
                                       const std::string& user, const std::string& body, const std::string& start = {}) {
  // Sound cues off, as in the window tests: on this sound system's silent speakers the web
  // engine's audio output holds the page's script thread.
  write_file(session.settings_dir() / "profiles" / user / "settings.json", R"({"sounds":{"enabled":false},"version":1})");
  std::string script = std::string(kInvoke) + kDom + kJoin + "await signIn('" + community.origin() + "', '" + user + "', '" +
                       korvane::testing::kDemoPassword + "', false);\n" + body;
  const auto anna_id = community.user("anna").value_or(0);
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"ANNA", std::to_string(anna_id)}, {"SECONDS", std::to_string(kSeconds)}, {"STREAMS", std::to_string(kStreams)}}) {
    for (auto at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size())) script.replace(at, from.size(), to);
  }
  const auto file = session.dir() / (user + ".js");
  write_file(file, script);
  auto env = session.env();
  env["KORVANE_TEST_SCRIPT"] = file.string();
  if (!start.empty()) {
    const auto early = session.dir() / (user + "-start.js");
    write_file(early, start);
    env["KORVANE_TEST_START_SCRIPT"] = early.string();
  }
  env["XDG_RUNTIME_DIR"] = sound.dir().string();
  auto p = std::make_unique<Process>(std::vector<std::string>{program_path().string(), "--profile", user}, env);
  if (auto connection = community.server().next_connection(kPatience)) rooms.serve(connection, community.user(user).value_or(0));
  return p;
}

// The page's figures: the RESULT line's JSON, or none (and what the program printed) when it
// gave none.
std::optional<std::string> figures(Process& program, const char* what) {
  const auto line = program.wait_line("RESULT main ", 3 * kPatience);
  const bool ran = program.running();
  if (line && line->size() > 12 && (*line)[12] == '{') return line->substr(12);
  std::printf("bench_desktop_video: no %s figures from the page (%s; the program %s)\n", what, line ? line->c_str() : "nothing",
              ran ? "still ran" : "had ended");
  for (const auto& l : program.lines()) {
    if (l.find("korvane://voice") == std::string::npos) std::printf("  %.160s\n", l.c_str());
  }
  return std::nullopt;
}

bool send(Session& session, korvane::testing::PipeWireSession& sound) {
  korvane::testing::DemoCommunity community;
  korvane::testing::MediaRelay relay;
  korvane::testing::VoiceRooms rooms{relay};
  rooms.on_voice_state([&](const std::string& event) { community.announce(event); });
  auto ben = start_program(session, sound, community, rooms, "ben", "await join(); return true;");
  auto anna = start_program(session, sound, community, rooms, "anna",
                            "await until(() => document.querySelector('.tile[data-user=\"" +
                                std::to_string(community.user("ben").value_or(0)) + "\"]'));\n" + kSend);
  const auto result = figures(*anna, "sending");
  anna->terminate();
  ben->terminate();
  if (!result) return false;
  const std::string& r = *result;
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
  return true;
}

bool watch(Session& session, korvane::testing::PipeWireSession& sound) {
  const auto clip = encode_clip(1920, 1080, 90);
  if (clip.frames.size() < 30 || !clip.frames.front().first) {
    std::printf("bench_desktop_video: the encoder gave %zu frames\n", clip.frames.size());
    return false;
  }
  korvane::testing::DemoCommunity community;
  korvane::testing::MediaRelay relay;
  korvane::testing::VoiceRooms rooms{relay};
  rooms.on_voice_state([&](const std::string& event) { community.announce(event); });
  auto ben = start_program(session, sound, community, rooms, "ben", kWatch, kWatchStart);
  std::vector<std::unique_ptr<CameraSender>> senders;
  for (int n = 0; n < kStreams; ++n) {
    const std::string name = "kamera" + std::to_string(n + 1);
    senders.push_back(std::make_unique<CameraSender>(session.dir() / name, community, rooms, name, 11, n));
    if (!senders.back()->ok()) {
      std::printf("bench_desktop_video: sender %s: %s\n", name.c_str(), senders.back()->failure().c_str());
      ben->terminate();
      return false;
    }
  }
  for (auto& s : senders) s->start(clip, 30);
  const auto result = figures(*ben, "watching");
  std::uint64_t refused = 0;
  for (auto& s : senders) {
    s->stop();
    refused += s->refused();
  }
  ben->terminate();
  senders.clear();
  if (!result) return false;
  const std::string& r = *result;
  const double arrived = std::stod(at(r, {"arrived"}));
  const double decoded = std::stod(at(r, {"decoded"}));
  std::printf("\nWatching in the desktop program (%d senders of 1920x1080 at 30/s through the relay, %s, %d s; baseline: a bare decoder on the same frames in the same page)\n",
              kStreams, at(r, {"codec"}).c_str(), kSeconds);
  std::printf("%-52s %9.1f baseline %d (%s streams drawn)\n", "frames arrived per second", arrived / kSeconds, 30 * kStreams,
              at(r, {"streams"}).c_str());
  std::printf("%-52s %8.1f%% baseline bare decoder %.0f frames/s for one stream (sender refusals %llu)\n",
              "frames dropped before decoding", arrived > 0 ? 100.0 * (arrived - std::stod(at(r, {"fed"}))) / arrived : 0.0,
              std::stod(at(r, {"bareFps"})), static_cast<unsigned long long>(refused));
  std::printf("%-52s %8.1f%% baseline none wanted\n", "decoded but not drawn (newer one came)",
              decoded > 0 ? 100.0 * (decoded - std::stod(at(r, {"drawn"}))) / decoded : 0.0);
  const double frame_ms = 1000.0 / 30;
  const double bare_ms = 1000.0 / std::max(1.0, std::stod(at(r, {"bareFps"})));
  for (const auto& [name, key] : {std::pair<const char*, const char*>{"hand-over to drawing, median ms", "capture50"},
                                  {"hand-over to drawing, 90th percentile ms", "capture90"},
                                  {"arrival to drawing, median ms", "arrival50"},
                                  {"arrival to drawing, 90th percentile ms", "arrival90"}}) {
    std::printf("%-52s %9.1f baseline bare decoding %.1f a frame, one frame time %.1f\n", name, std::stod(at(r, {key})), bare_ms,
                frame_ms);
  }
  return true;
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
  if (!send(session, **sound)) return 1;
  return watch(session, **sound) ? 0 : 1;
}
