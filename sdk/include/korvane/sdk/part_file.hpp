#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::sdk {

// A file written beside its final place under a temporary name, and given its final name only
// once it is whole: created exclusively (never through a link), flushed to disk, then renamed
// to a name that nothing else holds. Until then, and after any failure, the temporary file is
// removed again, so no partial file ever carries the final name, not even after a crash.
class PartFile {
 public:
  // What failed: the system's error number and the operation with its path.
  struct Error {
    int code = 0;
    std::string what;
  };

  // The temporary file ".{name}.part-XXXXXX" in `folder`, created with `mode` before the
  // process umask.
  static std::expected<std::unique_ptr<PartFile>, Error> create(const std::filesystem::path& folder,
                                                                std::string_view name, unsigned mode = 0600);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  std::expected<void, Error> write(std::string_view bytes);
  // Flushes the file to disk and closes it; nothing can be written afterwards.
  std::expected<void, Error> finish();
  // Gives the finished file the name `name` in its folder unless that name is taken (then
  // the error's code is EEXIST and the file may be placed under another name).
  std::expected<void, Error> place(std::string_view name);

  std::uint64_t size() const { return size_; }
  const std::filesystem::path& temporary_path() const { return path_; }

 private:
  PartFile(std::filesystem::path folder, std::filesystem::path path, int fd);

  std::filesystem::path folder_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool finished_ = false;
  bool placed_ = false;
};

}  // namespace korvane::sdk
