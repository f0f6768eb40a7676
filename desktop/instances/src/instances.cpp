/*
 * Keeps the running instances by id and the background tasks, each group behind a mutex of its
 * own. Lookups hand out copies or shared pointers, so callers can await network work after the
 * registry lock is released. Changes that concern saved sign-ins go through save_locked, which
 * queues the whole remembered list while the lock is held. At the end, shutdown aborts the tasks
 * and waits for them within a limit; abort_all only aborts.
 */
#include "korvane/desktop/instances.hpp"

#include <algorithm>

namespace korvane::desktop {

namespace {

UiError not_connected() { return UiError(ErrorCode::not_connected); }

}  // namespace

AccountInfo AccountInfo::of(const Instance& instance) {
  return AccountInfo{instance.id, instance.server_url, instance.username, instance.name, instance.remembered};
}

// The name key is always written, with null when no name is known yet.
void AccountInfo::serialize(wire::JsonWriter& out) const {
  out.begin_object().field("id", id).field("server_url", server_url).field("username", username).key("name");
  if (name) out.value(*name);
  else out.null();
  out.field("remembered", remembered).end_object();
}

Instances::Instances(boost::asio::any_io_executor executor, std::unique_ptr<SavedSignIns> saved, SessionOptions options)
    : executor_(std::move(executor)), saved_(std::move(saved)), options_(std::move(options)) {}

// Does not wait for the tasks to end; a caller that needs this calls shutdown first.
Instances::~Instances() { abort_all(); }

std::expected<sdk::ApiClient, UiError> Instances::client_for(InstanceId id) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::unexpected(not_connected());
  return it->second.client;
}

// Both come from one lookup under one lock, so they belong to the same instance even if it is
// replaced right after.
std::expected<std::pair<sdk::ApiClient, std::shared_ptr<DeviceSlot>>, UiError> Instances::session_for(InstanceId id) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::unexpected(not_connected());
  return std::pair{it->second.client, it->second.device};
}

// The slot is shared: it stays valid for the caller after the instance is removed.
std::expected<std::shared_ptr<CommunitySlot>, UiError> Instances::community_for(InstanceId id) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::unexpected(not_connected());
  return it->second.community;
}

// The caller must hold the registry lock; the pointers collected here point into the map.
// Instances without a token are left out, as they could not be restored. Sorting by id gives the
// saved list a fixed order.
void Instances::save_locked(const Map& map, std::vector<SavedSignIn> removed) {
  std::vector<const Instance*> entries;
  for (const auto& [id, instance] : map) {
    if (instance.remembered && instance.client.token) entries.push_back(&instance);
  }
  std::sort(entries.begin(), entries.end(), [](const Instance* a, const Instance* b) { return a->id < b->id; });
  std::vector<SavedSignIn> remembered;
  remembered.reserve(entries.size());
  for (const Instance* i : entries) remembered.push_back({i->server_url, i->username, i->client.token, i->name});
  saved_->save(std::move(remembered), std::move(removed));
}

void Instances::update_name(InstanceId id, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  // Sessions call this with every state they send. Returning on an equal name keeps those calls
  // from queueing a save each time.
  if (it == map_.end() || it->second.name == name) return;
  it->second.name = name;
  if (it->second.remembered) save_locked(map_);
}

std::vector<AccountInfo> Instances::list() const {
  std::vector<AccountInfo> out;
  {
    std::lock_guard lock(mutex_);
    out.reserve(map_.size());
    for (const auto& [id, instance] : map_) out.push_back(AccountInfo::of(instance));
  }
  std::sort(out.begin(), out.end(), [](const AccountInfo& a, const AccountInfo& b) { return a.id < b.id; });
  return out;
}

void Instances::abort_all() {
  {
    // This lock is released before the next is taken. Where both are held, as when connect starts
    // a logout, the registry's comes first; taking them the other way round could deadlock.
    std::lock_guard lock(mutex_);
    for (auto& [id, instance] : map_) instance.task.abort();
  }
  std::lock_guard lock(background_mutex_);
  for (const auto& task : background_) task.abort();
}

void Instances::spawn_background(boost::asio::awaitable<void> task) {
  TaskHandle handle = spawn_task(executor_, std::move(task));
  std::lock_guard lock(background_mutex_);
  // Finished tasks are dropped at each new one, so the list does not grow over a long run.
  std::erase_if(background_, [](const TaskHandle& t) { return t.finished(); });
  background_.push_back(std::move(handle));
}

// Works on copies of the handles and waits without a lock, because a session that is ending may
// still need the registry lock in update_name.
bool Instances::shutdown(std::chrono::milliseconds limit) {
  std::vector<TaskHandle> tasks;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, instance] : map_) tasks.push_back(instance.task);
  }
  {
    std::lock_guard lock(background_mutex_);
    tasks.insert(tasks.end(), background_.begin(), background_.end());
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = true;
  // All are aborted before the first wait, so they end side by side.
  for (const auto& task : tasks) task.abort();
  for (const auto& task : tasks) {
    // The limit is shared, not per task: of 2000 ms, a first task that takes 1500 ms leaves 500 ms
    // for the others. After the deadline the wait is 0 and only asks whether the task has ended.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The wait stands left of && so that it also runs for the tasks after one that did not end in
    // time.
    ended = task.wait_finished(std::max(left, std::chrono::milliseconds(0))) && ended;
  }
  return ended;
}

}  // namespace korvane::desktop
