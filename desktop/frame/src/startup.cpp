/*
 * Sets up process-wide logging and runs one construction job on a thread with a stack size of its
 * own. begin_startup() installs the logger and then asks for the profile, so a line logged while
 * the profile is worked out already has its logger. The SDK and media libraries reach the same log
 * through the two bridge functions.
 */
#include "korvane/desktop/startup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include <fmt/core.h>

#include "korvane/desktop/debug_log.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/desktop/os_error.hpp"
#include "korvane/desktop/profile.hpp"
#include "korvane/media/log.hpp"
#include "korvane/sdk/log.hpp"

namespace korvane::desktop {

namespace {

void print_stderr(const std::string& line) { (void)!::write(STDERR_FILENO, line.data(), line.size()); }

// Lives on the stack of build_on_context_thread(), which joins the thread before returning, so the
// pointers stay valid for the thread.
struct ContextJob {
  const std::function<bool()>* job;
  bool ok = false;
};

void* context_thread(void* arg) {
  auto* c = static_cast<ContextJob*>(arg);
  // An exception leaving a thread's start function would end the process through std::terminate,
  // so it is turned into a failed job.
  try {
    c->ok = (*c->job)();
  } catch (const std::exception&) {
    c->ok = false;
  }
  return nullptr;
}

}  // namespace

void install_logging() {
  // Static, because the installed pointer is used long after this function returns.
  static Logger logger(Logger::Options{
      .colour = colour_from_no_color(std::getenv("NO_COLOR")),
      .console = {},
      .clock = {},
      .debug_log = &debug_log_state(),
  });
  (void)install_logger(&logger);
  bridge_sdk_logging();
  bridge_media_logging();
}

void bridge_sdk_logging() {
  sdk::set_debug_sink([](std::string_view target, std::string_view text) { log_event(Level::debug, target, text); });
}

void bridge_media_logging() {
  media::set_log_sink([](media::LogLevel level, std::string_view target, std::string_view text) {
    log_event(level == media::LogLevel::warn   ? Level::warn
              : level == media::LogLevel::info ? Level::info
                                               : Level::debug,
              target, text);
  });
}

const std::optional<std::string>& begin_startup() {
  install_logging();
  return profile();
}

void build_on_context_thread(const std::function<bool()>& job) {
  ContextJob c{&job};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  // pthread_create returns the error number instead of setting errno, so that value goes to
  // os_error_text.
  const int error = pthread_create(&thread, &attr, context_thread, &c);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    print_stderr(fmt::format("unable to create thread with 8MiB stack: {}\n", os_error_text(error)));
    std::exit(1);
  }
  pthread_setname_np(thread, "gen-context");
  pthread_join(thread, nullptr);
  if (!c.ok) {
    print_stderr("Die erzeugte Anwendungskonfiguration ist beim Aufbau fehlgeschlagen\n");
    std::exit(101);
  }
}

}  // namespace korvane::desktop
