#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::desktop {

struct App;

inline constexpr std::string_view kEventJoin = "korvane://join";
// The deep-link event: the links a later start of the program handed over, as a JSON array.
inline constexpr std::string_view kEventNewUrl = "deep-link://new-url";

// Deep links the program received, at its start and from later starts, that the web UI has
// not taken yet, in the order they came. Its own lock.
class PendingLinks {
 public:
  void append(std::vector<std::string> links);
  // Everything waiting; the store is empty afterwards.
  std::vector<std::string> take();

 private:
  std::mutex mutex_;
  std::vector<std::string> links_;
};

// Appends links to the app's PendingLinks and tells the page with korvane://join (no payload);
// an empty list changes and sends nothing.
void queue_links(App& app, std::vector<std::string> links);

// The listener of kEventNewUrl: queues the payload's link texts; anything else in it is ignored.
void on_new_url(App& app, std::string_view payload);

}  // namespace korvane::desktop
