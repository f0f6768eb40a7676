#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "harness.hpp"

namespace korvane::desktop::shell::testing {

// A suite's tests share one private session; every test starts from an empty profile: no
// settings, no autostart entry.
class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = new Session(); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(session_->settings_dir(), ec);
    std::filesystem::remove_all(session_->config_home() / "autostart", ec);
  }
  // Waits until the page signals a step (signal(step) of the page-script helpers).
  static bool step(Process& p, const std::string& name) {
    return p.wait_line(R"(EVENT korvane://settings_changed {"section":"test","value":{"step":")" + name + R"("}})", 120s)
        .has_value();
  }

  // Presses keys in the session as the user does.
  static void keys(const std::string& combination) {
    Process xdotool({"xdotool", "key", combination}, session_->env());
    EXPECT_EQ(xdotool.wait_exit(), 0);
  }

  inline static Session* session_ = nullptr;
};

}  // namespace korvane::desktop::shell::testing
