/*
 * Pins down the voice packet wire format and the German error texts. Parsing is checked first by
 * its outcome alone, over head bytes and lengths at each limit, then field by field on handwritten
 * datagrams. Encoding is checked by size, head byte and a round trip through the parser, plus one
 * literal byte layout. The last test covers the texts that MediaError builds, some of them around
 * a packet error's own text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvane/media/media_error.hpp"
#include "korvane/media/packet.hpp"

namespace korvane::media {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> b) { return std::vector<std::uint8_t>(b.begin(), b.end()); }
// The rest is zero-filled, so only the head byte and the length decide the outcome. Size 0 gives
// an empty datagram and ignores the head.
std::vector<std::uint8_t> with_head(std::uint8_t head, std::size_t size) {
  std::vector<std::uint8_t> out(size, 0);
  if (size > 0) out[0] = head;
  return out;
}

// What parsing gives, as a short text: the variant's name or the error's display text.
std::string outcome(const std::vector<std::uint8_t>& datagram) {
  auto p = VoicePacket::parse(datagram);
  if (!p) return "error: " + p.error().text();
  // Indexed by the variant's index, so the order here must match the order of its alternatives. A
  // new alternative needs its name at the same position, or later packets get the wrong name and
  // the last index runs past the array.
  static const char* names[] = {"Register", "Registered", "Audio", "Ping", "Pong", "Bye", "VideoFragment", "KeyframeRequest"};
  return names[p->v.index()];
}

// The top two bits of the head are the version, the low six the type: 0x46 is version 1, type 6,
// while 0x83 is version 2, type 3. The checks run in the order total length, empty, version, type,
// minimum length. Head 0x00 shows version before type, since its type 0 would be unknown as well.
// Each type with fields appears one byte short and at its exact minimum; extra bytes are accepted,
// as the 1200-byte Bye shows.
TEST(VoicePacket, ParseOrderAndLengthEdges) {
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      // Too long is checked before everything else, even before the head byte.
      {with_head(0x46, 1201), "error: Paket zu lang"},
      {with_head(0x00, 1201), "error: Paket zu lang"},
      {with_head(0x46, 1200), "Bye"},
      {{}, "error: leeres Datagramm"},
      {with_head(0x83, 20), "error: Version 2 wird nicht unterstützt"},
      {with_head(0x00, 20), "error: Version 0 wird nicht unterstützt"},
      {with_head(0xC1, 20), "error: Version 3 wird nicht unterstützt"},
      {with_head(0x49, 20), "error: unbekannter Pakettyp 9"},
      {with_head(0x40, 20), "error: unbekannter Pakettyp 0"},
      {with_head(0x7F, 20), "error: unbekannter Pakettyp 63"},
      // The type is judged before the length.
      {with_head(0x49, 1), "error: unbekannter Pakettyp 9"},
      {with_head(0x41, 16), "error: Paket zu kurz"},
      {with_head(0x41, 17), "Register"},
      {with_head(0x42, 4), "error: Paket zu kurz"},
      {with_head(0x42, 5), "Registered"},
      {with_head(0x43, 11), "error: Paket zu kurz"},
      {with_head(0x43, 12), "Audio"},
      {with_head(0x44, 12), "error: Paket zu kurz"},
      {with_head(0x44, 13), "Ping"},
      {with_head(0x45, 12), "error: Paket zu kurz"},
      {with_head(0x45, 13), "Pong"},
      {with_head(0x46, 1), "Bye"},
      {with_head(0x47, 18), "error: Paket zu kurz"},
      {with_head(0x47, 19), "VideoFragment"},
      {with_head(0x48, 5), "error: Paket zu kurz"},
      {with_head(0x48, 6), "KeyframeRequest"},
  };
  for (const auto& [datagram, expected] : cases) {
    EXPECT_EQ(outcome(datagram), expected) << "size " << datagram.size() << " head " << int(datagram.empty() ? -1 : datagram[0]);
  }
}

TEST(VoicePacket, FieldsAreReadBigEndianAndPayloadsAreViews) {
  // A 30-byte "A" keeps the first 16 ticket bytes and ignores the rest.
  std::vector<std::uint8_t> reg(30);
  reg[0] = 0x41;
  // Each byte holds its own offset, so the ticket's first and last values show directly that it
  // spans bytes 1 to 16.
  for (std::size_t i = 1; i < reg.size(); ++i) reg[i] = static_cast<std::uint8_t>(i);
  auto r = VoicePacket::parse(reg);
  ASSERT_TRUE(r);
  const auto& ticket = std::get<VoicePacket::Register>(r->v).ticket;
  EXPECT_EQ(ticket.front(), 1);
  EXPECT_EQ(ticket.back(), 16);

  // Head, four bytes of participant, two of sequence, four of timestamp (0x000003C0 is 960), one
  // of flags, then two of payload.
  const auto audio = bytes({0x43, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFE, 0x00, 0x00, 0x03, 0xC0, 0x01, 0xAA, 0xBB});
  auto a = VoicePacket::parse(audio);
  ASSERT_TRUE(a);
  const auto& au = std::get<VoicePacket::Audio>(a->v);
  EXPECT_EQ(au.participant, 0x01020304u);
  EXPECT_EQ(au.sequence, 0xFFFE);
  EXPECT_EQ(au.timestamp, 960u);
  EXPECT_EQ(au.flags, 1);
  // Addresses are compared, not contents: header and payload point into the datagram, so its
  // buffer has to outlive the parsed packet.
  EXPECT_EQ(au.header.data(), audio.data());
  EXPECT_EQ(au.header.size(), 12u);
  EXPECT_EQ(au.payload.data(), audio.data() + 12);
  EXPECT_EQ(au.payload.size(), 2u);

  // The 12 header bytes alone make a valid audio packet. The temporary datagram is gone after this
  // statement, so only the view's length is asked for below.
  auto empty_audio = VoicePacket::parse(with_head(0x43, 12));
  EXPECT_TRUE(std::get<VoicePacket::Audio>(empty_audio->v).payload.empty());

  // The frame id has all bits set to show that the full 32-bit range survives. Index and count
  // take two bytes each and end the 19-byte header, which leaves no payload.
  const auto video = bytes({0x47, 0, 0, 0, 9, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0x5F, 0x90, 1, 0, 3, 0, 4});
  auto v = VoicePacket::parse(video);
  ASSERT_TRUE(v);
  const auto& f = std::get<VoicePacket::VideoFragment>(v->v);
  EXPECT_EQ(f.participant, 9u);
  EXPECT_EQ(f.source, 2);
  EXPECT_EQ(f.frame_id, 4294967295u);
  EXPECT_EQ(f.timestamp, 90000u);
  EXPECT_EQ(f.flags, 1);
  EXPECT_EQ(f.index, 3);
  EXPECT_EQ(f.count, 4);
  EXPECT_TRUE(f.payload.empty());

  // Values are not judged by the parser: source 7, index beyond count, count 0.
  auto odd = VoicePacket::parse(bytes({0x47, 0, 0, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0}));
  ASSERT_TRUE(odd);
  EXPECT_EQ(std::get<VoicePacket::VideoFragment>(odd->v).source, 7);
}

TEST(VoicePacket, EncodeGivesTheExactLayoutAndParsesBack) {
  const std::vector<std::uint8_t> payload = {1, 2, 3};
  VoicePacket::Register reg;
  for (std::size_t i = 0; i < reg.ticket.size(); ++i) reg.ticket[i] = static_cast<std::uint8_t>(0xA0 + i);
  // Sizes are the fixed part plus the payload: 12 + 3 for audio, 19 + 3 for a video fragment. The
  // packets only view the payload, so it is declared before them.
  const std::pair<VoicePacket, std::size_t> cases[] = {
      {VoicePacket{reg}, 17},
      {VoicePacket{VoicePacket::Registered{4000000000u}}, 5},
      {VoicePacket{VoicePacket::Audio{7, 65535, 4294967295u, 1, {}, payload}}, 15},
      {VoicePacket{VoicePacket::Ping{1, 2}}, 13},
      {VoicePacket{VoicePacket::Pong{0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull}}, 13},
      {VoicePacket{VoicePacket::Bye{}}, 1},
      {VoicePacket{VoicePacket::VideoFragment{5, 2, 77, 90000, 1, 3, 4, payload}}, 22},
      {VoicePacket{VoicePacket::KeyframeRequest{5, 1}}, 6},
  };
  for (const auto& [packet, size] : cases) {
    const auto encoded = packet.encode();
    EXPECT_EQ(encoded.size(), size);
    // Ties the wire type to the variant order: index 0 is sent as 0x41, index 7 as 0x48.
    // Reordering the alternatives would change the format.
    EXPECT_EQ(encoded[0], 0x41 + packet.v.index());
    auto back = VoicePacket::parse(encoded);
    ASSERT_TRUE(back) << back.error().text();
    if (auto* a = std::get_if<VoicePacket::Audio>(&back->v)) {
      // The parsed audio carries its header; the built one did not.
      EXPECT_EQ(std::vector<std::uint8_t>(a->header.begin(), a->header.end()),
                std::vector<std::uint8_t>(encoded.begin(), encoded.begin() + 12));
      // Equality covers the header too, so without this the audio case would differ below.
      a->header = {};
    }
    // The two payloads lie in different buffers, so this has to compare their bytes.
    EXPECT_EQ(*back, packet) << "type " << packet.v.index();
  }
  // A round trip alone would miss a byte order that encoder and parser both got wrong; the literal
  // bytes fix it, with four for the first field and eight for the second.
  const VoicePacket ping{VoicePacket::Ping{1, 2}};
  EXPECT_EQ(ping.encode(), bytes({0x44, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}));
}

TEST(MediaError, DisplayTexts) {
  const std::pair<MediaError, std::string> cases[] = {
      {MediaError::opus("invalid argument"), "Opus: invalid argument"},
      {MediaError::crypto(e2ee::E2eeError::not_member()),
       "Verschlüsselung: " + e2ee::E2eeError::not_member().text()},
      {MediaError::packet(PacketError::unknown_type(9)), "Paketformat: unbekannter Pakettyp 9"},
      {MediaError::packet(PacketError::too_short()), "Paketformat: Paket zu kurz"},
      {MediaError::not_media(), "kein Media-Paket"},
      {MediaError::frame_size(480), "Frame hat 480 statt 960 Samples"},
      {MediaError::invalid_video_frame(), "ungültiges Videobild"},
      {MediaError::video_too_large(77400000), "Videobild mit 77400000 Byte ist zu groß"},
      {MediaError::foreign_stream(42), "Stream 42 gehört zu einem anderen Sprecher"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
  // The crypto row takes its expected text from the same call, so an empty text would pass there
  // unnoticed.
  EXPECT_NE(e2ee::E2eeError::not_member().text(), "");
}

}  // namespace
}  // namespace korvane::media
