#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane::desktop::shell {

// One running copy per user: the first copy listens on a Unix socket in the user's runtime
// folder; a later start hands its arguments and working directory over and ends. Both sides
// check that the peer runs as the same user.
class SingleInstance {
 public:
  using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The socket path for the identifier: $XDG_RUNTIME_DIR/<id>.sock, else a private folder
  // under /tmp.
  static std::filesystem::path socket_path(const std::string& identifier);

  // One step: becomes the first copy and listens (the callback then runs on the GLib main
  // loop), or hands the start over to the copy that listens and answers null. A live socket
  // is never replaced; only a stale one, whose connect is refused, is. A lock file next to
  // the socket makes the step atomic between copies started at the same moment.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> claim(const std::filesystem::path& path,
                                                                           const std::vector<std::string>& args,
                                                                           Callback callback);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance() = default;
  void accept_one();

  int fd_ = -1;
  unsigned source_ = 0;
  std::filesystem::path path_;
  Callback callback_;
};

}  // namespace korvane::desktop::shell
