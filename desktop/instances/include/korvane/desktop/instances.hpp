#pragma once

// The registry of signed-in instances: one entry per account on a server, under the id the
// web UI passes as `instance`. Each entry holds the account's server client, its community
// state, its conversation device and the handle of its session task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "korvane/core/community.hpp"
#include "korvane/desktop/async_mutex.hpp"
#include "korvane/desktop/dm_device.hpp"
#include "korvane/desktop/sign_ins.hpp"
#include "korvane/desktop/task.hpp"
#include "korvane/desktop/ui_error.hpp"
#include "korvane/desktop/voice_manager.hpp"
#include "korvane/sdk/api_client.hpp"
#include "korvane/sdk/gateway.hpp"
#include "korvane/wire/json_writer.hpp"

namespace korvane::desktop {

// The id of an instance as the web UI passes it (`instance`), also the voice manager's key.
using InstanceId = std::uint32_t;

// The community of an instance and the own user id on that server; empty until the first
// connection of a restored instance. Only the session task changes it, under its lock, and
// never awaits while it holds the lock.
struct CommunitySlot {
  struct State {
    core::Community community;
    UserId me;
  };
  std::mutex mutex;
  std::optional<State> state;
};

// The account's conversation device, filled by the session task; held across the device's
// own requests, so its lock is a task lock.
struct DeviceSlot {
  AsyncMutex mutex;
  std::unique_ptr<DmDevice> device;
};

struct Instance {
  sdk::ApiClient client;   // always signed in: it holds a session token
  std::string server_url;  // the client's base URL when the entry was made
  std::string username;
  std::optional<std::string> name;  // the community's name as last seen
  InstanceId id = 0;
  bool remembered = false;  // saved in accounts.json
  std::shared_ptr<CommunitySlot> community;
  std::shared_ptr<DeviceSlot> device;
  TaskHandle task;
};

// What connect answers and restore lists.
struct AccountInfo {
  InstanceId id = 0;
  std::string server_url;
  std::string username;
  std::optional<std::string> name;
  bool remembered = false;

  static AccountInfo of(const Instance& instance);
  // {"id", "server_url", "username", "name", "remembered"}
  void serialize(wire::JsonWriter& out) const;
};

// How sessions reach servers. Tests shorten the limits and wait without sleeping.
struct SessionOptions {
  sdk::HttpConfig http;
  sdk::SrvLookup srv = sdk::srv_lookup();
  sdk::GatewayOptions gateway;
  // Waits between reconnection attempts; empty: a timer.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait;
};

class Instances {
 public:
  using Map = std::unordered_map<InstanceId, Instance>;

  Instances(boost::asio::any_io_executor executor, std::unique_ptr<SavedSignIns> saved, SessionOptions options = {});
  ~Instances();

  // A copy of the instance's client (its texts copied, its HTTP connection pool shared), or
  // not_connected without detail. The caller's request is made after the lock is released.
  std::expected<sdk::ApiClient, UiError> client_for(InstanceId id) const;
  // The same, with the instance's device slot.
  std::expected<std::pair<sdk::ApiClient, std::shared_ptr<DeviceSlot>>, UiError> session_for(InstanceId id) const;
  std::expected<std::shared_ptr<CommunitySlot>, UiError> community_for(InstanceId id) const;

  // Runs f(map) under the registry lock. The lock is held only while the map is looked at or
  // changed: f must not wait for anything, and makes no request.
  template <class F>
  decltype(auto) locked(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(map_);
  }

  // The next id: 1 for the first of a run, never one given before.
  InstanceId next_id() { return ++next_id_; }

  // Queues the save of the remembered entries; called with the registry lock held, so that
  // saves follow the registry's order. `removed`: sign-ins this change removed for good.
  void save_locked(const Map& map, std::vector<SavedSignIn> removed = {});
  // A changed community name; saves it when the entry is remembered. Nothing for an entry
  // that is gone.
  void update_name(InstanceId id, const std::string& name);
  // Every entry's account information, by id.
  std::vector<AccountInfo> list() const;
  // Aborts every session task (the program ends).
  void abort_all();
  // Runs a task that belongs to no instance (the logout of a session given up), so that
  // shutdown ends it too. Callable with the registry lock held.
  void spawn_background(boost::asio::awaitable<void> task);
  // Aborts every session and background task and waits until they have all ended, at most
  // `limit`; true when they have. Called before the runtime stops, never on its threads: a
  // task that ends releases its requests in flight, which otherwise hold the task forever.
  bool shutdown(std::chrono::milliseconds limit);

  // restore's flag: held for the whole of a restore, so a second one waits for the first.
  AsyncMutex restoring;
  bool restored = false;  // guarded by `restoring`

  SavedSignIns& saved() { return *saved_; }
  const SessionOptions& options() const { return options_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
  std::unique_ptr<SavedSignIns> saved_;
  SessionOptions options_;
  mutable std::mutex mutex_;
  Map map_;
  // Its own lock: a background task may be started under the registry lock.
  std::mutex background_mutex_;
  std::vector<TaskHandle> background_;
  std::atomic<InstanceId> next_id_{0};
};

}  // namespace korvane::desktop
