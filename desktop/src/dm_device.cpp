/*
 * Derives where a user's conversation device is stored: a database shared by accounts, the
 * account's key in it, and the path of the older per-device JSON file. Both keys join the encoded
 * base URL and the user id with "-".
 */
#include "korvane/desktop/dm_device.hpp"

#include "korvane/wire/unicode.hpp"

namespace korvane::desktop {

namespace {

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Other bytes become "_" plus two hex digits, "_" itself included, so different URLs get different
// keys: "a.b:80" with user 7 gives "a_2Eb_3A80-7".
std::string dm_account_key(std::string_view base_url, UserId user) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string key;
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

// Lossy, unlike dm_account_key: "a.b:80" and "a-b:80" both give "a_b_80-7" for user 7.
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
