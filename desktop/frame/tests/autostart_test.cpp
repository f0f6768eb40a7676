/*
 * Checks that the XDG autostart entry is written, recognised and removed, and how its Exec value
 * is quoted.
 */
#include <gtest/gtest.h>

#include "korvane/desktop/autostart.hpp"
#include "test_support.hpp"

namespace korvane::desktop {
namespace {

TEST(Autostart, EntryStartsTheProgramWithTheFlag) {
  testing::TempDir dir;
  XdgAutostart a(dir.path(), "Korvane", "/opt/my apps/kor\"vane$1");
  EXPECT_EQ(a.is_enabled(), false);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.is_enabled(), true);
  const std::string text = testing::read_file(dir / "autostart/Korvane.desktop");
  // The quote and the dollar sign carry two backslashes in the file: quoting the argument adds
  // one, and escaping the string value doubles it.
  EXPECT_NE(text.find("Exec=\"/opt/my apps/kor\\\\\"vane\\\\$1\" --autostart\n"), std::string::npos) << text;
  // An entry marked Hidden counts as disabled although its file exists.
  testing::write_file(dir / "autostart/Korvane.desktop", text + "Hidden=true\n");
  EXPECT_EQ(a.is_enabled(), false);
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(std::filesystem::exists(dir / "autostart/Korvane.desktop"));
  EXPECT_TRUE(a.disable());
}

TEST(Autostart, ExecValueEscapesFieldCodes) {
  EXPECT_EQ(desktop_exec_value("/a/100%", "%u"), "\"/a/100%%\" %u");
  EXPECT_EQ(desktop_exec_value("/a/b`c\\d", "--x"), "\"/a/b\\\\`c\\\\\\\\d\" --x");
}

}  // namespace
}  // namespace korvane::desktop
