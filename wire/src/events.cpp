/*
 * Applies the instantiation macro to both event types and offers plain functions that read each
 * from text or from a parsed `Value` by forwarding to `Wire`.
 */
#include "korvane/wire/events.hpp"

namespace korvane::wire {

KORVANE_WIRE_INSTANTIATE(DomainEvent)
KORVANE_WIRE_INSTANTIATE(VoiceEvent)

Read<DomainEvent> read_domain_event(TextReader& r) { return Wire<DomainEvent>::text(r); }
Read<DomainEvent> read_domain_event(const Value& v) { return Wire<DomainEvent>::value(v); }
Read<VoiceEvent> read_voice_event(TextReader& r) { return Wire<VoiceEvent>::text(r); }
Read<VoiceEvent> read_voice_event(const Value& v) { return Wire<VoiceEvent>::value(v); }

}  // namespace korvane::wire
