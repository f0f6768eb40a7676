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

// Records the files it is asked to reveal; "fail" is its answer instead when not empty.
struct FakeOpener : Opener {
  std::vector<std::string> revealed;
  std::string fail;
  std::expected<void, std::string> reveal(const std::string& path) override {
    if (!fail.empty()) return std::unexpected(fail);
    revealed.push_back(path);
    return {};
  }
  std::expected<void, std::string> open(const std::string&) override { return std::unexpected(std::string("unused")); }
};

}  // namespace korvane::desktop::testing
