#pragma once

// The one error type of every end-to-end-encryption operation, with its German display texts.

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "korvane/e2ee/mls_error.hpp"

namespace korvane::e2ee {

class E2eeError {
 public:
  enum class Kind : std::uint8_t {
    Mls,
    UnexpectedMessage,
    NotMember,
    Sframe,
    UnknownEpoch,
    UnknownSpeaker,
    InvalidKeyId,
    GroupTooLarge,
  };

  // The three messages an operation can expect but not get.
  enum class Expected : std::uint8_t { commit_or_message, welcome, commit };

  static E2eeError mls(std::string text) { return E2eeError(Kind::Mls, std::move(text), 0); }
  static E2eeError unexpected_message(Expected what) {
    return E2eeError(Kind::UnexpectedMessage, std::string(expected_text(what)), 0);
  }
  static E2eeError not_member() { return E2eeError(Kind::NotMember, {}, 0); }
  // Carries the SFrame implementation's own message text.
  static E2eeError sframe(std::string text) { return E2eeError(Kind::Sframe, std::move(text), 0); }
  static E2eeError unknown_epoch(std::uint64_t bits) { return E2eeError(Kind::UnknownEpoch, {}, bits); }
  static E2eeError unknown_speaker(std::uint64_t index) { return E2eeError(Kind::UnknownSpeaker, {}, index); }
  static E2eeError invalid_key_id(std::uint64_t key_id) { return E2eeError(Kind::InvalidKeyId, {}, key_id); }
  static E2eeError group_too_large() { return E2eeError(Kind::GroupTooLarge, {}, 0); }
  // A stored device state that cannot be read back.
  static E2eeError invalid_device_state() { return mls("ungültiger Gerätezustand"); }

  // Conversions of MLS implementation failures: each keeps the failure's text unchanged.
  static E2eeError from_mls_error(const MlsError& e) { return mls(e.what()); }
  static E2eeError from_codec_error(const MlsError& e) { return mls(e.what()); }
  static E2eeError from_key_package_error(const MlsError& e) { return mls(e.what()); }
  static E2eeError from_new_group_error(const MlsError& e) { return mls(e.what()); }
  static E2eeError from_welcome_error(const MlsError& e) { return mls(e.what()); }
  static E2eeError from_merge_error(const MlsError& e) { return mls(e.what()); }

  Kind kind() const { return kind_; }
  // The payload text (Mls, UnexpectedMessage, Sframe) or number (UnknownEpoch, UnknownSpeaker,
  // InvalidKeyId).
  const std::string& message() const { return text_; }
  std::uint64_t value() const { return value_; }

  // The display text shown to the user.
  std::string text() const;

  friend bool operator==(const E2eeError&, const E2eeError&) = default;

 private:
  E2eeError(Kind kind, std::string text, std::uint64_t value) : kind_(kind), text_(std::move(text)), value_(value) {}
  static std::string_view expected_text(Expected what);

  Kind kind_;
  std::string text_;
  std::uint64_t value_;
};

// Runs `f` and turns a failure it throws into E2eeError::Mls with the failure's text.
template <typename F>
auto guard_mls(F&& f) -> std::expected<decltype(f()), E2eeError> {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const MlsError& e) {
    return std::unexpected(E2eeError::from_mls_error(e));
  } catch (const std::exception& e) {
    // Library failures (allocation, range checks) must not cross the layer either.
    return std::unexpected(E2eeError::mls(e.what()));
  }
}

}  // namespace korvane::e2ee
