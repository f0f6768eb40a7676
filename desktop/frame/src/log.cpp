/*
 * Formats log events as single lines and sends them to the console and the debug log. An event
 * goes through the process-wide logger pointer to the logger, which picks the outputs by level and
 * target and adds the spans of the current thread. Control characters in names, targets and
 * messages are escaped, so one event cannot forge a second line or steer a terminal.
 */
#include "korvane/desktop/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "korvane/desktop/debug_log.hpp"
#include "korvane/wire/describe.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::desktop {

namespace {

// Open spans of this thread, outermost first; events logged on another thread do not show them.
thread_local std::vector<Span> t_spans;
// Not owned: an installed logger must outlive every event logged through it.
std::atomic<Logger*> g_logger{nullptr};

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// Padded to five characters, so that the columns line up.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "ERROR";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

// Without a leading space the first field follows directly, as after a span's opening brace or an
// empty message.
void append_fields(std::string& out, const std::vector<Field>& fields, bool colour, bool leading_space) {
  bool first = !leading_space;
  for (const Field& f : fields) {
    if (!first) out += ' ';
    first = false;
    if (colour) {
      out += kItalic;
      append_escaped(out, f.name);
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      append_escaped(out, f.name);
      out += '=';
    }
    append_escaped(out, f.value);
  }
}

void write_stderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    // With standard error gone there is nowhere left to report to, so the rest of the line is
    // dropped.
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Field field(std::string_view name, std::string_view text) {
  // Text is quoted, whereas booleans and debug texts are stored as they are.
  return Field{std::string(name), wire::quote_text(text)};
}

Field field(std::string_view name, bool b) { return Field{std::string(name), b ? "true" : "false"}; }

Field debug_field(std::string_view name, std::string debug_text) {
  return Field{std::string(name), std::move(debug_text)};
}

// Guards push and pop the same thread's list, so they must end in reverse order and on the thread
// that created them.
SpanGuard::SpanGuard(Span span) { t_spans.push_back(std::move(span)); }
SpanGuard::~SpanGuard() { t_spans.pop_back(); }

std::string format_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
  auto seconds = micros / 1'000'000;
  auto fraction = micros % 1'000'000;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 microsecond gives
  // second 0 and fraction -1, which becomes second -1 and fraction 999999, printed as
  // 1969-12-31T23:59:59.999999Z.
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // Years outside 0 to 9999 would break the four-digit form.
  if (gmtime_r(&tt, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return "<unknown time>";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F: the C1 controls, two bytes in UTF-8.
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

// Without colour, an event inside two spans reads: timestamp, level, then outer{a=1}:inner:
// target: message b=2. The colour codes are added around the escaped texts, so they are not
// escaped themselves.
std::string format_line(std::chrono::system_clock::time_point now, const Event& event,
                        const std::vector<Span>& spans, bool colour) {
  std::string out;
  out.reserve(96 + event.message.size());
  if (colour) out += kDim;
  out += format_timestamp(now);
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += level_colour(event.level);
  out += level_text(event.level);
  if (colour) out += kReset;
  out += ' ';
  if (!spans.empty()) {
    for (const Span& span : spans) {
      if (colour) out += "\x1b[1m";
      append_escaped(out, span.name);
      if (colour) out += kReset;
      if (!span.fields.empty()) {
        out += colour ? "\x1b[1m{\x1b[0m" : "{";
        append_fields(out, span.fields, colour, false);
        out += colour ? "\x1b[1m}\x1b[0m" : "}";
      }
      out += colour ? "\x1b[2m:\x1b[0m" : ":";
    }
    out += ' ';
  }
  if (colour) out += kDim;
  append_escaped(out, event.target);
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  append_escaped(out, event.message);
  // The space after the target is already there, so an empty message needs none before its first
  // field.
  if (event.fields != nullptr) append_fields(out, *event.fields, colour, !event.message.empty());
  out += '\n';
  return out;
}

bool colour_from_no_color(const char* no_color) {
  if (no_color == nullptr) return true;
  std::string_view v(no_color);
  if (v.empty()) return true;
  // A value that is not valid UTF-8 counts as unset, so colour stays on.
  return wire::unicode::valid_utf8_prefix(v) != v.size();
}

Logger::Logger(Options options) : options_(std::move(options)) {}

void Logger::event(Level level, std::string_view target, std::string_view message,
                   const std::vector<Field>& fields) const {
  // The console takes warnings and errors whatever the target; the debug log decides for itself.
  const bool to_console = level >= Level::warn;
  const bool to_file = options_.debug_log != nullptr && options_.debug_log->accepts(level, target);
  if (!to_console && !to_file) return;
  // Taken once, so both outputs show the same time.
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  const Event e{level, target, message, &fields};
  if (to_console) {
    const std::string line = format_line(now, e, t_spans, options_.colour);
    if (options_.console) options_.console(line);
    else write_stderr(line);
  }
  if (to_file) {
    // Formatted again without colour, so the file holds no terminal codes.
    const std::string line = format_line(now, e, t_spans, false);
    if (auto written = options_.debug_log->write_all(line); !written) {
      // Written straight to standard error: logging this failure as an event could lead back to
      // the same failing file.
      write_stderr(fmt::format("Debug-Log: Zeile nicht geschrieben: {}\n", written.error()));
    }
  }
}

bool install_logger(Logger* logger) {
  Logger* expected = nullptr;
  // Succeeds only while no logger is set, so the first one stays.
  return g_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel);
}

// Replaces the logger for the guard's lifetime and puts the previous one back. Nested guards must
// end in reverse order, or an outdated pointer is restored.
ScopedLogger::ScopedLogger(Logger* logger) : previous_(g_logger.exchange(logger, std::memory_order_acq_rel)) {}
ScopedLogger::~ScopedLogger() { g_logger.store(previous_, std::memory_order_release); }

void log_event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  // Without an installed logger the event is dropped.
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->event(level, target, message, fields);
}

}  // namespace korvane::desktop
