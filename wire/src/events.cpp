#include "korvane/wire/events.hpp"

namespace korvane::wire {

Read<DomainEvent> read_domain_event(TextReader& r) { return detail::internal_text<DomainEvent>(r); }
Read<DomainEvent> read_domain_event(const Value& v) { return detail::internal_value<DomainEvent>(v); }
Read<VoiceEvent> read_voice_event(TextReader& r) { return detail::internal_text<VoiceEvent>(r); }
Read<VoiceEvent> read_voice_event(const Value& v) { return detail::internal_value<VoiceEvent>(v); }

}  // namespace korvane::wire
