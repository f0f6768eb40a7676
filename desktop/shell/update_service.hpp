#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/events.hpp"
#include "korvane/desktop/runtime.hpp"
#include "korvane/desktop/updater.hpp"

namespace korvane::desktop::shell {

inline constexpr std::string_view kEventUpdaterProgress = "updater://progress";

// The updater extension's commands for the page: check (an update handle with its version, or
// null), download_and_install (progress events, then the verified package is placed in the
// staging folder) and close. Nothing is kept that did not verify against the build's key.
class UpdateService {
 public:
  UpdateService(Runtime& runtime, Events& events, UpdaterConfig config, sdk::HttpConfig http,
                std::filesystem::path staging)
      : runtime_(runtime), events_(events), updater_(std::move(config), sdk::HttpClient(std::move(http))),
        staging_(std::move(staging)) {}

  // "check", "download_and_install", "close".
  void call(std::string_view command, const Args& args, Responder respond);

 private:
  boost::asio::awaitable<void> check(Responder respond);
  boost::asio::awaitable<void> install(std::uint64_t rid, Responder respond);

  Runtime& runtime_;
  Events& events_;
  Updater updater_;
  std::filesystem::path staging_;
  std::mutex mutex_;
  std::map<std::uint64_t, UpdateInfo> held_;
  std::uint64_t next_ = 1;
};

}  // namespace korvane::desktop::shell
