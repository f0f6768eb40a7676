// One forward pass over the segments (JPEG) or chunks (PNG, WebP) of an image, copying what
// is kept in whole pieces. Image data is never decoded.
#include "korvane/desktop/image_metadata.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

namespace korvane::desktop {

namespace {

using Byte = unsigned char;

// Byte matters: a plain char may be signed, and 0x80 would then be extended to a negative number.
// There is no range check here or in the readers below; the caller makes sure the bytes exist.
std::uint16_t be16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>((Byte(s[at]) << 8) | Byte(s[at + 1]));
}

std::uint32_t be32(std::string_view s, std::size_t at) {
  return (std::uint32_t{Byte(s[at])} << 24) | (std::uint32_t{Byte(s[at + 1])} << 16) |
         (std::uint32_t{Byte(s[at + 2])} << 8) | std::uint32_t{Byte(s[at + 3])};
}

std::uint32_t le32(std::string_view s, std::size_t at) {
  return std::uint32_t{Byte(s[at])} | (std::uint32_t{Byte(s[at + 1])} << 8) | (std::uint32_t{Byte(s[at + 2])} << 16) |
         (std::uint32_t{Byte(s[at + 3])} << 24);
}

// Overwrites four existing bytes and does not grow the string: 0x0102 is stored as 02 01 00 00.
void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// ---------------------------------------------------------------------------------------
// JPEG

// The orientation of an APP1 segment (marker included) holding Exif data, when it is 2 to 8.
std::optional<std::uint16_t> exif_orientation(std::string_view segment) {
  // Skips marker and length, two bytes each. strip_jpeg passes no segment shorter than these four
  // bytes, so substr cannot throw.
  const std::string_view payload = segment.substr(4);
  // Eight bytes cover the six of the identifier and the two of the byte order read below.
  if (payload.size() < 8 || payload.substr(0, 6) != std::string_view("Exif\0\0", 6)) return std::nullopt;
  // Offsets inside Exif data count from the byte order mark, not from the start of the segment.
  const std::string_view tiff = segment.substr(10);
  const std::string_view order = tiff.substr(0, 2);
  if (order != "II" && order != "MM") return std::nullopt;
  const bool little = order == "II";
  auto u16 = [&](std::size_t at) -> std::uint16_t {
    return little ? static_cast<std::uint16_t>(Byte(tiff[at]) | (Byte(tiff[at + 1]) << 8)) : be16(tiff, at);
  };
  // Fourteen bytes leave eight for the TIFF header, so the offset at 4 to 7 can be read.
  if (payload.size() < 14) return std::nullopt;
  // Kept in 64 bits so that an offset near the 32-bit limit cannot wrap in the sums below and pass
  // the size checks.
  const std::uint64_t ifd = little ? le32(tiff, 4) : be32(tiff, 4);
  if (ifd + 2 > tiff.size()) return std::nullopt;
  // The count is read from the file, so the walk is limited to 256 entries.
  const std::size_t count = std::min<std::size_t>(u16(static_cast<std::size_t>(ifd)), 256);
  for (std::size_t k = 0; k < count; ++k) {
    // Entries are 12 bytes long with the value at 8. For a directory at 8 the count takes bytes 8
    // and 9, the first entry starts at 10 and its value at 18.
    const std::uint64_t entry = ifd + 2 + 12 * k;
    if (entry + 2 > tiff.size()) continue;
    if (u16(static_cast<std::size_t>(entry)) != 0x0112) continue;
    if (entry + 10 > tiff.size()) return std::nullopt;
    const std::uint16_t value = u16(static_cast<std::size_t>(entry + 8));
    if (value >= 2 && value <= 8) return value;
    // The first orientation entry decides. 1 is the normal position and needs no segment, so it
    // counts as none.
    return std::nullopt;
  }
  return std::nullopt;
}

// APP2 also carries colour profiles, which have to stay, so the identifier behind the length
// decides.
bool is_mpf(std::string_view segment) { return segment.substr(4, 4) == std::string_view("MPF\0", 4); }

// Where the entropy-coded data that starts at `from` ends: at the first marker other than a
// restart marker (FF 00 is a data byte), or at the end of the input.
std::size_t end_of_scan_data(std::string_view in, std::size_t from) {
  const auto* base = reinterpret_cast<const Byte*>(in.data());
  const std::size_t n = in.size();
  std::size_t p = from;
  while (p < n) {
    const void* hit = std::memchr(base + p, 0xFF, n - p);
    if (hit == nullptr) return n;
    const std::size_t q = static_cast<std::size_t>(static_cast<const Byte*>(hit) - base);
    // An FF as the very last byte has no partner to read and counts as data.
    if (q + 1 >= n) return n;
    const Byte next = base[q + 1];
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
      p = q + 2;
      continue;
    }
    return q;
  }
  return n;
}

// Copies the kept segments in their order. Nothing behind the end marker is copied, so data
// appended to the image is dropped. Each turn of the loop moves j forward or returns.
std::string strip_jpeg(std::string_view in) {
  const std::size_t n = in.size();
  if (n == 2) return std::string(in);
  std::string out("\xFF\xD8", 2);
  out.reserve(n);
  bool have_orientation = false;
  std::uint16_t orientation = 0;
  // Once the first scan has begun, the image is what came so far: a later structural fault or
  // the end of the input ends the output there instead of handing back the metadata.
  bool scanned = false;
  const auto malformed = [&]() { return scanned ? std::move(out) : std::string(in); };

  std::size_t j = 2;
  for (;;) {
    if (j >= n || Byte(in[j]) != 0xFF || j + 1 >= n) return malformed();
    const Byte m = Byte(in[j + 1]);
    // Fill bytes are not copied: FF FF DA is written as FF DA.
    if (m == 0xFF) {  // fill byte
      j += 1;
      continue;
    }
    // These markers have no length field; the code below would take the bytes behind them for a
    // size.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      out.append(in.substr(j, 2));
      j += 2;
      continue;
    }
    if (m == 0xD9) {
      out.append("\xFF\xD9", 2);
      return out;
    }
    if (j + 4 > n) return malformed();
    const std::size_t length = be16(in, j + 2);
    // The length includes its own two bytes but not the marker: length 16 at j = 2 gives end = 20.
    const std::size_t end = j + 2 + length;
    if (length < 2 || end > n) return malformed();
    const std::string_view segment = in.substr(j, end - j);

    if (m == 0xDA) {
      // The APP1 segments ahead of the image have been left out by now, so the orientation is put
      // back alone. scanned keeps a later scan of a progressive image from inserting it again.
      if (!scanned && have_orientation) insert_exif_orientation(out, orientation);
      scanned = true;
      const std::size_t data_end = end_of_scan_data(in, end);
      out.append(in.substr(j, data_end - j));
      if (data_end >= n) return out;
      j = data_end;
      continue;
    }

    // APP1, APP13 and comments always go. Other APPn segments stay only ahead of the first scan,
    // and APP2 only without MPF. Tables and frame headers stay, as decoding needs them.
    bool keep = true;
    if (m == 0xE1) {
      if (!scanned && !have_orientation) {
        if (auto o = exif_orientation(segment)) {
          have_orientation = true;
          orientation = *o;
        }
      }
      keep = false;
    } else if (m == 0xED || m == 0xFE) {
      keep = false;
    } else if (m >= 0xE0 && m <= 0xEF) {
      keep = !scanned && !(m == 0xE2 && is_mpf(segment));
    }
    if (keep) out.append(segment);
    j = end;
    if (j >= n) return malformed();
  }
}

// ---------------------------------------------------------------------------------------
// PNG

std::string strip_png(std::string_view in) {
  // Chunks for colour or transparency are not listed, so they are copied and the picture looks the
  // same.
  static constexpr std::array<std::string_view, 5> kDropped = {"eXIf", "tEXt", "iTXt", "zTXt", "tIME"};
  const std::size_t n = in.size();
  std::string out(in.substr(0, 8));
  out.reserve(n);
  std::size_t j = 8;
  while (j < n) {
    // A chunk that does not fit gives back the input unchanged, not a shortened image.
    if (n - j < 8) return std::string(in);
    // Length, type and checksum add 12 bytes, so 13 bytes of data make 25. The sum needs 64 bits
    // because the length alone can fill 32.
    const std::uint64_t total = std::uint64_t{be32(in, j)} + 12;
    if (total > n - j) return std::string(in);
    const std::string_view type = in.substr(j + 4, 4);
    if (std::find(kDropped.begin(), kDropped.end(), type) == kDropped.end()) {
      // The checksum covers only its own chunk, so it stays valid when neighbours are dropped.
      out.append(in.substr(j, static_cast<std::size_t>(total)));
    }
    j += static_cast<std::size_t>(total);
    if (type == "IEND") break;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// WebP

std::string strip_webp(std::string_view in) {
  const std::size_t n = in.size();
  std::string out(in.substr(0, 12));
  if (n == 12) {
    // Without chunks the size field counts just the four bytes of "WEBP".
    put_le32(out, 4, 4);
    return out;
  }
  out.reserve(n);
  std::size_t j = 12;
  for (;;) {
    if (n - j < 8) return std::string(in);
    const std::string_view name = in.substr(j, 4);
    const std::uint64_t size = le32(in, j + 4);
    // An odd size is followed by a pad byte that it does not count: size 5 takes 8 + 5 + 1 = 14
    // bytes.
    const std::uint64_t nominal_end = j + 8 + size + (size & 1);
    // The last chunk may claim more than there is; then the bytes that exist are copied.
    const std::size_t copy_end = static_cast<std::size_t>(std::min<std::uint64_t>(nominal_end, n));
    if (name != "EXIF" && name != "XMP ") {
      const std::size_t start = out.size();
      out.append(in.substr(j, copy_end - j));
      // The flag byte announces optional chunks. The mask clears 0x08 for Exif and 0x04 for XMP,
      // which are dropped, and leaves the rest: 0x2C becomes 0x20.
      if (name == "VP8X" && copy_end - j > 8) out[start + 8] = static_cast<char>(Byte(out[start + 8]) & 0xF3);
    }
    if (nominal_end >= n) {
      if (out.size() - 8 > std::numeric_limits<std::uint32_t>::max()) return std::string(in);
      // The size field leaves out "RIFF" and itself, hence minus 8, and has to match what was
      // kept.
      put_le32(out, 4, static_cast<std::uint32_t>(out.size() - 8));
      return out;
    }
    j = static_cast<std::size_t>(nominal_end);
  }
}

}  // namespace

void insert_exif_orientation(std::string& jpeg, std::uint16_t orientation) {
  std::array<char, kExifOrientationSegmentSize> segment = {
      '\xFF', '\xE1', 0x00, 0x22, 'E', 'x', 'i', 'f', 0x00, 0x00,  // APP1, length 34, "Exif\0\0"
      'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,                 // little-endian TIFF, IFD at 8
      0x01, 0x00,                                                    // one entry
      0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00,               // Orientation, SHORT, count 1
      0x00, 0x00, 0x00, 0x00,                                        // value
      0x00, 0x00, 0x00, 0x00};                                       // no next IFD
  // The value is stored low byte first, as the "II" header says: orientation 6 becomes 06 00.
  segment[28] = static_cast<char>(orientation & 0xFF);
  segment[29] = static_cast<char>(orientation >> 8);
  // Goes right behind the start marker, or behind a JFIF segment, which has to stay first. With
  // the usual JFIF length of 16, at is 4 + 16 = 20.
  std::size_t at = 2;
  if (jpeg.size() >= 6 && Byte(jpeg[2]) == 0xFF && Byte(jpeg[3]) == 0xE0) at = 4 + be16(jpeg, 4);
  at = std::min(at, jpeg.size());
  jpeg.insert(at, segment.data(), segment.size());
}

// The leading bytes decide, not a file name or type. An unknown format or a too short input is
// returned as an unchanged copy.
std::string strip_metadata(std::string_view input) {
  const std::size_t n = input.size();
  if (n < 2) return std::string(input);
  if (Byte(input[0]) == 0xFF && Byte(input[1]) == 0xD8) return strip_jpeg(input);
  if (n >= 8 && input.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) return strip_png(input);
  if (n >= 12 && input.substr(0, 4) == "RIFF" && input.substr(8, 4) == "WEBP") return strip_webp(input);
  return std::string(input);
}

}  // namespace korvane::desktop
