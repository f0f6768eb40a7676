/*
 * Pins the exact text of log lines and the routing of events to the console and the debug log. The
 * formatting tests mostly go through the local helper, which feeds format_line the fixed test
 * time, so whole lines can be compared byte for byte. The routing tests send events through a
 * LogCapture, which keeps console lines in memory and passes file lines to its own debug-log
 * state. That state has to be opened on a file before events can land there, and after it is
 * closed the file must stay as it is.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include "korvane/desktop/debug_log.hpp"
#include "korvane/desktop/log.hpp"
#include "test_support.hpp"

namespace korvane::desktop {
namespace {

using testing::fixed_time;

// The event holds the address of the by-value `fields` parameter, which stays alive until
// format_line has returned, so callers can pass temporaries and braced lists.
std::string line(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {},
                 std::vector<Span> spans = {}, bool colour = false) {
  return format_line(fixed_time(), Event{level, target, message, &fields}, spans, colour);
}

// Level names are right-aligned to five characters: INFO and WARN get a second space after the
// time stamp, while ERROR, DEBUG and TRACE get one.
TEST(LogLine, GoldenLines) {
  EXPECT_EQ(line(Level::info, "korvane_client_lib::debug_log",
                 "Debug-Log eingeschaltet: Korvane 0.4.0 (linux x86_64), Protokoll 1"),
            "2026-03-01T08:15:02.004211Z  INFO korvane_client_lib::debug_log: Debug-Log eingeschaltet: Korvane 0.4.0 "
            "(linux x86_64), Protokoll 1\n");
  EXPECT_EQ(line(Level::warn, "korvane_client_lib", "nicht angemeldet"),
            "2026-03-01T08:15:02.004211Z  WARN korvane_client_lib: nicht angemeldet\n");
  EXPECT_EQ(line(Level::error, "t", "m"), "2026-03-01T08:15:02.004211Z ERROR t: m\n");
  EXPECT_EQ(line(Level::debug, "t", "m"), "2026-03-01T08:15:02.004211Z DEBUG t: m\n");
  EXPECT_EQ(line(Level::trace, "t", "m"), "2026-03-01T08:15:02.004211Z TRACE t: m\n");
  // Fields after the message in recorded order, texts in their debug form.
  EXPECT_EQ(line(Level::debug, "korvane_sdk::gateway", "Gateway: Sitzung beendet",
                 {field("code", 4001), field("reason", "weg \"da\""), field("clean", true)}),
            "2026-03-01T08:15:02.004211Z DEBUG korvane_sdk::gateway: Gateway: Sitzung beendet code=4001 "
            "reason=\"weg \\\"da\\\"\" clean=true\n");
  // Spans from the outermost inwards, then one space.
  EXPECT_EQ(line(Level::warn, "korvane_client_lib", "m", {},
                 {Span{"session", {field("instance", 3)}}, Span{"connect", {}}}),
            "2026-03-01T08:15:02.004211Z  WARN session{instance=3}:connect: korvane_client_lib: m\n");
}

// The bytes c2 85 and c2 9f are the UTF-8 forms of U+0085 and U+009F, both C1 controls, and come
// out escaped. U+00A0 is the first code point past that range and stays as it is. In the input,
// the space after \x9f is needed: without it the following f would be read as one more hex digit
// of the escape.
TEST(LogLine, OneEventStaysOneLine) {
  // Line breaks, terminal controls and C1 controls are escaped; tab and other text stay.
  const std::string out = line(Level::warn, "korvane_client_lib",
                               "a\nb\rc\x1b[2Jd\x07\x08\x0c\x7f\te\xc2\x85\xc2\x9f f\xc2\xa0ä");
  EXPECT_EQ(out,
            "2026-03-01T08:15:02.004211Z  WARN korvane_client_lib: a\\nb\\rc\\u{1b}[2Jd\\u{7}\\u{8}\\u{c}\\u{7f}\te"
            "\\u{85}\\u{9f} f\xc2\xa0ä\n");
  // Field values need the same escaping as the message. The first line break found must also be
  // the last character, so a raw one inside the value would fail the check.
  const std::string with_field = line(Level::warn, "t", "m", {field("reason", "x\ny\x1b")});
  EXPECT_EQ(with_field.find('\n'), with_field.size() - 1);
  EXPECT_EQ(with_field.find('\x1b'), std::string::npos);
}

// Fractions are padded to six digits, so 6 microseconds print as .000006. The second time lies one
// microsecond before the epoch, a count of -1: the seconds must be rounded down, not towards zero,
// to give 23:59:59.999999 of the day before.
TEST(LogLine, TimestampPadding) {
  using namespace std::chrono;
  EXPECT_EQ(format_timestamp(sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + microseconds{6}),
            "2026-01-02T03:04:05.000006Z");
  EXPECT_EQ(format_timestamp(sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} + seconds{59} +
                             microseconds{999999}),
            "1969-12-31T23:59:59.999999Z");
}

TEST(LogLine, GoldenColouredLine) {
  // Time stamp and target dim, the level in its colour (ERROR red, WARN yellow, INFO green,
  // DEBUG blue, TRACE magenta), span names and braces bold, field names italic.
  EXPECT_EQ(line(Level::warn, "korvane_sdk::gateway", "weg", {field("code", 4001)}, {Span{"session", {field("instance", 3)}}},
                 true),
            "\x1b[2m2026-03-01T08:15:02.004211Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[1msession\x1b[0m\x1b[1m{\x1b[0m\x1b[3minstance\x1b[0m\x1b[2m=\x1b[0m3\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m "
            "\x1b[2mkorvane_sdk::gateway:\x1b[0m weg \x1b[3mcode\x1b[0m\x1b[2m=\x1b[0m4001\n");
  // The padding space belongs to the coloured part: INFO's colour code is followed by a space and
  // then the name, so the columns line up as in the plain form.
  const std::pair<Level, std::string_view> levels[] = {{Level::error, "\x1b[31mERROR"}, {Level::info, "\x1b[32m INFO"},
                                                       {Level::debug, "\x1b[34mDEBUG"}, {Level::trace, "\x1b[35mTRACE"}};
  for (const auto& [level, shown] : levels) {
    EXPECT_EQ(line(level, "t", "m", {}, {}, true),
              "\x1b[2m2026-03-01T08:15:02.004211Z\x1b[0m " + std::string(shown) + "\x1b[0m \x1b[2mt:\x1b[0m m\n");
  }
}

// Removing the colour codes must give back exactly the plain line, so colour can't change spacing,
// order or escaping.
TEST(LogLine, ColourWrapsTheSameText) {
  const std::string coloured = line(Level::warn, "korvane_client_lib", "m", {field("n", 1)}, {}, true);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  std::string stripped;
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    // Each colour sequence ends in the letter m. The inner loop stops on that m and the outer
    // loop's increment steps past it, so the whole sequence is dropped. This relies on every
    // escape character in the line being followed by an m.
    if (coloured[i] == '\x1b') {
      while (coloured[i] != 'm') ++i;
      continue;
    }
    stripped += coloured[i];
  }
  EXPECT_EQ(stripped, line(Level::warn, "korvane_client_lib", "m", {field("n", 1)}));
}

// Null stands for an unset variable and keeps colour on, as does an empty value. Any other valid
// text turns it off, even a non-ASCII one, but bytes that are not valid UTF-8 count as if nothing
// were set.
TEST(LogLine, NoColorTable) {
  EXPECT_TRUE(colour_from_no_color(nullptr));
  EXPECT_TRUE(colour_from_no_color(""));
  EXPECT_FALSE(colour_from_no_color("1"));
  EXPECT_FALSE(colour_from_no_color("ä"));
  EXPECT_TRUE(colour_from_no_color("\xff\xfe"));
}

// What reaches the console and the debug log, per target and level, with the debug log on.
TEST(LogFilter, ConsoleAndFileTable) {
  testing::TempDir dir;
  testing::LogCapture capture(/*colour=*/true);
  const auto path = dir / "debug.log";
  capture.debug_log().open_with(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));

  struct Case {
    Level level;
    std::string_view target;
    bool console;
    bool file;
  };
  // The two outputs filter differently. The console takes warnings and errors from any target. The
  // file takes debug and above, but only for targets that begin with lower-case "korvane": the
  // test is a plain prefix, so "korvanex" gets in and "Korvane_x" does not. A hyper error
  // therefore shows on the console alone, a korvane_sdk debug line in the file alone, and a trace
  // line in neither.
  const Case cases[] = {
      {Level::info, "korvane_client_lib", false, true},
      {Level::warn, "korvane_client_lib::settings", true, true},
      {Level::error, "korvane_ui", true, true},
      {Level::debug, "korvane_sdk", false, true},
      {Level::debug, "korvane_sdk::gateway", false, true},
      {Level::trace, "korvane_client_lib", false, false},
      {Level::error, "hyper", true, false},
      {Level::warn, "rustls::conn", true, false},
      {Level::debug, "Korvane_x", false, false},
      {Level::info, "korvanex", false, true},
  };
  for (const Case& c : cases) {
    // Both sizes are taken just before the event, so each case is judged by its own output and not
    // by earlier cases or by anything written when the log was opened.
    const auto console_before = capture.console().size();
    const auto file_before = testing::read_file(path).size();
    capture.logger().event(c.level, c.target, "probe");
    EXPECT_EQ(capture.console().size() - console_before, c.console ? 1u : 0u) << c.target;
    const std::string written = testing::read_file(path).substr(file_before);
    EXPECT_EQ(!written.empty(), c.file) << c.target;
    // The file never carries colour, whatever the console does.
    EXPECT_EQ(written.find('\x1b'), std::string::npos);
  }
  capture.debug_log().close();
  // By the table above this event would go to the file if the log were still open, so its absence
  // shows that closing takes effect at once.
  capture.logger().event(Level::error, "korvane_client_lib", "after");
  EXPECT_EQ(testing::read_file(path).find("after"), std::string::npos);
}

// log_warn and log_info name no logger; they reach this one because LogCapture installs its own
// for its lifetime. The debug log is never opened here, so the info line, too low for the console,
// leaves no trace and the warning is the single line recorded.
TEST(LogFilter, GlobalDispatchGoesToInstalledLogger) {
  testing::LogCapture capture;
  log_warn(kTargetClient, "Server nicht erreichbar: {}", "weg");
  log_info(kTargetClient, "nur Datei");
  ASSERT_EQ(capture.console().size(), 1u);
  EXPECT_EQ(capture.console()[0],
            "2026-03-01T08:15:02.004211Z  WARN korvane_client_lib: Server nicht erreichbar: weg\n");
}

}  // namespace
}  // namespace korvane::desktop
