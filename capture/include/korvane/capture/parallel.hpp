#pragma once

// The process-wide data-parallel pool: splits an index range into contiguous runs and works
// them on its threads and on the calling thread.

#include <cstddef>
#include <functional>

namespace korvane::capture {

// Calls `work(begin, end)` over disjoint runs that together cover [0, count), and returns when
// every run is done. Several threads may call it at once.
void parallel_for(std::size_t count, const std::function<void(std::size_t begin, std::size_t end)>& work);

}  // namespace korvane::capture
