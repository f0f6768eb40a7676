/*
 * Parses minisign public keys and checks minisign signature files against data, with OpenSSL doing
 * the Ed25519 and BLAKE2b work. A key text becomes a MinisignKey with an 8-byte id and a 32-byte
 * Ed25519 key. Verification splits the signature text into lines, compares the id and then checks
 * two signatures: the first covers the data, the second covers the first plus the trusted comment.
 * Failures come back as German messages.
 */
#include "korvane/desktop/minisign.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "korvane/wire/base64.hpp"

namespace korvane::desktop {

namespace {

// The views point into `text`, which must outlive them. A final newline adds no empty line, but
// blank lines in between are kept: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool ed25519_verify(const MinisignKey& key, const std::uint8_t* sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument has to stay null.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; 0 and negative values stand for a mismatch or an error.
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string blake2b512(std::string_view data) {
  unsigned char out[64];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
  auto all = lines(text);
  // The build setting: base64 of the whole key file.
  if (all.size() == 1 && all[0].size() > 60) {
    if (auto file = wire::base64_decode(all[0])) {
      const std::string inner(file->begin(), file->end());
      if (inner.find('\n') != std::string::npos) return parse_minisign_key(inner);
    }
  }
  std::string_view key_line;
  for (auto l : all) {
    if (!l.empty() && !l.starts_with("untrusted comment:")) {
      key_line = l;
      break;
    }
  }
  auto bytes = wire::base64_decode(key_line);
  // The 42 bytes are the tag "Ed", 8 bytes of key id and the 32-byte key.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(std::string("ungültiger öffentlicher Schlüssel"));
  }
  MinisignKey k;
  std::copy(bytes->begin() + 2, bytes->begin() + 10, k.id.begin());
  std::copy(bytes->begin() + 10, bytes->end(), k.key.begin());
  return k;
}

std::expected<void, std::string> minisign_verify(const MinisignKey& key, std::string_view signature, std::string_view data) {
  auto all = lines(signature);
  if (all.size() < 4 || !all[0].starts_with("untrusted comment:") || !all[2].starts_with("trusted comment: ")) {
    return std::unexpected(std::string("Signatur ist unlesbar"));
  }
  auto sig = wire::base64_decode(all[1]);
  auto global = wire::base64_decode(all[3]);
  // 74 bytes are a 2-byte tag, the 8-byte key id and the 64-byte signature, which therefore starts
  // at offset 10.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return std::unexpected(std::string("Signatur ist unlesbar"));
  }
  // With tag "ED" the signature covers the BLAKE2b-512 hash of the data, with "Ed" the data
  // itself.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd')) return std::unexpected(std::string("unbekanntes Signaturverfahren"));
  if (!std::equal(key.id.begin(), key.id.end(), sig->begin() + 2)) {
    return std::unexpected(std::string("Signatur stammt von einem anderen Schlüssel"));
  }
  const std::uint8_t* raw = sig->data() + 10;
  // The hash is a temporary that lives until the end of the whole condition, so the view of it
  // holds during the call.
  if (!ed25519_verify(key, raw, prehashed ? std::string_view(blake2b512(data)) : data)) {
    return std::unexpected(std::string("Signatur passt nicht zu den Daten"));
  }
  std::string trusted(reinterpret_cast<const char*>(raw), 64);
  // Skips the 17 characters of "trusted comment: "; only the text after them is signed.
  trusted += all[2].substr(17);
  if (!ed25519_verify(key, global->data(), trusted)) {
    return std::unexpected(std::string("Signatur des Kommentars passt nicht"));
  }
  return {};
}

}  // namespace korvane::desktop
