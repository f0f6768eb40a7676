/*
 * Turns an error value into German text, picking the wording by kind and adding the stored text or
 * number where that kind uses one.
 */
#include "korvane/e2ee/e2ee_error.hpp"

#include <charconv>

namespace korvane::e2ee {

std::string_view E2eeError::expected_text(Expected what) {
  switch (what) {
    case Expected::commit_or_message:
      return "Commit oder Nachricht erwartet";
    case Expected::welcome:
      return "Welcome erwartet";
    case Expected::commit:
      return "Commit erwartet";
  }
  // Reached only if `what` holds a value outside the cases above.
  return {};
}

namespace {
std::string hex(std::uint64_t v) {
  // A 64-bit value has at most 16 hex digits, so to_chars cannot run out of room and `ec` is not
  // tested. It writes no terminator, hence the `end` pointer; 255 becomes 0xff.
  char buf[17];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  return "0x" + std::string(buf, end);
}
}  // namespace

std::string E2eeError::text() const {
  switch (kind_) {
    case Kind::Mls:
      return "MLS: " + text_;
    case Kind::UnexpectedMessage:
      return "unerwartete MLS-Nachricht: " + text_;
    case Kind::NotMember:
      return "nicht mehr Mitglied der Gruppe";
    case Kind::Sframe:
      return "SFrame: " + text_;
    case Kind::UnknownEpoch:
      return "unbekannte Epoche (untere Bits " + std::to_string(value_) + ")";
    case Kind::UnknownSpeaker:
      return "unbekannter Sprecher " + std::to_string(value_);
    case Kind::InvalidKeyId:
      return "ungültige Key-ID " + hex(value_);
    case Kind::GroupTooLarge:
      return "Gruppe zu groß für die Key-ID";
  }
  return {};
}

}  // namespace korvane::e2ee
