/*
 * Applies the instantiation macro to the record types and reads a `Snapshot` from text or a parsed
 * `Value`.
 */
#include "korvane/wire/records.hpp"

namespace korvane::wire {

KORVANE_WIRE_RECORD_TYPES(KORVANE_WIRE_INSTANTIATE)

Read<Snapshot> read_snapshot(TextReader& r) { return Wire<Snapshot>::text(r); }
Read<Snapshot> read_snapshot(const Value& v) { return Wire<Snapshot>::value(v); }

}  // namespace korvane::wire
