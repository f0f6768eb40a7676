#pragma once

#include <gtest/gtest.h>

#include <filesystem>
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
  inline static Session* session_ = nullptr;
};

}  // namespace korvane::desktop::shell::testing
