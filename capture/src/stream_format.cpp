/*
 * Translates between PipeWire's binary pod format and the capture's own types. build_enum_format
 * writes the offer of raw video formats, sizes and rates; read_format takes a format pod apart
 * into a StreamFormat; frame_from_block uses that to turn a buffer into a CapturedFrame. A pod
 * that cannot be used gives a default StreamFormat, not an error.
 */
#include "korvane/capture/stream_format.hpp"

#include <spa/param/format.h>
#include <spa/param/param.h>
#include <spa/param/video/raw.h>
#include <spa/pod/pod.h>
#include <spa/utils/type.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace korvane::capture {
namespace {

// Words are 4 bytes, so an odd count is 4 bytes short of alignment.
void pad_to_8(PodWords& w) {
  if (w.size() % 2 != 0) w.push_back(0);
}

// Appends a pod: header {body bytes, type}, the body, zero padding to 8 bytes.
void append_pod(PodWords& out, std::uint32_t type, const PodWords& body_words, std::uint32_t body_bytes) {
  // The size leaves out header and padding: an Id pod is four words, namely 4, the type, the id
  // and a 0, yet its size says 4.
  out.push_back(body_bytes);
  out.push_back(type);
  out.insert(out.end(), body_words.begin(), body_words.end());
  pad_to_8(out);
}

void append_property(PodWords& out, std::uint32_t key, const PodWords& value) {
  out.push_back(key);
  out.push_back(0);  // flags
  out.insert(out.end(), value.begin(), value.end());
}

PodWords id_pod(std::uint32_t id) {
  PodWords pod;
  append_pod(pod, SPA_TYPE_Id, {id}, 4);
  return pod;
}

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

PixelFormat pixel_format(std::uint32_t video_format) {
  switch (video_format) {
    case SPA_VIDEO_FORMAT_BGRx: return PixelFormat::Bgrx;
    case SPA_VIDEO_FORMAT_BGRA: return PixelFormat::Bgra;
    case SPA_VIDEO_FORMAT_RGBx: return PixelFormat::Rgbx;
    case SPA_VIDEO_FORMAT_RGBA: return PixelFormat::Rgba;
    default: return PixelFormat::None;
  }
}

}  // namespace

// Values lie packed after a four-word choice header, with no padding between them, so each must
// have as many words as the first. Three rectangles make a child size of 8 and a body of 4 + 6 =
// 10 words, 40 bytes.
PodWords build_choice_pod(std::uint32_t choice_type, std::uint32_t value_type,
                          const std::vector<std::vector<std::uint32_t>>& values) {
  const std::uint32_t child_words = values.empty() ? 0 : static_cast<std::uint32_t>(values.front().size());
  PodWords body{choice_type, 0, 4 * child_words, value_type};
  for (const auto& v : values) body.insert(body.end(), v.begin(), v.end());
  PodWords pod;
  append_pod(pod, SPA_TYPE_Choice, body, static_cast<std::uint32_t>(4 * body.size()));
  return pod;
}

PodWords build_enum_format(std::uint32_t fps) {
  PodWords body{SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat};
  append_property(body, SPA_FORMAT_mediaType, id_pod(SPA_MEDIA_TYPE_video));
  append_property(body, SPA_FORMAT_mediaSubtype, id_pod(SPA_MEDIA_SUBTYPE_raw));
  // BGRx appears twice because the first entry of an Enum choice is the default and the
  // alternatives follow it.
  append_property(body, SPA_FORMAT_VIDEO_format,
                  build_choice_pod(SPA_CHOICE_Enum, SPA_TYPE_Id,
                                   {{SPA_VIDEO_FORMAT_BGRx},
                                    {SPA_VIDEO_FORMAT_BGRx},
                                    {SPA_VIDEO_FORMAT_BGRA},
                                    {SPA_VIDEO_FORMAT_RGBx},
                                    {SPA_VIDEO_FORMAT_RGBA}}));
  // A Range lists default, minimum and maximum, in that order.
  append_property(body, SPA_FORMAT_VIDEO_size,
                  build_choice_pod(SPA_CHOICE_Range, SPA_TYPE_Rectangle, {{1920, 1080}, {1, 1}, {8192, 8192}}));
  append_property(body, SPA_FORMAT_VIDEO_framerate,
                  build_choice_pod(SPA_CHOICE_Range, SPA_TYPE_Fraction, {{fps, 1}, {0, 1}, {240, 1}}));
  PodWords pod;
  append_pod(pod, SPA_TYPE_Object, body, static_cast<std::uint32_t>(4 * body.size()));
  return pod;
}

StreamFormat read_format(std::span<const std::uint8_t> pod) {
  if (pod.size() < 8) return {};
  // Kept in 64 bits so that a size field near 2^32 cannot wrap and slip through the bounds check.
  const std::uint64_t end = 8 + std::uint64_t{read_u32(pod, 0)};
  // The 24 bytes are the object's type and id plus one property header, the least that can hold a
  // property.
  if (end < 8 + 24 || end > pod.size() || read_u32(pod, 4) != SPA_TYPE_Object ||
      read_u32(pod, 8) != SPA_TYPE_OBJECT_Format) {
    return {};
  }
  bool video = false, raw = false, sized = false;
  StreamFormat result;
  for (std::uint64_t at = 16; at + 16 <= end;) {
    const std::uint32_t key = read_u32(pod, at);
    std::uint64_t value_size = read_u32(pod, at + 8);
    std::uint32_t value_type = read_u32(pod, at + 12);
    std::uint64_t value_at = at + 16;
    if (value_at + value_size > end) return {};
    // Values are padded to 8 bytes, so a 4-byte Id moves on by 16 + 8. This is computed before a
    // Choice narrows value_at and value_size to its first child.
    const std::uint64_t next = value_at + ((value_size + 7) & ~std::uint64_t{7});
    if (value_type == SPA_TYPE_Choice) {
      // The first value is the default or current one.
      if (value_size < 16) return {};
      const std::uint64_t child_size = read_u32(pod, value_at + 8);
      if (16 + child_size > value_size) return {};
      value_type = read_u32(pod, value_at + 12);
      value_at += 16;
      value_size = child_size;
    }
    const bool is_id = value_type == SPA_TYPE_Id;
    const bool is_rectangle = value_type == SPA_TYPE_Rectangle;
    // The sizes are checked before the reads below; other keys, and known keys of an unexpected
    // type, are skipped.
    if ((is_id && (key == SPA_FORMAT_mediaType || key == SPA_FORMAT_mediaSubtype || key == SPA_FORMAT_VIDEO_format) &&
         value_size < 4) ||
        (is_rectangle && key == SPA_FORMAT_VIDEO_size && value_size < 8)) {
      return {};
    }
    if (is_id && key == SPA_FORMAT_mediaType) {
      video = read_u32(pod, value_at) == SPA_MEDIA_TYPE_video;
    } else if (is_id && key == SPA_FORMAT_mediaSubtype) {
      raw = read_u32(pod, value_at) == SPA_MEDIA_SUBTYPE_raw;
    } else if (is_id && key == SPA_FORMAT_VIDEO_format) {
      result.format = pixel_format(read_u32(pod, value_at));
    } else if (is_rectangle && key == SPA_FORMAT_VIDEO_size) {
      result.width = read_u32(pod, value_at);
      result.height = read_u32(pod, value_at + 4);
      sized = true;
    }
    at = next;
  }
  if (!video || !raw || !sized || result.format == PixelFormat::None) return {};
  return result;
}

std::optional<CapturedFrame> frame_from_block(const StreamFormat& format, const BufferBlock& block,
                                              std::vector<std::uint8_t>& conversion) {
  if (format.format == PixelFormat::None) return std::nullopt;
  if (block.data == nullptr || !block.has_chunk || block.maxsize == 0) return std::nullopt;
  // The test for a zero maxsize above keeps this division defined. With maxsize 4096 and offset
  // 5000 the data starts at 904 and length is capped at 3192.
  const std::uint32_t offset = block.offset % block.maxsize;
  const std::uint32_t length = std::min(block.maxsize - offset, block.size);
  if (length == 0) return std::nullopt;
  const std::uint32_t stride = block.stride > 0 ? static_cast<std::uint32_t>(block.stride) : format.width * 4;
  std::span<const std::uint8_t> pixels(block.data + offset, length);
  if (format.format == PixelFormat::Rgbx || format.format == PixelFormat::Rgba) {
    // Red and blue are swapped in a copy, since the block is read-only here. The returned frame
    // then points into conversion, otherwise into the block, so it lasts only as long as that
    // memory stays unchanged.
    conversion.assign(pixels.begin(), pixels.end());
    for (std::size_t i = 0; i + 4 <= conversion.size(); i += 4) std::swap(conversion[i], conversion[i + 2]);
    pixels = conversion;
  }
  return CapturedFrame{pixels, format.width, format.height, stride};
}

}  // namespace korvane::capture
