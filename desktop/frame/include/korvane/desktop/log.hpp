#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace korvane::desktop {

class DebugLogState;

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// One recorded field of an event or span: its name and its value in debug form.
struct Field {
  std::string name;
  std::string value;
};

// A field whose value is shown in its debug form: texts quoted and escaped, numbers and
// booleans as they are.
Field field(std::string_view name, std::string_view text);
inline Field field(std::string_view name, const char* text) { return field(name, std::string_view(text)); }
inline Field field(std::string_view name, const std::string& text) { return field(name, std::string_view(text)); }
Field field(std::string_view name, bool b);
template <std::integral T>
  requires(!std::same_as<T, bool>)
Field field(std::string_view name, T n) {
  return Field{std::string(name), std::to_string(n)};
}
// A field whose value already is a debug text (for example a record's debug form).
Field debug_field(std::string_view name, std::string debug_text);

struct Span {
  std::string name;
  std::vector<Field> fields;
};

struct Event {
  Level level = Level::info;
  std::string_view target;
  std::string_view message;
  const std::vector<Field>* fields = nullptr;
};

// Entered spans of the calling thread, outermost first, while the guard lives.
class SpanGuard {
 public:
  explicit SpanGuard(Span span);
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
};

// "2026-03-01T08:15:02.004211Z"; "<unknown time>" when the time cannot be formatted.
std::string format_timestamp(std::chrono::system_clock::time_point t);

// Escapes what could break a line or drive a terminal: C0 controls except tab, DEL and the
// C1 controls U+0080..U+009F. One event therefore always stays one line.
std::string escape_controls(std::string_view text);
void append_escaped(std::string& out, std::string_view text);

// The whole line of one event, ending with a line feed; ANSI styling only with `colour`.
std::string format_line(std::chrono::system_clock::time_point now, const Event& event,
                        const std::vector<Span>& spans, bool colour);

// Colour is on unless NO_COLOR holds a non-empty, valid UTF-8 value (nullptr = unset).
bool colour_from_no_color(const char* no_color);

// The logging dispatcher: a console layer (WARN and above, any target) and the debug-log
// layer (DebugLogFilter) side by side, each with its own filter.
class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Sink = std::function<void(std::string_view line)>;

  struct Options {
    bool colour = true;
    Sink console;                        // empty: standard error
    Clock clock;                         // empty: the system clock
    DebugLogState* debug_log = nullptr;  // empty: no debug-log layer
  };

  explicit Logger(Options options);

  void event(Level level, std::string_view target, std::string_view message,
             const std::vector<Field>& fields = {}) const;

 private:
  Options options_;
};

// Installs the process-wide dispatcher; a second installation is dropped without a word.
// Returns whether this one was installed.
bool install_logger(Logger* logger);
// Replaces the dispatcher while it lives (tests and embedding); restores the previous one.
class ScopedLogger {
 public:
  explicit ScopedLogger(Logger* logger);
  ~ScopedLogger();
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  Logger* previous_;
};

// Sends an event to the installed dispatcher; without one nothing happens.
void log_event(Level level, std::string_view target, std::string_view message,
               const std::vector<Field>& fields = {});

template <class... Args>
void log_at(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_event(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(Level::error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(Level::warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(Level::info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(Level::debug, target, f, std::forward<Args>(args)...);
}

// The targets of this program's own code.
inline constexpr std::string_view kTargetClient = "korvane_client_lib";
inline constexpr std::string_view kTargetDm = "korvane_client_lib::dm";
inline constexpr std::string_view kTargetDmStore = "korvane_client_lib::dm_store";
inline constexpr std::string_view kTargetDebugLog = "korvane_client_lib::debug_log";
inline constexpr std::string_view kTargetSettings = "korvane_client_lib::settings";
inline constexpr std::string_view kTargetUi = "korvane_ui";

}  // namespace korvane::desktop
