/*
 * Tests the debug log that can be switched on and off while the program runs: its banner and
 * closing line, file permissions, rotation, refusal of unusable paths, status, lines sent by the
 * user interface, and opening it in a file manager. Most tests switch it with debug_log_apply()
 * and compare the file and the captured console text exactly, which works because the timestamp is
 * the same in each line. The last test toggles the log while four threads write to it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "korvane/desktop/debug_log.hpp"
#include "korvane/desktop/platform.hpp"
#include "fakes.hpp"
#include "test_support.hpp"

namespace korvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

constexpr std::string_view kBanner =
    "2026-03-01T08:15:02.004211Z  INFO korvane_client_lib::debug_log: Debug-Log eingeschaltet: Korvane 0.4.0 (linux "
    "x86_64), Protokoll 1\n";
constexpr std::string_view kClosing =
    "2026-03-01T08:15:02.004211Z  INFO korvane_client_lib::debug_log: Debug-Log ausgeschaltet\n";

// The mask drops the file type bits, so the result can be compared with plain values such as 0600.
// A failed stat is recorded as a test failure and gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The members depend on their order: folder and path build on dir, and state refers into capture.
// The folder does not exist at first, so the tests that need it beforehand create it themselves.
class DebugLog : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::LogCapture capture;
  fs::path folder = dir / "logs/profiles/work";
  fs::path path = folder / "debug.log";
  DebugLogState& state = capture.debug_log();
};

TEST_F(DebugLog, OnOffSequenceWritesBannerAndClosingLineOnce) {
  debug_log_apply(state, path, true);
  debug_log_apply(state, path, true);
  EXPECT_TRUE(state.enabled());
  log_warn(kTargetClient, "zwischen");
  debug_log_apply(state, path, false);
  debug_log_apply(state, path, false);
  EXPECT_FALSE(state.enabled());
  // Written while the log is off, so it reaches the console but not the file. With the earlier
  // warning that makes the two console lines expected below.
  log_warn(kTargetClient, "aus");
  debug_log_apply(state, path, true);
  EXPECT_EQ(read_file(path), std::string(kBanner) +
                                 "2026-03-01T08:15:02.004211Z  WARN korvane_client_lib: zwischen\n" +
                                 std::string(kClosing) + std::string(kBanner));
  // Private file in a private folder; INFO lines never reach the console.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(capture.console().size(), 2u);
}

TEST_F(DebugLog, ExistingFileIsMadePrivate) {
  fs::create_directories(folder);
  testing::write_file(path, "alt\n");
  ::chmod(path.c_str(), 0644);
  debug_log_apply(state, path, true);
  EXPECT_EQ(mode_of(path), 0600u);
  // The old content stays and the banner is appended after it.
  EXPECT_EQ(read_file(path), "alt\n" + std::string(kBanner));
}

TEST_F(DebugLog, RotatesOnlyAboveTheLimit) {
  fs::create_directories(folder);
  for (std::uintmax_t size : {kDebugLogRotateAbove, kDebugLogRotateAbove + 1}) {
    // Switches off the log left on by the previous pass, so its file is closed before being
    // removed; on the first pass this changes nothing.
    debug_log_apply(state, path, false);
    fs::remove(path);
    testing::write_file(folder / "debug.old.log", "older");
    testing::write_file(path, std::string(size, 'x'));
    debug_log_apply(state, path, true);
    const bool rotated = size > kDebugLogRotateAbove;
    // At exactly the limit the old file keeps its 5 bytes ("older") and the log grows by the
    // banner. One byte more, and the log replaces the old file while the new log holds just the
    // banner.
    EXPECT_EQ(fs::file_size(folder / "debug.old.log"), rotated ? size : 5u) << size;
    EXPECT_EQ(fs::file_size(path), (rotated ? 0 : size) + kBanner.size()) << size;
  }
}

// A link planted where the log belongs is neither written through nor rotated away.
TEST_F(DebugLog, LinkInPlaceOfTheLogIsRefused) {
  fs::create_directories(folder);
  const fs::path decoy = dir / "decoy";
  // One byte above the rotation limit, so a size check that followed the link would ask for a
  // rotation.
  const std::string kept(kDebugLogRotateAbove + 1, 'k');
  testing::write_file(decoy, kept);
  fs::create_symlink(decoy, path);
  debug_log_apply(state, path, true);
  EXPECT_FALSE(state.enabled());
  EXPECT_EQ(read_file(decoy), kept);
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_FALSE(fs::exists(folder / "debug.old.log"));
  // Error 40 is ELOOP on Linux, which open reports for a symbolic link when told not to follow
  // one.
  EXPECT_EQ(capture.console(), std::vector<std::string>{"2026-03-01T08:15:02.004211Z  WARN korvane_client_lib::debug_log: "
                                                        "Debug-Log " + path.string() +
                                                        " nicht schreibbar: Too many levels of symbolic links (os error 40)\n"});
}

TEST_F(DebugLog, UnwritableFolderStaysOff) {
  // A regular file named logs blocks the creation of the folders below it, which gives ENOTDIR,
  // error 20. Unlike missing permissions, this also fails for root.
  testing::write_file(dir / "logs", "a file where the folder should be");
  debug_log_apply(state, path, true);
  EXPECT_FALSE(state.enabled());
  ASSERT_EQ(capture.console().size(), 1u);
  EXPECT_EQ(capture.console()[0], "2026-03-01T08:15:02.004211Z  WARN korvane_client_lib::debug_log: Debug-Log " +
                                      path.string() + " nicht schreibbar: Not a directory (os error 20)\n");
  // The path goes into the JSON text unescaped, which relies on the temporary folder's name having
  // no quotes or backslashes.
  EXPECT_EQ(debug_log_status(state, path), wire::parse(R"({"enabled":false,"path":")" + path.string() +
                                                       R"(","exists":false})")
                                               .value());

  // Without a path there is no file to name, so the warning has its own wording.
  debug_log_apply(state, std::nullopt, true);
  EXPECT_FALSE(state.enabled());
  EXPECT_EQ(capture.console().back(),
            "2026-03-01T08:15:02.004211Z  WARN korvane_client_lib::debug_log: Debug-Log: kein Log-Ordner\n");
}

TEST_F(DebugLog, StatusReportsPathAndExistence) {
  EXPECT_EQ(wire::to_json(debug_log_status(state, std::nullopt)), R"({"enabled":false,"path":null,"exists":false})");
  EXPECT_EQ(wire::to_json(debug_log_status(state, path)),
            R"({"enabled":false,"path":")" + path.string() + R"(","exists":false})");
  debug_log_apply(state, path, true);
  debug_log_apply(state, path, false);
  // Switching off leaves the file in place, so exists stays true while enabled is false.
  EXPECT_EQ(wire::to_json(debug_log_status(state, path)),
            R"({"enabled":false,"path":")" + path.string() + R"(","exists":true})");
  // The byte 0xFF is not valid UTF-8. It is reported as U+FFFD, the bytes EF BF BD, so the JSON
  // stays readable.
  EXPECT_EQ(wire::to_json(debug_log_status(state, fs::path("/tmp/\xff/debug.log"))),
            "{\"enabled\":false,\"path\":\"/tmp/\xEF\xBF\xBD/debug.log\",\"exists\":false}");
}

TEST_F(DebugLog, UiWritesByExactLevelName) {
  debug_log_write(state, "error", "aus");  // off: nothing anywhere
  EXPECT_TRUE(capture.console().empty());
  debug_log_apply(state, path, true);
  // Level names match by exact spelling, and anything else, such as "Warn" or an empty name, is
  // logged as DEBUG. The shown names are padded on the left to five characters, as in the file.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"error", "ERROR"}, {"warn", " WARN"}, {"info", " INFO"}, {"debug", "DEBUG"},
      {"Warn", "DEBUG"},  {"Error", "DEBUG"}, {"", "DEBUG"},
  };
  for (const auto& [level, shown] : cases) debug_log_write(state, level, "x\ny");
  std::istringstream lines(read_file(path));
  std::string l;
  std::getline(lines, l);  // banner
  for (const auto& [level, shown] : cases) {
    ASSERT_TRUE(std::getline(lines, l));
    // The line break in the text appears as a backslash and an n, so one call stays one line in
    // the file.
    EXPECT_EQ(l, "2026-03-01T08:15:02.004211Z " + std::string(shown) + " korvane_ui: x\\ny") << level;
  }
  EXPECT_EQ(capture.console().size(), 2u);  // the ERROR and the WARN
}

TEST_F(DebugLog, OpenRevealsResolvedPathOrFails) {
  testing::FakeOpener opener;
  EXPECT_EQ(debug_log_open(std::nullopt, &opener, true).error(), UiError(ErrorCode::not_found));
  // The path is known, but the log was never switched on, so there is no file to open yet.
  EXPECT_EQ(debug_log_open(path, &opener, false).error(), UiError(ErrorCode::not_found));
  debug_log_apply(state, path, true);
  fs::create_directory_symlink(folder, dir / "link");
  ASSERT_TRUE(debug_log_open(dir / "link/debug.log", &opener, true));
  // Revealing passes on the path with the linked folder resolved; opening, further down, passes
  // the path as it was given.
  EXPECT_EQ(opener.revealed, std::vector<std::string>{fs::canonical(path).string()});
  ASSERT_TRUE(debug_log_open(path, &opener, false));
  EXPECT_EQ(opener.opened, std::vector<std::string>{path.string()});
  opener.fail = "kein Dateimanager";
  EXPECT_EQ(debug_log_open(path, &opener, true).error(), UiError(ErrorCode::internal, "kein Dateimanager"));
  opener.fail.clear();
  opener.fail_empty = true;
  // An empty failure text gives an error without detail, because the UiError constructor leaves
  // detail unset for it.
  EXPECT_EQ(debug_log_open(path, &opener, false).error(), UiError(ErrorCode::internal));
}

// Many threads log while another switches the log on and off. Every line in the file is
// whole, and nothing lands in files that reuse a just-closed descriptor.
TEST_F(DebugLog, TogglingUnderLoadNeverWritesToAClosedDescriptor) {
  constexpr int kRounds = 200;
  // Each writer logs at most this many lines per round, so however the threads are scheduled
  // the file stays far below the rotation size (4 x 200 x 20 lines of about 65 bytes).
  constexpr int kLinesPerRound = 20;
  // Rotation would move early banners into the old file and spoil the counts at the end. With 80
  // bytes a line the estimate is 16000 x 80 = 1280000 bytes, which must stay below a quarter of
  // the limit.
  static_assert(4 * kRounds * kLinesPerRound * 80 < kDebugLogRotateAbove / 4);
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::atomic<int> round{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      ++started;
      // Starting at -1 makes the first pass take up round 0 with a full allowance. The counter i
      // also advances while a thread waits for the next round, so the line numbers in the file
      // have gaps.
      int mine = -1, written = 0;
      for (int i = 0; !stop.load(); ++i) {
        if (const int r = round.load(); r != mine) {
          mine = r;
          written = 0;
        }
        if (written == kLinesPerRound) {
          std::this_thread::yield();
          continue;
        }
        log_debug("korvane_sdk", "Zeile {} von {}", i, t);
        ++written;
      }
    });
  }
  while (started.load() < 4) std::this_thread::yield();
  std::vector<fs::path> decoys;
  for (; round < kRounds; ++round) {
    debug_log_apply(state, path, true);
    debug_log_apply(state, path, false);
    // Likely to receive the number of the descriptor just closed.
    const fs::path decoy = dir / ("decoy" + std::to_string(round.load()));
    // A new descriptor gets the lowest free number. A late write through the closed log descriptor
    // would therefore probably land in this file, which is kept open across a yield to give the
    // writers time.
    const int fd = ::open(decoy.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    decoys.push_back(decoy);
    std::this_thread::yield();
    ::close(fd);
  }
  stop = true;
  // The writers must have ended before the files are measured and read, or the results could still
  // change.
  for (auto& w : writers) w.join();
  for (const auto& d : decoys) EXPECT_EQ(fs::file_size(d), 0u) << d;
  const std::regex whole(
      R"(2026-03-01T08:15:02\.004211Z (DEBUG korvane_sdk: Zeile \d+ von \d|)"
      R"( INFO korvane_client_lib::debug_log: Debug-Log (eingeschaltet: Korvane 0\.4\.0 \(linux x86_64\), Protokoll 1|ausgeschaltet)))");
  std::istringstream lines(read_file(path));
  std::string l;
  int banners = 0, closings = 0;
  while (std::getline(lines, l)) {
    // Two lines mixed together or a line cut short match neither form. How many writer lines there
    // are depends on scheduling, so just the banners and closing lines are counted, one of each
    // per round.
    ASSERT_TRUE(std::regex_match(l, whole)) << l;
    if (l.ends_with("Protokoll 1")) ++banners;
    if (l.ends_with("ausgeschaltet")) ++closings;
  }
  EXPECT_EQ(banners, kRounds);
  EXPECT_EQ(closings, kRounds);
}

}  // namespace
}  // namespace korvane::desktop
