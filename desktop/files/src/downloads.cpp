/*
 * Finds the download folder from the XDG user directories, reduces a given name to one usable file
 * name, and writes files into a folder under names that do not clash. A save runs through
 * SavingFile: the first write, or finish when nothing was written, calls create to set up part_,
 * and finish places that part file under the first numbered name still free. part_ and finished_
 * carry the state between these calls. Revealing a file compares its parent with the download
 * folder twice, first as text and then on the file system, before the opener is called.
 */
#include "korvane/desktop/downloads.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "korvane/desktop/dirs.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/desktop/os_error.hpp"
#include "korvane/desktop/platform.hpp"
#include "korvane/sdk/part_file.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::desktop {

namespace fs = std::filesystem;

namespace {

using wire::unicode::ascii_iequals;

constexpr std::string_view kTargetFiles = "korvane_client_lib::files";

// ---------------------------------------------------------------------------------------
// user-dirs.dirs

// The value of one XDG_DOWNLOAD_DIR="..." line: "$HOME" or "$HOME/..." below the home folder,
// or an absolute path; backslash escapes the next character.
std::optional<fs::path> download_entry(std::string_view line, const std::optional<fs::path>& home) {
  auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
  if (!line.starts_with(kKey)) return std::nullopt;
  line.remove_prefix(kKey.size());
  skip_blanks();
  // Only blanks may stand between the key and "=", so a longer key that merely begins with the
  // same letters is refused here.
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);
  bool relative = false;
  if (line.starts_with("$HOME")) {
    line.remove_prefix(5);
    // The variable must end at "/", at the closing quote or with the line; otherwise "$HOMEWORK/x"
    // would be read as "WORK/x" below the home folder.
    if (!line.empty() && line.front() != '/' && line.front() != '"') return std::nullopt;
    relative = true;
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  std::string value;
  // An escape moves i past the character it protects, so the quote test never sees that one: a\"b
  // gives a"b. Text after the closing quote is ignored, and without one the value runs to the end
  // of the line.
  for (std::size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value += line[i];
  }
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  if (!relative) return fs::path(value);
  if (!home) return std::nullopt;
  while (!value.empty() && value.front() == '/') value.erase(0, 1);
  // The leading slashes had to go first, because joining a path with an absolute right-hand side
  // discards the left one. "$HOME/" ends up empty here and means the home folder itself.
  return value.empty() ? *home : *home / value;
}

// ---------------------------------------------------------------------------------------
// Names

bool is_reserved_character(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'|':
      return true;
    default:
      break;
  }
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  // Bidirectional controls and invisible format characters, which can make a name read as
  // something else ("photo\u202Egpj.exe"), and line separators. Joiners stay: scripts and
  // emoji need them.
  return c == 0x00AD || c == 0x061C || c == 0x180E || c == 0x200B || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// Ignores ASCII case; COM and LPT need exactly one digit after them, so "lpt1" matches and "com10"
// does not.
bool is_reserved_stem(std::string_view stem) {
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
    if (ascii_iequals(stem, device)) return true;
  }
  return stem.size() == 4 && (ascii_iequals(stem.substr(0, 3), "COM") || ascii_iequals(stem.substr(0, 3), "LPT")) &&
         stem[3] >= '0' && stem[3] <= '9';
}

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[cut] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so it moves back: "aé" has 3 bytes, and with max 2 the result is "a".
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// ---------------------------------------------------------------------------------------
// Lexical paths

// The components of a path as they count for the download folder: no empty ones, no "."
// except a leading one of a relative path; "/" first for an absolute path.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // An absolute path already has "/" in out, so its "." parts are always dropped: "/a/./b//"
    // gives "/", "a", "b". ".." stays an ordinary component and is not resolved.
    if (!part.empty() && (part != "." || out.empty())) out.push_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace

// Logs the text as well as wrapping it, so callers do not log a save failure themselves.
UiError UiError::from_save(std::string_view text) {
  log_warn(kTargetFiles, "Datei speichern: {}", text);
  return UiError(ErrorCode::save_failed, std::string(text));
}

std::optional<fs::path> download_dir(const std::function<const char*(const char*)>& getenv) {
  const auto config = config_home(getenv);
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  const auto home = home_dir(getenv);
  std::optional<fs::path> found;
  for (std::string line; std::getline(in, line);) {
    // The last usable entry wins; a line that yields nothing leaves an earlier find in place.
    if (auto entry = download_entry(line, home)) found = std::move(entry);
  }
  return found;
}

std::optional<fs::path> download_dir_from_process() {
  return download_dir([](const char* name) -> const char* { return std::getenv(name); });
}

std::string sanitize_file_name(std::string_view name) {
  if (const std::size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t start = i;
    const auto c = wire::unicode::next_code_point(name, i);
    // An undecodable byte costs one "_" and exactly one byte. Going on from start + 1 keeps the
    // loop moving and preserves a valid character right behind it.
    if (!c) {
      out += '_';
      i = start + 1;
    } else if (is_reserved_character(*c)) {
      out += '_';
    } else {
      out.append(name.substr(start, i - start));
    }
  }
  const std::size_t first = out.find_first_not_of(". ");
  // Leaving here also guarantees that find_last_not_of below finds a character.
  if (first == std::string::npos) return "download";
  out = out.substr(first, out.find_last_not_of(". ") - first + 1);
  const std::size_t dot = out.find('.');
  // Checked after trimming, which can expose a device name: ".con" becomes "con" and then "_con".
  // The stem ends at the first dot, so "con.tar.gz" is caught too.
  if (is_reserved_stem(std::string_view(out).substr(0, dot))) out.insert(0, "_");
  return out;
}

std::string numbered_name(std::string_view sanitized, int i) {
  std::string_view stem = sanitized;
  std::string_view ext;
  // The last dot decides: "a.tar.gz" with number 1 becomes "a.tar (1).gz".
  if (const std::size_t dot = sanitized.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = sanitized.substr(0, dot);
    ext = sanitized.substr(dot);
  }
  const std::string suffix = i == 0 ? std::string() : " (" + std::to_string(i) + ")";
  // An extension that leaves no room for the longest number counts as part of the stem.
  if (ext.size() + std::string_view(" (999)").size() >= kMaxNameBytes) {
    stem = sanitized;
    ext = {};
  }
  // Only the stem is shortened. With 300 bytes of "a", ".txt" and number 12, the suffix takes 5
  // bytes and the extension 4, leaving 246 for the stem and 255 in all. The check above keeps this
  // subtraction from going below zero.
  std::string out(utf8_prefix(stem, kMaxNameBytes - suffix.size() - ext.size()));
  // Cutting can leave a dot or space at the end that sanitising had removed; with a suffix or
  // extension, something else follows the stem.
  if (out.size() < stem.size() && ext.empty() && suffix.empty()) {
    while (out.size() > 1 && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  }
  return out + suffix + std::string(ext);
}

SavingFile::SavingFile(fs::path folder, std::string_view name)
    : folder_(std::move(folder)), name_(sanitize_file_name(name)) {}

// Defined here because the header only forward-declares PartFile, and destroying the unique_ptr
// needs the complete type.
SavingFile::~SavingFile() = default;

std::expected<void, std::string> SavingFile::create() {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  // Without a free name the bytes would be fetched for nothing.
  bool free = false;
  for (int i = 0; i <= kMaxNameNumber && !free; ++i) {
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as taken, as does any error other
    // than ENOENT. This is only a probe and reserves nothing; finish searches again from 0.
    free = ::lstat((folder_ / numbered_name(name_, i)).c_str(), &st) != 0 && errno == ENOENT;
  }
  if (!free) return std::unexpected(std::string(kNoFreeName));
  auto part = sdk::PartFile::create(folder_, name_, 0666);
  if (!part) return std::unexpected(os_error_text(part.error().code));
  part_ = std::move(*part);
  return {};
}

std::expected<void, std::string> SavingFile::write(std::string_view bytes) {
  if (finished_) return std::unexpected(std::string("file already closed"));
  if (!part_) {
    if (auto created = create(); !created) return created;
  }
  if (auto written = part_->write(bytes); !written) {
    // A failed write ends the save: later calls to write or finish are refused, so a file with a
    // gap is never placed. A failed create leaves finished_ false, and the next call tries again.
    part_.reset();
    finished_ = true;
    return std::unexpected(os_error_text(written.error().code));
  }
  return {};
}

std::expected<fs::path, std::string> SavingFile::finish() {
  if (finished_) return std::unexpected(std::string("file already closed"));
  if (!part_) {
    if (auto created = create(); !created) return std::unexpected(created.error());
  }
  // Set before the flush, so finish gets one attempt from here on, whether or not it succeeds.
  finished_ = true;
  // Whole and on disk first; only then does it get a name of its own.
  std::unique_ptr<sdk::PartFile> part = std::move(part_);
  if (auto done = part->finish(); !done) return std::unexpected(os_error_text(done.error().code));
  for (int i = 0; i <= kMaxNameNumber; ++i) {
    std::string candidate = numbered_name(name_, i);
    auto placed = part->place(candidate);
    if (placed) return folder_ / candidate;
    // EEXIST means the name was taken, perhaps since create looked, and the next number is tried;
    // any other error would not be cured by a new name.
    if (placed.error().code != EEXIST) return std::unexpected(os_error_text(placed.error().code));
  }
  return std::unexpected(std::string(kNoFreeName));
}

std::expected<fs::path, std::string> save_file_to_downloads(const fs::path& folder, std::string_view name,
                                                            std::string_view bytes) {
  SavingFile file(folder, name);
  // Empty content goes straight to finish, which creates the part file itself.
  if (!bytes.empty()) {
    if (auto written = file.write(bytes); !written) return std::unexpected(written.error());
  }
  return file.finish();
}

std::expected<void, UiError> reveal_download(const std::optional<fs::path>& folder, std::string_view path,
                                             Opener* opener) {
  if (!folder) return std::unexpected(UiError::from_save(kUnknownPath));
  // The parent, lexically: the download folder is absolute, so a path of one component or
  // none never lies in it.
  auto parts = components(path);
  if (parts.size() < 2) return std::unexpected(UiError(ErrorCode::invalid_input, std::string(kNotInDownloads)));
  parts.pop_back();
  // The parent must match component by component, so a file in a subfolder is refused, and so is a
  // path with ".." even if it would lead back into the folder.
  if (parts != components(folder->native())) {
    return std::unexpected(UiError(ErrorCode::invalid_input, std::string(kNotInDownloads)));
  }
  std::error_code ec;
  // canonical needs an existing file, so a download deleted in the meantime is reported as a save
  // error, not as being outside the folder.
  const fs::path resolved = fs::canonical(fs::path(path), ec);
  if (ec) return std::unexpected(UiError::from_save(os_error_text(ec.value())));
  // A link in the folder may lead elsewhere: only files that are really there are shown.
  const fs::path resolved_folder = fs::canonical(*folder, ec);
  // The folder is resolved as well, so a download folder that is itself a link still matches.
  if (ec || resolved.parent_path() != resolved_folder) {
    return std::unexpected(UiError(ErrorCode::invalid_input, std::string(kNotInDownloads)));
  }
  if (opener == nullptr) return std::unexpected(UiError::from_save("kein Dateiöffner verfügbar"));
  // The opener receives the resolved path, the one just checked, and not the caller's spelling.
  if (auto shown = opener->reveal(resolved.string()); !shown) return std::unexpected(UiError::from_save(shown.error()));
  return {};
}

}  // namespace korvane::desktop
