#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/events.hpp"
#include "korvane/desktop/runtime.hpp"
#include "korvane/desktop/updater.hpp"

namespace korvane::desktop::shell {

inline constexpr std::string_view kEventUpdaterProgress = "updater://progress";

// The updater extension's commands for the page, each with the update handle `rid` that
// check gave: check (an update {rid, version, body}, or null), download (progress events;
// the package is kept only when its signature verifies against the build's key), install
// (puts the downloaded package in place of the program's own file), download_and_install
// (both) and close (forgets the handle).
class UpdateService {
 public:
  // `program` is the file that install replaces.
  UpdateService(Runtime& runtime, Events& events, UpdaterConfig config, sdk::HttpConfig http,
                std::filesystem::path program)
      : runtime_(runtime), events_(events), updater_(std::move(config), sdk::HttpClient(std::move(http))),
        program_(std::move(program)) {}

  // "check", "download", "install", "download_and_install", "close".
  void call(std::string_view command, const Args& args, Responder respond);

 private:
  struct Held {
    UpdateInfo info;
    std::optional<std::string> package;  // verified, once downloaded
  };

  boost::asio::awaitable<void> check(Responder respond);
  boost::asio::awaitable<void> download(std::uint64_t rid, bool then_install, Responder respond);
  boost::asio::awaitable<void> install_task(std::uint64_t rid, Responder respond);
  Reply install(std::uint64_t rid);

  Runtime& runtime_;
  Events& events_;
  Updater updater_;
  std::filesystem::path program_;
  std::mutex mutex_;
  std::map<std::uint64_t, Held> held_;
  std::uint64_t next_ = 1;
};

// Replaces the program file with `bytes`, keeping its permission bits: the bytes go to a new
// file in the same folder, which is renamed over the program only once it is complete, so
// the old program stays whole until then. A program file that may not be written (no write
// permission, or no write bit for anyone) is left alone with an error.
std::expected<void, std::string> replace_program(const std::filesystem::path& program, const std::string& bytes);

}  // namespace korvane::desktop::shell
