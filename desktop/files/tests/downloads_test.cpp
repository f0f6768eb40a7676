// Saving into the download folder: the folder from user-dirs.dirs, cleaned names, free names
// by exclusive creation, and revealing a saved file.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "korvane/desktop/downloads.hpp"
#include "korvane/desktop/platform.hpp"
#include "fakes.hpp"
#include "test_support.hpp"

namespace korvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sorted, because a directory iterator has no fixed order and the tests compare whole lists.
// Hidden files are listed too, so a leftover temporary file would show up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SanitizeFileName, Table) {
  const std::string long_stem(300, 'a');
  // Both kinds of slash separate folders, and only the last part is kept; if nothing is left, the
  // name is "download". Reserved device names are recognised by the part before the first dot, in
  // either case, and get an underscore, while COM10 and CONSOLE are ordinary names. The split
  // literals keep a hex escape from swallowing the letter behind it, and the row with the NUL byte
  // gives its length because the literal would otherwise end there.
  const std::pair<std::string, std::string> rows[] = {
      {"../../etc/passwd", "passwd"},
      {"a\\b:c?.txt", "b_c_.txt"},
      {" .hidden. ", "hidden"},
      {"...", "download"},
      {"", "download"},
      {"dir/", "download"},
      {"con", "_con"},
      {"Com1.txt", "_Com1.txt"},
      {"lpt9.tar.gz", "_lpt9.tar.gz"},
      {"NUL", "_NUL"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"com.txt", "com.txt"},
      {"a\"*<>|b", "a_____b"},
      {std::string("nul\0l.txt", 9), "nul_l.txt"},
      {"tab\there\x7F", "tab_here_"},
      {"c1\xC2\x85" "control", "c1_control"},
      {"Übung – 日本.png", "Übung – 日本.png"},
      // Bidirectional overrides and invisible characters cannot disguise the extension.
      {"photo\xE2\x80\xAEgpj.exe", "photo_gpj.exe"},
      {"a\xE2\x80\x8B" "b\xEF\xBB\xBF" "c\xE2\x81\xA6" "d", "a_b_c_d"},
      // Joiners stay: words and emoji need them.
      {"\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xB4\xD9\x88\xD8\xAF", "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xB4\xD9\x88\xD8\xAF"},
      {"bad\xFF" "byte", "bad_byte"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(sanitize_file_name(in), out) << in;
}

// The number goes before the last dot only, so "archive.tar.gz" becomes "archive.tar (2).gz", and
// number 0 adds nothing. The whole name, with number and extension, has to fit into 255 bytes.
TEST(NumberedName, FitsAFolderEntryAndKeepsTheExtension) {
  EXPECT_EQ(numbered_name("photo.jpg", 0), "photo.jpg");
  EXPECT_EQ(numbered_name("photo.jpg", 1), "photo (1).jpg");
  EXPECT_EQ(numbered_name("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(numbered_name("notes", 999), "notes (999)");
  EXPECT_EQ(numbered_name("_con", 1), "_con (1)");

  const std::string stem(300, 'a');
  // 251 + 4 bytes for ".txt" make 255.
  EXPECT_EQ(numbered_name(stem + ".txt", 0), std::string(251, 'a') + ".txt");
  // " (12)" takes 5 more bytes, so the stem shrinks to 246.
  EXPECT_EQ(numbered_name(stem + ".txt", 12), std::string(246, 'a') + " (12).txt");
  // Cut before a character, never inside it: "ü" is two bytes.
  std::string umlauts;
  for (int i = 0; i < 200; ++i) umlauts += "ü";
  // ".pdf" leaves 251 bytes, an odd number; the cut goes back to 250, which is 125 whole
  // characters.
  const std::string cut = numbered_name(umlauts + ".pdf", 0);
  EXPECT_EQ(cut.size(), 250u + 4u);
  EXPECT_EQ(cut, umlauts.substr(0, 250) + ".pdf");
  // An extension too long to keep is cut like a stem; a cut never ends in a dot or space.
  const std::string long_ext = "x." + std::string(300, 'e');
  EXPECT_EQ(numbered_name(long_ext, 0), long_ext.substr(0, 255));
  // The first 255 bytes end in the space, which is then dropped, leaving 254.
  EXPECT_EQ(numbered_name(std::string(254, 'b') + " tail", 0), std::string(254, 'b'));
}

class DownloadDir : public ::testing::Test {
 protected:
  // Runs download_dir against a folder and a variable table of its own, so the settings of the
  // machine running the tests play no part.
  std::optional<fs::path> lookup(const std::string& contents, bool with_file = true) {
    fs::create_directories(dir.path() / "config");
    if (with_file) write_file(dir / "config/user-dirs.dirs", contents);
    std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", (dir / "config").string()}, {"HOME", "/home/u"}};
    return download_dir([&](const char* name) -> const char* {
      auto it = env.find(name);
      // A null pointer for an unknown name, as getenv gives it.
      return it == env.end() ? nullptr : it->second.c_str();
    });
  }
  TempDir dir;
};

TEST_F(DownloadDir, ReadsTheDownloadEntry) {
  // The value has to be quoted and absolute or start with $HOME as a whole word, so "$HOMEX/a"
  // gives nothing. A trailing slash is dropped, escaped quotes are resolved, and of two entries
  // the last one wins.
  const std::pair<std::string, std::optional<fs::path>> rows[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", fs::path("/home/u/Downloads")},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR = \"/data/dl/\"\n", fs::path("/data/dl")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"", fs::path("/home/u/My \"Files\"")},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", fs::path("/home/u")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", fs::path("/home/u")},
      {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", fs::path("/b")},
      {"XDG_DOWNLOAD_DIR=\"Downloads\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/a\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/Downloads", std::nullopt},
      {"#XDG_DOWNLOAD_DIR=\"/a\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [contents, expected] : rows) EXPECT_EQ(lookup(contents), expected) << contents;
  EXPECT_EQ(lookup("", false), std::nullopt);
}

class SaveFile : public ::testing::Test {
 protected:
  fs::path folder() const { return dir / "Downloads"; }
  // Gives back the file name or the error as one string, so that the tests can compare both in the
  // same way. Each successful save is also checked for its folder and its content.
  std::string save(const std::string& name, const std::string& bytes = "data") {
    auto saved = save_file_to_downloads(folder(), name, bytes);
    if (!saved) return "error: " + saved.error();
    EXPECT_EQ(saved->parent_path(), folder());
    EXPECT_EQ(read_file(*saved), bytes);
    return saved->filename().string();
  }
  TempDir dir;
};

TEST_F(SaveFile, TakenNamesGetTheNextNumber) {
  EXPECT_EQ(save("photo.jpg"), "photo.jpg");  // the folder is made on the way
  EXPECT_EQ(save("photo.jpg"), "photo (1).jpg");
  // The folder part is dropped first, so this is the third save of the same name.
  EXPECT_EQ(save("../photo.jpg"), "photo (2).jpg");
  EXPECT_EQ(save("archive.tar.gz"), "archive.tar.gz");
  EXPECT_EQ(save("archive.tar.gz"), "archive.tar (1).gz");
  EXPECT_EQ(save("notes"), "notes");
  EXPECT_EQ(save("notes"), "notes (1)");
  EXPECT_EQ(save("..."), "download");
  // "..." and "" both become "download", so the second of them is numbered.
  EXPECT_EQ(save(""), "download (1)");
  EXPECT_EQ(save("empty.bin", ""), "empty.bin");
  EXPECT_EQ(fs::file_size(folder() / "empty.bin"), 0u);
  // A folder of that name is taken too.
  fs::create_directory(folder() / "x.txt");
  EXPECT_EQ(save("x.txt"), "x (1).txt");
}

TEST_F(SaveFile, AllNumberedNamesTakenCreatesNothing) {
  fs::create_directories(folder());
  write_file(folder() / "report.pdf", "old");
  // Together with the plain name this takes all 1000 names that a save tries, from number 0 to
  // 999.
  for (int i = 1; i <= 999; ++i) write_file(folder() / ("report (" + std::to_string(i) + ").pdf"), "old");
  EXPECT_EQ(save("report.pdf"), "error: kein freier Name");
  // Still 1000 entries: the failed save has left no temporary file either.
  EXPECT_EQ(names_in(folder()).size(), 1000u);
  EXPECT_EQ(read_file(folder() / "report (999).pdf"), "old");
}

TEST_F(SaveFile, LinksAreNeverFollowed) {
  fs::create_directories(folder());
  write_file(dir / "decoy", "keep me");
  fs::create_symlink(dir / "decoy", folder() / "a.txt");
  // A link to nothing. Opening it for writing the ordinary way would create the target, which the
  // last check rules out.
  fs::create_symlink(dir / "nowhere", folder() / "b.txt");
  EXPECT_EQ(save("a.txt", "new"), "a (1).txt");
  EXPECT_EQ(save("b.txt", "new"), "b (1).txt");
  EXPECT_EQ(read_file(dir / "decoy"), "keep me");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(SaveFile, ModeFollowsTheUmask) {
  // The umask belongs to the whole process, so it is put back right after the save. 0666 without
  // the bits of 027 gives 0640.
  const mode_t old = ::umask(027);
  EXPECT_EQ(save("m.txt"), "m.txt");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((folder() / "m.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The threads race for the same free names. Had two of them got one name, a file would be missing
// from the list or hold the wrong content.
TEST_F(SaveFile, ConcurrentSavesOfOneNameMakeDistinctFiles) {
  constexpr int kSaves = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> paths(kSaves);
  for (int i = 0; i < kSaves; ++i) {
    threads.emplace_back([&, i] {
      auto saved = save_file_to_downloads(folder(), "same.txt", "content " + std::to_string(i));
      // Each thread writes only its own element of a vector that has its full size already, so no
      // lock is needed.
      if (saved) paths[static_cast<std::size_t>(i)] = saved->string();
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> expected = {"same.txt"};
  for (int i = 1; i < kSaves; ++i) expected.push_back("same (" + std::to_string(i) + ").txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(folder()), expected);
  // Which thread gets which number is open, so each content is looked up through the path that its
  // own save returned.
  for (int i = 0; i < kSaves; ++i) EXPECT_EQ(read_file(paths[static_cast<std::size_t>(i)]), "content " + std::to_string(i));
}

TEST_F(SaveFile, AFailedWriteLeavesNoFile) {
  fs::create_directories(folder());
  write_file(folder() / "old.bin", "earlier save");
  // Writes past 4096 bytes fail with EFBIG.
  struct sigaction ignore {}, previous {};
  // The default action of this signal ends the process; ignored, the write fails with an error
  // that the code can handle.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit limit{}, saved_limit{};
  ::getrlimit(RLIMIT_FSIZE, &saved_limit);
  limit.rlim_cur = 4096;
  // The hard limit stays as it was, so the soft one can be raised again afterwards.
  limit.rlim_max = saved_limit.rlim_max;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // Both settings apply to the whole process, so the result is kept and compared only after they
  // have been restored.
  const std::string result = save("big.bin", std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(result, "error: File too large (os error 27)");
  // Neither the temporary file nor "big.bin" is left, and the earlier save has not been touched.
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"old.bin"});
}

TEST_F(SaveFile, AFolderThatCannotBeMadeIsTheSystemsError) {
  // A regular file where a folder is needed, so the path below it cannot be created.
  write_file(dir / "file", "");
  auto saved = save_file_to_downloads(dir / "file" / "Downloads", "a.txt", "x");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
}

TEST_F(SaveFile, AnUnfinishedSaveHasNoRealNameAndAnAbandonedOneIsRemoved) {
  {
    // The inner block ends without a call of finish, so the destructor has to remove what was
    // written.
    SavingFile file(folder(), "partial.bin");
    ASSERT_TRUE(file.write("first half"));
    // Only a hidden temporary file while the bytes arrive.
    const auto names = names_in(folder());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with(".partial.bin.part-")) << names[0];
    EXPECT_EQ(read_file(folder() / names[0]), "first half");
  }
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{});
}

class Reveal : public ::testing::Test {
 protected:
  Reveal() {
    // The constructor body can use folder because members are initialised before it runs.
    fs::create_directories(folder / "sub");
    write_file(folder / "x.txt", "x");
    write_file(folder / "sub" / "x.txt", "x");
    write_file(dir / "outside.txt", "o");
    fs::create_symlink(dir / "outside.txt", folder / "link.txt");
  }
  // Returns the error as JSON or what the opener was shown. An absent configured stands for the
  // fixture's own folder, so a test without a folder has to call reveal_download itself.
  std::string reveal(const std::string& path, std::optional<fs::path> configured = std::nullopt) {
    // Cleared first, so a path from an earlier row cannot pass for this one.
    opener.revealed.clear();
    auto done = reveal_download(configured ? configured : std::optional(folder), path, &opener);
    if (!done) return done.error().to_json();
    return opener.revealed.size() == 1 ? "shown " + opener.revealed[0] : "not shown";
  }
  TempDir dir;
  // Uses dir, which therefore has to be declared first. Canonical, so a link in the path of the
  // temporary folder cannot make the comparison with the folder fail.
  fs::path folder = fs::canonical(dir.path()) / "Downloads";
  testing::FakeOpener opener;
  LogCapture log;
};

TEST_F(Reveal, OnlyFilesDirectlyInTheFolder) {
  const std::string f = folder.string();
  const std::string shown = "shown " + f + "/x.txt";
  const std::string refused = R"({"code":"invalid_input","detail":"nicht im Download-Ordner"})";
  // Doubled slashes and "." are accepted, but ".." is refused even where the path would end in the
  // folder again, and so are relative paths. A missing file directly in the folder passes that
  // check and gives the system's error instead.
  const std::pair<std::string, std::string> rows[] = {
      {f + "/x.txt", shown},
      {f + "//x.txt", shown},
      {f + "/./x.txt", shown},
      {"/" + f + "/x.txt", shown},
      {f + "/sub/x.txt", refused},
      {f + "/../Downloads/x.txt", refused},
      {f + "/sub/../x.txt", refused},
      {"Downloads/x.txt", refused},
      {"./x.txt", refused},
      {"x.txt", refused},
      {"", refused},
      {"/", refused},
      // A link in the folder that leads out of it.
      {f + "/link.txt", refused},
      {f + "/missing.txt", R"j({"code":"save_failed","detail":"No such file or directory (os error 2)"})j"},
  };
  for (const auto& [path, expected] : rows) EXPECT_EQ(reveal(path), expected) << path;
  // A folder written with a trailing separator is the same folder.
  EXPECT_EQ(reveal(f + "/x.txt", fs::path(f + "/")), shown);
}

TEST_F(Reveal, FailuresAreLoggedAsSaveFailures) {
  // An empty folder path is not the same as no folder: it is compared like any other and refuses
  // the file.
  EXPECT_EQ(reveal("/any/x.txt", fs::path()), R"({"code":"invalid_input","detail":"nicht im Download-Ordner"})");
  auto none = reveal_download(std::nullopt, folder.string() + "/x.txt", &opener);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_json(), R"({"code":"save_failed","detail":"unknown path"})");
  opener.fail = "Dateimanager antwortet nicht";
  EXPECT_EQ(reveal(folder.string() + "/x.txt"), R"({"code":"save_failed","detail":"Dateimanager antwortet nicht"})");
  const auto lines = log.console();
  // Three calls failed but two lines were logged: a refused path is an input error and is not
  // logged as a save failure.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("korvane_client_lib::files: Datei speichern: unknown path"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Datei speichern: Dateimanager antwortet nicht"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace korvane::desktop
