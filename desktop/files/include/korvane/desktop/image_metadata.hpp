#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::desktop {

// Removes metadata from JPEG, PNG and WebP images by dropping the segments or chunks that hold
// it; nothing is decoded. JPEG: Exif and XMP (APP1), Photoshop/IPTC (APP13), comments, the
// multi-picture index (APP2 "MPF"), every APPn and comment between or after the scans, and
// everything after the end of the image (appended pictures carry their own Exif). An Exif
// orientation other than 1 is written back as a minimal Exif segment. PNG: eXIf, tEXt, iTXt,
// zTXt, tIME and everything after IEND. WebP: EXIF and "XMP " with their VP8X flags, and the
// RIFF size set to the new length.
//
// Never fails: other formats, and input malformed before a JPEG's first scan, come back as an
// exact copy. A JPEG that breaks off after its first scan has begun keeps what came before.
std::string strip_metadata(std::string_view input);

// Inserts the 36-byte Exif segment holding only `orientation` into a JPEG's output built so
// far: after an APP0 segment that directly follows the start of image, else after the start of
// image.
void insert_exif_orientation(std::string& jpeg, std::uint16_t orientation);

inline constexpr std::size_t kExifOrientationSegmentSize = 36;

}  // namespace korvane::desktop
