#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::desktop {

class Events;

inline constexpr std::string_view kEventJoin = "korvane://join";
// The deep-link event: the links a later start of the program handed over, as a JSON array.
inline constexpr std::string_view kEventNewUrl = "deep-link://new-url";

// Invite links the program received, at its start and from later starts, that the web UI has
// not taken yet, in the order they came; duplicates stay. Its own lock, held for one append
// or one take and never across a wait. At most kMaxPendingLinks wait: a local program that
// floods the link handler cannot grow it without bound.
class PendingLinks {
 public:
  static constexpr std::size_t kMaxPendingLinks = 100;

  // Appends the batch whole, in its order, as far as there is room; returns how many were
  // appended.
  std::size_t append(std::vector<std::string> links);
  // Everything waiting; the store is empty afterwards.
  std::vector<std::string> take();

 private:
  std::mutex mutex_;
  std::vector<std::string> links_;
};

// Keeps the texts that are invite links (as received, in their order), appends them to
// `pending` and then tells the page with korvane://join (payload null). A batch
// without an invite link changes and sends nothing.
void queue_links(PendingLinks& pending, Events& events, const std::vector<std::string>& links);

// The links the program was started with: each is replaced by its URL serialisation (a text
// that is no URL is dropped) and the rest queued.
void queue_start_links(PendingLinks& pending, Events& events, const std::vector<std::string>& links);

// The listener of kEventNewUrl: the payload is a JSON array of URL texts, each replaced by its
// URL serialisation and then queued. A payload that is no such array, or that holds one text
// that is no URL, is dropped whole.
void on_new_url(PendingLinks& pending, Events& events, std::string_view payload);

}  // namespace korvane::desktop
