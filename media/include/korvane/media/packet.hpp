#pragma once

// The voice datagrams between the client and the room's media server: a head byte holding the
// protocol version (top two bits, always 1) and the packet type (low six bits, 1..8, so the
// head bytes are "A".."H"), then big-endian fields. Parsing never allocates: payloads and the
// audio header are views into the received bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace korvane::media {

using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::size_t kMaxDatagram = 1200;
inline constexpr std::uint8_t kPacketVersion = 1;
inline constexpr std::size_t kTicketSize = 16;
// Head byte through flags of an audio datagram: the associated data its payload is sealed under.
inline constexpr std::size_t kAudioHeaderSize = 12;
// Head byte through flags of a video fragment (without index and count): its frame's associated data.
inline constexpr std::size_t kVideoAssociatedSize = 15;
inline constexpr std::size_t kVideoHeaderSize = 19;
inline constexpr std::size_t kMaxVideoFragmentPayload = kMaxDatagram - kVideoHeaderSize;  // 1181
// Bit 0 of the audio flags: the last frame of a talk spurt. Bit 0 of the video flags: a key frame.
inline constexpr std::uint8_t kEndOfSpurt = 0x01;
inline constexpr std::uint8_t kKeyFrame = 0x01;

// The head byte of a packet type (1..8).
constexpr std::uint8_t head_byte(std::uint8_t type) { return static_cast<std::uint8_t>(kPacketVersion << 6 | type); }

class PacketError {
 public:
  enum class Kind : std::uint8_t { Empty, UnsupportedVersion, UnknownType, TooShort, TooLong };

  static PacketError empty() { return PacketError(Kind::Empty, 0); }
  static PacketError unsupported_version(std::uint8_t version) { return PacketError(Kind::UnsupportedVersion, version); }
  static PacketError unknown_type(std::uint8_t type) { return PacketError(Kind::UnknownType, type); }
  static PacketError too_short() { return PacketError(Kind::TooShort, 0); }
  static PacketError too_long() { return PacketError(Kind::TooLong, 0); }

  Kind kind() const { return kind_; }
  // The version bits (UnsupportedVersion) or the type bits (UnknownType).
  std::uint8_t value() const { return value_; }
  std::string text() const;

  friend bool operator==(const PacketError&, const PacketError&) = default;

 private:
  PacketError(Kind kind, std::uint8_t value) : kind_(kind), value_(value) {}
  Kind kind_;
  std::uint8_t value_;
};

struct VoicePacket {
  struct Register {
    std::array<std::uint8_t, kTicketSize> ticket{};
    friend bool operator==(const Register&, const Register&) = default;
  };
  struct Registered {
    std::uint32_t participant = 0;
    friend bool operator==(const Registered&, const Registered&) = default;
  };
  struct Audio {
    std::uint32_t participant = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;  // 48 kHz sample clock
    std::uint8_t flags = 0;
    ByteSpan header;   // the first 12 bytes of the datagram (parsed packets only)
    ByteSpan payload;  // the sealed Opus packet
    friend bool operator==(const Audio& a, const Audio& b);
  };
  struct Ping {
    std::uint32_t counter = 0;
    std::uint64_t time_us = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Pong {
    std::uint32_t counter = 0;
    std::uint64_t time_us = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  struct Bye {
    friend bool operator==(const Bye&, const Bye&) = default;
  };
  struct VideoFragment {
    std::uint32_t participant = 0;
    std::uint8_t source = 0;  // 1 screen, 2 camera
    std::uint32_t frame_id = 0;
    std::uint32_t timestamp = 0;  // 90 kHz clock
    std::uint8_t flags = 0;
    std::uint16_t index = 0;
    std::uint16_t count = 0;
    ByteSpan payload;  // one piece of the sealed frame
    friend bool operator==(const VideoFragment& a, const VideoFragment& b);
  };
  struct KeyframeRequest {
    std::uint32_t participant = 0;
    std::uint8_t source = 0;
    friend bool operator==(const KeyframeRequest&, const KeyframeRequest&) = default;
  };

  using Variant = std::variant<Register, Registered, Audio, Ping, Pong, Bye, VideoFragment, KeyframeRequest>;
  Variant v;

  // Checks, in this order: longer than 1200 bytes, empty, version, type, the type's minimum
  // length. Bytes after a fixed layout are ignored; field values are not judged here.
  static std::expected<VoicePacket, PacketError> parse(ByteSpan bytes);
  // The exact layout; no length check (callers keep datagrams within 1200 bytes).
  std::vector<std::uint8_t> encode() const;

  friend bool operator==(const VoicePacket&, const VoicePacket&) = default;
};

// The minimum length of a packet type (1..8).
std::size_t minimum_length(std::uint8_t type);

}  // namespace korvane::media
