// A voice room used by two running programs through their pages, against the demo community
// with the server's voice signalling, the loopback media relay and a private sound system with
// silent devices: the camera of one reaches the other decoded.
#include <gtest/gtest.h>

#include "korvane/testing/media_relay.hpp"
#include "korvane/testing/pipewire.hpp"
#include "korvane/testing/voice_rooms.hpp"
#include "workbench_fixture.hpp"

namespace korvane::desktop::shell::testing {
namespace {

using korvane::testing::MediaRelay;
using korvane::testing::PipeWireSession;
using korvane::testing::VoiceRooms;

// Page-script helpers for the room "Sprechraum" (channel 11): open it in the navigator, join
// through its panel (the page speaks English here) and wait until the voice bar's connection button shows it connected.
constexpr const char* kRoom = R"JS(
const panel = () => document.querySelector('section.voice-panel');
const openRoom = async () => (await until('the room', () => document.querySelector('button[data-channel="11"]'))).click();
const joinRoom = async () => {
  (await until('the join button', () => [...panel().querySelectorAll('button')].find((b) => b.textContent.trim() === 'Join'))).click();
  return until('the connected voice bar', () => {
    const b = document.querySelector('.statusbar button[aria-controls="voice-connection"]');
    return b && !b.classList.contains('connecting') ? b : null;
  });
};
)JS";

class VoiceShellTest : public WorkbenchShellTest {
 protected:
  // The program of the demo member `user`, whose gateway connection the server's voice signalling
  // serves as that member. Its page knows USER and the members' ids as ID.anna and ID.ben.
  std::unique_ptr<Process> join(const std::string& user, const std::string& script, const std::string& shot) {
    const auto id = community_.user(user);
    EXPECT_TRUE(id) << user << " is no member of the demo community";
    std::string ids;
    for (const char* name : {"anna", "ben"}) ids += std::string(ids.empty() ? "" : ",") + name + ":'" + std::to_string(community_.user(name).value_or(0)) + "'";
    auto p = start(user, "const USER = '" + user + "'; const ID = {" + ids + "};" + kRoom + script, shot,
                   {{"XDG_RUNTIME_DIR", sound_->dir().string()}});
    auto connection = community_.server().next_connection(kPatience);
    EXPECT_TRUE(connection) << user << " never connected";
    if (connection && id) rooms_.serve(connection, *id);
    return p;
  }

  void SetUp() override {
    auto sound = PipeWireSession::start();
    ASSERT_TRUE(sound) << sound.error();
    sound_ = std::move(*sound);
    ASSERT_TRUE(sound_->create_null_node("silence", "Audio/Source/Virtual"));
    ASSERT_TRUE(sound_->create_null_node("speakers", "Audio/Sink"));
    ASSERT_TRUE(sound_->set_default("source", "silence"));
    ASSERT_TRUE(sound_->set_default("sink", "speakers"));
    rooms_.on_voice_state([this](const std::string& event) { community_.announce(event); });
  }

  std::unique_ptr<PipeWireSession> sound_;
  MediaRelay relay_;
  VoiceRooms rooms_{relay_};
};

// Ben waits in the room; anna joins and turns her camera on: ben's page plays the cue of her
// joining, watches her camera, decodes the frames that came through the relay and the binary
// channel onto anna's tile, and ben's voice bar shows the connection.
TEST_F(VoiceShellTest, TheCameraOfOneMemberIsDrawnOnTheTileOfTheOther) {
  auto anna = join("anna", R"JS(
    await signIn('ORIGIN', USER, 'PASSWORD');
    await openRoom();
    await until('ben in the room', () => document.querySelector(`.tile[data-user="${ID.ben}"]`));
    await joinRoom();
    (await until('the camera button', () => panel().querySelector('button[aria-label="Turn camera on"]'))).click();
    await until('the own camera', () => document.querySelector(`.tile[data-user="${ID.anna}"] video`)?.readyState >= 2);
    return {camera: true};
  )JS", "");
  auto ben = join("ben", R"JS(
    // The tones the page renders for its sound cues (their notes by file address) and the
    // sound files it plays. Renderings run side by side: notes go with their context, then with
    // its samples, which the page reads right before it makes the file.
    const notes = new WeakMap(), tones = new Map(), players = [];
    let rendered = '';
    const oscillator = OfflineAudioContext.prototype.createOscillator;
    OfflineAudioContext.prototype.createOscillator = function () {
      const o = oscillator.call(this);
      const start = o.start;
      o.start = (at) => { notes.set(this, [...(notes.get(this) ?? []), o.frequency.value]); start.call(o, at); };
      return o;
    };
    const render = OfflineAudioContext.prototype.startRendering;
    OfflineAudioContext.prototype.startRendering = function () {
      return render.call(this).then((b) => { notes.set(b, notes.get(this)); return b; });
    };
    const samples = AudioBuffer.prototype.getChannelData;
    AudioBuffer.prototype.getChannelData = function (c) { rendered = notes.get(this)?.join() ?? ''; return samples.call(this, c); };
    const objectUrl = URL.createObjectURL;
    URL.createObjectURL = (blob) => {
      const url = objectUrl.call(URL, blob);
      if (blob.type === 'audio/wav') tones.set(url, rendered);
      return url;
    };
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () { players.push(this); return play.call(this); };
    await signIn('ORIGIN', USER, 'PASSWORD');
    await openRoom();
    const bar = await joinRoom();
    const lit = () => {
      const c = document.querySelector(`.tile[data-user="${ID.anna}"] canvas[data-watch="${ID.anna}:camera"]`);
      if (!c || c.width < 16) return null;
      const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      for (let i = 0; i < px.length; i += 4 * 97) if (px[i] + px[i + 1] + px[i + 2] > 30) return [c.width, c.height];
      return null;
    };
    const size = await until('a picture on the tile of anna', lit);
    // The cue of anna joining (660 Hz, then 880 Hz) played through to its end while the page
    // went on.
    const cue = await until('the join cue played', () => players.find((a) => tones.get(a.src) === '660,880' && a.ended));
    const shown = await shoot('SHOT');
    return {size, cue: cue.currentTime > 0.2, bar: bar.querySelector('.label').textContent.trim(), tone: bar.className.split(' ').filter((c) => c !== 'trigger' && !c.startsWith('s-')), shown};
  )JS", "korvane-voice-camera-ben.png");

  const std::string b = result(*ben);
  EXPECT_NE(at(b, {"size"}), "null") << b;
  EXPECT_EQ(at(b, {"cue"}), "true") << b;
  EXPECT_EQ(at(b, {"bar"}), R"("Voice")") << b;
  EXPECT_EQ(at(b, {"shown"}), "true") << b;
  const std::string a = result(*anna);
  EXPECT_EQ(at(a, {"camera"}), "true") << a;
  EXPECT_GT(relay_.counts().video, 0u);
  anna->terminate();
  ben->terminate();
}

}  // namespace
}  // namespace korvane::desktop::shell::testing
