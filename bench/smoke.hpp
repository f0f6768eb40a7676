#pragma once

#include <cstdlib>

namespace korvane::bench {

// True when `make test` runs a benchmark only to see that it still runs (KORVANE_BENCH_SMOKE in
// the environment): its smallest case once, no figures judged.
inline bool smoke_run() { return std::getenv("KORVANE_BENCH_SMOKE") != nullptr; }

}  // namespace korvane::bench
