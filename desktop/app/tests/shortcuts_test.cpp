/*
 * Checks the way from the text of a key combination to the event the page receives. parse_shortcut
 * turns the text into an id that can be compared, register_shortcuts and system_set_shortcut claim
 * it from the desktop, and on_global_shortcut maps a key press back to the action's name.
 * FakeShortcuts plays the desktop and refuses combinations on request, so conflicts and the return
 * to the old combination can be tested. The fixture joins it with a real store and records each
 * event as its name and payload.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "korvane/desktop/app.hpp"
#include "korvane/desktop/shortcuts.hpp"
#include "test_support.hpp"

namespace korvane::desktop {
namespace {

TEST(ShortcutParser, ReadsTheUiTextsAndComparesCombinations) {
  auto a = parse_shortcut("Ctrl+Alt+KeyK");
  auto b = parse_shortcut("alt+ctrl+keyk");
  ASSERT_TRUE(a && b);
  // The id depends neither on upper and lower case nor on the order of the modifiers, so equal ids
  // mean the same combination.
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(a->code, "KeyK");
  EXPECT_EQ(a->modifiers, kCtrl | kAlt);
  EXPECT_NE(parse_shortcut("Ctrl+KeyK")->id, a->id);
  EXPECT_NE(parse_shortcut("Ctrl+Alt+KeyL")->id, a->id);
  for (const char* ok : {"F24", "Super+Shift+Digit0", "Ctrl+ArrowUp", "Alt+Space"}) EXPECT_TRUE(parse_shortcut(ok)) << ok;
  // The parser does not trim: in the last row the leading space becomes part of the modifier's
  // name. system_set_shortcut is the one that accepts surrounding spaces.
  const std::pair<const char*, const char*> bad[] = {
      {"Ctrl+", "Tastenkombination ohne Taste"},
      {"Ctrl+Ctrl+KeyA", "Zusatztaste „Ctrl“ doppelt"},
      {"Hyper+KeyA", "Unbekannte Zusatztaste „Hyper“"},
      {"Ctrl+KeyAA", "Unbekannte Taste „KeyAA“"},
      {" Ctrl+KeyA", "Unbekannte Zusatztaste „ Ctrl“"},
  };
  for (auto [text, message] : bad) {
    auto r = parse_shortcut(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message);
  }
}

// A desktop that refuses the combinations listed in `held`.
struct FakeShortcuts : GlobalShortcuts {
  // Ids in held are refused from the start, as if another program owned them. Ids in mine were
  // granted here, and a second request for one of them is refused as well.
  std::set<std::uint32_t> held, mine;
  std::expected<void, std::string> register_shortcut(const Shortcut& s) override {
    if (held.contains(s.id) || !mine.insert(s.id).second) return std::unexpected(std::string("belegt"));
    return {};
  }
  std::expected<void, std::string> unregister_shortcut(const Shortcut& s) override {
    // Gives the id free again. Without this, going back to an earlier combination would be refused
    // as a duplicate.
    mine.erase(s.id);
    return {};
  }
};

struct ShortcutState : ::testing::Test {
  testing::TempDir dir;
  App app;
  FakeShortcuts desktop;
  std::vector<std::string> events;

  void SetUp() override {
    app.store = Store::load(dir.path(), app.events);
    app.system = std::make_unique<System>(true);
    app.shortcuts = &desktop;
    app.events.listen_all([this](std::string_view e, std::string_view p) { events.push_back(std::string(e) + " " + std::string(p)); });
  }
};

TEST_F(ShortcutState, StartRegistersAndRemembersFailures) {
  desktop.held.insert(parse_shortcut("Ctrl+KeyJ")->id);
  register_shortcuts(app, {{"a", "Ctrl+KeyK"}, {"b", "Ctrl+KeyK"}, {"c", "Ctrl+KeyJ"}, {"d", "nonsense"}});
  // Three different reasons end in the same list: b asks for what a already has, c is held by the
  // desktop, and d does not parse. A failure does not stop the entries after it.
  EXPECT_EQ(app.system->failed_shortcuts(), (std::vector<std::string>{"b", "c", "d"}));
  on_global_shortcut(app, *parse_shortcut("ctrl+keyk"), true);
  on_global_shortcut(app, *parse_shortcut("ctrl+keyk"), false);
  on_global_shortcut(app, *parse_shortcut("ctrl+keyj"), true);
  // Ctrl+KeyJ belongs to c, whose registration failed, so pressing it sends nothing.
  EXPECT_EQ(events, (std::vector<std::string>{R"(korvane://global_shortcut {"id":"a","pressed":true})",
                                              R"(korvane://global_shortcut {"id":"a","pressed":false})"}));
}

TEST_F(ShortcutState, SetShortcutConflictsKeepEverything) {
  ASSERT_TRUE(system_set_shortcut(app, "a", "  Ctrl+KeyK "));
  // The surrounding spaces are gone, but the spelling is saved as the user typed it, not in lower
  // case.
  EXPECT_EQ(SystemSettings::from_store(*app.store).shortcuts.at("a"), "Ctrl+KeyK");

  auto same = system_set_shortcut(app, "b", "ctrl+keyk");
  ASSERT_FALSE(same);
  // The detail names the action that already uses the combination. When the desktop refuses, as
  // below, there is no owner to name and the detail stays empty.
  EXPECT_EQ(same.error(), UiError(ErrorCode::conflict, "a"));

  desktop.held.insert(parse_shortcut("Ctrl+KeyJ")->id);
  auto taken = system_set_shortcut(app, "a", "Ctrl+KeyJ");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), UiError(ErrorCode::conflict));
  // The old combination is registered again and still fires.
  on_global_shortcut(app, *parse_shortcut("Ctrl+KeyK"), true);
  EXPECT_EQ(events.back(), R"(korvane://global_shortcut {"id":"a","pressed":true})");
  EXPECT_EQ(SystemSettings::from_store(*app.store).shortcuts.at("a"), "Ctrl+KeyK");

  auto invalid = system_set_shortcut(app, "a", "Ctrl+");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), UiError(ErrorCode::invalid_input, "Tastenkombination ohne Taste"));
}

TEST_F(ShortcutState, RemovingClearsTheFailureAndStillSaves) {
  register_shortcuts(app, {{"x", "nonsense"}});
  events.clear();
  auto saved = system_set_shortcut(app, "x", std::nullopt);
  ASSERT_TRUE(saved);
  // "nonsense" had put x on the list of failures. Removing the shortcut must take it off again
  // although nothing was ever registered for it.
  EXPECT_TRUE(app.system->failed_shortcuts().empty());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("korvane://settings_changed ")) << events[0];
  auto none = system_set_shortcut(app, "never", std::nullopt);
  EXPECT_TRUE(none);
  // Removing an unknown action is no error and still saves, so a second settings event follows.
  EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace korvane::desktop
