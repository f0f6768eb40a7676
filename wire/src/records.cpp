#include "korvane/wire/records.hpp"

namespace korvane::wire {

Read<Snapshot> read_snapshot(TextReader& r) { return Wire<Snapshot>::text(r); }
Read<Snapshot> read_snapshot(const Value& v) { return Wire<Snapshot>::value(v); }

}  // namespace korvane::wire
