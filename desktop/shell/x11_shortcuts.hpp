#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "korvane/desktop/shortcuts.hpp"

namespace korvane::desktop::shell {

// Global shortcuts as passive key grabs on the X root window, through libX11 loaded at run
// time on a connection of their own. A combination grabbed by another client is refused
// ("held by another program"), and so is one this program already holds.
class X11Shortcuts : public GlobalShortcuts {
 public:
  using Handler = std::function<void(const Shortcut&, bool pressed)>;

  // Nothing when libX11 or the display is missing.
  static std::unique_ptr<X11Shortcuts> open(Handler handler);
  ~X11Shortcuts() override;
  X11Shortcuts(const X11Shortcuts&) = delete;
  X11Shortcuts& operator=(const X11Shortcuts&) = delete;

  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
  std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) override;

 private:
  struct Impl;
  explicit X11Shortcuts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::desktop::shell
