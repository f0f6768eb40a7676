#pragma once

#include "korvane/desktop/platform.hpp"

namespace korvane::desktop::shell {

// Reveals files through the desktop's file-manager service on the session bus (opening the
// containing folder when no such service runs) and opens them with the default application.
class DesktopOpener : public Opener {
 public:
  std::expected<void, std::string> reveal(const std::string& path) override;
  std::expected<void, std::string> open(const std::string& path) override;
};

}  // namespace korvane::desktop::shell
