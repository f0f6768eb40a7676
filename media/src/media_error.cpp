/*
 * Renders a media error as German text, choosing the wording by kind and filling in details from
 * the payload. The two must agree: std::get throws if payload_ holds another type than the kind's
 * case expects.
 */
#include "korvane/media/media_error.hpp"

#include <fmt/core.h>

namespace korvane::media {

std::string MediaError::text() const {
  switch (kind_) {
    case Kind::Opus: return fmt::format("Opus: {}", std::get<std::string>(payload_));
    case Kind::Crypto: return fmt::format("Verschlüsselung: {}", std::get<e2ee::E2eeError>(payload_).text());
    case Kind::Packet: return fmt::format("Paketformat: {}", std::get<PacketError>(payload_).text());
    case Kind::NotMedia: return "kein Media-Paket";
    case Kind::FrameSize:
      return fmt::format("Frame hat {} statt {} Samples", std::get<std::uint64_t>(payload_), kFrameSamples);
    case Kind::InvalidVideoFrame: return "ungültiges Videobild";
    case Kind::VideoTooLarge: return fmt::format("Videobild mit {} Byte ist zu groß", std::get<std::uint64_t>(payload_));
    case Kind::ForeignStream:
      return fmt::format("Stream {} gehört zu einem anderen Sprecher", std::get<std::uint64_t>(payload_));
  }
  // Reached by a kind value that has no case above.
  return {};
}

}  // namespace korvane::media
