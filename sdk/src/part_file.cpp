/*
 * Builds a file under a hidden temporary name in its final folder and gives it its real name only
 * once the content is complete. create opens the temporary file, write appends to it, finish syncs
 * and closes it, and place finishes if needed and then renames. fd_ is -1 once the file is closed,
 * and placed_ decides whether the destructor deletes the temporary name.
 */
#include "korvane/sdk/part_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane::sdk {

namespace fs = std::filesystem;

namespace {

PartFile::Error failure(std::string_view what, const fs::path& path, int code) {
  return PartFile::Error{code, std::string(what) + " " + path.string() + ": " + std::strerror(code)};
}

// The longest prefix of at most `max` bytes that ends on a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[cut] is the first byte left out; if it is a continuation byte, the cut would split a
  // character. With max 2, "aä" has such a byte at index 2, so cut drops to 1 and only "a" stays.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  // sizeof counts the terminating NUL, hence the - 1: 62 characters to pick from.
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

}  // namespace

PartFile::PartFile(fs::path folder, fs::path path, int fd)
    : folder_(std::move(folder)), path_(std::move(path)), fd_(fd) {}

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
  // A file that was finished but not placed is deleted too.
  if (!placed_) ::unlink(path_.c_str());
}

std::expected<std::unique_ptr<PartFile>, PartFile::Error> PartFile::create(const fs::path& folder,
                                                                           std::string_view name, unsigned mode) {
  // Only the length matters: the six X stand for the random characters, which leaves 255 - 1 - 12
  // = 242 bytes for the stem.
  constexpr std::string_view kSuffix = ".part-XXXXXX";
  // A folder entry has at most 255 bytes: "." + name + suffix.
  const std::string stem(utf8_prefix(name, 255 - 1 - kSuffix.size()));
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  for (int attempt = 0;; ++attempt) {
    fs::path path = dir / ("." + stem + ".part-" + random_suffix());
    // O_EXCL with O_CREAT never follows a link at the name: a link planted there fails.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::unique_ptr<PartFile>(new PartFile(dir, std::move(path), fd));
    // A taken name gets a new suffix, up to 100 attempts in all; other errors end the loop at
    // once.
    if (errno != EEXIST || attempt == 99) return std::unexpected(failure("create", path, errno));
  }
}

std::expected<void, PartFile::Error> PartFile::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(failure("write", path_, EBADF));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failure("write", path_, errno));
    // write may take fewer bytes than offered, so the rest goes round again. size_ keeps what was
    // written even if a later round fails.
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, PartFile::Error> PartFile::finish() {
  if (finished_) return {};
  if (fd_ < 0) return std::unexpected(failure("write", path_, EBADF));
  if (::fsync(fd_) != 0) return std::unexpected(failure("write", path_, errno));
  const int fd = fd_;
  // Cleared before close, because Linux releases the descriptor even when close reports an error
  // and the destructor must not close that number again. finished_ then stays false, so later
  // calls fail with EBADF.
  fd_ = -1;
  if (::close(fd) != 0) return std::unexpected(failure("write", path_, errno));
  finished_ = true;
  return {};
}

std::expected<void, PartFile::Error> PartFile::place(std::string_view name) {
  if (!finished_) {
    if (auto done = finish(); !done) return done;
  }
  if (placed_) return std::unexpected(failure("rename", path_, EALREADY));
  const fs::path target = folder_ / std::string(name);
  // Never replaces what is already there.
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    placed_ = true;
    return {};
  }
  int error = errno;
  // File systems without the flag: a hard link fails just as exclusively on a taken name.
  if (error == EINVAL || error == ENOSYS) {
    // Takes two steps, unlike a rename: for a moment both names refer to the same file.
    if (::link(path_.c_str(), target.c_str()) == 0) {
      ::unlink(path_.c_str());
      placed_ = true;
      return {};
    }
    error = errno;
  }
  return std::unexpected(failure("rename to", target, error));
}

}  // namespace korvane::sdk
