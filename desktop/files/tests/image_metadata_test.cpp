// The stripper's byte rules on small hand-built images: each row names its input and the exact
// output expected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_fixtures.hpp"
#include "korvane/desktop/image_metadata.hpp"

namespace korvane::desktop {
namespace {

using namespace testing;

// Feeds hand-built JPEG, PNG and WebP byte strings to strip_metadata and compares the whole output
// with the bytes expected. Many JPEG inputs are joined from the shared segments below, so a row
// mostly varies one detail around the same tables and scan. Tables of StripRow go through check;
// inputs that must come back untouched are looped over directly. The last test calls
// insert_exif_orientation itself, which edits its string in place. orientation_segment spells its
// bytes out independently of the code under test, so a wrong layout cannot hide in the expected
// side.
struct StripRow {
  const char* name;
  std::string input;
  std::string expected;
};

// Turns E1 into "E1 " and so on, so that a failed comparison shows NULs and markers readably.
std::string hex(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned char because, where char is signed, FF would shift to a negative index into
  // digits.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

void check(const std::vector<StripRow>& rows) {
  for (const auto& row : rows) {
    EXPECT_EQ(hex(strip_metadata(row.input)), hex(row.expected)) << row.name;
  }
}

// The orientation segment spelled out byte by byte.
std::string orientation_segment(unsigned char value) {
  // The explicit 28 keeps the embedded NULs, at which a plain literal would end. With four value
  // bytes and four zero bytes for the next-IFD offset the segment has 36 bytes; its length field
  // 0x22, 34, leaves out the two marker bytes. The value's low byte thus sits at index 28.
  return std::string("\xFF\xE1\x00\x22" "Exif\0\0" "II\x2A\x00\x08\x00\x00\x00" "\x01\x00" "\x12\x01\x03\x00\x01\x00\x00\x00",
                     28) +
         std::string{static_cast<char>(value), 0, 0, 0} + std::string(4, '\0');
}

const std::string app0 = segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
const std::string dqt = segment(0xDB, std::string(65, '\x02'));
const std::string sof = segment(0xC0, std::string("\x08\x00\x10\x00\x10\x01\x01\x11\x00", 9));
const std::string dht = segment(0xC4, std::string(17, '\x01') + "\x05");
const std::string sos = segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6));
// Entropy-coded data with a stuffed FF and a restart marker.
const std::string scan = std::string("\x12\x34\xFF\x00\x56\xFF\xD0\x78\x9A", 9);
// Globals in one file are initialised in order of definition, so this must stay below the three
// segments it joins.
const std::string tables = dqt + sof + dht;

std::string exif(unsigned orientation, bool little = true) {
  return segment(0xE1, exif_payload(little, static_cast<std::uint16_t>(orientation)));
}

// Exif is dropped whole, and at most a new orientation segment replaces it. Values 1 and 9 give
// none: 1 is the normal position and 9 lies outside 1 to 8. With Exif 1, 5 and 7 in a row the
// result is 5, since 1 does not count as found and 7 comes too late.
TEST(StripJpeg, SegmentRules) {
  const std::string xmp = segment(0xE1, bytes("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>"));
  const std::string icc = segment(0xE2, bytes("ICC_PROFILE\0\x01\x01profile"));
  // Decoders take the colour transform from this segment, so dropping it could change the
  // picture's colours.
  const std::string adobe = segment(0xEE, bytes("Adobe\0\x64\0\0\0\0\x01"));
  // The octal escape \000 ends after three digits, so the 8 after it remains the first character
  // of 8BIM.
  const std::string iptc = segment(0xED, bytes("Photoshop 3.0\0008BIM\x04\x04\0\0\0\0\0\x05\x1C\x02\x05\0\x01x"));
  const std::string comment = segment(0xFE, "secret comment");
  // Has marker E2 like the ICC profile, yet one goes and the other stays: the choice has to rest
  // on the content's leading name.
  const std::string mpf = segment(0xE2, std::string("MPF\0MM\0\x2A", 8));
  check({
      {"APP0 then Exif 6: the segment follows APP0", kSoi + app0 + exif(6) + tables + sos + scan,
       kSoi + app0 + orientation_segment(6) + tables + sos + scan},
      {"with the end of image", kSoi + app0 + exif(6) + tables + sos + scan + kEoi,
       kSoi + app0 + orientation_segment(6) + tables + sos + scan + kEoi},
      {"no APP0, big-endian Exif: after SOI, little-endian", kSoi + exif(6, false) + tables + sos + scan,
       kSoi + orientation_segment(6) + tables + sos + scan},
      {"orientation 1 writes nothing", kSoi + app0 + exif(1) + tables + sos + scan, kSoi + app0 + tables + sos + scan},
      {"orientation 9 writes nothing", kSoi + app0 + exif(9) + tables + sos + scan, kSoi + app0 + tables + sos + scan},
      {"XMP then Exif 3", kSoi + xmp + exif(3) + tables + sos + scan, kSoi + orientation_segment(3) + tables + sos + scan},
      {"the first orientation decides", kSoi + exif(1) + exif(5) + exif(7) + tables + sos + scan,
       kSoi + orientation_segment(5) + tables + sos + scan},
      {"ICC and Adobe stay; IPTC and comments go", kSoi + icc + iptc + adobe + comment + tables + sos + scan,
       kSoi + icc + adobe + tables + sos + scan},
      {"fill bytes are removed", kSoi + "\xFF\xFF" + dqt + "\xFF" + sof + dht + sos + scan,
       kSoi + tables + sos + scan},
      {"restart and TEM markers before the scan are copied", kSoi + "\xFF\xD0\xFF\x01" + tables + sos + scan,
       kSoi + "\xFF\xD0\xFF\x01" + tables + sos + scan},
      {"end of image before a scan ends it, without orientation", kSoi + exif(6) + dqt + kEoi + "trailer",
       kSoi + dqt + kEoi},
      {"the multi-picture index goes", kSoi + exif(1) + mpf + tables + sos + scan, kSoi + tables + sos + scan},
  });
}

// Once a scan has been passed, damage shortens the output instead of giving the input back: a
// stray x after a table ends it there, without the end marker that follows. A lone FF at the very
// end has no second byte to make it a marker, so it is copied as scan data.
TEST(StripJpeg, AfterTheFirstScan) {
  const std::string second_sos = segment(0xDA, std::string("\x01\x01\x00\x01\x3F\x00", 6));
  const std::string trailer_picture = kSoi + exif(6) + segment(0xFE, "GPS here") + tables + sos + scan + kEoi;
  check({
      {"APPn and comments between scans go; tables and scans stay",
       kSoi + tables + sos + scan + segment(0xFE, "c") + exif(3) + segment(0xE0, "late") + dht + second_sos + scan + kEoi,
       kSoi + tables + sos + scan + dht + second_sos + scan + kEoi},
      {"an appended picture after the end of image goes", kSoi + tables + sos + scan + kEoi + trailer_picture,
       kSoi + tables + sos + scan + kEoi},
      {"a late Exif does not add an orientation", kSoi + tables + sos + scan + exif(6) + second_sos + scan + kEoi,
       kSoi + tables + sos + scan + second_sos + scan + kEoi},
      {"fill bytes before the end of image go", kSoi + tables + sos + scan + "\xFF\xFF\xFF\xD9",
       kSoi + tables + sos + scan + kEoi},
      {"data cut off inside a scan is kept as it is", kSoi + tables + sos + scan + "\xFF",
       kSoi + tables + sos + scan + "\xFF"},
      {"a segment cut off after a scan ends the output before it",
       kSoi + tables + sos + scan + "\xFF\xFE\x00\x40" + "partial comment", kSoi + tables + sos + scan},
      {"a stray byte after a scan's segment ends the output", kSoi + tables + sos + scan + dht + "x" + kEoi,
       kSoi + tables + sos + scan + dht},
  });
}

// Before the first scan the rule is all or nothing: these inputs come back whole, with any Exif
// they hold, rather than partly stripped.
TEST(StripJpeg, MalformedComesBackUnchanged) {
  const std::string bad_length0 = kSoi + "\xFF\xE1\x00\x00" + tables + sos + scan;
  const std::string bad_length1 = kSoi + "\xFF\xE1\x00\x01" + tables + sos + scan;
  const std::string truncated = kSoi + exif(6) + dqt.substr(0, 20);
  const std::string ends_after_segment = kSoi + exif(6) + tables;
  const std::string ends_after_restart = kSoi + exif(6) + "\xFF\xD3";
  const std::string not_a_marker = kSoi + exif(6) + "x" + tables + sos + scan;
  const std::string marker_at_last_byte = kSoi + exif(6) + "\xFF";
  const std::string header_cut = kSoi + exif(6) + "\xFF\xDB\x00";
  for (const auto& input : {std::string("\xFF\xD8", 2), bad_length0, bad_length1, truncated, ends_after_segment,
                            ends_after_restart, not_a_marker, marker_at_last_byte, header_cut}) {
    EXPECT_EQ(hex(strip_metadata(input)), hex(input));
  }
}

// An Exif block that cannot be read does not make the JPEG malformed: its segment is still removed
// and only the orientation is lost.
TEST(StripJpeg, ExifOrientationReading) {
  // IFD0 at an offset past the data, a count of zero, an orientation entry whose value field
  // runs past the segment, and an orientation entry beyond the first 256.
  const std::string head = std::string("Exif\0\0", 6) + "II" + le16(42);
  const std::string far_ifd = head + le32(4000);
  const std::string no_entries = head + le32(8) + le16(0) + le32(0);
  // The entry stops after tag, type and count, 8 of its 12 bytes, so reading the value would run
  // off the segment.
  const std::string value_outside = head + le32(8) + le16(1) + le16(0x0112) + le16(3) + le32(1);
  // The count of 300 covers all 257 entries built here, so only the limit of 256 keeps the usable
  // 6 in the last one from being found.
  std::string late = head + le32(8) + le16(300);
  for (int i = 0; i < 256; ++i) late += le16(0x0100) + le16(3) + le32(1) + le32(0);
  late += le16(0x0112) + le16(3) + le32(1) + le16(6) + le16(0);
  // Type and count are not looked at.
  const std::string odd_type = head + le32(8) + le16(1) + le16(0x0112) + le16(9) + le32(77) + le16(8) + le16(0);
  // A tag that does not fit is skipped; the entry count may claim more than there is.
  const std::string short_entries = head + le32(8) + le16(5) + le16(0x0112) + le16(3) + le32(1) + le16(2) + le16(0);
  check({
      {"IFD past the data", kSoi + segment(0xE1, far_ifd) + sos + scan, kSoi + sos + scan},
      {"no entries", kSoi + segment(0xE1, no_entries) + sos + scan, kSoi + sos + scan},
      {"value field outside", kSoi + segment(0xE1, value_outside) + sos + scan, kSoi + sos + scan},
      {"entry 257 is not read", kSoi + segment(0xE1, late) + sos + scan, kSoi + sos + scan},
      {"type and count ignored", kSoi + segment(0xE1, odd_type) + sos + scan, kSoi + orientation_segment(8) + sos + scan},
      {"count beyond the data", kSoi + segment(0xE1, short_entries) + sos + scan,
       kSoi + orientation_segment(2) + sos + scan},
      {"not Exif", kSoi + segment(0xE1, bytes("Exif\0")) + sos + scan, kSoi + sos + scan},
  });
}

TEST(StripPng, ChunkRules) {
  const std::string ihdr = png_chunk("IHDR", std::string("\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 13));
  const std::string iccp = png_chunk("iCCP", std::string("icc\0\0data", 9));
  const std::string phys = png_chunk("pHYs", std::string(9, '\x01'));
  const std::string idat = png_chunk("IDAT", "pixels");
  const std::string iend = png_chunk("IEND", "");
  const std::string meta = png_chunk("tEXt", std::string("Comment\0hi", 10)) + png_chunk("iTXt", "x") +
                           png_chunk("zTXt", "z") + png_chunk("tIME", "1234567") + png_chunk("eXIf", "MM");
  const std::string clean = kPngSignature + ihdr + iccp + phys + idat + iend;
  check({
      {"metadata chunks go, the rest stays, nothing after IEND",
       kPngSignature + ihdr + meta + iccp + phys + idat + meta + iend + "garbage", clean},
      {"a clean end without IEND is accepted", kPngSignature + ihdr + meta + idat, kPngSignature + ihdr + idat},
      {"signature alone", kPngSignature, kPngSignature},
  });
  // An incomplete chunk brings the input back whole: an IDAT one byte short, six bytes where a
  // chunk header needs eight, and a length of FFFFFFFF. Added in 32 bits to the 12 bytes around
  // the content, that length would wrap to 11 and seem to fit.
  for (const auto& input : {kPngSignature + ihdr + meta + idat.substr(0, idat.size() - 1),
                            kPngSignature + ihdr + meta + std::string("\0\0\0\0IE", 6), kPngSignature + ihdr + "\xFF\xFF\xFF\xFFIDAT"}) {
    EXPECT_EQ(hex(strip_metadata(input)), hex(input));
  }
}

TEST(StripWebp, ChunkRules) {
  const std::string iccp = webp_chunk("ICCP", "icc");  // odd: padded
  const std::string exif_chunk = webp_chunk("EXIF", "MM\0\x2A");
  const std::string xmp = webp_chunk("XMP ", "<x:xmpmeta/>");
  const std::string vp8 = webp_chunk("VP8 ", "frame");
  auto vp8x = [](unsigned char flags) { return webp_chunk("VP8X", std::string{static_cast<char>(flags)} + std::string(9, '\0')); };
  // Of the flags 0x2C, 0x08 announces EXIF and 0x04 XMP; clearing both leaves 0x20 for the ICC
  // profile. The RIFF size becomes 18 + 12 + 14 + 4 = 48, the 4 being the WEBP tag.
  const std::string kept = vp8x(0x20) + iccp + vp8;
  const std::string cut = webp_chunk("VP8 ", std::string(20, 'v')).substr(0, 15);
  // The input sizes, such as 999, do not match their data; the output size is computed from what
  // is kept. vp8 has 8 + 5 + 1 pad = 14 bytes, so without the pad byte the size is 13 + 4 = 17.
  check({
      {"flags 0x2C with EXIF and XMP", riff(vp8x(0x2C) + iccp + exif_chunk + xmp + vp8, 999),
       riff(kept, static_cast<std::uint32_t>(kept.size() + 4))},
      {"a last chunk longer than the data is copied to the end", riff(vp8x(0x08) + exif_chunk + cut, 5000),
       riff(vp8x(0x00) + cut, static_cast<std::uint32_t>(vp8x(0).size() + cut.size() + 4))},
      {"a missing pad byte at the end", riff(vp8.substr(0, vp8.size() - 1), 1), riff(vp8.substr(0, vp8.size() - 1), 17)},
      {"a VP8X cut before its flags", riff(std::string("VP8X\x0A\0\0\0", 8), 0), riff(std::string("VP8X\x0A\0\0\0", 8), 12)},
      {"the header alone gets size 4", riff("", 123456), riff("", 4)},
  });
  // Leftovers of 3 and 7 bytes are too short for an 8-byte chunk header, so nothing changes, not
  // even the EXIF chunk or the RIFF size.
  for (const auto& input : {riff(vp8 + "VP8", 999), riff(exif_chunk + std::string(7, '\0'), 0)}) {
    EXPECT_EQ(hex(strip_metadata(input)), hex(input));
  }
}

TEST(StripMetadata, OtherInputUnchanged) {
  for (const std::string& input : {std::string(), std::string("\xFF"), std::string("GIF89a\x01\x00\x01\x00", 10),
                                  std::string("%PDF-1.7\n"), std::string("\x89PNG\r\n\x1A", 7),
                                  std::string("RIFF\0\0\0\0WEBX", 12), std::string("RIFF\0\0\0\0WEB", 11)}) {
    EXPECT_EQ(strip_metadata(input), input);
  }
}

TEST(StripMetadata, InsertOrientationPlacement) {
  std::string after_soi = kSoi + dqt;
  insert_exif_orientation(after_soi, 6);
  EXPECT_EQ(after_soi, kSoi + orientation_segment(6) + dqt);
  std::string after_app0 = kSoi + app0 + dqt;
  // Two different non-zero bytes show that the full 16 bits are written, low byte first, and that
  // the value is not range-checked here.
  insert_exif_orientation(after_app0, 0x0208);
  std::string expected = orientation_segment(8);
  // orientation_segment takes a single byte, so the high byte 02 is set by hand right after the 08
  // at index 28.
  expected[29] = '\x02';
  EXPECT_EQ(after_app0, kSoi + app0 + expected + dqt);
}

}  // namespace
}  // namespace korvane::desktop
