/*
 * Checks how the settings store loads, merges, saves and announces changes in a real directory,
 * and how the app applies the system section. The fixture opens a Store on a path below a
 * temporary directory, records change events in sent and collects warnings in capture. A change
 * made with set_section is followed through the returned section, the text of the file, the event
 * payload and the value held in memory. The last two tests leave the fixture: one converts JSON to
 * SystemSettings, the other runs setup_backend and watches the tray and the debug log follow the
 * store.
 */
#include <gtest/gtest.h>

#include "korvane/desktop/app.hpp"
#include "korvane/desktop/debug_log.hpp"
#include "korvane/desktop/events.hpp"
#include "korvane/desktop/platform.hpp"
#include "korvane/desktop/settings.hpp"
#include "fakes.hpp"
#include "test_support.hpp"

namespace korvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

using testing::json;

class Settings : public ::testing::Test {
 protected:
  Settings() {
    // The payload arrives as a view, so it is copied into a string that can still be compared
    // after the event is over.
    events.listen(std::string(kEventSettingsChanged), [this](std::string_view p) { sent.emplace_back(p); });
  }
  // Opens a new Store from disk on each call, so a second load sees what was saved and not what an
  // earlier store held in memory.
  std::unique_ptr<Store> load() { return Store::load(config, events); }
  // Builds the full expected log line. The time is a constant, so these comparisons hold only
  // while the capture stamps its lines with exactly this time.
  std::string warn(const std::string& text) {
    return "2026-03-01T08:15:02.004211Z  WARN korvane_client_lib::settings: " + text + "\n";
  }

  testing::TempDir dir;
  testing::LogCapture capture;
  // Lies several levels below the temporary directory and is not created here, so the first save
  // has to create the missing directories itself.
  fs::path config = dir / "cfg/profiles/p";
  fs::path file = config / "settings.json";
  Events events;
  std::vector<std::string> sent;
};

TEST_F(Settings, FirstStartCreatesTheFileOnTheFirstChange) {
  auto store = load();
  EXPECT_EQ(wire::to_json(store->get()), R"({"version":1})");
  EXPECT_FALSE(fs::exists(file));
  // The patch covers the writer's edge cases: unsorted keys, nested and empty containers, escapes,
  // a null, and 18446744073709551616, which is one more than the largest 64-bit unsigned integer.
  auto merged = store->set_section("ui", json(R"({"zeta":{"b":[1,-2,1.5,{}],"a":[]},"Alpha":"ä\"\n","mid":null,"big":18446744073709551616})"));
  ASSERT_TRUE(merged);
  // Null means "remove", so mid does not appear. Keys come out in byte order, which puts the
  // capital A of Alpha before big. The number that does not fit 64 bits has become the floating
  // point value 1.8446744073709552e19.
  EXPECT_EQ(wire::to_json(*merged), R"({"Alpha":"ä\"\n","big":1.8446744073709552e19,"zeta":{"a":[],"b":[1,-2,1.5,{}]}})");
  // The file is indented by two spaces, keeps empty containers on one line and ends without a
  // newline. The comparison is exact, so a change of the writer's layout shows up here.
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"ui\": {\n"
            "    \"Alpha\": \"ä\\\"\\n\",\n"
            "    \"big\": 1.8446744073709552e19,\n"
            "    \"zeta\": {\n"
            "      \"a\": [],\n"
            "      \"b\": [\n"
            "        1,\n"
            "        -2,\n"
            "        1.5,\n"
            "        {}\n"
            "      ]\n"
            "    }\n"
            "  },\n"
            "  \"version\": 1\n"
            "}");
  // The event carries the merged section, not the patch: mid is missing here as well.
  EXPECT_EQ(sent, std::vector<std::string>{R"({"section":"ui","value":{"Alpha":"ä\"\n","big":1.8446744073709552e19,"zeta":{"a":[],"b":[1,-2,1.5,{}]}}})"});
  EXPECT_TRUE(capture.console().empty());
  EXPECT_FALSE(fs::exists(config / "settings.json.tmp"));
}

TEST_F(Settings, BrokenFilesAreSetAside) {
  // "[]", "null" and "7" are valid JSON but not objects, and they are treated just like text that
  // does not parse.
  for (std::string bad : {"[]", "plain text", "null", "{\"a\":1", "7"}) {
    // Clears the directory in each round; otherwise the settings.json.broken of the round before
    // could satisfy the check below.
    fs::remove_all(config);
    fs::create_directories(config);
    write_file(file, bad);
    // The capture keeps its lines across rounds, so the test counts from here and expects exactly
    // one new warning.
    const auto before = capture.console().size();
    auto store = load();
    EXPECT_EQ(wire::to_json(store->get()), R"({"version":1})") << bad;
    EXPECT_FALSE(fs::exists(file)) << bad;
    EXPECT_EQ(read_file(config / "settings.json.broken"), bad);
    ASSERT_EQ(capture.console().size(), before + 1);
    EXPECT_EQ(capture.console().back(),
              warn("settings.json war kaputt, liegt jetzt unter " + (config / "settings.json.broken").string()));
  }
}

TEST_F(Settings, VersionRepairAndKeyOrderOnLoad) {
  // A version that is a non-negative integer is kept, even 7. A string, a negative number, a
  // fraction, null or a missing key becomes 1. In the last row b occurs twice: the later object
  // wins as a whole, so y and x are gone and are not merged with z.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":7})", R"({"version":7})"},
      {R"({"version":"1"})", R"({"version":1})"},
      {R"({"version":-1})", R"({"version":1})"},
      {R"({"version":1.5})", R"({"version":1})"},
      {R"({"version":null})", R"({"version":1})"},
      {R"({})", R"({"version":1})"},
      {R"({"b":{"y":1,"x":2},"a":1,"b":{"z":3},"version":2})", R"({"a":1,"b":{"z":3},"version":2})"},
  };
  fs::create_directories(config);
  for (const auto& [text, expected] : cases) {
    write_file(file, text);
    auto store = load();
    EXPECT_EQ(wire::to_json(store->get()), expected) << text;
  }
  write_file(file, R"({"version":"x","ui":{"k":true}})");
  // Saving an unrelated section writes the whole document, so the repaired version reaches the
  // disk and the ui section, which this change did not touch, survives.
  ASSERT_TRUE(load()->set_section("other", json("{}")));
  EXPECT_EQ(read_file(file), "{\n  \"other\": {},\n  \"ui\": {\n    \"k\": true\n  },\n  \"version\": 1\n}");
  // Repairing the version is silent, unlike setting a broken file aside.
  EXPECT_TRUE(capture.console().empty());
}

TEST_F(Settings, MergeRules) {
  auto store = load();
  ASSERT_TRUE(store->set_section("s", json(R"({"a":{"b":1,"c":2},"keep":1,"drop":true})")));
  // Objects are replaced whole, null removes, an absent null is no error.
  auto merged = store->set_section("s", json(R"({"a":{"b":3},"drop":null,"never":null})"));
  ASSERT_TRUE(merged);
  // The merge goes one level deep: a held b and c, the patch brings only b, and c is gone. The key
  // keep is not named in the patch and stays.
  EXPECT_EQ(wire::to_json(*merged), R"({"a":{"b":3},"keep":1})");
  ASSERT_TRUE(store->set_section("s", json(R"({"x":null})")));
  // The third call removes a key that does not exist and so changes nothing, yet it counts as a
  // change and sends its event with the section as it stands.
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.back(), R"({"section":"s","value":{"a":{"b":3},"keep":1}})");
  // Section names are exact: "Version" and "System" are ordinary sections.
  ASSERT_TRUE(store->set_section("Version", json("{}")));
  // Byte order again: "Version" sorts before "s", and "version" comes last.
  EXPECT_EQ(wire::to_json(store->get()), R"({"Version":{},"s":{"a":{"b":3},"keep":1},"version":1})");
}

TEST_F(Settings, NonObjectSectionIsReplaced) {
  fs::create_directories(config);
  write_file(file, R"({"version":1,"n":5})");
  auto store = load();
  // The stored 5 cannot take part in a merge, so the patch is applied as if the section had been
  // empty.
  EXPECT_EQ(wire::to_json(store->set_section("n", json(R"({"k":1})")).value()), R"({"k":1})");
}

TEST_F(Settings, RejectedChangesWriteNothing) {
  auto store = load();
  // The first row breaks two rules at once, a reserved name and a value that is no object. The
  // expected error is the one for the name, so the name has to be checked first.
  const std::tuple<std::string, std::string, UiError> cases[] = {
      {"version", "5", UiError(ErrorCode::invalid_input, "Ungültiger Abschnitt „version“")},
      {"", "{}", UiError(ErrorCode::invalid_input, "Ungültiger Abschnitt „“")},
      {"ui", "[]", UiError(ErrorCode::invalid_input, "Einstellungen müssen ein Objekt sein")},
      {"ui", "null", UiError(ErrorCode::invalid_input, "Einstellungen müssen ein Objekt sein")},
  };
  for (const auto& [section, values, error] : cases) {
    EXPECT_EQ(store->set_section(section, json(values)).error(), error) << section << values;
  }
  // The store was opened on an empty directory, so a file here could only come from a rejected
  // change.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(wire::to_json(store->get()), R"({"version":1})");
}

TEST_F(Settings, FailedWriteKeepsOldFileAndMemory) {
  auto store = load();
  ASSERT_TRUE(store->set_section("ui", json(R"({"a":1})")));
  const std::string old = read_file(file);
  sent.clear();
  fs::create_directory(config / "settings.json.tmp");  // the temporary file cannot be opened
  auto failed = store->set_section("ui", json(R"({"a":2})"));
  // The caller gets the plain system error behind the file name, while the log line below has its
  // own wording. Number 21 is EISDIR on Linux, so the expected text is tied to that platform.
  EXPECT_EQ(failed.error(), UiError(ErrorCode::internal, "settings.json: Is a directory (os error 21)"));
  EXPECT_EQ(capture.console(),
            std::vector<std::string>{warn("settings.json konnte nicht gespeichert werden: Is a directory (os error 21)")});
  EXPECT_EQ(read_file(file), old);
  EXPECT_TRUE(sent.empty());
  // Memory keeps the new value although the call returned an error and no event was sent. Callers
  // must not take a failed save for a change that was undone.
  EXPECT_EQ(wire::to_json(store->get()), R"({"ui":{"a":2},"version":1})");
  // The next successful save writes what memory holds.
  fs::remove(config / "settings.json.tmp");
  ASSERT_TRUE(store->set_section("other", json("{}")));
  // The value 2 came from the failed call. The later change touched only "other", so it can be in
  // the file only if the whole memory state was written.
  EXPECT_NE(read_file(file).find("\"a\": 2"), std::string::npos);
}

TEST_F(Settings, LinkInPlaceOfTheTemporaryFileIsNotFollowed) {
  auto store = load();
  ASSERT_TRUE(store->set_section("ui", json(R"({"a":1})")));
  const std::string old = read_file(file);
  write_file(dir / "decoy", "kostbar");
  fs::create_symlink(dir / "decoy", config / "settings.json.tmp");
  // The leftover link is removed, never written through; the file is made fresh.
  ASSERT_TRUE(store->set_section("ui", json(R"({"a":2})")));
  EXPECT_EQ(read_file(dir / "decoy"), "kostbar");
  EXPECT_NE(read_file(file), old);
  EXPECT_NE(read_file(file).find("\"a\": 2"), std::string::npos);
  // fs::exists on the bare path would follow a link and report on its target. symlink_status looks
  // at the directory entry itself, so a link left behind would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(config / "settings.json.tmp")));
}

TEST_F(Settings, UnreadableFileIsNeverOverwritten) {
  fs::create_directories(file);  // exists, cannot be read as a file
  auto store = load();
  // An empty path marks a store that works in memory only. This differs from a broken file, which
  // is moved away so that saving can go on.
  EXPECT_EQ(store->path(), std::nullopt);
  ASSERT_EQ(capture.console().size(), 1u);
  EXPECT_EQ(capture.console()[0],
            warn("settings.json nicht lesbar, Änderungen bleiben bis zum Beenden nur im Speicher: Is a directory (os "
                 "error 21)"));
  // The change still succeeds and is announced, so the rest of the program works as usual until it
  // ends.
  ASSERT_TRUE(store->set_section("ui", json(R"({"a":1})")));
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Settings, EventIsSentAfterTheLockIsReleased) {
  auto store = load();
  std::string seen;
  // This listener calls back into the store while set_section is still running. With the lock
  // held, get would wait for a caller that cannot go on; the listener must also see the new value
  // already.
  events.listen(std::string(kEventSettingsChanged), [&](std::string_view) { seen = wire::to_json(store->get()); });
  ASSERT_TRUE(store->set_section("ui", json(R"({"a":1})")));
  EXPECT_EQ(seen, R"({"ui":{"a":1},"version":1})");
}

TEST(SystemSettingsTable, Conversion) {
  SystemSettings defaults;
  SystemSettings custom;
  custom.tray = true;
  custom.debug_log = true;
  custom.shortcuts = {{"mute", "Ctrl+M"}};
  SystemSettings array_form;
  array_form.hardware_acceleration = false;
  array_form.tray = true;
  // An object is read by key and ignores unknown keys; an array is read by position, with hardware
  // acceleration first and the tray second. One field of the wrong type discards the others:
  // {"tray":"yes","debugLog":true} gives the defaults, with debug_log off.
  const std::pair<std::string, SystemSettings> cases[] = {
      {R"({})", defaults},
      {R"({"tray":true,"debugLog":true,"shortcuts":{"mute":"Ctrl+M"},"unknown":5})", custom},
      {R"([false,true])", array_form},
      {R"([])", defaults},
      {R"([true,false,false,false,true,{},1])", defaults},
      {R"({"tray":"yes","debugLog":true})", defaults},
      {R"({"debugLog":true,"shortcuts":{"mute":1}})", defaults},
      {R"({"debugLog":true,"shortcuts":[]})", defaults},
      {R"(5)", defaults},
  };
  for (const auto& [text, expected] : cases) {
    const wire::Value v = wire::parse(text).value();
    EXPECT_EQ(SystemSettings::from_value(&v), expected) << text;
  }
  EXPECT_EQ(SystemSettings::from_value(nullptr), defaults);
}


TEST(SettingsListener, AppliesTheSystemSectionOnly) {
  testing::TempDir dir;
  testing::LogCapture capture;
  testing::FakeTray tray;
  // The app keeps plain pointers to the tray and the debug log. Both are declared before it and
  // are therefore destroyed after it.
  App app;
  app.dirs.base = BaseDirs{dir / "cfg", dir / "data", dir / "data/logs"};
  app.debug_log = &capture.debug_log();
  app.tray = &tray;
  // The directories and pointers have to be set before this call, because the store is opened and
  // the system settings are applied in it.
  setup_backend(app);
  EXPECT_FALSE(app.system->tray());

  ASSERT_TRUE(app.store->set_section("system", json(R"({"tray":true,"debugLog":true})")));
  EXPECT_TRUE(app.system->tray());
  EXPECT_TRUE(capture.debug_log().enabled());
  EXPECT_TRUE(fs::exists(dir / "data/logs/debug.log"));

  // Differs from the section above only in its first letter. It is saved and announced like any
  // other section, but the tray and the debug log must not react.
  ASSERT_TRUE(app.store->set_section("System", json(R"({"tray":false,"debugLog":false})")));
  EXPECT_TRUE(app.system->tray());
  EXPECT_TRUE(capture.debug_log().enabled());

  // One bad key resets every field: tray hidden, debug log off.
  ASSERT_TRUE(app.store->set_section("system", json(R"({"autoUpdate":"no"})")));
  // The merged section still holds tray and debugLog as true. The string under autoUpdate makes
  // the conversion fall back to the defaults for the whole section.
  EXPECT_FALSE(app.system->tray());
  EXPECT_FALSE(capture.debug_log().enabled());
  // Two entries for three changes: the "System" change did not touch the tray at all.
  EXPECT_EQ(tray.shown, (std::vector<bool>{true, false}));

  on_settings_changed(app, R"({"section":"system"})");  // unreadable payload: ignored
  on_settings_changed(app, "not json");
  EXPECT_EQ(tray.shown.size(), 2u);

  // A later start reads the saved section.
  App again;
  again.dirs = app.dirs;
  again.debug_log = &capture.debug_log();
  // The null removes the bad autoUpdate key from the saved section. Without that the section would
  // still be unreadable and the second app would start with the defaults.
  ASSERT_TRUE(app.store->set_section("system", json(R"({"autoUpdate":null,"hardwareAcceleration":false,"debugLog":true})")));
  setup_backend(again);
  EXPECT_FALSE(again.system->hardware_acceleration());
  EXPECT_TRUE(capture.debug_log().enabled());
  capture.debug_log().close();
}

}  // namespace
}  // namespace korvane::desktop
