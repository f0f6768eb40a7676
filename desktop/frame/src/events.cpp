/*
 * Delivers named events with a text payload to listeners, either for one event or for all of them.
 * Registration and removal change one list under a mutex.
 */
#include "korvane/desktop/events.hpp"

#include <algorithm>

#include "korvane/wire/json_writer.hpp"

namespace korvane::desktop {

Events::Id Events::listen(std::string event, Listener listener) {
  std::lock_guard lock(mutex_);
  const Id id = next_id_++;
  entries_.push_back(Entry{id, std::move(event), std::move(listener), {}});
  return id;
}

Events::Id Events::listen_all(AnyListener listener) {
  std::lock_guard lock(mutex_);
  const Id id = next_id_++;
  entries_.push_back(Entry{id, {}, {}, std::move(listener)});
  return id;
}

void Events::unlisten(Id id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

void Events::emit(std::string_view event, std::string_view payload) const {
  // Matching entries are copied and called without the lock, so a listener may itself listen,
  // unlisten or emit. One removed meanwhile by another call can still receive this event.
  std::vector<Entry> matching;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.any || e.event == event) matching.push_back(e);
    }
  }
  for (const Entry& e : matching) {
    if (e.any) e.any(event, payload);
    else e.listener(payload);
  }
}

void emit_notice(const Events& events, std::string_view text) {
  wire::JsonWriter w;
  w.begin_object().field("text", text).end_object();
  events.emit(kEventNotice, w.take());
}

}  // namespace korvane::desktop
