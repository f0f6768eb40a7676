/*
 * Claims keyboard shortcuts for the whole X11 desktop and reports their presses and releases to
 * one handler. Opening loads Xlib at run time, connects to the display and puts that connection's
 * file descriptor into the GLib main loop, which then drives the event dispatch. Registering turns
 * a browser key code into an X key name, then a keysym, then a keycode, and grabs it on the root
 * window. Successful grabs go into a map by shortcut id, which dispatch searches on a press and
 * unregistering uses to release the same key.
 */
#include "x11_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <glib-unix.h>

#include <fmt/core.h>

#include <optional>

namespace korvane::desktop::shell {

namespace {

// The X key name of a browser key code.
std::string keysym_name(const std::string& code) {
  // Letters use the lower-case name, "KeyQ" giving "q"; Shift travels separately in the modifiers.
  if (code.starts_with("Key")) return std::string(1, static_cast<char>(code[3] - 'A' + 'a'));
  if (code.starts_with("Digit")) return code.substr(5);
  // The length and digit tests let only "Numpad0" to "Numpad9" through, so "Numpad5" gives "KP_5"
  // while "NumpadAdd" falls through to the table.
  if (code.starts_with("Numpad") && code.size() == 7 && code[6] >= '0' && code[6] <= '9') return "KP_" + code.substr(6);
  if (code.size() <= 3 && code[0] == 'F') return code;
  static const std::map<std::string, std::string> names = {
      {"Space", "space"},           {"Enter", "Return"},          {"Escape", "Escape"},
      {"Tab", "Tab"},               {"Backspace", "BackSpace"},   {"Delete", "Delete"},
      {"Insert", "Insert"},         {"Home", "Home"},             {"End", "End"},
      {"PageUp", "Prior"},          {"PageDown", "Next"},         {"ArrowUp", "Up"},
      {"ArrowDown", "Down"},        {"ArrowLeft", "Left"},        {"ArrowRight", "Right"},
      {"Minus", "minus"},           {"Equal", "equal"},           {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"}, {"Backslash", "backslash"}, {"Semicolon", "semicolon"},
      {"Quote", "apostrophe"},      {"Backquote", "grave"},       {"Comma", "comma"},
      {"Period", "period"},         {"Slash", "slash"},           {"NumpadAdd", "KP_Add"},
      {"NumpadSubtract", "KP_Subtract"}, {"NumpadMultiply", "KP_Multiply"}, {"NumpadDivide", "KP_Divide"},
      {"NumpadDecimal", "KP_Decimal"}, {"NumpadEnter", "KP_Enter"}, {"PrintScreen", "Print"},
      {"Pause", "Pause"},           {"ScrollLock", "Scroll_Lock"}, {"MediaPlayPause", "XF86AudioPlay"},
      {"MediaStop", "XF86AudioStop"}, {"MediaTrackNext", "XF86AudioNext"}, {"MediaTrackPrevious", "XF86AudioPrev"},
      {"AudioVolumeUp", "XF86AudioRaiseVolume"}, {"AudioVolumeDown", "XF86AudioLowerVolume"},
      {"AudioVolumeMute", "XF86AudioMute"},
  };
  auto it = names.find(code);
  // An empty name means the code is unknown here; register_shortcut then reports the key as
  // missing.
  return it == names.end() ? std::string() : it->second;
}

// Alt and Super are taken to be Mod1 and Mod4, the usual X layout. Ctrl with Shift gives 4 | 1 =
// 5.
unsigned x_modifiers(std::uint32_t mods) {
  unsigned m = 0;
  if (mods & kCtrl) m |= ControlMask;
  if (mods & kAlt) m |= Mod1Mask;
  if (mods & kShift) m |= ShiftMask;
  if (mods & kSuper) m |= Mod4Mask;
  return m;
}

// Caps Lock and Num Lock must not stop a shortcut: each is grabbed with all four variants.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Global because an Xlib error handler gets no user pointer. Installing record_error also matters
// because Xlib's default handler ends the process on a refused grab.
int g_last_error = 0;
int record_error(Display*, XErrorEvent* e) {
  g_last_error = e->error_code;
  return 0;
}

}  // namespace

struct X11Shortcuts::Impl {
  void* lib = nullptr;
  Display* display = nullptr;
  Window root = 0;
  unsigned source = 0;
  Handler handler;
  struct Grab {
    Shortcut shortcut;
    KeyCode keycode;
    // Held without the lock bits, so that dispatch can compare it directly with its masked state.
    unsigned mods;
  };
  std::map<std::uint32_t, Grab> grabs;
  // A copy, not a reference into grabs: the release is still reported if the shortcut was
  // unregistered while its key was down.
  std::optional<Grab> pressed;

  decltype(&XOpenDisplay) open_display = nullptr;
  decltype(&XCloseDisplay) close_display = nullptr;
  decltype(&XDefaultRootWindow) default_root = nullptr;
  decltype(&XStringToKeysym) string_to_keysym = nullptr;
  decltype(&XKeysymToKeycode) keysym_to_keycode = nullptr;
  decltype(&XGrabKey) grab_key = nullptr;
  decltype(&XUngrabKey) ungrab_key = nullptr;
  decltype(&XSync) sync = nullptr;
  decltype(&XSetErrorHandler) set_error_handler = nullptr;
  decltype(&XPending) pending = nullptr;
  decltype(&XNextEvent) next_event = nullptr;
  decltype(&XConnectionNumber) connection_number = nullptr;
  decltype(&XkbSetDetectableAutoRepeat) detectable_repeat = nullptr;
  decltype(&XSelectInput) select_input = nullptr;

  template <class F>
  bool load(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(lib, name));
    return f != nullptr;
  }

  // Runs a request and answers the X error it caused (0 for none).
  template <class F>
  int checked(F&& request) {
    // X errors arrive later than the request that caused them. This first sync leaves errors of
    // earlier requests to the old handler; the second waits until the server has answered ours.
    // With several errors the last one is returned.
    sync(display, False);
    g_last_error = 0;
    auto old = set_error_handler(record_error);
    request();
    sync(display, False);
    set_error_handler(old);
    return g_last_error;
  }

  void dispatch() {
    // Drains the whole queue, since one read from the socket can bring in several events and the
    // descriptor need not become readable again for the rest.
    while (pending(display) > 0) {
      XEvent ev;
      next_event(display, &ev);
      if (ev.type == KeyRelease) {
        // The modifiers may be let go first: the release belongs to the pressed shortcut.
        if (pressed && pressed->keycode == ev.xkey.keycode) {
          // Copied out before the reset, which destroys the stored grab.
          const Shortcut s = pressed->shortcut;
          pressed.reset();
          if (handler) handler(s, false);
        }
        continue;
      }
      if (ev.type != KeyPress) continue;
      // Drops the lock bits that the grab variants let in: Ctrl with Num Lock on arrives as 4 | 16
      // = 20 and is compared as 4.
      const unsigned state = ev.xkey.state & (ControlMask | Mod1Mask | ShiftMask | Mod4Mask);
      for (const auto& [id, g] : grabs) {
        if (g.keycode == ev.xkey.keycode && g.mods == state) {
          pressed = g;
          if (handler) handler(g.shortcut, true);
          break;
        }
      }
    }
  }
};

X11Shortcuts::X11Shortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<X11Shortcuts> X11Shortcuts::open(Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (impl->lib == nullptr) return nullptr;
  bool ok = impl->load(impl->open_display, "XOpenDisplay") && impl->load(impl->close_display, "XCloseDisplay") &&
            impl->load(impl->default_root, "XDefaultRootWindow") &&
            impl->load(impl->string_to_keysym, "XStringToKeysym") &&
            impl->load(impl->keysym_to_keycode, "XKeysymToKeycode") && impl->load(impl->grab_key, "XGrabKey") &&
            impl->load(impl->ungrab_key, "XUngrabKey") && impl->load(impl->sync, "XSync") &&
            impl->load(impl->set_error_handler, "XSetErrorHandler") && impl->load(impl->pending, "XPending") &&
            impl->load(impl->next_event, "XNextEvent") && impl->load(impl->connection_number, "XConnectionNumber") &&
            impl->load(impl->detectable_repeat, "XkbSetDetectableAutoRepeat") &&
            impl->load(impl->select_input, "XSelectInput");
  // All or nothing: the code after this calls the pointers without checking them.
  if (!ok) return nullptr;
  impl->display = impl->open_display(nullptr);
  if (impl->display == nullptr) return nullptr;
  impl->root = impl->default_root(impl->display);
  impl->handler = std::move(handler);
  impl->detectable_repeat(impl->display, True, nullptr);  // releases only when the key goes up
  impl->select_input(impl->display, impl->root, KeyPressMask | KeyReleaseMask);
  std::unique_ptr<X11Shortcuts> self(new X11Shortcuts(std::move(impl)));
  // The source keeps this raw pointer, so the destructor must remove the source before the Impl
  // goes.
  Impl* raw = self->impl_.get();
  raw->source = g_unix_fd_add(
      raw->connection_number(raw->display), G_IO_IN,
      +[](int, GIOCondition, gpointer p) -> gboolean {
        static_cast<Impl*>(p)->dispatch();
        return G_SOURCE_CONTINUE;
      },
      raw);
  return self;
}

X11Shortcuts::~X11Shortcuts() {
  // The source goes first, as it watches the connection closed next. Closing the connection also
  // makes the server drop the remaining grabs.
  if (impl_->source != 0) g_source_remove(impl_->source);
  if (impl_->display != nullptr) impl_->close_display(impl_->display);
}

std::expected<void, std::string> X11Shortcuts::register_shortcut(const Shortcut& shortcut) {
  Impl& x = *impl_;
  if (x.grabs.contains(shortcut.id)) return std::unexpected(std::string("von diesem Programm bereits belegt"));
  const std::string name = keysym_name(shortcut.code);
  const KeySym sym = name.empty() ? NoSymbol : x.string_to_keysym(name.c_str());
  // Keycode 0 is Xlib's answer for a keysym that the current keyboard mapping lacks.
  const KeyCode code = sym == NoSymbol ? 0 : x.keysym_to_keycode(x.display, sym);
  if (code == 0) return std::unexpected(fmt::format("Taste {} gibt es auf dieser Tastatur nicht", shortcut.code));
  const unsigned mods = x_modifiers(shortcut.modifiers);
  const int error = x.checked([&] {
    // For Ctrl alone (4) this grabs 4, 6, 20 and 22. The asynchronous modes keep keyboard and
    // pointer events flowing during a grab.
    for (unsigned lock : kLockVariants) x.grab_key(x.display, code, mods | lock, x.root, False, GrabModeAsync, GrabModeAsync);
  });
  if (error != 0) {
    // Some of the four variants may have succeeded before the error, so all are released;
    // ungrabbing one that is not held does nothing.
    x.checked([&] {
      for (unsigned lock : kLockVariants) x.ungrab_key(x.display, code, mods | lock, x.root);
    });
    if (error == BadAccess) return std::unexpected(std::string("von einem anderen Programm belegt"));
    return std::unexpected(fmt::format("X-Fehler {}", error));
  }
  // Recorded only once all variants are held, so a failed registration leaves no entry and its id
  // can be tried again.
  x.grabs.emplace(shortcut.id, Impl::Grab{shortcut, code, mods});
  return {};
}

// Only the id of the argument counts; the key and modifiers come from the stored grab.
std::expected<void, std::string> X11Shortcuts::unregister_shortcut(const Shortcut& shortcut) {
  Impl& x = *impl_;
  auto it = x.grabs.find(shortcut.id);
  if (it == x.grabs.end()) return std::unexpected(std::string("nicht registriert"));
  // Copied because erasing the entry invalidates the iterator, and the keycode is needed
  // afterwards.
  const Impl::Grab g = it->second;
  x.grabs.erase(it);
  x.checked([&] {
    for (unsigned lock : kLockVariants) x.ungrab_key(x.display, g.keycode, g.mods | lock, x.root);
  });
  return {};
}

}  // namespace korvane::desktop::shell
