#pragma once

#include <map>
#include <string>
#include <vector>

#include "korvane/desktop/platform.hpp"

namespace korvane::desktop::testing {

// Records what the backend asks of the tray; "refuse" names menu ids whose text is refused.
struct FakeTray : TrayIcon {
  std::vector<bool> shown;
  std::map<std::string, std::string> texts;
  std::string refuse;
  std::expected<void, std::string> set_visible(bool v) override {
    shown.push_back(v);
    return {};
  }
  std::expected<void, std::string> set_menu_text(const std::string& id, const std::string& text) override {
    if (id == refuse) return std::unexpected(std::string("abgelehnt"));
    texts[id] = text;
    return {};
  }
};

// Records what it is asked to reveal and to open; fails with "fail" when that is not empty or
// `fail_empty` is set.
struct FakeOpener : Opener {
  std::vector<std::string> revealed, opened;
  std::string fail;
  bool fail_empty = false;
  std::expected<void, std::string> reveal(const std::string& p) override {
    revealed.push_back(p);
    if (!fail.empty() || fail_empty) return std::unexpected(fail);
    return {};
  }
  std::expected<void, std::string> open(const std::string& p) override {
    opened.push_back(p);
    if (!fail.empty() || fail_empty) return std::unexpected(fail);
    return {};
  }
};

}  // namespace korvane::desktop::testing
