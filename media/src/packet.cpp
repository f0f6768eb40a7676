/*
 * Converts between datagrams and typed packets. The first byte carries the version in its top two
 * bits and the type in the lower six; the fields follow in big-endian order. Parsing checks size,
 * version and type before it reads a field, because the big-endian helpers do no bounds checks
 * themselves. Encoding works back from the variant, so the order of its alternatives, the length
 * table and the parse cases all have to agree.
 */
#include "korvane/media/packet.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "big_endian.hpp"

namespace korvane::media {

namespace {

// Indexed by packet type; entry 0 is a filler, as types start at 1. Each length includes the first
// byte: type 3 needs 1 + 4 + 2 + 4 + 1 = 12, type 7 needs 1 + 4 + 1 + 4 + 4 + 1 + 2 + 2 = 19.
constexpr std::array<std::size_t, 9> kMinimumLength = {0, 17, 5, 12, 13, 13, 1, 19, 6};

}  // namespace

std::string PacketError::text() const {
  switch (kind_) {
    case Kind::Empty: return "leeres Datagramm";
    case Kind::UnsupportedVersion: return fmt::format("Version {} wird nicht unterstützt", value_);
    case Kind::UnknownType: return fmt::format("unbekannter Pakettyp {}", value_);
    case Kind::TooShort: return "Paket zu kurz";
    case Kind::TooLong: return "Paket zu lang";
  }
  return {};
}

// Compares the bytes of header and payload, not where they are stored. The header counts too,
// although encode does not write it.
bool operator==(const VoicePacket::Audio& a, const VoicePacket::Audio& b) {
  return a.participant == b.participant && a.sequence == b.sequence && a.timestamp == b.timestamp &&
         a.flags == b.flags && std::ranges::equal(a.header, b.header) && std::ranges::equal(a.payload, b.payload);
}

bool operator==(const VoicePacket::VideoFragment& a, const VoicePacket::VideoFragment& b) {
  return a.participant == b.participant && a.source == b.source && a.frame_id == b.frame_id &&
         a.timestamp == b.timestamp && a.flags == b.flags && a.index == b.index && a.count == b.count &&
         std::ranges::equal(a.payload, b.payload);
}

// Types beyond the table give 0, the same as type 0.
std::size_t minimum_length(std::uint8_t type) { return type < kMinimumLength.size() ? kMinimumLength[type] : 0; }

// Returns the first check that fails, in the order size limit, empty, version, type, minimum
// length. Bytes beyond the minimum become the payload of audio and video packets and are ignored
// for the other types.
std::expected<VoicePacket, PacketError> VoicePacket::parse(ByteSpan bytes) {
  if (bytes.size() > kMaxDatagram) return std::unexpected(PacketError::too_long());
  if (bytes.empty()) return std::unexpected(PacketError::empty());
  const std::uint8_t version = bytes[0] >> 6;
  if (version != kPacketVersion) return std::unexpected(PacketError::unsupported_version(version));
  // For a first byte of 0x43 the version is 1 and the type is 3.
  const std::uint8_t type = bytes[0] & 0x3F;
  if (type < 1 || type > 8) return std::unexpected(PacketError::unknown_type(type));
  // From here on every fixed offset below lies inside the datagram; a new field needs a larger
  // table entry as well.
  if (bytes.size() < kMinimumLength[type]) return std::unexpected(PacketError::too_short());

  const std::uint8_t* p = bytes.data();
  switch (type) {
    case 1: {
      Register r;
      std::copy_n(p + 1, kTicketSize, r.ticket.begin());
      return VoicePacket{r};
    }
    case 2: return VoicePacket{Registered{be::get<std::uint32_t>(p + 1)}};
    case 3:
      // Offsets follow the field sizes: participant at 1, sequence at 5, timestamp at 7, flags at
      // 11. The payload may be empty.
      return VoicePacket{Audio{be::get<std::uint32_t>(p + 1), be::get<std::uint16_t>(p + 5),
                               be::get<std::uint32_t>(p + 7), p[11], bytes.first(kAudioHeaderSize),
                               bytes.subspan(kAudioHeaderSize)}};
    case 4: return VoicePacket{Ping{be::get<std::uint32_t>(p + 1), be::get<std::uint64_t>(p + 5)}};
    case 5: return VoicePacket{Pong{be::get<std::uint32_t>(p + 1), be::get<std::uint64_t>(p + 5)}};
    case 6: return VoicePacket{Bye{}};
    case 7:
      return VoicePacket{VideoFragment{be::get<std::uint32_t>(p + 1), p[5], be::get<std::uint32_t>(p + 6),
                                       be::get<std::uint32_t>(p + 10), p[14], be::get<std::uint16_t>(p + 15),
                                       be::get<std::uint16_t>(p + 17), bytes.subspan(kVideoHeaderSize)}};
    // Type 8, the one value left after the range check above.
    default: return VoicePacket{KeyframeRequest{be::get<std::uint32_t>(p + 1), p[5]}};
  }
}

std::vector<std::uint8_t> VoicePacket::encode() const {
  // The variant's position gives the wire type, so reordering its alternatives would change the
  // format.
  const auto type = static_cast<std::uint8_t>(v.index() + 1);
  // The table covers the fixed part; only audio and video add a payload of variable length.
  std::size_t size = kMinimumLength[type];
  if (const auto* a = std::get_if<Audio>(&v)) size += a->payload.size();
  if (const auto* f = std::get_if<VideoFragment>(&v)) size += f->payload.size();
  std::vector<std::uint8_t> out(size);
  std::uint8_t* p = out.data();
  *p++ = head_byte(type);
  // Each branch must write exactly the bytes counted in size, as p is not checked against the end.
  // Bye has no branch because its first byte is the whole packet.
  std::visit(
      [&p]<class T>(const T& x) {
        if constexpr (std::is_same_v<T, Register>) {
          std::ranges::copy(x.ticket, p);
        } else if constexpr (std::is_same_v<T, Registered>) {
          be::put(p, x.participant);
        } else if constexpr (std::is_same_v<T, Audio>) {
          // put returns the position after the value, which chains the fields in the order parse
          // reads them.
          p = be::put(p, x.participant);
          p = be::put(p, x.sequence);
          p = be::put(p, x.timestamp);
          *p++ = x.flags;
          std::ranges::copy(x.payload, p);
        } else if constexpr (std::is_same_v<T, Ping> || std::is_same_v<T, Pong>) {
          p = be::put(p, x.counter);
          be::put(p, x.time_us);
        } else if constexpr (std::is_same_v<T, VideoFragment>) {
          p = be::put(p, x.participant);
          *p++ = x.source;
          p = be::put(p, x.frame_id);
          p = be::put(p, x.timestamp);
          *p++ = x.flags;
          p = be::put(p, x.index);
          p = be::put(p, x.count);
          std::ranges::copy(x.payload, p);
        } else if constexpr (std::is_same_v<T, KeyframeRequest>) {
          p = be::put(p, x.participant);
          *p = x.source;
        }
      },
      v);
  return out;
}

}  // namespace korvane::media
