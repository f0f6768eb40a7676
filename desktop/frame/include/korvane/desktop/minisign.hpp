#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvane::desktop {

// A minisign Ed25519 public key.
struct MinisignKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public key from the key file's text (comment line, key line), from the key line
// alone, or from the base64 of the key file's text (the form the build setting holds).
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text);

// Checks a minisign signature file's text over the data: the key id, the signature (pure or
// BLAKE2b-512 prehashed Ed25519) and the global signature over the trusted comment.
std::expected<void, std::string> minisign_verify(const MinisignKey& key, std::string_view signature, std::string_view data);

}  // namespace korvane::desktop
