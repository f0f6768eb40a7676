/*
 * Turns each error kind into its German message; the kinds Capture and Encoder append the stored
 * detail, while the other three are fixed texts.
 */
#include "korvane/capture/capture_error.hpp"

namespace korvane::capture {

std::string CaptureError::text() const {
  switch (kind_) {
    case Kind::Unsupported: return "native Bildschirmaufnahme gibt es auf diesem System nicht";
    case Kind::SourceNotFound: return "Quelle nicht gefunden";
    case Kind::Cancelled: return "Auswahl abgebrochen";
    case Kind::Capture: return "Aufnahme: " + detail_;
    case Kind::Encoder: return "Kodierer: " + detail_;
  }
  return {};
}

}  // namespace korvane::capture
