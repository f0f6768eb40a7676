#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/desktop/ui_error.hpp"

namespace korvane::sdk {
class PartFile;
}

namespace korvane::desktop {

class Opener;

// The user's download folder: the DOWNLOAD entry of user-dirs.dirs in the XDG configuration
// folder, read anew on every call; none when no entry names one. `getenv` as for BaseDirs.
std::optional<std::filesystem::path> download_dir(const std::function<const char*(const char*)>& getenv);
std::optional<std::filesystem::path> download_dir_from_process();

// A name reduced to one safe component for every common file system: its last part after "/"
// or "\", with reserved characters, control characters and the bidirectional and invisible
// format characters replaced by "_", without dots and spaces at either end, "download" when
// nothing is left, and reserved device names (CON, COM1, ...) prefixed with "_".
std::string sanitize_file_name(std::string_view name);

// The longest name a folder entry may have, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;
// Numbered names tried after the plain one: "stem (1).ext" to "stem (999).ext".
inline constexpr int kMaxNameNumber = 999;

// The candidate name for number `i` (0: the plain name) of a sanitised name, shortened on a
// UTF-8 boundary to kMaxNameBytes with its extension kept.
std::string numbered_name(std::string_view sanitized, int i);

// A file being saved into a folder. Its bytes go to a temporary file beside it (made on the
// first write, or by finish for an empty file; the folder and its parents are made when
// missing); finish flushes that to disk and only then gives it the first free name, exclusively,
// never through a link. Unless finished, nothing is left behind: a failed, abandoned or killed
// save never leaves a partial file under a real name. Errors are the system's texts, or
// "kein freier Name".
class SavingFile {
 public:
  SavingFile(std::filesystem::path folder, std::string_view name);
  ~SavingFile();
  SavingFile(const SavingFile&) = delete;
  SavingFile& operator=(const SavingFile&) = delete;

  std::expected<void, std::string> write(std::string_view bytes);
  // Puts the file in place and answers its full path.
  std::expected<std::filesystem::path, std::string> finish();

 private:
  std::expected<void, std::string> create();

  std::filesystem::path folder_;
  std::string name_;  // sanitised
  std::unique_ptr<sdk::PartFile> part_;
  bool finished_ = false;
};

inline constexpr std::string_view kNoFreeName = "kein freier Name";

// The whole save of one file's bytes.
std::expected<std::filesystem::path, std::string> save_file_to_downloads(const std::filesystem::path& folder,
                                                                         std::string_view name, std::string_view bytes);

inline constexpr std::string_view kUnknownPath = "unknown path";
inline constexpr std::string_view kNotInDownloads = "nicht im Download-Ordner";

// files_reveal: shows `path` in the file manager when it lies directly in the download folder,
// both as written (".." counts as it stands) and once links are resolved.
std::expected<void, UiError> reveal_download(const std::optional<std::filesystem::path>& folder, std::string_view path,
                                             Opener* opener);

}  // namespace korvane::desktop
