/*
 * Builds the errors of the direct message code, maps them to UI errors, and derives per-account
 * storage names from a server URL and a user id. Two naming schemes exist side by side: one
 * escapes bytes in hex, the other flattens characters to underscores, and the location carries a
 * name from each.
 */
#include "korvane/desktop/dm_device.hpp"

#include "korvane/desktop/log.hpp"
#include "korvane/desktop/ui_error.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::desktop {

namespace {

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

DmError DmError::crypto(std::string_view cause) { return DmError("Verschlüsselung: " + std::string(cause), Kind::crypto); }

DmError DmError::store(std::string_view cause) {
  return DmError("Gerätezustand nicht gespeichert: " + std::string(cause), Kind::store);
}

DmError DmError::failed_request(sdk::SdkError error) {
  // The text is copied out first because the error itself is moved into the result on the next
  // line.
  std::string text = error.text();
  return DmError(std::move(text), Kind::request, std::move(error));
}

DmError DmError::not_in_conversation() {
  return DmError("Gerät noch nicht in der Unterhaltung", Kind::not_in_conversation);
}

UiError UiError::from_dm(const DmError& error) {
  log_warn(kTargetDm, "{}", error.text);
  switch (error.kind) {
    case DmError::Kind::request:
      if (error.request) return from(*error.request);
      // A request error that carries no SDK error falls through to the generic encryption code
      // below.
      break;
    case DmError::Kind::not_in_conversation: return UiError(ErrorCode::conversation_not_ready);
    case DmError::Kind::crypto:
    case DmError::Kind::store: break;
  }
  return UiError(ErrorCode::encryption, error.text);
}

// With user 7, "a.b" gives "a_2Eb-7". The underscore is escaped too, as "_5F", so different URLs
// never share a key.
std::string dm_account_key(std::string_view base_url, UserId user) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string key;
  // Unsigned bytes keep the kHex index within 0 to 15; a negative char would shift to a negative
  // index.
  for (unsigned char c : base_url) {
    if (ascii_alnum(c)) {
      key += static_cast<char>(c);
    } else {
      key += '_';
      key += kHex[c >> 4];
      key += kHex[c & 15];
    }
  }
  return key + "-" + std::to_string(user.value);
}

// Here "a.b" with user 7 gives "a_b-7". Changing the result would make the path in dm_location
// point to a different file.
std::string legacy_device_key(std::string_view base_url, UserId user) {
  std::string key;
  std::size_t i = 0;
  while (i < base_url.size()) {
    const auto c = static_cast<unsigned char>(base_url[i]);
    if (ascii_alnum(c)) {
      key += static_cast<char>(c);
      ++i;
      continue;
    }
    key += '_';
    // One "_" per character, whatever its encoded length; a stray byte counts as one.
    if (!wire::unicode::next_code_point(base_url, i)) ++i;
  }
  return key + "-" + std::to_string(user.value);
}

DmLocation dm_location(const std::optional<std::filesystem::path>& data_dir, std::string_view base_url, UserId user) {
  if (!data_dir) return DmLocation{};
  return DmLocation{*data_dir / "state.db", dm_account_key(base_url, user),
                    *data_dir / "devices" / (legacy_device_key(base_url, user) + ".json")};
}

}  // namespace korvane::desktop
