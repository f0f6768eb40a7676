#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::desktop {

inline constexpr std::string_view kEventSettingsChanged = "korvane://settings_changed";
// Something the user must know that belongs to no command: {"text": display text}.
inline constexpr std::string_view kEventNotice = "korvane://notice";

// UI events: a name and a JSON payload, delivered to every listener of that name and to
// every listener of all events (the shell, which forwards them to the web view). Listeners
// run on the emitting thread, outside the registry's lock.
class Events {
 public:
  using Listener = std::function<void(std::string_view payload)>;
  using AnyListener = std::function<void(std::string_view event, std::string_view payload)>;
  using Id = std::uint64_t;

  Id listen(std::string event, Listener listener);
  Id listen_all(AnyListener listener);
  void unlisten(Id id);
  void emit(std::string_view event, std::string_view payload) const;

 private:
  struct Entry {
    Id id;
    std::string event;  // empty for listeners of all events
    Listener listener;
    AnyListener any;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  Id next_id_ = 1;
};

// Tells the user `text` in the window (kEventNotice).
void emit_notice(const Events& events, std::string_view text);

}  // namespace korvane::desktop
