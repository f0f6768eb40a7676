/*
 * Hands debug lines to one process-wide sink; the mutex guards only the shared pointer, so a sink
 * runs outside the lock and may itself log.
 */
#include "korvane/sdk/log.hpp"

#include <memory>
#include <mutex>

namespace korvane::sdk {
namespace {

std::mutex sink_mutex;
std::shared_ptr<DebugSink> current_sink;

}  // namespace

void set_debug_sink(DebugSink sink) {
  std::lock_guard lock(sink_mutex);
  current_sink = sink ? std::make_shared<DebugSink>(std::move(sink)) : nullptr;
}

void log_debug(std::string_view target, std::string_view text) {
  std::shared_ptr<DebugSink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  if (sink) (*sink)(target, text);
}

}  // namespace korvane::sdk
