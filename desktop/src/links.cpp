/*
 * Collects links passed to the program until they are taken. queue_links stores them under the
 * lock of PendingLinks and then emits an event.
 */
#include "korvane/desktop/links.hpp"

#include <iterator>
#include <utility>

#include "korvane/desktop/app.hpp"
#include "korvane/wire/json_value.hpp"

namespace korvane::desktop {

void PendingLinks::append(std::vector<std::string> links) {
  std::lock_guard lock(mutex_);
  links_.insert(links_.end(), std::make_move_iterator(links.begin()), std::make_move_iterator(links.end()));
}

// Leaves an empty list behind, so each queued link is handed out once.
std::vector<std::string> PendingLinks::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(links_, {});
}

void queue_links(App& app, std::vector<std::string> links) {
  if (links.empty()) return;
  app.pending_links.append(std::move(links));
  // Emitted after the append, so a listener that reacts by taking finds the links.
  app.events.emit(kEventJoin, "");
}

void on_new_url(App& app, std::string_view payload) {
  auto links = wire::parse(payload);
  if (!links || !links->is_array()) return;
  std::vector<std::string> texts;
  for (const auto& l : links->as_array()) {
    // Other elements are skipped: ["a", 5] queues one link, [5] none and no event.
    if (l.is_string()) texts.push_back(l.as_string());
  }
  queue_links(app, std::move(texts));
}

}  // namespace korvane::desktop
