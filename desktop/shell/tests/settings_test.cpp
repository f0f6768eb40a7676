// The settings sheet in the real program under Xvfb: the page is driven through its own DOM,
// and the system, debug-log, shortcut and own-sound commands reach the program's backend.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "bus_services.hpp"
#include "harness.hpp"
#include "session_test.hpp"

namespace korvane::desktop::shell::testing {
namespace {

// What every script here shares. Signing in is not part of this program yet: the page's
// sign-in, state and session commands are answered in the page, every other command reaches
// the backend.
constexpr const char* kPage = R"JS(
const view = {
  name: 'Werkbank', me: 1, owner: 2, permissions: 0, roles: [], categories: [], conversations: [], voice_states: {}, settings: {},
  members: [{ user: 1, username: 'ich', display_name: null, roles: [], scoped_roles: [], owner: false, bot: false }],
  uncategorized: [{ id: 10, name: 'allgemein', kind: 'text', category: null, overrides: [], voice_members: [], permissions: 7 }]
};
const standIn = {
  connect: { info: { id: 1, server_url: 'https://werkbank.example', username: 'ich', name: 'Werkbank', remembered: false }, view },
  restore: [], get_state: view, fetch_messages: [], account_sessions: [],
  join_preview: { name: 'Werkbank', join_policy: 'invite', protocol_version: 1, setup_required: false }
};
const realFetch = window.fetch.bind(window);
window.fetch = (url, init) => {
  const m = /^\/__ipc\/(.+)$/.exec(String(url));
  const name = m && decodeURIComponent(m[1]);
  if (name && Object.hasOwn(standIn, name)) {
    return Promise.resolve(new Response(JSON.stringify(standIn[name]), { headers: { 'content-type': 'application/json' } }));
  }
  return realFetch(url, init);
};
const toggle = (label) => all('[role=dialog] [role=switch]').find((s) => s.querySelector('.label')?.textContent === label) ?? null;
async function openSettings(section) {
  await signIn('https://werkbank.example', 'ich', 'egal');
  window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', code: 'Comma', ctrlKey: true, bubbles: true, cancelable: true }));
  (await until(() => byText('[role=dialog] nav button', section))).click();
  await waitFor(() => document.querySelector('[role=dialog] [data-page] h3')?.textContent === section);
}
)JS";

// A test writes `settings` first, then calls `start`, then reads the page's one answer with
// `result`. The order matters because the program is launched inside `start` with whatever
// settings.json is on disk by then. Sign-in is answered inside the page, so no instance server is
// needed here.
class SettingsTest : public SessionTest {
 protected:

  // The German UI, with the given further sections of settings.json (a profile's, or none's).
  void settings(const std::string& profile, const std::string& more = "") {
    // The folder has to match the arguments given to `start`: an empty profile goes with no
    // `--profile`, while "keymap" goes with `--profile keymap` and lands in profiles/keymap.
    const auto dir = profile.empty() ? session_->settings_dir() : session_->settings_dir() / "profiles" / profile;
    // The language is fixed because the scripts find controls by their German labels. `more` is
    // pasted in after the region object, so a non-empty value must begin with its own comma, as in
    // `,"sounds":{}`.
    write_file(dir / "settings.json", R"({"version":1,"region":{"language":"de"})" + more + "}");
  }

  // Launches the program with a page script and returns at once; the caller owns the process and
  // waits for its lines. `extra` adds environment variables for this start alone.
  std::unique_ptr<Process> start(const std::vector<std::string>& args, const std::string& script,
                                 std::map<std::string, std::string> extra = {}) {
    auto env = session_->env();
    // The number gives a second start within one test its own file, so the script of the first is
    // not overwritten.
    const auto file = session_->dir() / ("settings-script" + std::to_string(++scripts_) + ".js");
    // The order counts: `kPage` uses `all`, `until`, `byText` and `signIn` from the helpers before
    // it, and the test's script uses `toggle` and `openSettings` from `kPage`.
    write_file(file, std::string(kInvoke) + kDom + kPage + script);
    env["KORVANE_TEST_SCRIPT"] = file.string();
    // Applied last, so an entry here replaces one of the same name from the session or the script
    // path above.
    for (auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> argv{program_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, env);
  }

  // Waits for the value the script returned, as JSON text. "RESULT main " is 12 characters long,
  // so `substr(12)` leaves just the value: "RESULT main false" gives "false".
  static std::string result(Process& p) {
    auto line = p.wait_line("RESULT main ", 120s);
    // A fatal assertion can't be used in a function that returns a value, so a missing result is
    // recorded here and the test goes on with an empty string.
    EXPECT_TRUE(line) << "no result from the page: " << ::testing::PrintToString(p.lines());
    return line ? line->substr(12) : "";
  }

  // The path for a page snapshot. The folder lies outside what `TearDown` removes, and it is
  // created here so that it exists before the page saves into it.
  static std::string artifact(const std::string& name) {
    std::filesystem::create_directories(KORVANE_TEST_ARTIFACTS);
    return std::string(KORVANE_TEST_ARTIFACTS) + "/" + name;
  }

  // Counts the starts of one test; gtest builds a new fixture for each test, so it begins at 0
  // again and the next test reuses the file names.
  int scripts_ = 0;
};

TEST_F(SettingsTest, SystemPageSwitchesAutostartAndTheDebugLogAndRevealsTheLog) {
  // Set up on the session's bus before the program starts, so it is already there when the page's
  // button asks for the log to be shown.
  FakeFileManager files(session_->bus());
  settings("");
  const std::string shot = artifact("korvane-settings-system.png");
  // Autostart is only offered without a run profile.
  auto p = start({}, R"JS(
    await openSettings('System');
    const autostart = await until(() => enabled(toggle('Mit dem System starten')));
    autostart.click();
    await waitFor(() => autostart.getAttribute('aria-checked') === 'true');
    const hidden = await until(() => enabled(toggle('Beim Autostart im Hintergrund starten')));
    toggle('Debug-Log').click();
    const path = await until(() => all('[role=dialog] p').find((e) => e.textContent.startsWith('Datei: ')));
    (await until(() => enabled(byText('[role=dialog] button', 'Im Ordner zeigen')))).click();
    await waitFor(async () => (await call('debug_log_status')).exists);
    const saved = await call('test_snapshot', { path: ')JS" + shot + R"JS(' });
    return { autostart: (await call('system_status')).autostart, hiddenEnabled: hidden !== null, path: path.textContent,
             stored: (await call('settings_get')).system, saved };
  )JS");
  // The script returns only after the switch is on and the log exists, so the files below can be
  // read without further waiting.
  const std::string r = result(*p);
  const auto log = session_->dir() / "data/org.korvane.app/logs/debug.log";
  EXPECT_EQ(at(r, {"autostart"}), "true") << r;
  EXPECT_EQ(at(r, {"hiddenEnabled"}), "true");
  // `at` yields JSON text, so a string is compared with its quotes included.
  EXPECT_EQ(at(r, {"path"}), "\"Datei: " + log.string() + "\"");
  EXPECT_EQ(at(r, {"stored", "debugLog"}), "true");
  EXPECT_EQ(at(r, {"saved"}), "true");
  const std::string entry = read_file(session_->config_home() / "autostart/Korvane.desktop");
  // The entry must start this very binary, with the path quoted and `--autostart` as its argument.
  EXPECT_NE(entry.find("Exec=\"" + program_path().string() + "\" --autostart\n"), std::string::npos) << entry;
  EXPECT_FALSE(read_file(log).empty());
  // The request to the file manager is not tied to the page's result, so it is polled for: 1200
  // rounds of 50 ms, at most about a minute, ending at the first entry.
  for (int i = 0; i < 1200 && files.shown().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(files.shown(), std::vector<std::string>{"file://" + log.string()});
  // The first program is told to stop before the second starts on the same settings folder. The
  // settings are deliberately not written again, since the second start has to find what the first
  // one left.
  p->terminate();

  // The next start shows the switch on; switched off, the entry is gone.
  auto q = start({}, R"JS(
    await openSettings('System');
    const autostart = await until(() => { const s = enabled(toggle('Mit dem System starten')); return s?.getAttribute('aria-checked') === 'true' ? s : null; });
    autostart.click();
    await waitFor(() => autostart.getAttribute('aria-checked') === 'false');
    return (await call('system_status')).autostart;
  )JS");
  EXPECT_EQ(result(*q), "false");
  EXPECT_FALSE(std::filesystem::exists(session_->config_home() / "autostart/Korvane.desktop"));
}

// Script and test take turns: the page signals when it is ready for a key press, and the test
// presses only then. The first press is recorded as the shortcut, the second has to trigger it.
TEST_F(SettingsTest, AGlobalShortcutSetOnTheKeymapPageFiresThroughX11) {
  settings("keymap");
  auto p = start({"--profile", "keymap"}, R"JS(
    await openSettings('Tastenkürzel');
    const name = 'Global für „Befehle und Kanäle durchsuchen“ belegen';
    (await until(() => all('[role=dialog] button').find((b) => b.getAttribute('aria-label') === name))).click();
    const recorder = await until(() => byText('[role=dialog] button', 'Tasten drücken …'));
    await waitFor(() => document.hasFocus() && document.activeElement === recorder);
    await signal('recording');
    await waitFor(async () => (await call('settings_get')).system?.shortcuts?.palette === 'Ctrl+Alt+KeyP');
    const field = await until(() => all('[role=dialog] button').find((b) => b.getAttribute('aria-label') === name && b.querySelector('kbd')));
    const caps = [...field.querySelectorAll('kbd')].map((k) => k.textContent);
    await signal('armed');
    await until(() => document.querySelector('.palette[role=dialog]'));
    return caps;
  )JS");
  // Sent once the recorder button has the focus; an earlier press would go to some other element.
  // Without the signal the rest is pointless, hence the fatal assertion.
  ASSERT_TRUE(step(*p, "recording"));
  keys("ctrl+alt+p");
  // Comes after the stored settings hold `Ctrl+Alt+KeyP` and the button shows its key caps, so the
  // next press can't be taken for part of the recording.
  ASSERT_TRUE(step(*p, "armed"));
  // Now the program holds the keys: the same press reaches it from the root window.
  keys("ctrl+alt+p");
  EXPECT_TRUE(p->wait_line(R"(EVENT korvane://global_shortcut {"id":"palette","pressed":true})", kPatience));
  // The script returns only once the palette has opened, so this also proves that the event had
  // its effect in the page. The caps carry German names, "Strg" for Ctrl.
  EXPECT_EQ(result(*p), R"(["Strg","Alt","P"])");
}

// A short 440 Hz tone as 16-bit mono WAV at 48 kHz.
std::string wav_tone() {
  // A quarter of a second: 12000 samples of two bytes make 24000 bytes of sound, and 24044 with
  // the header.
  constexpr std::uint32_t rate = 48000, samples = rate / 4;
  std::string pcm;
  for (std::uint32_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
    // WAV stores the low byte first; -2 becomes FE FF.
    pcm.push_back(static_cast<char>(v & 0xff));
    pcm.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  const auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  const auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // The RIFF size counts what follows its own field: 4 bytes for "WAVE", 24 for the format chunk,
  // 8 for the data chunk's header, together 36, plus the samples. The byte rate is `rate * 2`
  // because one channel has two bytes per sample.
  return "RIFF" + u32(36 + pcm.size()) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) + u16(2) +
         u16(16) + "data" + u32(pcm.size()) + pcm;
}

TEST_F(SettingsTest, AnOwnSoundChosenOnTheSoundsPagePlaysOnItsEvent) {
  const std::string tone = wav_tone();
  const auto file = session_->dir() / "ton.wav";
  write_file(file, tone);
  std::uint32_t sum = 0;
  // The script computes the same sum over the bytes it would play. With 24 bits kept, `sum * 31 +
  // c` stays below 2^31, so C++ and JavaScript agree. `unsigned char` matters: a signed byte above
  // 127 would count as negative here but not in the page.
  for (unsigned char c : tone) sum = (sum * 31 + c) & 0xffffff;
  settings("sound");
  const std::string shot = artifact("korvane-settings-sounds.png");
  auto p = start({"--profile", "sound"}, R"JS(
    // What the page plays is recorded here instead of reaching this machine's sound output,
    // which a test session may not have. No media element is made at all: one that never plays
    // is collected while it still loads its file, and the web engine's teardown of its player
    // then waits for the loading, which waits for the page's thread: the page hangs.
    const played = [];
    const blobs = new Map();
    const createObjectURL = URL.createObjectURL;
    URL.createObjectURL = (blob) => { const url = createObjectURL.call(URL, blob); blobs.set(url, blob); return url; };
    window.Audio = class {
      constructor(src) { this.src = src; this.volume = 1; }
      play() { played.push({ src: this.src, volume: this.volume }); return Promise.resolve(); }
    };
    window.OfflineAudioContext = class {
      constructor() { played.push({ tone: true }); throw new Error('no tone in this test'); }
    };
    await openSettings('Töne');
    const row = await until(() => all('[role=dialog] li').find((li) => li.textContent.includes('Du wirst erwähnt')));
    // The file chooser opens only for the user's own press: the test presses Enter on the button.
    const choose = [...row.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Eigener Ton…');
    choose.focus();
    await waitFor(() => document.hasFocus() && document.activeElement === choose);
    await signal('choose');
    await until(() => row.textContent.includes('ton.wav'));
    const saved = await call('test_snapshot', { path: ')JS" + shot + R"JS(' });
    // The cue as the instance's session sends it.
    window.__KORVANE_EVENT__('korvane://sound', JSON.stringify({ instance: 1, event: 'mention' }));
    const entry = await until(() => played[0]);
    if (entry.tone) return { played };
    const bytes = new Uint8Array(await blobs.get(entry.src).arrayBuffer());
    let sum = 0;
    for (const b of bytes) sum = (sum * 31 + b) & 0xffffff;
    return { size: bytes.length, sum, volume: entry.volume, plays: played.length,
             own: (await call('settings_get')).sounds.own, saved };
  )JS",
                 {{"KORVANE_TEST_CHOOSE_FILE", file.string()}});
  // The button has the focus by now, so Return presses it; the chooser then answers with the file
  // named in `KORVANE_TEST_CHOOSE_FILE`.
  ASSERT_TRUE(step(*p, "choose"));
  keys("Return");
  const std::string r = result(*p);
  // The page has shown the file's name before it returned its result, so the choice is already
  // made and a token wait is enough.
  EXPECT_TRUE(p->wait_line("CHOSE " + file.string(), 1ms)) << ::testing::PrintToString(p->lines());
  EXPECT_EQ(at(r, {"own"}), R"({"mention":"ton.wav"})") << r << ::testing::PrintToString(p->lines());
  // The backend kept the file; the cue played exactly it, once, at the default volume.
  const std::string kept = read_file(session_->settings_dir() / "profiles/sound/sounds/mention");
  // Compared inside `EXPECT_TRUE` so that a failure prints the size and not the binary content of
  // both files.
  EXPECT_TRUE(kept == tone) << kept.size() << " bytes kept";
  EXPECT_EQ(at(r, {"size"}), std::to_string(tone.size()));
  EXPECT_EQ(at(r, {"sum"}), std::to_string(sum));
  EXPECT_EQ(at(r, {"volume"}), "0.6");
  EXPECT_EQ(at(r, {"plays"}), "1");
  EXPECT_EQ(at(r, {"saved"}), "true");
}

}  // namespace
}  // namespace korvane::desktop::shell::testing
