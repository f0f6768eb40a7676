/*
 * Checks that build_on_context_thread runs its job on a different thread with a large enough
 * stack, and that a job returning false ends the process.
 */
#include <pthread.h>

#include <gtest/gtest.h>

#include "korvane/desktop/startup.hpp"

namespace korvane::desktop {
namespace {

TEST(ContextThread, RunsTheJobOnItsOwnBigStack) {
  std::size_t stack = 0;
  pthread_t worker{};
  build_on_context_thread([&] {
    worker = pthread_self();
    pthread_attr_t attr;
    // Reads the attributes of the running thread, so `stack` is the size really in force, not a
    // requested one.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return true;
  });
  EXPECT_FALSE(pthread_equal(worker, pthread_self()));
  EXPECT_GE(stack, kContextThreadStack);
}

TEST(ContextThreadDeathTest, FailedJobEndsTheProcessWith101) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(build_on_context_thread([] { return false; }), ::testing::ExitedWithCode(101),
              "Anwendungskonfiguration ist beim Aufbau fehlgeschlagen");
}

}  // namespace
}  // namespace korvane::desktop
