#pragma once

// The error of starting and running a screen capture, with its German display texts.

#include <cstdint>
#include <string>
#include <utility>

namespace korvane::capture {

class CaptureError {
 public:
  enum class Kind : std::uint8_t { Unsupported, SourceNotFound, Cancelled, Capture, Encoder };

  static CaptureError unsupported() { return CaptureError(Kind::Unsupported, {}); }
  static CaptureError source_not_found() { return CaptureError(Kind::SourceNotFound, {}); }
  static CaptureError cancelled() { return CaptureError(Kind::Cancelled, {}); }
  // The portal or PipeWire failed, or the capture ended before it started.
  static CaptureError capture(std::string text) { return CaptureError(Kind::Capture, std::move(text)); }
  static CaptureError encoder(std::string text) { return CaptureError(Kind::Encoder, std::move(text)); }

  Kind kind() const { return kind_; }
  // The payload of Capture and Encoder.
  const std::string& detail() const { return detail_; }
  // The display text shown to the user.
  std::string text() const;

  friend bool operator==(const CaptureError&, const CaptureError&) = default;

 private:
  CaptureError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace korvane::capture
