#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "korvane/desktop/platform.hpp"
#include "korvane/desktop/secret_store.hpp"

namespace korvane::desktop::testing {

// Records what the backend asks of the tray; "refuse" names menu ids whose text is refused.
struct FakeTray : TrayIcon {
  std::vector<bool> shown;
  std::map<std::string, std::string> texts;
  std::string refuse;
  std::expected<void, std::string> set_visible(bool v) override {
    shown.push_back(v);
    return {};
  }
  std::expected<void, std::string> set_menu_text(const std::string& id, const std::string& text) override {
    if (id == refuse) return std::unexpected(std::string("abgelehnt"));
    texts[id] = text;
    return {};
  }
};

// An in-memory secret store; `reachable` false answers every call with an error, as a
// missing or locked keyring does.
struct FakeSecrets : SecretStore {
  std::mutex mutex;
  std::atomic<bool> reachable = true;
  std::map<std::pair<std::string, std::string>, std::string> items;
  std::vector<std::string> calls;  // "store url user", "lookup ...", "remove ..."

  // The tests' own access, under the lock (the saving worker may be at work meanwhile).
  void put(const std::string& url, const std::string& user, const std::string& token) {
    std::lock_guard lock(mutex);
    items[{url, user}] = token;
  }
  std::map<std::pair<std::string, std::string>, std::string> all() {
    std::lock_guard lock(mutex);
    return items;
  }
  std::string token(const std::string& url, const std::string& user) {
    std::lock_guard lock(mutex);
    auto it = items.find({url, user});
    return it == items.end() ? "none" : it->second;
  }

  std::expected<void, std::string> store(std::string_view url, std::string_view user, std::string_view token) override {
    std::lock_guard lock(mutex);
    calls.push_back("store " + std::string(url) + " " + std::string(user));
    if (!reachable) return std::unexpected(std::string("Schlüsselbund gesperrt"));
    items[{std::string(url), std::string(user)}] = std::string(token);
    return {};
  }
  std::expected<std::optional<std::string>, std::string> lookup(std::string_view url, std::string_view user) override {
    std::lock_guard lock(mutex);
    calls.push_back("lookup " + std::string(url) + " " + std::string(user));
    if (!reachable) return std::unexpected(std::string("Schlüsselbund gesperrt"));
    auto it = items.find({std::string(url), std::string(user)});
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> remove(std::string_view url, std::string_view user) override {
    std::lock_guard lock(mutex);
    calls.push_back("remove " + std::string(url) + " " + std::string(user));
    if (!reachable) return std::unexpected(std::string("Schlüsselbund gesperrt"));
    items.erase({std::string(url), std::string(user)});
    return {};
  }
};

// Records what it is asked to reveal and to open; fails with "fail" when that is not empty or
// `fail_empty` is set.
struct FakeOpener : Opener {
  std::vector<std::string> revealed, opened;
  std::string fail;
  bool fail_empty = false;
  std::expected<void, std::string> reveal(const std::string& p) override {
    revealed.push_back(p);
    if (!fail.empty() || fail_empty) return std::unexpected(fail);
    return {};
  }
  std::expected<void, std::string> open(const std::string& p) override {
    opened.push_back(p);
    if (!fail.empty() || fail_empty) return std::unexpected(fail);
    return {};
  }
};

}  // namespace korvane::desktop::testing
