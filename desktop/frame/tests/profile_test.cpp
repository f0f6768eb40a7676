/*
 * Checks with tables how a profile name is picked from the arguments and an environment value, and
 * how the profile then shifts the data, debug-log and webview paths. Neither test reads the real
 * environment: select_profile is handed its value, and BaseDirs::from_env asks a lambda over a
 * map. In the selection table a case yields a profile, a notice or neither, but not both.
 */
#include <map>

#include <gtest/gtest.h>

#include "korvane/desktop/dirs.hpp"
#include "korvane/desktop/profile.hpp"

namespace korvane::desktop {
namespace {

// The name is inserted as given, so a case with control characters has to pass it in its escaped
// form.
std::string notice(std::string_view name) {
  return "Ungültiges Profil „" + std::string(name) + "“ ignoriert (erlaubt: A-Z, a-z, 0-9, - und _)";
}

// The last --profile decides. Once it carries a value, even an invalid one, the environment is not
// consulted: "--profile=" with "home" in the environment gives a notice and no profile. A bare
// --profile at the end has no value and also cancels an earlier one, so "--profile=a --profile"
// falls back to "home".
TEST(Profile, SelectionTable) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::optional<std::string> profile;
    std::optional<std::string> notice;
  };
  // The longest accepted name has 32 characters; with one more it is refused, and the environment
  // does not step in.
  const std::string n32(32, 'a');
  // The word after a bare --profile is its value even when it looks like an option. "--autostart"
  // passes because it holds just letters and hyphens, while "--profile=x" fails on the equals
  // sign. Other spellings such as "--Profile", "-p" and "--profilex" are ignored without a notice.
  const Case cases[] = {
      {{"--profile", "work"}, std::nullopt, "work", std::nullopt},
      {{"--profile=work"}, std::nullopt, "work", std::nullopt},
      {{"--profile=a", "--profile", "b"}, std::nullopt, "b", std::nullopt},
      {{"--profile", "a", "--profile=b"}, std::nullopt, "b", std::nullopt},
      {{"--profile"}, "home", "home", std::nullopt},
      {{"--profile=a", "--profile"}, "home", "home", std::nullopt},
      {{"--profile=a", "--profile"}, std::nullopt, std::nullopt, std::nullopt},
      {{"--profile="}, "home", std::nullopt, notice("")},
      {{}, "", std::nullopt, notice("")},
      {{}, "home", "home", std::nullopt},
      {{}, std::nullopt, std::nullopt, std::nullopt},
      {{"--profile", n32}, std::nullopt, n32, std::nullopt},
      {{"--profile", n32 + "a"}, "home", std::nullopt, notice(n32 + "a")},
      {{"--profile=a b"}, std::nullopt, std::nullopt, notice("a b")},
      {{"--profile=a.b"}, std::nullopt, std::nullopt, notice("a.b")},
      {{"--profile=a/b"}, std::nullopt, std::nullopt, notice("a/b")},
      {{"--profile=ä"}, std::nullopt, std::nullopt, notice("ä")},
      {{"--profile", "--autostart"}, std::nullopt, "--autostart", std::nullopt},
      {{"--Profile=x", "-p", "x"}, std::nullopt, std::nullopt, std::nullopt},
      {{"--profile", "--profile=x"}, std::nullopt, std::nullopt, notice("--profile=x")},
      {{"--profilex"}, "A-z_9", "A-z_9", std::nullopt},
      // A name that would drive the terminal is shown escaped.
      {{"--profile=\x1b[31mx"}, std::nullopt, std::nullopt, notice("\\u{1b}[31mx")},
  };
  for (const Case& c : cases) {
    auto choice = select_profile(c.args, c.env);
    std::string where = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(choice.profile, c.profile) << where;
    EXPECT_EQ(choice.notice, c.notice) << where;
  }
}

// Behaves like getenv: null for a missing name, otherwise a pointer into the map's own string,
// valid as long as that entry is unchanged. An empty value gives an empty string and not null,
// which the last case below depends on.
const char* lookup(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : it->second.c_str();
}

// An empty or relative XDG value counts as unset and falls back to the folder below HOME. The
// profile part sits at different depths: the log goes to logs/profiles/work, but the webview data
// to profiles/work/webview.
TEST(Dirs, XdgTable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> profile;
    std::optional<std::string> data_dir;
    std::optional<std::string> debug_log;
    std::optional<std::string> webview;
  };
  const Case cases[] = {
      {{{"HOME", "/h"}}, std::nullopt, "/h/.config/org.korvane.app", "/h/.local/share/org.korvane.app/logs/debug.log",
       "/h/.local/share/org.korvane.app/webview"},
      {{{"HOME", "/h"}}, "work", "/h/.config/org.korvane.app/profiles/work",
       "/h/.local/share/org.korvane.app/logs/profiles/work/debug.log",
       "/h/.local/share/org.korvane.app/profiles/work/webview"},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}}, "p", "/c/org.korvane.app/profiles/p",
       "/d/org.korvane.app/logs/profiles/p/debug.log", "/d/org.korvane.app/profiles/p/webview"},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "relative/path"}, {"XDG_DATA_HOME", ""}}, std::nullopt,
       "/h/.config/org.korvane.app", "/h/.local/share/org.korvane.app/logs/debug.log",
       "/h/.local/share/org.korvane.app/webview"},
  };
  for (const Case& c : cases) {
    Dirs dirs{BaseDirs::from_env("org.korvane.app", [&](const char* n) { return lookup(c.env, n); }), c.profile};
    // Keeps an absent path absent, so that it can be compared with the optional strings of the
    // table.
    auto str = [](const std::optional<std::filesystem::path>& p) -> std::optional<std::string> {
      if (!p) return std::nullopt;
      return p->string();
    };
    EXPECT_EQ(str(dirs.data_dir()), c.data_dir);
    EXPECT_EQ(str(dirs.debug_log_path()), c.debug_log);
    EXPECT_EQ(str(dirs.webview_data_dir()), c.webview);
  }
}

}  // namespace
}  // namespace korvane::desktop
