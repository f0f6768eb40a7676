/*
 * Tests the thread that start-up work runs on, including how a failed job ends the process, and
 * the path of SDK debug lines into the debug log.
 */
#include <pthread.h>

#include <gtest/gtest.h>

#include "korvane/desktop/startup.hpp"
#include "korvane/sdk/log.hpp"
#include "test_support.hpp"

namespace korvane::desktop {
namespace {

// The job writes to locals that are read right after the call without any lock, so the call must
// not return before the job has finished.
TEST(ContextThread, RunsTheJobOnItsOwnBigStack) {
  std::size_t stack = 0;
  pthread_t worker{};
  build_on_context_thread([&] {
    worker = pthread_self();
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return true;
  });
  EXPECT_FALSE(pthread_equal(worker, pthread_self()));
  EXPECT_GE(stack, kContextThreadStack);
}

TEST(SdkLogging, DebugLinesReachTheDebugLogUnderTheirTarget) {
  testing::TempDir dir;
  testing::LogCapture capture;
  debug_log_apply(capture.debug_log(), dir / "debug.log", true);
  bridge_sdk_logging();
  sdk::log_debug("korvane_sdk", "SRV-Abfrage _korvane._tcp.example");
  // Puts an empty sink in place before the capture goes away, so that SDK lines from later tests
  // no longer take this route.
  sdk::set_debug_sink({});
  debug_log_apply(capture.debug_log(), dir / "debug.log", false);
  EXPECT_NE(testing::read_file(dir / "debug.log")
                .find("2026-03-01T08:15:02.004211Z DEBUG korvane_sdk: SRV-Abfrage _korvane._tcp.example\n"),
            std::string::npos);
  EXPECT_TRUE(capture.console().empty());
}

TEST(ContextThreadDeathTest, FailedJobEndsTheProcessWith101) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The threadsafe style runs the test binary afresh for the child process, which suits a job that
  // starts a thread. Both the exit code and the text on stderr have to match.
  EXPECT_EXIT(build_on_context_thread([] { return false; }), ::testing::ExitedWithCode(101),
              "Anwendungskonfiguration ist beim Aufbau fehlgeschlagen");
}

}  // namespace
}  // namespace korvane::desktop
