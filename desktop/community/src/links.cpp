/*
 * Turns link texts into waiting invite links. serialize_url normalises them, parse_invite_link
 * filters them, and what is left goes into a bounded queue guarded by its own mutex. The event
 * that follows carries only "null"; the links stay in the queue until take empties it. Start links
 * are judged one by one, whereas one bad item makes on_new_url drop its whole payload.
 */
#include "korvane/desktop/links.hpp"

#include <utility>

#include "korvane/desktop/events.hpp"
#include "korvane/desktop/invite_link.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/desktop/url.hpp"
#include "korvane/wire/json_value.hpp"

namespace korvane::desktop {

// A full queue keeps its older links and drops the tail of the new ones. The inner min keeps the
// unsigned subtraction from wrapping.
std::size_t PendingLinks::append(std::vector<std::string> links) {
  std::lock_guard lock(mutex_);
  const std::size_t room = kMaxPendingLinks - std::min(links_.size(), kMaxPendingLinks);
  const std::size_t kept = std::min(room, links.size());
  for (std::size_t i = 0; i < kept; ++i) links_.push_back(std::move(links[i]));
  return kept;
}

std::vector<std::string> PendingLinks::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(links_, {});
}

void queue_links(PendingLinks& pending, Events& events, const std::vector<std::string>& links) {
  std::vector<std::string> kept;
  for (const auto& link : links) {
    if (join::parse_invite_link(link)) kept.push_back(link);
  }
  if (kept.empty()) return;
  const std::size_t offered = kept.size();
  const std::size_t appended = pending.append(std::move(kept));
  if (appended < offered) {
    // The links themselves may carry invite codes: only their number is logged.
    log_warn(kTargetClient, "{} Einladungslink(s) verworfen, es warten schon {}", offered - appended,
             PendingLinks::kMaxPendingLinks);
  }
  // Emitted after append has released the lock, so a listener that calls take at once finds the
  // links.
  if (appended > 0) events.emit(kEventJoin, "null");
}

void queue_start_links(PendingLinks& pending, Events& events, const std::vector<std::string>& links) {
  std::vector<std::string> serialized;
  for (const auto& link : links) {
    if (auto url = serialize_url(link)) serialized.push_back(std::move(*url));
  }
  queue_links(pending, events, serialized);
}

void on_new_url(PendingLinks& pending, Events& events, std::string_view payload) {
  auto parsed = wire::parse(payload);
  if (!parsed || !parsed->is_array()) return;
  std::vector<std::string> serialized;
  for (const auto& item : parsed->as_array()) {
    if (!item.is_string()) return;
    auto url = serialize_url(item.as_string());
    if (!url) return;
    serialized.push_back(std::move(*url));
  }
  queue_links(pending, events, serialized);
}

}  // namespace korvane::desktop
