/*
 * Passes log lines to one process-wide sink that can be swapped at run time; an empty sink turns
 * logging off.
 */
#include "korvane/media/log.hpp"

#include <memory>
#include <mutex>

namespace korvane::media {

namespace {

std::mutex sink_mutex;
std::shared_ptr<LogSink> current_sink;

}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex);
  current_sink = sink ? std::make_shared<LogSink>(std::move(sink)) : nullptr;
}

void log(LogLevel level, std::string_view target, std::string_view text) {
  // The copy keeps the sink alive if it is replaced meanwhile. Calling it outside the lock lets it
  // log or change the sink itself without deadlock, but several threads may be in it at once.
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  if (sink) (*sink)(level, target, text);
}

}  // namespace korvane::media
