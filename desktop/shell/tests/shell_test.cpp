// The real program under Xvfb with a window manager and a private D-Bus session bus.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>

#include "bus_services.hpp"
#include "harness.hpp"
#include "session_test.hpp"
#include "korvane/testing/fake_portal.hpp"
#include "korvane/testing/http_server.hpp"
#include "korvane/testing/instance_server.hpp"
#include "korvane/testing/pipewire.hpp"
#include "korvane/testing/test_certs.hpp"
#include "korvane/wire/base64.hpp"
#include "korvane/wire/json_value.hpp"
#include "korvane/wire/json_writer.hpp"

// After GoogleTest: Xlib's macros (None, Bool, ...) would break its templates.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace korvane::desktop::shell::testing {
namespace {

// An X connection of the test itself: finds windows by title and acts as the user or another
// program would.
struct X {
  // Owned by this struct: the constructor opens it and the destructor closes it. XOpenDisplay
  // gives null when the display cannot be reached, hence the check before XCloseDisplay. The
  // methods below hand the pointer straight to Xlib, so they need a display that did open.
  Display* d;
  explicit X(const std::string& display) : d(XOpenDisplay(display.c_str())) {}
  ~X() {
    if (d) XCloseDisplay(d);
  }

  // The top-level window whose WM_NAME is `title`.
  Window find(const std::string& title) {
    // Searches depth first, a window before its children. The whole tree is walked and not just
    // the root's children, because a window manager may put a program's window inside a frame of
    // its own. It is a std::function because a lambda has no name by which to call itself.
    std::function<Window(Window)> walk = [&](Window w) -> Window {
      char* name = nullptr;
      // Many windows have no name; XFetchName then returns 0 and the walk goes on into the
      // children. A name it does return belongs to the caller, so it is compared first, then
      // freed, and only after that may the function return.
      if (XFetchName(d, w, &name) && name) {
        const bool match = title == name;
        XFree(name);
        if (match) return w;
      }
      Window root, parent, *children = nullptr;
      unsigned n = 0;
      Window found = 0;
      // Xlib allocates the child list and leaves it null for a window without children, so it is
      // freed after the loop and only when present. The loop stops at the first hit because its
      // condition tests `found`.
      if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) found = walk(children[i]);
        if (children) XFree(children);
      }
      return found;
    };
    // The program creates its window some time after its start, so the tree is walked anew every
    // 50 ms until kPatience has passed. The result is 0 when no window got the title, which
    // callers check with ASSERT_TRUE.
    for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
      if (Window w = walk(DefaultRootWindow(d))) return w;
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

  // Where the window's top-left corner is on the screen.
  std::pair<int, int> position(Window w) {
    // Translates the window's own point (0, 0) into root coordinates. Asking for the window's
    // attributes would give a position relative to its parent, which is wrong once a window
    // manager has put it in a frame. `child` is an output the call demands and nobody reads.
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // The user's pointer: moves to a point of the screen, presses or releases the first button.
  void pointer_to(int x, int y) {
    // Screen -1 stands for the screen the pointer is on already. Xlib buffers requests, so without
    // the flush the motion could stay in this process while the test waits for its effect.
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XFlush(d);
  }
  // Press and release are separate requests, so a test can hold the button down, move the pointer
  // and release later; a click is `button(true)` followed by `button(false)`.
  void button(bool down) {
    XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime);
    XFlush(d);
  }
  // A press with the pointer moved by (dx, dy) right after it, sent together: the move reaches
  // the screen before the program can answer the press.
  void press_and_move(int dx, int dy) {
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeRelativeMotionEvent(d, dx, dy, CurrentTime);
    XFlush(d);
  }

  // Reports when another program's grab takes the pointer from `w`: the pointer leaves `w` for
  // the grab's window outside it, as when the window manager begins to move the window.
  void watch_grabs(Window w) {
    // The XSync returns once the server has handled the selection, so a grab that starts after
    // this call cannot slip by unseen. Call it before the press that is to cause the grab;
    // `grabbed_away` then reads the events. False keeps events that are queued already.
    XSelectInput(d, w, LeaveWindowMask);
    XSync(d, False);
  }
  bool grabbed_away(Window w) {
    // The loop has no condition of its own: each pass empties the event queue, then computes the
    // time left and sleeps on the connection for at most that long. Unrelated events wake it but
    // do not push the deadline back.
    for (auto until = std::chrono::steady_clock::now() + kPatience;;) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        // NotifyGrab tells a leave caused by a grab from one where the pointer simply moved out.
        // The two nonlinear details mean that the grab window is neither an ancestor nor a
        // descendant of `w`, so a grab inside the program's own window does not count.
        if (e.type == LeaveNotify && e.xcrossing.window == w && e.xcrossing.mode == NotifyGrab &&
            (e.xcrossing.detail == NotifyNonlinear || e.xcrossing.detail == NotifyNonlinearVirtual)) {
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      // XPending has just found nothing and has flushed the output, so waiting for the socket to
      // become readable is enough. poll takes whole milliseconds, and `left` is above 0 here, so
      // it never gets the negative value that would mean waiting for ever.
      pollfd connection{ConnectionNumber(d), POLLIN, 0};
      poll(&connection, 1, static_cast<int>(left.count()));
    }
  }

  // IsViewable requires the window and its ancestors to be mapped. A window hidden into the tray
  // and a minimised one both fail this test; to tell them apart the tests ask the program itself
  // through `test_window`.
  bool viewable(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
  }

  // Waits until the window is on the screen: the program may load its page before the window is
  // shown, and a press before that lands on whatever lies below.
  bool shown(Window w) {
    // The state is tested before the clock, so a window that is on the screen already costs no
    // wait. The last call after the loop decides the result, so a window that appears during the
    // final sleep still counts.
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         !viewable(w) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    return viewable(w);
  }

  // What the window manager sends when the user closes a window.
  void request_close(Window w) {
    // The braces zero the event, which leaves the unused data fields at 0. Format 32 means the
    // data is read as longs: the first names the protocol, WM_DELETE_WINDOW, and the second is the
    // time.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, which is the program under test. The window is asked to close and not destroyed, so
    // the program decides whether to hide, minimise or end.
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
  }
};

// The pattern of these tests: write the settings, `start` the program with a page script, then
// read the script's return value with `result` and pick members out of that JSON with `at`. The
// session behind `session_` supplies the environment, the folders, the display and the bus.
class ShellTest : public SessionTest {
 protected:

  // Starts the program; `script` is the body of an async function run in the loaded page,
  // whose result the program prints as "RESULT main <json>".
  std::unique_ptr<Process> start(const std::vector<std::string>& args, const std::string& script = "",
                                 std::map<std::string, std::string> extra = {}) {
    // A copy of the session's environment, so what is added here holds for this one start and does
    // not reach later ones.
    auto env = session_->env();
    if (!script.empty()) {
      // The counter gives each start its own file: script1.js, script2.js and so on. A script
      // stays in place after the start, so a program that restarts itself with the same
      // environment finds and runs it a second time, which the restart tests rely on.
      const auto file = session_->dir() / ("script" + std::to_string(++scripts_) + ".js");
      write_file(file, script);
      env["KORVANE_TEST_SCRIPT"] = file.string();
    }
    // Applied last, so an entry in `extra` replaces one of the session or the script path. The
    // microphone test uses this to point XDG_RUNTIME_DIR at its own sound system.
    for (auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> argv{program_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, env);
  }

  // The `system` section of the settings of a profile (empty: no profile).
  void settings(const std::string& profile, const std::string& system_json) {
    // For the profile "matrix" this is profiles/matrix/settings.json below the settings folder;
    // without a profile it is settings.json directly in that folder.
    const auto dir = profile.empty() ? session_->settings_dir() : session_->settings_dir() / "profiles" / profile;
    // `system_json` goes in as it is and must therefore be a complete JSON object. The file is
    // written with this one section, so sections from an earlier write are gone; a test that needs
    // others, such as `region`, writes the file itself.
    write_file(dir / "settings.json", R"({"system":)" + system_json + R"(,"version":1})");
  }

  static std::string result(Process& p, const std::string& label = "main") {
    // The minute covers the start of the program, the loading of the page and the script. The
    // expectation does not stop the test, since ASSERT cannot be used in a function that returns a
    // value; the empty string then fails the checks that follow.
    auto line = p.wait_line("RESULT " + label + " ", 60s);
    EXPECT_TRUE(line) << "no result from the page";
    // "RESULT " has 7 characters and the space after the label is one more, so 8 plus the label's
    // length is skipped: 12 for "main", which leaves the bare JSON.
    return line ? line->substr(8 + label.size()) : "";
  }

  // Counts the scripts written by this test object and so keeps their file names apart.
  int scripts_ = 0;
};

// The start-up steps the program printed, in order.
std::vector<std::string> startup_steps(const Process& p) {
  std::vector<std::string> steps;
  for (const auto& l : p.lines()) {
    // 8 is the length of "STARTUP " with its space, which leaves the bare step name, for example
    // "logging".
    if (l.starts_with("STARTUP ")) steps.push_back(l.substr(8));
  }
  return steps;
}

// One page script performs all the calls and returns their outcomes in one object, which is
// checked afterwards member by member. The window itself is then examined from outside over X,
// while the program still runs.
TEST_F(ShellTest, PageLoadsAndCommandsAnswerOnlyTheAppsMainWindow) {
  // Kept as a test artefact in the build folder.
  std::filesystem::create_directories(KORVANE_TEST_ARTIFACTS);
  const std::string shot = std::string(KORVANE_TEST_ARTIFACTS) + "/korvane-window.png";
  // kInvoke comes first because the script uses `call` and `waitFor` without defining them. The
  // listener is registered before the probe is saved, so its event cannot be missed. The probe
  // text mixes a closing script tag, quotes, U+2028 and template syntax, which would break or run
  // if the payload were pasted into code. The screenshot path is spliced in between single quotes
  // near the end.
  const std::string script = std::string(kInvoke) + R"JS(
    const info = await call('get_app_info');
    const missing = await call('no_such_command');
    const badArgs = await call('settings_set', {section: 'system'});
    const uiError = await call('system_set_shortcut', {id: 'x', keys: 'Ctrl+'});
    const noKey = await fetch('/__ipc/get_app_info', {method: 'POST', body: '{}'});
    const changes = [];
    await window.__KORVANE__.listen('korvane://settings_changed', (p) => changes.push(JSON.parse(p)));
    const tricky = "</script>'\"\u2028${x}`);alert(1)//";
    await call('settings_set', {section: 'probe', values: {text: tricky}});
    await waitFor(() => changes.length > 0);
    const eventIntact = changes.length === 1 && changes[0].value.text === tricky;
    const bytes = new Uint8Array(3 * 1024 * 1024).map((_, i) => i % 251);
    const raw = JSON.parse(await window.__KORVANE__.invoke('test_raw', bytes, {name: 'B%C3%A4r.png', 'strip-metadata': 'true'}));
    let rawAsJson;
    try { await window.__KORVANE__.invoke('settings_set', new Uint8Array([1, 2])); } catch (e) { rawAsJson = e; }
    await call('system_set_labels', {show: 'Open Korvane', quit: 'Quit'});
    const labels = await call('test_window');
    const styled = Array.from(document.styleSheets).every((sheet) => sheet.cssRules.length > 0);
    const css = await fetch(document.querySelector('link[rel=stylesheet]').getAttribute('href'));
    let evalBlocked = false;
    try { eval('1'); } catch (e) { evalBlocked = true; }
    const s = document.createElement('script');
    s.textContent = 'window.injected = true';
    document.body.appendChild(s);
    // Each refused address comes before an allowed one of the same way out, so the test knows
    // it was decided once the allowed one arrives.
    const a = document.createElement('a');
    a.href = 'file:///etc/hostname';
    a.target = '_blank';
    document.body.appendChild(a);
    a.click();
    a.href = 'mailto:someone@example.invalid';
    a.click();
    location.href = 'file:///etc/passwd';
    await new Promise((r) => setTimeout(r, 50));
    location.href = 'https://example.invalid/away';
    await new Promise((r) => setTimeout(r, 50));
    const saved = await call('test_snapshot', {path: ')JS" + shot + R"JS('});
    return {info, missing, badArgs, uiError, noKey: [noKey.status, await noKey.text()], evalBlocked,
            injected: window.injected === true, href: location.href, shell: typeof window.__KORVANE__,
            eventIntact, raw, rawAsJson, showLabel: labels.show, styled, cssType: css.headers.get('content-type'), csp: css.headers.get('content-security-policy'),
            app: document.querySelector('main, [role=main], nav, header') !== null && !document.body.innerText.includes('Not Found'), saved};
  )JS";
  const std::string other = std::string(kInvoke) + "return await call('get_app_info');";
  // This script is for the window with the other label. Its path travels in a variable of its own,
  // and its outcome appears as "RESULT other", which is read further down.
  write_file(session_->dir() / "other.js", other);
  auto p = start({"--profile", "page"}, script, {{"KORVANE_TEST_OTHER_SCRIPT", (session_->dir() / "other.js").string()}});
  const std::string r = result(*p);
  EXPECT_EQ(at(r, {"info", "version"}), R"("0.4.0")") << r;
  EXPECT_EQ(at(r, {"info", "protocol_version"}), "1");
  // `at` gives the JSON text of a member, so expected strings carry their own quotes inside the
  // raw literals. A refused call reaches the page as an object with `refusal`, while a failed
  // command has `code` and `detail`.
  EXPECT_EQ(at(r, {"missing"}), R"({"refusal":"Command no_such_command not found"})");
  EXPECT_EQ(at(r, {"badArgs", "refusal"}),
            R"("invalid args `values` for command `settings_set`: command settings_set missing required key values")");
  EXPECT_EQ(at(r, {"uiError", "code"}), R"("invalid_input")");
  EXPECT_EQ(at(r, {"uiError", "detail"}), R"("Tastenkombination ohne Taste")");
  // This request was built with plain fetch and not through the page's host object, so it lacks
  // the launch's key and gets the same wording as a command that is not permitted.
  EXPECT_EQ(at(r, {"noKey"}), R"([403,"Command get_app_info not allowed by ACL"])");
  // The policy allows the embedded scripts only: no eval, no script added by the page.
  EXPECT_EQ(at(r, {"evalBlocked"}), "true");
  EXPECT_EQ(at(r, {"injected"}), "false");
  EXPECT_EQ(at(r, {"href"}), R"("korvane-app://localhost/")");
  EXPECT_EQ(at(r, {"shell"}), R"("object")");
  EXPECT_EQ(at(r, {"app"}), "true");
  EXPECT_EQ(at(r, {"saved"}), "true");
  EXPECT_EQ(at(r, {"styled"}), "true");
  // A raw body of 3 MiB arrives whole with its headers; a JSON command refuses a raw body.
  EXPECT_EQ(at(r, {"raw", "size"}), "3145728");
  std::uint64_t sum = 0;
  // Repeats the page's pattern i % 251. The 3145728 bytes are 12532 full rounds of 31375 each and
  // 196 more bytes with the values 0 to 195 (19110), so the sum is 393210610. It changes when
  // bytes are lost or altered, but does not show their order.
  for (std::uint64_t i = 0; i < 3 * 1024 * 1024; ++i) sum += i % 251;
  EXPECT_EQ(at(r, {"raw", "sum"}), std::to_string(sum));
  EXPECT_EQ(at(r, {"raw", "headers", "name"}), R"("B%C3%A4r.png")");
  EXPECT_EQ(at(r, {"raw", "headers", "strip-metadata"}), R"("true")");
  EXPECT_NE(at(r, {"rawAsJson", "refusal"}).find("bytes payload"), std::string::npos) << at(r, {"rawAsJson"});
  EXPECT_EQ(at(r, {"showLabel"}), R"("Open Korvane")");
  // Event payloads arrive as data, whatever characters they hold.
  EXPECT_EQ(at(r, {"eventIntact"}), "true");
  EXPECT_EQ(at(r, {"cssType"}), R"("text/css")");
  EXPECT_NE(at(r, {"csp"}).find("script-src 'self' 'sha256-"), std::string::npos) << at(r, {"csp"});
  // Navigation away was refused; only the web and mail addresses went to the opener. The file
  // addresses were decided before them (link clicks reach the opener in order; the view
  // refuses a navigation before it decides the next), so none of them went anywhere.
  EXPECT_TRUE(p->wait_line("OPEN mailto:someone@example.invalid", kPatience));
  EXPECT_TRUE(p->wait_line("REFUSED https://example.invalid/away", kPatience));
  // One millisecond means that the line should have been printed by now. The check for "OPEN
  // file:" comes last on purpose: absence proves something only after the allowed addresses, which
  // were decided later, have been seen.
  EXPECT_TRUE(p->wait_line("OPEN https://example.invalid/away", 1ms));
  EXPECT_FALSE(p->wait_line("OPEN file:", 1ms));
  // A window with another label gets the same host object and is refused.
  const std::string o = result(*p, "other");
  EXPECT_EQ(at(o, {"refusal"}), R"("Command get_app_info not allowed by ACL")");
  // Painted: at least the start page's logo (a blank window is far smaller).
  EXPECT_GT(std::filesystem::file_size(shot), 5'000u);
  // The window: 1200 × 760, never smaller than 640 × 480, the profile in its title.
  X x(session_->display());
  // The title carries the profile in brackets, which also lets the test tell this window from
  // those of other starts.
  const Window w = x.find("Korvane (page)");
  ASSERT_TRUE(w);
  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(x.d, w, &attrs));
  EXPECT_EQ(attrs.width, 1200);
  EXPECT_EQ(attrs.height, 760);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x.d, w, &hints, &supplied));
  // The minimum fields mean something only when PMinSize is set, so the flag is checked along with
  // the two values.
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 640);
  EXPECT_EQ(hints.min_height, 480);
  // The default icon, 32 × 32.
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads from offset 0 two 32-bit units, which are the width and height that come before the
  // pixels of the first icon. A missing property also returns Success, but with a count of 0, so
  // the count is asserted before the data is touched.
  ASSERT_EQ(XGetWindowProperty(x.d, w, XInternAtom(x.d, "_NET_WM_ICON", False), 0, 2, False, AnyPropertyType, &type,
                               &format, &count, &after, &data),
            Success);
  ASSERT_EQ(count, 2u);
  // Xlib hands out items of format 32 as C longs, even where a long has 64 bits. Reading them as
  // 32-bit integers would take the padding of the first item for the height.
  EXPECT_EQ(reinterpret_cast<long*>(data)[0], 32);
  EXPECT_EQ(reinterpret_cast<long*>(data)[1], 32);
  XFree(data);
}

TEST_F(ShellTest, CommandsAnswerBytes) {
  // Every byte value in 1 MiB comes back reversed as an ArrayBuffer, next to JSON calls.
  const std::string script = std::string(kInvoke) + R"JS(
    const sent = new Uint8Array(1024 * 1024).map((_, i) => (i * 7 + (i >> 8)) & 255);
    const [answer, info, empty] = await Promise.all([
      window.__KORVANE__.invoke('test_bytes', sent), call('get_app_info'), window.__KORVANE__.invoke('test_bytes', '{}')]);
    const got = new Uint8Array(answer);
    let same = got.length === sent.length;
    for (let i = 0; same && i < got.length; i++) same = got[i] === sent[sent.length - 1 - i];
    return [answer instanceof ArrayBuffer, same, info.version, empty instanceof ArrayBuffer ? empty.byteLength : 'not bytes'];
  )JS";
  auto p = start({"--profile", "bytes"}, script);
  // An ArrayBuffer, every byte in place, the JSON call beside it unharmed, and an empty answer.
  EXPECT_EQ(result(*p), R"([true,true,"0.4.0",0])");
  // Start-up ran in its order: the context is built once everything is registered.
  EXPECT_EQ(startup_steps(*p), (std::vector<std::string>{"logging", "extensions", "states", "hooks", "context", "run"}));
}

TEST_F(ShellTest, ByteChannelCarriesMessagesFromABackendThreadInOrder) {
  // Message i has 4 + (i * 7919) % 20000 bytes: its number in the first four, high byte first,
  // then (i + j) & 255 at position j. Message 2 has 15842 bytes and message 3 only 3761, so a
  // short message that overtook a long one would break the order.
  const std::string script = std::string(kInvoke) + R"JS(
    const got = [];
    const ch = window.__KORVANE__.channel((m) => got.push(m));
    const sent = await call('test_channel_send', {channel: ch, count: 300});
    await waitFor(() => got.length >= 300);
    let order = true, intact = true;
    got.forEach((m, i) => {
      const v = new Uint8Array(m);
      if (!(m instanceof ArrayBuffer) || v.length !== 4 + (i * 7919) % 20000) intact = false;
      else if (new DataView(m).getUint32(0) !== i) order = false;
      for (let j = 4; intact && j < v.length; j++) if (v[j] !== ((i + j) & 255)) intact = false;
    });
    const notAChannel = await call('test_channel_send', {channel: 5, count: 1});
    const foreign = await fetch('/__channel/' + ch.id, {method: 'POST'});
    return [sent, got.length, order, intact, JSON.stringify({channel: ch}), notAChannel.refusal, foreign.status];
  )JS";
  auto p = start({"--profile", "channel"}, script);
  // Every message, whole and in order, written {"id":n} as an argument; a plain number is no
  // channel, and a read without the launch's key is refused.
  EXPECT_EQ(result(*p), R"([null,300,true,true,"{\"channel\":{\"id\":1}}",)"
                        R"("invalid args `channel` for command `test_channel_send`: expected a channel of the shell",403])");
}

TEST_F(ShellTest, AutostartMatrix) {
  // A panel with a tray: a window started hidden can come back from there.
  FakeTrayWatcher watcher(session_->bus());
  // The first line holds what is set, the second what must come of it. The window is hidden only
  // when all three inputs are true. Autostart with startHidden but without a tray minimises it,
  // and then it still counts as visible. Without autostart startHidden has no effect.
  struct Case {
    bool autostart, start_hidden, tray;
    bool visible, iconified;
  };
  const Case cases[] = {
      {true, true, true, false, false},  {true, true, false, true, true},   {true, false, true, true, false},
      {true, false, false, true, false}, {false, true, true, true, false},  {false, true, false, true, false},
      {false, false, true, true, false}, {false, false, false, true, false},
  };
  for (const auto& c : cases) {
    // The window manager acts on its own time: the page waits until it minimised the window
    // or, for a window that stays, gave it the focus.
    const std::string wanted = !c.visible ? "!w.visible" : c.iconified ? "w.iconified" : "document.hasFocus()";
    const std::string script = std::string(kInvoke) + "let w;\nawait waitFor(async () => { w = await call('test_window'); return " +
                               wanted + R"JS(; });
      // Only a focused, shown window makes a notification unnecessary.
      w.notified = await call('system_notify', {title: 't', body: 'b'});
      return w;
    )JS";
    // Rewritten before each start, since the cases share the profile "matrix" and the program
    // reads the file when it starts.
    settings("matrix", std::string(R"({"startHidden":)") + (c.start_hidden ? "true" : "false") + R"(,"tray":)" +
             (c.tray ? "true" : "false") + "}");
    std::vector<std::string> args{"--profile", "matrix"};
    if (c.autostart) args.push_back("--autostart");
    auto p = start(args, script);
    const std::string r = result(*p);
    const auto word = [](bool b) { return std::string(b ? "true" : "false"); };
    SCOPED_TRACE("autostart " + word(c.autostart) + " startHidden " + word(c.start_hidden) + " tray " + word(c.tray));
    // The raw string needs the delimiter J: the title ends in a bracket followed by a quote, which
    // would close a plain raw literal too early.
    EXPECT_EQ(at(r, {"title"}), R"J("Korvane (matrix)")J");
    EXPECT_EQ(at(r, {"visible"}), word(c.visible));
    EXPECT_EQ(at(r, {"iconified"}), word(c.iconified));
    EXPECT_EQ(at(r, {"tray"}), word(c.tray));
    EXPECT_EQ(at(r, {"show"}), R"("Korvane öffnen")");
    // A notification was made exactly when the user could not see the window, so this is true for
    // the hidden and the minimised case. The other six cases waited for the focus first and expect
    // false.
    EXPECT_EQ(at(r, {"notified"}), word(!c.visible || c.iconified));
  }
}

TEST_F(ShellTest, CloseHidesWithTheTrayAndExitsWithoutIt) {
  // Tray on and a panel that shows it: the close request hides the window; the tray's "show"
  // brings it back; "quit" ends with 0.
  settings("tray", R"({"tray":true})");
  // `until` gives null when the wanted state never came, so the result says which step failed.
  // "quit" is put off by 300 ms so that the script can return and its result be printed before the
  // program ends.
  const std::string script = std::string(kInvoke) + R"JS(
    const until = async (visible) => {
      let w;
      await waitFor(async () => (w = await call('test_window')).visible === visible);
      return w.visible === visible ? w : null;
    };
    const hidden = await until(false);
    await call('test_tray_menu', {id: 'show'});
    const shown = await until(true);
    setTimeout(() => call('test_tray_menu', {id: 'quit'}), 300);
    return {hidden: hidden !== null, shown: shown !== null};
  )JS";
  {
    // The tray host lives for this block only. The parts after it run without one, which matters
    // for the last close in this test.
    FakeTrayWatcher watcher(session_->bus());
    auto p = start({"--profile", "tray"}, script);
    ASSERT_TRUE(p->wait_line("LOADED main", 60s));
    // The icon registered with the panel names the program's icon, which the panel finds.
    for (int i = 0; i < 400 && watcher.items().empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(watcher.items().size(), 1u);
    const auto item = watcher.items()[0];
    const std::string name = watcher.item_property(item, "IconName");
    const std::string theme_path = watcher.item_property(item, "IconThemePath");
    EXPECT_EQ(name, "org.korvane.app");
    EXPECT_EQ(theme_path, (session_->dir() / "data/icons/hicolor/32x32/apps").string());
    int width = 0, height = 0;
    // A panel joins the theme path and the icon name in the same way. The call reads just enough
    // of the file to learn its type and size and gives null when it cannot, so it also proves that
    // the picture exists and is readable.
    EXPECT_TRUE(gdk_pixbuf_get_file_info((theme_path + "/" + name + ".png").c_str(), &width, &height));
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 32);
    X x(session_->display());
    const Window w = x.find("Korvane (tray)");
    ASSERT_TRUE(w);
    // The page script has been waiting for the window to vanish since it was loaded. This request
    // sets it going, and the script then does the rest through the tray menu commands.
    x.request_close(w);
    const std::string r = result(*p);
    EXPECT_EQ(at(r, {"hidden"}), "true");
    EXPECT_EQ(at(r, {"shown"}), "true");
    // The "quit" entry the script triggered ends the program; the close request before it must not
    // have done so, or the script could not have seen the window hidden.
    EXPECT_EQ(p->wait_exit(), 0);
  }
  // Tray off: the close request ends the program with status 0.
  settings("tray", R"({"tray":false})");
  auto p = start({"--profile", "tray"});
  ASSERT_TRUE(p->wait_line("LOADED main", 60s));
  // A new connection for the rest of the test; the one in the block above was closed at its end.
  X x(session_->display());
  const Window w = x.find("Korvane (tray)");
  ASSERT_TRUE(w);
  x.request_close(w);
  EXPECT_EQ(p->wait_exit(), 0);

  // Turning the tray on in the settings counts for the next close, without a restart.
  auto q = start({"--profile", "tray"}, std::string(kInvoke) + R"JS(
    await call('settings_set', {section: 'system', values: {tray: true}});
    return await call('test_window');
  )JS");
  // Reading the result first makes sure that the setting was saved before the close request goes
  // out. The file on disk had the tray off when this copy started.
  EXPECT_EQ(at(result(*q), {"tray"}), "true");
  // Both starts use the same title. The earlier copy has ended by now, so the search can find just
  // the new window.
  const Window again = x.find("Korvane (tray)");
  ASSERT_TRUE(again);
  x.request_close(again);
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       x.viewable(again) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  // No tray host is left at this point, so the window may be minimised rather than hidden. Neither
  // is viewable, and what counts is that the close did not end the program.
  EXPECT_FALSE(x.viewable(again));
  EXPECT_TRUE(q->running());
}

TEST_F(ShellTest, TheTrayIconsLeftClickBringsTheWindowBackAndItsMenuWorks) {
  // A panel reads the icon and its menu over the bus and acts as the user clicks.
  // In English, whose tray labels the page sends at its start.
  write_file(session_->settings_dir() / "profiles/sni/settings.json",
             R"({"system":{"tray":true},"region":{"language":"en"},"version":1})");
  // The script and the test take turns: the page saves a step name after each stage and the test
  // waits for it before the next click. The second wait also ends when the window appears, so a
  // wrong reaction shows in `otherClicks` and not as a missing result. The page's English labels
  // are awaited before new ones are set, so that they cannot arrive late and replace them.
  const std::string script = std::string(kInvoke) + R"JS(
    const step = (name) => call('settings_set', {section: 'test', values: {step: name}});
    let w;
    await waitFor(async () => !(w = await call('test_window')).visible);
    await step('hidden');
    // The right and the middle click reach the program and leave the window where it is.
    const pressed = (w) => w.trayCalls.ContextMenu > 0 && w.trayCalls.SecondaryActivate > 0;
    await waitFor(async () => (w = await call('test_window')).visible || pressed(w));
    const otherClicks = w;
    await step('other clicks');
    await waitFor(async () => (w = await call('test_window')).visible && !w.iconified && document.hasFocus());
    const leftClick = {...w, focused: document.hasFocus()};
    await waitFor(async () => (await call('test_window')).show === 'Open Korvane');
    await call('system_set_labels', {show: 'Jetzt_öffnen', quit: 'Ende'});
    return {otherClicks, leftClick};
  )JS";
  FakeTrayWatcher watcher(session_->bus());
  auto p = start({"--profile", "sni"}, script);
  ASSERT_TRUE(p->wait_line("LOADED main", 60s));
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       watcher.items().empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(watcher.items().size(), 1u);
  const auto item = watcher.items()[0];
  EXPECT_EQ(watcher.item_property(item, "Status"), "Active");
  EXPECT_EQ(watcher.item_property(item, "Title"), "Korvane");
  const auto call = [&](const std::string& path, const std::string& interface, const std::string& method,
                        GVariant* params) {
    // Turns any reply into text so that whole answers can be compared with one string. The reply
    // and the printed text are both owned here and freed; the copy into `text` has to come before
    // g_free. A call without a reply becomes "no reply", which matches no expectation.
    GVariant* reply = watcher.call_item(item, path, interface, method, params);
    if (reply == nullptr) return std::string("no reply");
    // FALSE leaves out type annotations, so the menu's unsigned revision prints as a bare 1.
    // Values inside a variant are printed with their types where the text alone would be
    // ambiguous, hence the `@av []` in the expected texts.
    gchar* printed = g_variant_print(reply, FALSE);
    std::string text = printed;
    g_free(printed);
    g_variant_unref(reply);
    return text;
  };
  const auto property = [&](const std::string& name) {
    return call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
  };
  EXPECT_EQ(property("ToolTip"), "(<('org.korvane.app', @a(iiay) [], 'Korvane', '')>,)");
  EXPECT_EQ(property("Menu"), "(<objectpath '/MenuBar'>,)");
  // Asks for the menu from the root, id 0, to any depth, -1. The list of property names is empty,
  // its first element being the terminator, and an empty list requests every property.
  const auto layout = [&] {
    const char* all_properties[] = {nullptr};
    return call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, all_properties));
  };
  // The menu with the labels the page sends.
  const std::string english = "(1, (0, {'children-display': <'submenu'>}, "
                              "[<(1, {'label': <'Open Korvane'>, 'enabled': <true>, 'visible': <true>}, @av [])>, "
                              "<(2, {'label': <'Quit'>, 'enabled': <true>, 'visible': <true>}, @av [])>]))";
  // The labels arrive from the page, which may happen after it has loaded, so the layout is
  // requested again until it matches. The check after the loop repeats the call and prints the
  // text that differs.
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       layout() != english && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(layout(), english);

  // Closed into the tray; the other clicks leave it there, the left click brings it back.
  X x(session_->display());
  const Window w = x.find("Korvane (sni)");
  ASSERT_TRUE(w);
  x.request_close(w);
  ASSERT_TRUE(step(*p, "hidden"));
  // The two numbers are the pointer's position, which the protocol passes along. "()" is an empty
  // reply: the program has the method and answered it without an error.
  for (const char* method : {"ContextMenu", "SecondaryActivate"}) {
    EXPECT_EQ(call("/StatusNotifierItem", "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 10, 10)), "()");
  }
  ASSERT_TRUE(step(*p, "other clicks"));
  EXPECT_EQ(call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 10)), "()");
  const std::string r = result(*p);
  // `otherClicks` was recorded before the left click, so it must show one call of each other
  // method and no entry for Activate, for which `at` answers "missing".
  EXPECT_EQ(at(r, {"otherClicks", "visible"}), "false") << r;
  EXPECT_EQ(at(r, {"otherClicks", "trayCalls", "ContextMenu"}), "1");
  EXPECT_EQ(at(r, {"otherClicks", "trayCalls", "SecondaryActivate"}), "1");
  EXPECT_EQ(at(r, {"otherClicks", "trayCalls", "Activate"}), "missing");
  EXPECT_EQ(at(r, {"leftClick", "visible"}), "true");
  EXPECT_EQ(at(r, {"leftClick", "iconified"}), "false");
  EXPECT_EQ(at(r, {"leftClick", "focused"}), "true");

  // The menu shows the page's labels; its entries show the window and end the program.
  EXPECT_EQ(layout(),
            "(1, (0, {'children-display': <'submenu'>}, "
            "[<(1, {'label': <'Jetzt__öffnen'>, 'enabled': <true>, 'visible': <true>}, @av [])>, "
            "<(2, {'label': <'Ende'>, 'enabled': <true>, 'visible': <true>}, @av [])>]))");
  // Waits until the window reaches the wanted state and reports whether it did, so one helper
  // serves both hiding and showing.
  const auto wait_viewable = [&](bool viewable) {
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         x.viewable(w) != viewable && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    return x.viewable(w) == viewable;
  };
  // The left click brought the window back, so it is closed into the tray once more; otherwise the
  // click on the first entry would have nothing to show for itself.
  x.request_close(w);
  ASSERT_TRUE(wait_viewable(false));
  const auto click = [&](int id) {
    // The arguments are the entry's id, the kind of event, a value that a click does not need, and
    // a time of 0. The reply says only that the event was taken; the effect is checked separately.
    return call("/MenuBar", "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  };
  EXPECT_EQ(click(1), "()");
  EXPECT_TRUE(wait_viewable(true));
  EXPECT_EQ(click(2), "()");
  EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(ShellTest, WithoutATrayHostCloseMinimisesAndTheWindowComesBack) {
  // Tray on, but no panel shows it (no status-notifier host, no system tray): hiding would
  // leave nothing to bring the window back with, so the close minimises it.
  settings("notray", R"({"tray":true})");
  // This `until` returns the last state it saw even when the condition never held, so a failure
  // shows the real state. It gives up after 400 rounds of 50 ms. system_show is called by the page
  // itself, since no tray icon can be clicked here.
  auto p = start({"--profile", "notray"}, std::string(kInvoke) + R"JS(
    const until = async (test) => {
      for (let i = 0; i < 400; i++) {
        const w = await call('test_window');
        if (test(w)) return w;
        await new Promise((r) => setTimeout(r, 50));
      }
      return await call('test_window');
    };
    const closed = await until((w) => w.iconified);
    await call('system_show');
    const shown = await until((w) => !w.iconified);
    return {closed, shown};
  )JS");
  ASSERT_TRUE(p->wait_line("LOADED main", 60s));
  X x(session_->display());
  const Window w = x.find("Korvane (notray)");
  ASSERT_TRUE(w);
  x.request_close(w);
  const std::string r = result(*p);
  EXPECT_EQ(at(r, {"closed", "tray"}), "true") << r;
  EXPECT_EQ(at(r, {"closed", "shown"}), "false");
  // A minimised window still counts as visible and is told apart by `iconified`. A window hidden
  // into a tray would have `visible` false instead.
  EXPECT_EQ(at(r, {"closed", "visible"}), "true");
  EXPECT_EQ(at(r, {"closed", "iconified"}), "true");
  EXPECT_EQ(at(r, {"shown", "visible"}), "true");
  EXPECT_EQ(at(r, {"shown", "iconified"}), "false");
  EXPECT_TRUE(p->running());
}

// The page's own window buttons: maximise and restore, fullscreen and minimise act on the
// main window, which tells the page of its size and focus changes; close goes through the
// program's close handling (here without a tray: the program ends).
TEST_F(ShellTest, ThePagesWindowButtonsWorkTheWindow) {
  settings("chrome", R"({"tray":false})");
  // The number of resize events is noted before each toggle, so an event from the start or an
  // earlier step cannot satisfy the wait. State and event are awaited together because they arrive
  // separately. `focus()` is undefined until the first focus event, which the optional chaining
  // allows for. The last calls probe a missing argument, a drag without a press and a command that
  // is not offered.
  auto p = start({"--profile", "chrome"}, std::string(kInvoke) + R"JS(
    const seen = [];
    for (const e of ['window-resized', 'window-focus']) {
      await window.__KORVANE__.listen('korvane://' + e, (p) => seen.push(e + ' ' + p));
    }
    const maximized = () => call('plugin:window|is_maximized');
    const resizes = () => seen.filter((s) => s.startsWith('window-resized')).length;
    const first = await maximized();
    let n = resizes();
    await call('plugin:window|toggle_maximize');
    await waitFor(async () => resizes() > n && (await maximized()) === true);
    const grown = await maximized();
    n = resizes();
    await call('plugin:window|toggle_maximize');
    await waitFor(async () => resizes() > n && (await maximized()) === false);
    const restored = await maximized();
    await call('plugin:window|set_fullscreen', {fullscreen: true});
    await waitFor(async () => window.innerHeight === screen.height);
    const full = window.innerHeight === screen.height;
    await call('plugin:window|set_fullscreen', {fullscreen: false});
    await waitFor(async () => window.innerHeight < screen.height);
    const windowed = window.innerHeight < screen.height;
    const missing = await call('plugin:window|set_fullscreen', {});
    const unpressed = await call('plugin:window|start_dragging');
    const unknown = await call('plugin:window|set_always_on_top', {alwaysOnTop: true});
    const focus = () => seen.filter((s) => s.startsWith('window-focus')).slice(-1)[0];
    await call('plugin:window|minimize');
    await waitFor(async () => (await call('test_window')).iconified && focus()?.endsWith('false}'));
    const minimized = {iconified: (await call('test_window')).iconified, focus: focus()};
    await call('system_show');
    await waitFor(async () => focus()?.endsWith('true}'));
    const last = seen.filter((s) => s.startsWith('window-resized')).slice(-1)[0];
    return {first, grown, restored, full, windowed, missing, unpressed, unknown, minimized, back: focus(),
            size: /^window-resized \{"width":[1-9]\d*,"height":[1-9]\d*\}$/.test(last)};
  )JS");
  const std::string r = result(*p);
  EXPECT_EQ(at(r, {"first"}), "false") << r;
  EXPECT_EQ(at(r, {"grown"}), "true");
  EXPECT_EQ(at(r, {"restored"}), "false");
  EXPECT_EQ(at(r, {"full"}), "true");
  EXPECT_EQ(at(r, {"windowed"}), "true");
  EXPECT_EQ(at(r, {"missing", "refusal"}), R"("invalid args `fullscreen` for command `plugin:window|set_fullscreen`: command plugin:window|set_fullscreen missing required key fullscreen")");
  // A drag request without a pressed button is no error: it answers false, and no move begins.
  EXPECT_EQ(at(r, {"unpressed"}), "false");
  EXPECT_EQ(at(r, {"unknown", "refusal"}), R"("Command plugin:window|set_always_on_top not allowed by ACL")");
  EXPECT_EQ(at(r, {"minimized", "iconified"}), "true");
  EXPECT_EQ(at(r, {"minimized", "focus"}), R"("window-focus {\"focused\":false}")");
  EXPECT_EQ(at(r, {"back"}), R"("window-focus {\"focused\":true}")");
  EXPECT_EQ(at(r, {"size"}), "true");
  p->terminate();

  // Closing gets a start of its own because it ends the program. The script's return value is of
  // no interest; the exit status shows that the close went through the ordinary path.
  auto q = start({"--profile", "chrome"}, std::string(kInvoke) + "await call('plugin:window|close'); return 'open';");
  EXPECT_EQ(q->wait_exit(kPatience), 0);
}

// The page's drag regions move the window with the pointer; a press on a control inside one
// stays a click.
TEST_F(ShellTest, DraggingTheStripAtopTheStartScreenMovesTheWindow) {
  // The program on its start screen, with the points of the strip and its first window button.
  const auto open = [&] {
    auto p = start({"--profile", "drag"}, std::string(kInvoke) + R"JS(
      // The start screen itself: while the program starts, a strip of its own stands alone and is
      // replaced when the start screen comes, which a press must not meet halfway.
      await waitFor(async () => document.querySelector('[data-screen="start"][data-ready="true"]') &&
                                document.querySelector('.strip[data-korvane-drag-region="deep"] .controls button'));
      const strip = document.querySelector('.strip[data-korvane-drag-region="deep"]').getBoundingClientRect();
      const button = document.querySelector('.strip .controls button').getBoundingClientRect();
      return {x: Math.round(strip.left + strip.width / 3), y: Math.round(strip.top + strip.height / 2),
              bx: Math.round(button.left + button.width / 2), by: Math.round(button.top + button.height / 2)};
    )JS");
    // std::move is only a cast, and `p` is moved inside make_pair, after both arguments have been
    // evaluated. `result(*p)` can therefore still use it, whichever argument comes first.
    return std::make_pair(std::move(p), result(*p));
  };
  X x(session_->display());
  {
    // A click on the window button in the strip (minimise) stays a click.
    auto [p, r] = open();
    const Window w = x.find("Korvane (drag)");
    ASSERT_TRUE(w) << r;
    ASSERT_TRUE(x.shown(w));
    const auto [x0, y0] = x.position(w);
    // The page measured from its own top left corner and the pointer needs screen coordinates, so
    // the window's position is added. This works because the page fills the window from its
    // corner.
    x.pointer_to(x0 + std::stoi(at(r, {"bx"})), y0 + std::stoi(at(r, {"by"})));
    x.button(true);
    x.button(false);
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         x.viewable(w) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    // The button minimises, so the window leaves the screen. If the press had been taken for a
    // drag, it would have stayed viewable.
    EXPECT_FALSE(x.viewable(w));
    // Ended before the second start, because both copies give their window the same title and the
    // next search must find the new one.
    p->terminate();
  }
  auto [p, r] = open();
  const int px = std::stoi(at(r, {"x"})), py = std::stoi(at(r, {"y"}));
  const Window w = x.find("Korvane (drag)");
  ASSERT_TRUE(w) << r;
  ASSERT_TRUE(x.shown(w));
  const auto [x0, y0] = x.position(w);
  // A quick drag: the pointer moves on right after the press, before the program's answer; the
  // move still begins at the press. Once the window manager holds the pointer, the pointer goes
  // 100 to the right and 60 down, and the window with it, the pressed spot under the pointer.
  x.watch_grabs(w);
  x.pointer_to(x0 + px, y0 + py);
  x.press_and_move(5, 5);
  EXPECT_TRUE(x.grabbed_away(w)) << "the move never began";
  x.pointer_to(x0 + px + 100, y0 + py + 60);
  // Waits for the window to leave its old place, since the window manager moves it in its own
  // time. When nothing moves the loop ends after kPatience, and the comparison below fails with
  // (0, 0).
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       x.position(w) == std::make_pair(x0, y0) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  const auto [x1, y1] = x.position(w);
  x.button(false);
  // The pointer ends 100 and 60 away from the pressed spot. The 5 by 5 of the quick movement must
  // not be lost: a move that began only at the later point would give (95, 55).
  EXPECT_EQ(std::make_pair(x1 - x0, y1 - y0), std::make_pair(100, 60));
  p->terminate();
}

TEST_F(ShellTest, DebugLogIsRevealedInTheFileManager) {
  FakeFileManager files(session_->bus());
  settings("reveal", R"({"debugLog":true})");
  auto p = start({"--profile", "reveal"}, std::string(kInvoke) + R"JS(
    const status = await call('debug_log_status');
    return {status, revealed: await call('debug_log_open', {reveal: true})};
  )JS");
  const std::string r = result(*p);
  EXPECT_EQ(at(r, {"status", "exists"}), "true") << r;
  EXPECT_EQ(at(r, {"revealed"}), "null");
  const auto log = session_->dir() / "data/org.korvane.app/logs/profiles/reveal/debug.log";
  // The path is encoded as JSON before comparing because `at` returns JSON text, with quotes and
  // any escapes in place.
  EXPECT_EQ(at(r, {"status", "path"}), wire::to_json(wire::Value(log.string())));
  EXPECT_EQ(files.shown(), std::vector<std::string>{"file://" + log.string()});
}

TEST_F(ShellTest, SavedFilesAreRevealedAndOwnSoundsKept) {
  FakeFileManager files(session_->bus());
  const auto downloads = session_->dir() / "home" / "Downloads";
  std::filesystem::create_directories(downloads / "sub");
  write_file(downloads / "bild.png", "x");
  write_file(downloads / "sub" / "x.txt", "x");
  // The desktop's own setting for the download folder, relative to the home folder. It makes the
  // folder with the test's files the one that `files_reveal` accepts.
  write_file(session_->config_home() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  std::filesystem::create_directories(KORVANE_TEST_ARTIFACTS);
  const std::string shot = std::string(KORVANE_TEST_ARTIFACTS) + "/korvane-files.png";
  // The folder goes into the script as a JSON string, which is also a valid JavaScript literal, so
  // special characters in the path do no harm. The second upload has 1048577 bytes, one more than
  // the limit of 1048576. The members of the returned object are awaited one after another, so the
  // reveal calls keep their order.
  auto p = start({"--profile", "files"}, std::string(kInvoke) + "const D = " + wire::to_json(wire::Value(downloads.string())) +
                                             ";\n" + R"JS(
    const reveal = (path) => call('files_reveal', {path});
    const sound = new Uint8Array(70000).map((_, i) => (i * 13) & 255);
    const set = JSON.parse(await window.__KORVANE__.invoke('sounds_own_set', sound, {event: 'mention'}));
    const got = new Uint8Array(await window.__KORVANE__.invoke('sounds_own_get', JSON.stringify({event: 'mention'})));
    let tooBig;
    try { await window.__KORVANE__.invoke('sounds_own_set', new Uint8Array(1048577), {event: 'mention'}); } catch (e) { tooBig = JSON.parse(e.error); }
    return {direct: await reveal(D + '/bild.png'), doubled: await reveal(D + '//./bild.png'),
            sub: await reveal(D + '/sub/x.txt'), climbing: await reveal(D + '/../Downloads/bild.png'),
            relative: await reveal('bild.png'), missing: await reveal(D + '/fehlt.png'),
            set, same: got.length === sound.length && got.every((b, i) => b === sound[i]), tooBig,
            saved: await call('test_snapshot', {path: )JS" + wire::to_json(wire::Value(shot)) + R"JS(})};
  )JS");
  const std::string r = result(*p);
  // An error's code and detail (the page may write its members in either order).
  const auto error = [&](std::string_view key) { return at(r, {key, "code"}) + " " + at(r, {key, "detail"}); };
  // Shared by three cases: a file in a subfolder, a path that climbs out and returns to the same
  // file, and a relative name. Only files lying directly in the folder are accepted, and a path
  // with ".." is refused even though it leads there.
  const std::string refused = R"("invalid_input" "nicht im Download-Ordner")";
  EXPECT_EQ(at(r, {"direct"}), "null") << r;
  EXPECT_EQ(at(r, {"doubled"}), "null");
  EXPECT_EQ(error("sub"), refused);
  EXPECT_EQ(error("climbing"), refused);
  EXPECT_EQ(error("relative"), refused);
  // The raw string has the delimiter j because the message ends with a bracket followed by a
  // quote, which would close a plain raw literal. The missing file passed the folder check and
  // failed at the file system.
  EXPECT_EQ(error("missing"), R"j("save_failed" "No such file or directory (os error 2)")j");
  const std::string uri = "file://" + (downloads / "bild.png").string();
  // Two calls got through, `direct` and `doubled`. Both arrive with the same address, so the extra
  // slash and the "." were removed before the file manager was asked.
  EXPECT_EQ(files.shown(), (std::vector<std::string>{uri, uri}));
  EXPECT_EQ(at(r, {"set"}), "null");
  EXPECT_EQ(at(r, {"same"}), "true");
  EXPECT_EQ(error("tooBig"), R"("file_too_large" "höchstens 1048576 Bytes")");
  // The sound is stored per profile, in a file named after its event. The size confirms that the
  // refused larger upload did not replace it.
  EXPECT_EQ(read_file(session_->settings_dir() / "profiles/files/sounds/mention").size(), 70000u);
  EXPECT_EQ(at(r, {"saved"}), "true");
}

TEST_F(ShellTest, TwoStartsAtOnceLeaveOneRunning) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto a = start({});
    auto b = start({});
    // One copy runs; the other hands its start over and ends with 0.
    std::optional<int> a_exit, b_exit;
    // Up to 1200 rounds of 50 ms, one minute. Both exits are asked without waiting, since it is
    // not known which copy gives way; the loop stops as soon as one of them has ended.
    for (int i = 0; i < 1200 && !a_exit && !b_exit; ++i) {
      a_exit = a->wait_exit(0ms);
      b_exit = b->wait_exit(0ms);
      if (!a_exit && !b_exit) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(a_exit || b_exit) << "both copies run";
    EXPECT_EQ(a_exit ? *a_exit : *b_exit, 0);
    // The copy that did not end first. Should both have ended, `a` is taken as the one that gave
    // way, and the check that `b` still runs fails.
    Process& running = a_exit ? *b : *a;
    EXPECT_TRUE(running.wait_line("READY", 60s));
    EXPECT_TRUE(running.running());
  }
}

TEST_F(ShellTest, AFailedLinkSchemeEntryIsLogged) {
  // The applications folder is a file: the entry cannot be written.
  const auto applications = session_->dir() / "data/applications";
  // Whatever is at this path goes first, since a folder there would keep the file from being
  // written.
  std::filesystem::remove_all(applications);
  write_file(applications, "not a folder");
  // No profile here: the link scheme is registered only by a start without one. The debug log has
  // to be switched on for the warning to reach a file.
  settings("", R"({"debugLog":true})");
  auto p = start({});
  EXPECT_TRUE(p->wait_line("READY", 60s));
  p->terminate();
  // Cleared away again so that later starts can create the folder for their entry.
  std::filesystem::remove(applications);
  const std::string log = read_file(session_->dir() / "data/org.korvane.app/logs/debug.log");
  EXPECT_NE(log.find(" WARN korvane_client_lib::join: korvane:// konnte nicht registriert werden: "), std::string::npos)
      << log;
}

TEST_F(ShellTest, SecondStartHandsItsLinkToTheFirstCopy) {
  // The page's own join flow takes the queued invite links (at its start and on every join
  // event); a script that runs before the page records every answer of join_take.
  const auto watch = session_->dir() / "watch-join-take.js";
  // Wraps fetch before the page's own scripts run. The response is cloned before reading because a
  // body can be read just once, and the page needs the original. Each successful answer adds its
  // links to the list, so the order in which they were taken is kept.
  write_file(watch, R"JS(
    window.takenLinks = [];
    const pageFetch = window.fetch;
    window.fetch = async (url, init) => {
      const r = await pageFetch(url, init);
      if (String(url) === '/__ipc/join_take' && r.ok) window.takenLinks.push(...JSON.parse(await r.clone().text()));
      return r;
    };
  )JS");
  const std::string script = std::string(kInvoke) + R"JS(
    await waitFor(() => window.takenLinks.length >= 2);
    return window.takenLinks;
  )JS";
  // Queued as their URL serialisation (scheme in lower case); what is no invite link is not.
  // The hosts refuse at once, so the page's resolution of them ends quickly and on loopback.
  auto first = start({"korvane://join/127.0.0.1:9/ABCDE-FGHJK", "korvane://invite/abc?x=1"}, script,
                     {{"KORVANE_TEST_START_SCRIPT", watch.string()}});
  ASSERT_TRUE(first->wait_line("LOADED main", 60s));
  auto second = start({"KORVANE://join/127.0.0.2:9/abcdefghjk"});
  EXPECT_EQ(second->wait_exit(), 0);
  // The event carries the argument exactly as the second copy received it, with its scheme in
  // capitals. The queue checked further down has the same link with the scheme in lower case.
  EXPECT_TRUE(first->wait_line(R"(EVENT deep-link://new-url ["KORVANE://join/127.0.0.2:9/abcdefghjk"])", kPatience));
  EXPECT_FALSE(second->wait_line("READY", 1ms));
  EXPECT_EQ(result(*first), R"(["korvane://join/127.0.0.1:9/ABCDE-FGHJK","korvane://join/127.0.0.2:9/abcdefghjk"])");
  EXPECT_TRUE(first->wait_line("EVENT korvane://join null", kPatience));
  // Without a profile the link scheme is registered with the desktop.
  const std::string entry = read_file(session_->dir() / "data/applications/org.korvane.app.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/korvane;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Exec=\"" + program_path().string() + "\" %u\n"), std::string::npos) << entry;
  // With a profile there is no guard: a second copy runs.
  auto a = start({"--profile", "one"});
  auto b = start({"--profile", "one"});
  EXPECT_TRUE(a->wait_line("READY", 60s));
  EXPECT_TRUE(b->wait_line("READY", 60s));
  EXPECT_TRUE(a->running() && b->running());
}

TEST_F(ShellTest, WithoutADisplayTheStartFails) {
  // Built by hand because `start` can add or replace variables but cannot remove one.
  auto env = session_->env();
  env.erase("DISPLAY");
  Process p({program_path().string(), "--profile", "nodisplay"}, env);
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_FALSE(p.wait_line("READY", 1ms));
  EXPECT_TRUE(p.wait_line("STARTUP context", 10s));
  // The steps reach "context" and "run" is missing, so the failure lies in building the context.
  // The wait before this line makes sure that the output has been read up to that step.
  EXPECT_EQ(startup_steps(p), (std::vector<std::string>{"logging", "extensions", "states", "hooks", "context"}));
}

TEST_F(ShellTest, RestartRunsTheProgramAgainWithItsArguments) {
  // The saved setting decides which run this is: the first finds none, saves it and restarts; the
  // second finds it and reports. Without the mark the program would restart endlessly, since each
  // run executes the same script.
  auto p = start({"--profile", "again"}, std::string(kInvoke) + R"JS(
    const saved = await call('settings_get');
    if (saved.test && saved.test.restarted) return 'second run';
    await call('settings_set', {section: 'test', values: {restarted: true}});
    await call('system_restart');
    return 'not restarted';
  )JS");
  // The same process starts anew (a second READY), and the new run's page finds the setting
  // the first run saved.
  EXPECT_TRUE(p->wait_line(R"(RESULT main "second run")", 60s));
  // The two READY lines come from one Process object, so the restart kept its output. The absence
  // of "not restarted" shows that the first page did not get past the restart call.
  const auto lines = p->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "READY"), 2);
  EXPECT_FALSE(p->wait_line("RESULT main \"not restarted\"", 1ms));
  EXPECT_TRUE(p->running());
}

TEST_F(ShellTest, GlobalShortcutsFireAndConflictsAreReported) {
  // Another program holds Ctrl+Alt+J and Ctrl+Alt+H before the start.
  X other(session_->display());
  for (const char* key : {"j", "h"}) {
    const KeyCode code = XKeysymToKeycode(other.d, XStringToKeysym(key));
    // A key grab matches one exact set of modifiers. With Caps Lock or Num Lock on, the plain
    // combination would be free, so it is grabbed in all four lock states, Mod2 being the usual
    // place of Num Lock.
    for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
      XGrabKey(other.d, code, ControlMask | Mod1Mask | lock, DefaultRootWindow(other.d), False, GrabModeAsync,
               GrabModeAsync);
    }
  }
  // Waits until the server has processed the grabs, so that the program meets them at its start.
  // They last as long as the connection `other`, which is to the end of the test.
  XSync(other.d, False);
  // "held" asks for a combination that is taken and must fail at the start; "next-instance" asks
  // for a free one and must work.
  settings("keys", R"({"shortcuts":{"held":"Ctrl+Alt+KeyJ","next-instance":"Ctrl+Alt+KeyK"}})");
  const std::string script = std::string(kInvoke) + R"JS(
    const status = await call('system_status');
    const sameAsOther = await call('system_set_shortcut', {id: 'prev-instance', keys: 'Ctrl+Alt+KeyK'});
    const heldElsewhere = await call('system_set_shortcut', {id: 'next-instance', keys: 'Ctrl+Alt+KeyH'});
    const moved = await call('system_set_shortcut', {id: 'held', keys: ' Ctrl+Shift+KeyL '});
    const after = await call('system_status');
    return {failed: status.failedShortcuts, sameAsOther, heldElsewhere, saved: moved.shortcuts, failedAfter: after.failedShortcuts};
  )JS";
  auto p = start({"--profile", "keys"}, script);
  const std::string r = result(*p);
  EXPECT_EQ(at(r, {"failed"}), R"(["held"])") << r;
  // Two kinds of conflict: a combination used by another shortcut of the program names that
  // shortcut in `detail`, while one held by another program has null there, since its owner is not
  // known.
  EXPECT_EQ(at(r, {"sameAsOther", "code"}), R"("conflict")");
  EXPECT_EQ(at(r, {"sameAsOther", "detail"}), R"("next-instance")");
  EXPECT_EQ(at(r, {"heldElsewhere", "code"}), R"("conflict")");
  EXPECT_EQ(at(r, {"heldElsewhere", "detail"}), "null");
  // The keys were sent with spaces around them and are saved without. The refused change left
  // "next-instance" at Ctrl+Alt+KeyK, and with "held" moved to a free combination the list of
  // failures is empty.
  EXPECT_EQ(at(r, {"saved", "held"}), R"("Ctrl+Shift+KeyL")");
  EXPECT_EQ(at(r, {"saved", "next-instance"}), R"("Ctrl+Alt+KeyK")");
  EXPECT_EQ(at(r, {"failedAfter"}), "[]");
  auto env = session_->env();
  // The keys are sent by a separate program to the same display, so they reach the shortcuts as
  // real key presses would, without the focus being on the window.
  for (const char* keys : {"ctrl+alt+k", "ctrl+shift+l"}) {
    Process xdotool({"xdotool", "key", keys}, env);
    EXPECT_EQ(xdotool.wait_exit(), 0);
  }
  EXPECT_TRUE(p->wait_line(R"(EVENT korvane://global_shortcut {"id":"next-instance","pressed":true})", kPatience));
  EXPECT_TRUE(p->wait_line(R"(EVENT korvane://global_shortcut {"id":"next-instance","pressed":false})", kPatience));
  EXPECT_TRUE(p->wait_line(R"(EVENT korvane://global_shortcut {"id":"held","pressed":true})", kPatience));
}

TEST_F(ShellTest, HiddenWindowNotifiesWithEscapedTextAndAutostartIsWritten) {
  FakeNotifications notifications(session_->bus());
  // Started with --autostart and startHidden, the window is not in front of the user, which is the
  // condition for a notification to be made at all.
  settings("", R"({"startHidden":true,"tray":true})");
  const std::string script = std::string(kInvoke) + R"JS(
    const notified = await call('system_notify', {title: 'Neue Nachricht', body: '<b>Hi</b> & <a href="x">bye</a>'});
    const enabled = await call('system_set_autostart', {enabled: true});
    const status = await call('system_status');
    return {notified, enabled, autostart: status.autostart};
  )JS";
  auto p = start({"--autostart"}, script);
  const std::string r = result(*p);
  EXPECT_EQ(at(r, {"notified"}), "true") << r;
  EXPECT_EQ(at(r, {"enabled"}), "true");
  EXPECT_EQ(at(r, {"autostart"}), "true");
  const auto shown = notifications.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].app, "Korvane");
  EXPECT_EQ(shown[0].summary, "Neue Nachricht");
  // The brackets and the ampersand are escaped, so a message cannot bring markup into the
  // notification. The quotes stay as they are, since they have no meaning outside a tag.
  EXPECT_EQ(shown[0].body, "&lt;b&gt;Hi&lt;/b&gt; &amp; &lt;a href=\"x\"&gt;bye&lt;/a&gt;");
  const std::string entry = read_file(session_->config_home() / "autostart/Korvane.desktop");
  // The entry passes --autostart, so a start at login can be told from one by the user; without
  // the flag startHidden would have no effect.
  EXPECT_NE(entry.find("Exec=\"" + program_path().string() + "\" --autostart\n"), std::string::npos) << entry;
}

// A release key made by minisign in `dir`: signs packages and names the update settings the
// program reads from the tests' environment.
struct ReleaseKey {
  // Holds the key pair k.pub and k.key and the package signed last. The update test also places
  // the program file to be replaced here.
  std::filesystem::path dir;
  std::map<std::string, std::string> env;

  ReleaseKey(std::filesystem::path d, std::map<std::string, std::string> e) : dir(std::move(d)), env(std::move(e)) {
    std::filesystem::create_directories(dir);
    // -G makes a key pair, -W leaves it without a password so that nothing is prompted for, and -f
    // overwrites an existing one. The constructor waits for the exit because `sign` and `settings`
    // need the files.
    Process keygen({"minisign", "-G", "-W", "-f", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()}, env);
    EXPECT_EQ(keygen.wait_exit(), 0);
  }
  // The signature file of `bytes`, as the update description carries it (base64).
  std::string sign(const std::string& bytes) const {
    // Each call overwrites the same package file and its signature. That is fine because the
    // signature is read back before returning, so earlier results stay valid as strings.
    write_file(dir / "pkg", bytes);
    Process s({"minisign", "-S", "-s", (dir / "k.key").string(), "-m", (dir / "pkg").string()}, env);
    EXPECT_EQ(s.wait_exit(), 0);
    return b64(read_file(dir / "pkg.minisig"));
  }
  std::map<std::string, std::string> settings(const std::string& endpoint, const std::filesystem::path& target) const {
    // Meant as the `extra` of `start`: where to ask for updates, the key they must be signed with,
    // the authority behind the test server's certificate, and the file to replace instead of the
    // running program.
    return {{"KORVANE_TEST_UPDATE_ENDPOINT", endpoint},
            {"KORVANE_TEST_UPDATE_PUBKEY", b64(read_file(dir / "k.pub"))},
            {"KORVANE_TEST_UPDATE_CA", korvane::testing::test_certs().ca.cert_pem},
            {"KORVANE_TEST_UPDATE_TARGET", target.string()}};
  }
  static std::string b64(const std::string& t) {
    return wire::base64_encode(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
  }
};

TEST_F(ShellTest, UpdatesReplaceTheProgramOnlyWhenVerifiedAndWritable) {
  // A release key made by minisign, a package, its good signature and one over other bytes.
  const ReleaseKey release(session_->dir() / "release", session_->env());
  const auto& dir = release.dir;
  const std::string package = "the new program, version 0.5.0";
  // The bad signature comes from the right key but covers other bytes. A check of the key alone
  // would accept it; it must be refused for not matching the package.
  const std::string bad = release.sign("other bytes"), good = release.sign(package);

  korvane::testing::TestHttpServer server(korvane::testing::Tls::good);
  const std::string base = "https://localhost:" + std::to_string(server.port());
  // Atomic because the server's handler reads it while the test's own thread changes it between
  // the cases.
  std::atomic<bool> good_signature{true};
  // Any path other than the description gets the package. The description is built for each
  // request, so the signature follows the case that is running.
  server.set_handler([&](const korvane::testing::RecordedRequest& r) {
    if (r.target != "/latest.json") return korvane::testing::Reply::text(200, "application/octet-stream", package);
    return korvane::testing::Reply::json(200, R"({"version":"0.5.0","notes":"Neu","platforms":{"linux-x86_64":{"url":")" +
                                                  base + R"(/korvane-0.5.0","signature":")" +
                                                  (good_signature ? good : bad) + R"("}}})");
  });

  // Install before the download is refused; then download and install one by one, and once
  // more in one step.
  const std::string script = std::string(kInvoke) + R"JS(
    const events = [];
    await window.__KORVANE__.listen('updater://progress', (p) => events.push(JSON.parse(p).event));
    const version = await call('plugin:app|version');
    const autostart = await call('plugin:autostart|enable');
    const first = await call('plugin:updater|check');
    const early = await call('plugin:updater|install', {rid: first.rid});
    const downloaded = await call('plugin:updater|download', {rid: first.rid});
    const installed = await call('plugin:updater|install', {rid: first.rid});
    const second = await call('plugin:updater|check');
    const both = await call('plugin:updater|download_and_install', {rid: second.rid});
    await call('plugin:updater|close', {rid: second.rid});
    const closed = await call('plugin:updater|install', {rid: second.rid});
    // Events and replies travel separately: wait for the last event.
    await waitFor(() => events.length >= window.wantEvents);
    return {version, autostart, available: first.version, early, downloaded, installed, both, closed, events};
  )JS";
  const std::string old_program = "#!/bin/sh\necho 0.4.0\n";
  // Failures answer `internal`; here their details.
  const std::string not_downloaded = R"("Update ist noch nicht heruntergeladen")";
  const std::string not_held = R"("kein Update angefragt")";
  const std::string bad_signature = R"("Signatur passt nicht zu den Daten")";
  // `installed` and `both` are the expected details of the two ways to install, "null" for
  // success. `content` is what the program file must hold at the end.
  struct Case {
    std::string name;
    bool good_signature;
    std::filesystem::perms mode;
    std::string installed, both, events, content;
  };
  const auto target = dir / "korvane";
  const std::string read_only =
      wire::to_json(wire::Value(target.string() + " ist schreibgeschützt: das Update lässt sich nicht einspielen"));
  // With a read-only target the download still works and only the installation fails. With a bad
  // signature the download fails, so nothing is kept: the separate install reports a missing
  // download and the combined call reports the signature. "Finished" is missing there because it
  // follows a verified download.
  const Case cases[] = {
      {"writable", true, std::filesystem::perms(0755), "null", "null",
       R"(["Started","Progress","Finished","Started","Progress","Finished"])", package},
      {"read-only", true, std::filesystem::perms(0555), read_only, read_only,
       R"(["Started","Progress","Finished","Started","Progress","Finished"])", old_program},
      {"bad signature", false, std::filesystem::perms(0755), not_downloaded, bad_signature,
       R"(["Started","Progress","Started","Progress"])", old_program},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    good_signature = c.good_signature;
    // Removed first, since the file left by the read-only case could not be opened for writing.
    // For the same reason the mode is set only after the content has been written.
    std::filesystem::remove(target);
    write_file(target, old_program);
    std::filesystem::permissions(target, c.mode);
    // One more than the number of commas: six events with five commas, or four with three. The
    // page waits for that many before it answers.
    const std::size_t want = static_cast<std::size_t>(std::count(c.events.begin(), c.events.end(), ',') + 1);
    auto p = start({"--profile", "update"}, "window.wantEvents = " + std::to_string(want) + ";\n" + script,
                   release.settings(base + "/latest.json", target));
    const std::string r = result(*p);
    EXPECT_EQ(at(r, {"version"}), R"("0.4.0")") << r;
    EXPECT_EQ(at(r, {"autostart", "refusal"}), R"("Command plugin:autostart|enable not allowed by ACL")");
    EXPECT_EQ(at(r, {"available"}), R"("0.5.0")");
    // Success is the bare value null and has no `detail`, so it is passed through; for an error
    // its detail is taken. Both can then be compared with the same kind of string.
    const auto detail = [&](std::string_view key) {
      const std::string v = at(r, {key});
      return v == "null" ? v : at(r, {key, "detail"});
    };
    EXPECT_EQ(detail("early"), not_downloaded);
    EXPECT_EQ(detail("downloaded"), c.good_signature ? "null" : bad_signature);
    EXPECT_EQ(detail("installed"), c.installed);
    EXPECT_EQ(detail("both"), c.both);
    EXPECT_EQ(detail("closed"), not_held);
    EXPECT_EQ(at(r, {"events"}), c.events);
    // The program file is the new package, or untouched; its mode stays; nothing is left beside it.
    EXPECT_EQ(read_file(target), c.content);
    // The new program has to stay executable, so its mode must match the one set above, while the
    // untouched file keeps its own.
    EXPECT_EQ(std::filesystem::status(target).permissions(), c.mode);
    std::size_t files = 0;
    // Adds 1 for each file whose name begins with ".korvane", the sign of a temporary file next to
    // the target. The target is called "korvane" without the dot and is not counted.
    for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.path().filename().string().starts_with(".korvane");
    EXPECT_EQ(files, 0u);
  }
}

TEST_F(ShellTest, UpdateDownloadsTellThePageHowFarTheyAre) {
  // A package of several pieces, served with its length and then without one.
  const ReleaseKey key(session_->dir() / "progress", session_->env());
  // 2 << 20 is 2097152 bytes, large enough to arrive in several pieces, so that there is progress
  // to report.
  std::string package(2 << 20, '\0');
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 % 253);
  const std::string signature = key.sign(package);
  std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Builds the chunked body by hand: the size in hexadecimal, the data, a line break. The package
  // gives 32 chunks of 65536 bytes, each announced as "10000", and the chunk of size 0 after the
  // loop marks the end.
  for (std::size_t at = 0; at < package.size(); at += 65536) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", std::min<std::size_t>(65536, package.size() - at));
    chunked += size + package.substr(at, 65536) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  korvane::testing::TestHttpServer server(korvane::testing::Tls::good);
  const std::string base = "https://localhost:" + std::to_string(server.port());
  std::atomic<bool> with_length{true};
  server.set_handler([&](const korvane::testing::RecordedRequest& r) {
    if (r.target == "/latest.json") {
      return korvane::testing::Reply::json(200, R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":")" + base +
                                                    R"(/korvane-0.5.0","signature":")" + signature +
                                                    R"("}}})");
    }
    if (with_length) return korvane::testing::Reply::text(200, "application/octet-stream", package);
    korvane::testing::Reply reply;
    // `raw` holds the response with its status line and headers, so no Content-Length is added and
    // the client cannot know the size in advance.
    reply.raw = chunked;
    return reply;
  });
  // The page's reading of the events: the percentage after each, as the update store shows it.
  const std::string script = std::string(kInvoke) + R"JS(
    let total = null, done = 0;
    const shown = [];
    let finished = false;
    await window.__KORVANE__.listen('updater://progress', (p) => {
      const e = JSON.parse(p);
      if (e.event === 'Started') total = e.data.contentLength;
      else if (e.event === 'Progress') done += e.data.chunkLength;
      else finished = true;
      if (e.event !== 'Finished') shown.push(total ? Math.min(100, Math.round((done / total) * 100)) : null);
    });
    const update = await call('plugin:updater|check');
    const downloaded = await call('plugin:updater|download', {rid: update.rid});
    await waitFor(() => finished);
    return {downloaded, done, total, shown};
  )JS";
  for (bool length : {true, false}) {
    SCOPED_TRACE(length ? "with length" : "without length");
    with_length = length;
    auto p = start({"--profile", "progress"}, script,
                   key.settings(base + "/latest.json", key.dir / "korvane"));
    const std::string r = result(*p);
    // The result contains a long list, so the failure message shows just its beginning.
    EXPECT_EQ(at(r, {"downloaded"}), "null") << r.substr(0, 300);
    EXPECT_EQ(at(r, {"done"}), std::to_string(package.size()));
    EXPECT_EQ(at(r, {"total"}), length ? std::to_string(package.size()) : "null");
    const auto shown = wire::parse(at(r, {"shown"}));
    ASSERT_TRUE(shown && shown->is_array());
    const auto& list = shown->as_array();
    ASSERT_GT(list.size(), 2u);
    if (!length) {
      for (const auto& v : list) EXPECT_TRUE(v.is_null());
      continue;
    }
    // From 0 at the start the percentage rises, piece by piece, to 100 and no further.
    std::vector<std::int64_t> percent;
    // A value that is no unsigned number becomes -1, which breaks the rising order or the ends
    // checked below, so it cannot go unnoticed.
    for (const auto& v : list) percent.push_back(v.is_u64() ? static_cast<std::int64_t>(v.as_u64()) : -1);
    EXPECT_EQ(percent.front(), 0);
    EXPECT_TRUE(std::is_sorted(percent.begin(), percent.end()));
    // The middle entry is below 100, so the events really accompany the download and do not all
    // arrive at its end.
    EXPECT_LT(percent[percent.size() / 2], 100);
    EXPECT_EQ(percent.back(), 100);
  }
}

// Signing in from the page: connect answers the account and the first view, and the session
// that goes on in the background brings the server's next change as korvane://state.
TEST_F(ShellTest, ConnectFromThePageOpensALiveSession) {
  using korvane::testing::LocalInstanceServer;
  LocalInstanceServer server;
  // The login gives a token and the user id 4, the same id that the `ready` message below uses.
  // Other requests get an empty success.
  server.set_rest_handler([](const korvane::testing::RecordedRequest& r) {
    if (r.target == "/api/v1/auth/login") return korvane::testing::Reply::json(200, R"({"token":"tok-1","user":4})");
    return korvane::testing::Reply::empty(204);
  });
  // The next change follows the ready at once; the session brings it after connect answered.
  server.set_script({.hello = LocalInstanceServer::hello(60000),
                     .ready = LocalInstanceServer::ready(4, LocalInstanceServer::snapshot()),
                     .ack_heartbeats = true,
                     .after_ready = {LocalInstanceServer::dispatch(
                         1, R"({"type":"member_joined","user":9,"profile":{"username":"neu","bot":false}})")}});
  // The listener is in place before connecting, so the first state event is not missed. When
  // connecting fails, the answer itself is returned as `info` and shows in the failure message.
  // The state is awaited for up to 500 rounds of 20 ms, 10 seconds.
  std::string script = std::string(kInvoke) + R"JS(
    const states = [];
    await window.__KORVANE__.listen('korvane://state', (p) => states.push(JSON.parse(p)));
    const connected = await call('connect', {serverUrl: 'ORIGIN', username: 'bert', password: 'pw', register: false,
                                             remember: false});
    if (!connected.info) return {info: connected};
    for (let i = 0; i < 500 && states.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
    const state = await call('get_state', {instance: connected.info.id});
    return {info: connected.info, name: connected.view.name, me: connected.view.me, event: states[0]?.instance,
            members: states[0]?.view.members.map((m) => m.username), now: state.members.length,
            list: (await call('restore')).map((a) => `${a.id} ${a.username} ${a.name} ${a.remembered}`)};
  )JS";
  // The server picks its port at run time, so the address replaces the placeholder of 6 letters.
  // Only the first match is replaced, so the placeholder must occur once.
  script.replace(script.find("ORIGIN"), 6, server.origin());
  auto p = start({"--profile", "connect"}, script);
  const std::string r = result(*p);
  EXPECT_EQ(at(r, {"info", "id"}), "1") << r;
  EXPECT_EQ(at(r, {"info", "server_url"}), "\"" + server.origin() + "\"");
  EXPECT_EQ(at(r, {"info", "username"}), R"("bert")");
  EXPECT_EQ(at(r, {"info", "name"}), R"("Hafen")");
  EXPECT_EQ(at(r, {"info", "remembered"}), "false");
  EXPECT_EQ(at(r, {"name"}), R"("Hafen")");
  EXPECT_EQ(at(r, {"me"}), "4");
  EXPECT_EQ(at(r, {"event"}), "1");
  // "anna" and "ben" come from the snapshot and "neu" from the change sent after it. `now` asks
  // for the state again and must count the same three members.
  EXPECT_EQ(at(r, {"members"}), R"(["anna","ben","neu"])");
  EXPECT_EQ(at(r, {"now"}), "3");
  EXPECT_EQ(at(r, {"list"}), R"(["1 bert Hafen false"])");
}

// An invite link given at the start leads, through the page, to the server it names: the
// page takes the link, resolves it to the server with a preview, registers with its code, and
// the new member's administration commands reach that server.
TEST_F(ShellTest, InviteLinkAtTheStartJoinsTheInstanceItNames) {
  using korvane::testing::LocalInstanceServer;
  using korvane::testing::RecordedRequest;
  using korvane::testing::Reply;
  std::filesystem::create_directories(KORVANE_TEST_ARTIFACTS);
  const std::string shot = std::string(KORVANE_TEST_ARTIFACTS) + "/korvane-join.png";
  LocalInstanceServer server;
  server.set_rest_handler([](const RecordedRequest& r) {
    // The link on the command line says "abcde-fghjk" and this address has "ABCDEFGHJK". The
    // request matches only if the program has removed the hyphen and used capitals.
    if (r.target == "/api/v1/instance?invite=ABCDEFGHJK") {
      return Reply::json(200, R"({"name":"Hafen","join_policy":"invite","protocol_version":1,"invite":"valid"})");
    }
    if (r.target == "/api/v1/auth/register") return Reply::json(200, R"({"token":"tok-1","user":4})");
    if (r.target == "/api/v1/invites") {
      return Reply::json(200, R"({"invite":{"id":3,"prefix":"K7","creator":4,"created_ms":5,"max_uses":5,"uses":0},)"
                              R"("code":"K7M2P9Q4RT"})");
    }
    if (r.target == "/api/v1/moderation-log") {
      return Reply::json(200, R"([{"action":"kick","user":9,"username":"eve","actor":1,"created_ms":7}])");
    }
    return Reply::empty(204);
  });
  server.set_script({.hello = LocalInstanceServer::hello(60000),
                     .ready = LocalInstanceServer::ready(4, LocalInstanceServer::snapshot()),
                     .ack_heartbeats = true});
  // `text` returns an answer as the string it arrived in, so the order of its keys can be checked
  // too, which is lost once it is parsed. The address and the code used for registering come from
  // the resolved link and are not written into the script.
  std::string script = std::string(kInvoke) + R"JS(
    // The answers' texts as the page receives them, keys in their order.
    const text = (c, a) => window.__KORVANE__.invoke(c, JSON.stringify(a));
    const links = await call('join_take');
    const resolved = await text('join_resolve', {link: links[0]});
    const {server_url, code} = JSON.parse(resolved);
    const joined = await call('connect', {serverUrl: server_url, username: 'bert', password: 'pw',
                                          register: true, invite: code, remember: false});
    const invite = await call('invites_create', {instance: joined.info.id, maxUses: 5});
    const log = await text('moderation_log', {instance: joined.info.id});
    const shown = await call('test_snapshot', {path: 'SHOT'});
    return {links, resolved, name: joined.view.name, invite: invite.client_link, log, shown};
  )JS";
  script.replace(script.find("SHOT"), 4, shot);
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  auto p = start({"--profile", "join", "korvane://join/" + authority + "/abcde-fghjk"}, script);
  const std::string r = result(*p);
  EXPECT_EQ(at(r, {"links"}), "[\"korvane://join/" + authority + "/abcde-fghjk\"]") << r;
  const std::string resolved = "{\"server_url\":\"http://" + authority +
                               R"(","code":"ABCDEFGHJK","preview":{"name":"Hafen","join_policy":"invite",)"
                               R"("protocol_version":1,"setup_required":false,"invite":"valid"}})";
  // The page returned a string that itself contains JSON, so the expected text is encoded once
  // more. `setup_required` is false in it although the server's answer does not mention it.
  EXPECT_EQ(at(r, {"resolved"}), wire::to_json(wire::Value(resolved)));
  EXPECT_EQ(at(r, {"name"}), R"("Hafen")");
  // The server sends just the code; the link around it, with the server's address, is made by the
  // program.
  EXPECT_EQ(at(r, {"invite"}), "\"korvane://join/" + authority + "/K7M2P9Q4RT\"");
  EXPECT_EQ(at(r, {"log"}),
            wire::to_json(wire::Value(R"([{"action":"kick","user":9,"username":"eve","actor":1,"created_ms":7}])")));
  EXPECT_EQ(at(r, {"shown"}), "true");
  std::vector<std::string> asked;
  for (const auto& q : server.rest_requests()) asked.push_back(q.method + " " + q.target + " " + q.body);
  // The whole list is compared: a request that is repeated, missing or out of order fails the
  // test. The new invite is sent with an explicit null for the expiry, which the page had left
  // out.
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "GET /api/v1/instance?invite=ABCDEFGHJK ",
                       R"(POST /api/v1/auth/register {"username":"bert","password":"pw","invite":"ABCDEFGHJK"})",
                       R"(POST /api/v1/invites {"expires_in_ms":null,"max_uses":5})",
                       "GET /api/v1/moderation-log ",
                   }));
}

// A suite of its own, so that its session's keyring keeps the sign-in across the restart.
class LiveRestartShellTest : public ShellTest {};

TEST_F(LiveRestartShellTest, ARestartEndsTheLiveSessionBeforeTheNewProgramConnects) {
  using korvane::testing::LocalInstanceServer;
  // Started before the program, because the sign-in is to be remembered there. It has to outlive
  // the restart, since the second run takes the sign-in from it.
  auto keyring = start_keyring(*session_);
  ASSERT_TRUE(keyring);
  LocalInstanceServer server;
  server.set_rest_handler([](const korvane::testing::RecordedRequest& r) {
    if (r.target == "/api/v1/auth/login") return korvane::testing::Reply::json(200, R"({"token":"tok-1","user":4})");
    return korvane::testing::Reply::json(200, "[]");
  });
  server.set_script({.hello = LocalInstanceServer::hello(60000),
                     .ready = LocalInstanceServer::ready(4, LocalInstanceServer::snapshot()),
                     .ack_heartbeats = true});
  // The same script serves both runs: the first signs in with `remember`, leaves a mark in the
  // settings and restarts; the second finds the mark and returns who was restored.
  std::string script = std::string(kInvoke) + R"JS(
    const saved = await call('settings_get');
    if (saved.test && saved.test.restarted) return (await call('restore')).map((a) => a.username);
    await call('connect', {serverUrl: 'ORIGIN', username: 'bert', password: 'pw', register: false, remember: true});
    await call('settings_set', {section: 'test', values: {restarted: true}});
    await call('system_restart');
    return 'not restarted';
  )JS";
  script.replace(script.find("ORIGIN"), 6, server.origin());
  auto p = start({"--profile", "live"}, script);
  auto first = server.next_connection(kPatience);
  ASSERT_TRUE(first);
  // The old session's connection ends with a normal close, and only then does the new program
  // connect with the kept sign-in.
  std::optional<korvane::testing::ClientFrame> closing;
  // Reads the frames of the first connection and passes over those before the close frame, opcode
  // 8. When no frame comes in time the loop ends with `closing` empty, and the assertion prints
  // what the program wrote.
  while (auto f = first->next(kPatience)) {
    if (f->opcode == 8) {
      closing = f;
      break;
    }
  }
  ASSERT_TRUE(closing) << ::testing::PrintToString(p->lines());
  // The payload of a close frame begins with the status, high byte first: 0x03 0xe8 is 1000, a
  // normal end. The length is given so that exactly these two bytes are compared.
  EXPECT_EQ(closing->payload.substr(0, 2), std::string("\x03\xe8", 2));
  EXPECT_TRUE(first->wait_gone(kPatience));
  auto second = server.next_connection(kPatience);
  ASSERT_TRUE(second);
  auto identify = second->next(kPatience);
  ASSERT_TRUE(identify);
  // Compares the arrival of the close with that of the new connection's first message: the server
  // must not see the old and the new session at the same time.
  EXPECT_LT(closing->at, identify->at);
  EXPECT_EQ(result(*p), R"(["bert"])");
  EXPECT_TRUE(p->running());
  // The new program holds no descriptor of the old one: it starts with what the first start had.
  std::vector<std::string> held;
  for (const auto& l : p->lines()) {
    if (l.starts_with("FDS")) held.push_back(l);
  }
  // One FDS line for each run. Skipping the three letters leaves the numbers separated by spaces,
  // and each number of the second line must also appear in the first.
  ASSERT_EQ(held.size(), 2u);
  std::istringstream again(held[1].substr(3));
  for (std::string fd; again >> fd;) EXPECT_NE(held[0].find(" " + fd), std::string::npos) << fd << " in " << held[1];
}

}  // namespace
TEST_F(ShellTest, MicrophoneTestReportsLevelsToThePage) {
  // A private sound system whose default microphone is silent.
  auto sound = korvane::testing::PipeWireSession::start();
  ASSERT_TRUE(sound) << sound.error();
  // Null nodes are devices without hardware. The source gives nothing but silence, which makes the
  // levels predictable; as the defaults, these two are what the program's "default" device leads
  // to.
  ASSERT_TRUE((*sound)->create_null_node("silence", "Audio/Source/Virtual"));
  ASSERT_TRUE((*sound)->create_null_node("speakers", "Audio/Sink"));
  ASSERT_TRUE((*sound)->set_default("source", "silence"));
  ASSERT_TRUE((*sound)->set_default("sink", "speakers"));

  std::filesystem::create_directories(KORVANE_TEST_ARTIFACTS);
  const std::string shot = std::string(KORVANE_TEST_ARTIFACTS) + "/korvane-microphone-test.png";
  // Three level events are enough to show that they keep coming, and cutting the list to three
  // keeps the result the same however fast they arrive. `frame` hands back the parsed error when a
  // call fails, so both video records can be compared like command results.
  const std::string script = std::string(kInvoke) + R"JS(
    const devices = await call('voice_devices');
    const levels = [];
    await window.__KORVANE__.listen('korvane://voice-level', (p) => levels.push(p));
    const started = await call('voice_test_start', {input: 'alsa:default', threshold: -40});
    for (let i = 0; i < 500 && levels.length < 3; i++) await new Promise((r) => setTimeout(r, 20));
    const stopped = await call('voice_test_stop');
    const mute = await call('voice_mute', {muted: true});
    const frame = async (bytes) => { try { return await window.__KORVANE__.invoke('video_frame', new Uint8Array(bytes)); }
                                     catch (e) { return JSON.parse(e.error); } };
    const video = await frame([2, 1, 0, 0, 0, 0, 5, 0, 2, 208, 4, 97, 118, 99, 49, 171, 205]);
    const badVideo = await frame([9, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
    const saved = await call('test_snapshot', {path: ')JS" + shot + R"JS('});
    return {inputs: devices.inputs.map((d) => d.id), started, levels: levels.slice(0, 3), stopped, mute, video, badVideo, saved};
  )JS";
  // Takes the place of the session's runtime folder, so the program finds this sound system.
  auto p = start({"--profile", "voice"}, script, {{"XDG_RUNTIME_DIR", (*sound)->dir().string()}});
  const std::string r = result(*p);
  const std::string inputs = at(r, {"inputs"});
  EXPECT_NE(inputs.find(R"("alsa:default")"), std::string::npos) << r;
  EXPECT_NE(inputs.find(R"("alsa:pipewire")"), std::string::npos) << r;
  EXPECT_EQ(at(r, {"started"}), "null");
  // Silence is reported as -120 dB, far below the threshold of -40, so `open` stays false.
  EXPECT_EQ(at(r, {"levels"}),
            R"(["{\"dbfs\":-120.0,\"open\":false}","{\"dbfs\":-120.0,\"open\":false}","{\"dbfs\":-120.0,\"open\":false}"])");
  EXPECT_EQ(at(r, {"stopped"}), "null");
  // Command errors are compared by member: the page's error object does not keep their order.
  EXPECT_EQ(at(r, {"mute", "code"}), R"("no_voice_session")");
  EXPECT_EQ(at(r, {"mute", "detail"}), "null");
  // The first record is well formed and gets as far as the question of a session, which does not
  // exist. The second fails with another code, so malformed records are told from ones that merely
  // cannot be sent.
  EXPECT_EQ(at(r, {"video", "code"}), R"("no_voice_session")");
  EXPECT_EQ(at(r, {"badVideo", "code"}), R"("voice_failed")");
  EXPECT_EQ(at(r, {"badVideo", "detail"}), "null");
  EXPECT_EQ(at(r, {"saved"}), "true");
}

TEST_F(ShellTest, CameraIsCapturedEncodedAndDecodedInTheProgramsWebView) {
  // The web view's side of the video path as the UI drives it: the stand-in camera through the
  // page's permission, a decoder support query before the first encoder (without it this web
  // engine can crash on the first encode), an encoder the UI's codec order finds, its chunks
  // decoded again, and a frame record that reaches the backend (which has no session to send it).
  std::filesystem::create_directories(KORVANE_TEST_ARTIFACTS);
  const std::string shot = std::string(KORVANE_TEST_ARTIFACTS) + "/korvane-camera-codecs.png";
  // Six combinations are tried in order: three codecs with hardware preferred, then the same three
  // without a preference. The first supported one is kept, and `!config` skips the queries after
  // that. A query that throws counts as not supported. Ten frames follow with timestamps 33333
  // microseconds apart, and the first is forced to be a key frame, since decoding has to begin
  // with one.
  const std::string script = std::string(kInvoke) + R"JS(
    const stream = await navigator.mediaDevices.getUserMedia({video: {width: {ideal: 1280}, height: {ideal: 720}}, audio: false});
    const track = stream.getVideoTracks()[0];
    const video = document.createElement('video');
    Object.assign(video, {muted: true, playsInline: true, srcObject: stream});
    video.style.cssText = 'position:fixed;right:0;bottom:0;width:320px;z-index:99';
    document.body.appendChild(video);
    await video.play();
    await waitFor(() => video.readyState >= 2);
    await VideoDecoder.isConfigSupported({codec: 'vp8'});
    let config = null;
    for (const hardwareAcceleration of ['prefer-hardware', 'no-preference']) {
      for (const codec of ['avc1.640033', 'vp09.00.41.08', 'vp8']) {
        const c = {codec, width: 1280, height: 720, bitrate: 1200000, framerate: 30, latencyMode: 'realtime', hardwareAcceleration};
        if (codec.startsWith('avc1')) c.avc = {format: 'annexb'};
        if (!config && (await VideoEncoder.isConfigSupported(c).catch(() => ({}))).supported) config = c;
      }
    }
    const chunks = [];
    const encoder = new VideoEncoder({output: (c) => chunks.push(c), error: (e) => chunks.push(String(e))});
    encoder.configure(config);
    for (let i = 0; i < 10; i++) {
      const frame = new VideoFrame(video, {timestamp: i * 33333});
      encoder.encode(frame, {keyFrame: i === 0});
      frame.close();
      await new Promise((r) => setTimeout(r, 33));
    }
    await encoder.flush();
    // This engine's H.264 comes length-prefixed even when Annex B is asked for; the UI's sender
    // rewrites the 4-byte lengths into start codes, and so does this test.
    const bytesOf = (c) => { const b = new Uint8Array(c.byteLength); c.copyTo(b); return b; };
    const startCode = (b) => b[0] === 0 && b[1] === 0 && (b[2] === 1 || (b[2] === 0 && b[3] === 1));
    const annexB = (b) => {
      if (startCode(b)) return b;
      const out = b.slice();
      for (let at = 0; at + 4 <= out.length;) { const n = new DataView(out.buffer).getUint32(at); out.set([0, 0, 0, 1], at); at += 4 + n; }
      return out;
    };
    const raw = chunks.filter((c) => typeof c !== 'string').map(bytesOf);
    const prefixed = config.codec.startsWith('avc1') && !startCode(raw[0]);
    const decoded = [];
    const decoder = new VideoDecoder({output: (f) => { decoded.push([f.displayWidth, f.displayHeight]); f.close(); }, error: (e) => decoded.push(String(e))});
    const dconfig = {codec: config.codec, codedWidth: 1280, codedHeight: 720, optimizeForLatency: true};
    if (config.codec.startsWith('avc1')) dconfig.avc = {format: 'annexb'};
    decoder.configure(dconfig);
    raw.forEach((b, i) => decoder.decode(new EncodedVideoChunk({type: chunks[i].type, timestamp: chunks[i].timestamp,
                                                                 data: config.codec.startsWith('avc1') ? annexB(b) : b})));
    await decoder.flush().catch(() => {});
    const first = chunks[0];
    const data = config.codec.startsWith('avc1') ? annexB(raw[0]) : raw[0];
    const codec = new TextEncoder().encode(config.codec);
    const record = new Uint8Array(11 + codec.length + data.length);
    record.set([2, 1, 0, 0, 0, 0, 5, 0, 2, 208, codec.length]);
    record.set(codec, 11);
    record.set(data, 11 + codec.length);
    let sent;
    try { sent = await window.__KORVANE__.invoke('video_frame', record); } catch (e) { sent = JSON.parse(e.error); }
    const saved = await call('test_snapshot', {path: ')JS" + shot + R"JS('});
    track.stop();
    return {size: [track.getSettings().width, track.getSettings().height], codec: config.codec,
            chunks: chunks.length, firstKey: first.type, prefixed, decoded: decoded.length, decodedSize: decoded[0], sent, saved};
  )JS";
  // For H.264 the script walks the length prefixes: it reads a length n, writes the start code
  // over those four bytes and moves on by 4 + n. With n = 5 at offset 0 the next prefix is at 9.
  // The record sent to the backend has 11 leading bytes, the last of which is the length of the
  // codec's name, then the name and the data.
  auto p = start({"--profile", "camera"}, script);
  const std::string r = result(*p);
  EXPECT_EQ(at(r, {"size"}), "[1280,720]") << r;
  EXPECT_EQ(at(r, {"chunks"}), "10") << r;
  EXPECT_EQ(at(r, {"firstKey"}), R"("key")") << r;
  // An error in the encoder or decoder is pushed into the same list as a string. The checks of the
  // first chunk's type and of the decoded size keep such a string from passing for a frame.
  EXPECT_EQ(at(r, {"decoded"}), "10") << r;
  EXPECT_EQ(at(r, {"decodedSize"}), "[1280,720]") << r;
  // This error is the wanted outcome: the record was accepted as a frame, and only the missing
  // voice session kept it from being sent.
  EXPECT_EQ(at(r, {"sent", "code"}), R"("no_voice_session")") << r;
  EXPECT_EQ(at(r, {"saved"}), "true");
  // Which codec is found depends on the machine, so it is printed for the log and not compared.
  std::printf("web view video codec: %s, H.264 length-prefixed: %s\n", at(r, {"codec"}).c_str(), at(r, {"prefixed"}).c_str());
}

TEST_F(ShellTest, ScreenShareCommandsAnswerThePage) {
  // The desktop portal on the session's bus offers screen capture.
  korvane::testing::FakeScreenCastPortal portal(session_->bus(), {});
  std::filesystem::create_directories(KORVANE_TEST_ARTIFACTS);
  const std::string shot = std::string(KORVANE_TEST_ARTIFACTS) + "/korvane-screen-share.png";
  // The calls in the object are awaited from top to bottom. `options` is complete, while
  // `badOptions` lacks the bitrate, so the two update calls differ in that one field.
  const std::string script = std::string(kInvoke) + R"JS(
    const options = {width: 1920, height: 1080, fps: 30, bitrate: 6000000};
    return {
      native: await call('screen_native'),
      sources: await call('screen_sources'),
      thumbnails: await call('screen_thumbnails', {ids: ['m:0', 'w:+12']}),
      badSource: await call('screen_start', {source: 'x:1', options, me: 7}),
      noSession: await call('screen_start', {source: 'm:0', options, me: 7}),
      badOptions: await call('screen_update', {options: {width: 1920, height: 1080, fps: 30}}),
      update: await call('screen_update', {options}),
      preview: await call('screen_preview', {on: true}),
      stop: await call('screen_stop'),
      saved: await call('test_snapshot', {path: ')JS" + shot + R"JS('}),
    };
  )JS";
  auto p = start({"--profile", "screen"}, script);
  const std::string r = result(*p);
  EXPECT_EQ(at(r, {"native"}), R"("system")") << r;
  EXPECT_EQ(at(r, {"sources", "code"}), R"("screen_capture")");
  EXPECT_EQ(at(r, {"sources", "detail"}), R"("native Bildschirmaufnahme gibt es auf diesem System nicht")");
  // One entry for each requested id, in a list of the same length, with null where there is no
  // picture.
  EXPECT_EQ(at(r, {"thumbnails"}), "[null,null]");
  // A source of an unknown kind is refused before the question of a session comes up. The next
  // call, with a source of an accepted form, gets as far as that question.
  EXPECT_EQ(at(r, {"badSource", "code"}), R"("not_found")");
  EXPECT_EQ(at(r, {"noSession", "code"}), R"("no_voice_session")");
  EXPECT_EQ(at(r, {"noSession", "detail"}), "null");
  EXPECT_EQ(at(r, {"badOptions", "refusal"}), R"("invalid args `options` for command `screen_update`: missing field `bitrate`")");
  // Updating, previewing and stopping succeed without a running share, so the page need not know
  // whether one is active.
  EXPECT_EQ(at(r, {"update"}), "null");
  EXPECT_EQ(at(r, {"preview"}), "null");
  EXPECT_EQ(at(r, {"stop"}), "null");
  EXPECT_EQ(at(r, {"saved"}), "true");
  // The availability was asked of the portal on the program's bus; no session was made.
  EXPECT_TRUE(portal.wait_for_call("Get"));
  EXPECT_EQ(portal.open_sessions(), 0u);
}

}  // namespace korvane::desktop::shell::testing
