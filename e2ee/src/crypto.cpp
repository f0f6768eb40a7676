/*
 * Wraps OpenSSL 3 for SHA-256, HMAC, HKDF, AES-128-GCM, X25519 and Ed25519. Failed library calls
 * mostly become MlsError through check(), while an AEAD tag or signature that does not match is
 * reported in the return value. AesGcm keeps one keyed context per direction and sets only the
 * nonce for each message; aead_seal and aead_open build such an object for a single call.
 */
#include "korvane/e2ee/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "korvane/e2ee/mls_error.hpp"

namespace korvane::e2ee::crypto {

namespace {

// These deleters let unique_ptr release OpenSSL handles on every way out, including when check()
// throws halfway through a function.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// Algorithms are fetched once: OpenSSL 3 otherwise looks them up again on every call.
const EVP_MD* sha256_md() {
  // A failed fetch is stored as null for the rest of the process, so sha256() tests for it on each
  // call.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

const EVP_CIPHER* aes128gcm() {
  // If this is null, EVP_CipherInit_ex fails on the fresh context and keyed_context throws.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return cipher;
}

// An HMAC-SHA256 context with the digest set, copied for each use.
const EVP_MAC_CTX* hmac_template() {
  static EVP_MAC_CTX* ctx = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* c = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    // EVP_MAC_CTX_new holds its own reference to the algorithm, so this one can go at once;
    // freeing null is allowed.
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    if (c != nullptr && EVP_MAC_CTX_set_params(c, params) != 1) {
      EVP_MAC_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  return ctx;
}

// OpenSSL wants a valid pointer even for empty input.
const unsigned char* ptr(ByteView v) {
  static const unsigned char empty = 0;
  return v.empty() ? &empty : v.data();
}

void check(bool ok, const char* what) {
  if (!ok) throw MlsError(what);
}

// The size is tested first, so empty or wrong-length input throws before its pointer reaches
// OpenSSL.
Pkey private_key(int type, ByteView raw, std::size_t size, const char* what) {
  check(raw.size() == size, what);
  Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
  check(key != nullptr, what);
  return key;
}

Pkey public_key(int type, ByteView raw, std::size_t size, const char* what) {
  check(raw.size() == size, what);
  Pkey key(EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), raw.size()));
  check(key != nullptr, what);
  return key;
}

Bytes raw_public(const Pkey& key, std::size_t size) {
  Bytes out(size);
  std::size_t len = out.size();
  // `len` goes in as the buffer's capacity and comes back as the bytes written, hence the second
  // comparison.
  check(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) == 1 && len == size,
        "cannot read a public key");
  return out;
}

}  // namespace

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  if (n != 0) check(RAND_bytes(out.data(), static_cast<int>(n)) == 1, "random generator failed");
  return out;
}

Bytes sha256(ByteView data) {
  Bytes out(hash_size);
  unsigned int len = 0;
  check(sha256_md() != nullptr && EVP_Digest(ptr(data), data.size(), out.data(), &len, sha256_md(), nullptr) == 1,
        "SHA-256 failed");
  return out;
}

// Duplicates the prepared template and sets only the key on the copy. EVP_MAC_init reads a null
// key as "no key given", so an empty key must go through ptr() to count as a key of length zero.
Bytes hmac_sha256(ByteView key, ByteView data) {
  check(hmac_template() != nullptr, "HMAC-SHA256 unavailable");
  MacCtx ctx(EVP_MAC_CTX_dup(hmac_template()));
  Bytes out(hash_size);
  std::size_t len = 0;
  check(ctx != nullptr && EVP_MAC_init(ctx.get(), ptr(key), key.size(), nullptr) == 1 &&
            EVP_MAC_update(ctx.get(), ptr(data), data.size()) == 1 &&
            EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == hash_size,
        "HMAC-SHA256 failed");
  return out;
}

// The salt is the HMAC key and the keying material is the message; swapped arguments would still
// run but give another result.
Bytes hkdf_extract(ByteView salt, ByteView ikm) { return hmac_sha256(salt, ikm); }

// Chains blocks, each the HMAC of the previous block, `info` and a counter that starts at 1, then
// cuts the result to `length`. For 44 bytes it makes two 32-byte blocks and drops the last 20
// bytes. The limit of 255 blocks keeps the one-byte counter from repeating a value.
Bytes hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
  check(length <= 255 * hash_size, "HKDF output too long");
  Bytes out;
  out.reserve(length + hash_size);
  Bytes block;
  Bytes input;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    input.assign(block.begin(), block.end());
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(counter);
    block = hmac_sha256(prk, input);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

// The key is kept beside the contexts because either direction may be set up long after
// construction.
struct AesGcm::Contexts {
  Bytes key;
  CipherCtx seal;  // each made on first use
  CipherCtx open;
};

// The size is checked before the allocation, since the destructor does not run when a constructor
// throws.
AesGcm::AesGcm(ByteView key) {
  check(key.size() == aead_key_size, "AEAD key size");
  ctx_ = new Contexts{to_bytes(key), nullptr, nullptr};
}

AesGcm::~AesGcm() { delete ctx_; }
// The moved-from object is left with a null ctx_: deleting it is harmless, and seal() and open()
// throw on it.
AesGcm::AesGcm(AesGcm&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
// Swapping hands the old contexts to `other`, whose destructor frees them, and makes
// self-assignment harmless.
AesGcm& AesGcm::operator=(AesGcm&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

namespace {

// A context with the key schedule of `key` for one direction.
CipherCtx keyed_context(ByteView key, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // No nonce is given yet; seal() and open() set it for each message. No nonce length is set
  // either, so GCM's default of 12 bytes applies.
  check(ctx != nullptr && EVP_CipherInit_ex(ctx.get(), aes128gcm(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1,
        "AEAD init");
  return ctx;
}

void feed_aad(EVP_CIPHER_CTX* ctx, std::initializer_list<ByteView> aad) {
  int len = 0;
  // Short pieces (a media frame's header and its datagram head) go in as one: each update of the
  // GCM hash costs about as much as a short frame's encryption.
  std::array<std::uint8_t, 64> joined;
  std::size_t total = 0;
  for (ByteView piece : aad) total += piece.size();
  // GCM hashes the additional data as one stream, so joined and separate pieces give the same tag.
  // Pieces of 12 and 20 bytes are copied and fed as 32; a single piece, or a total above 64, is
  // fed directly. The null output pointer in the calls below marks the input as additional data.
  if (aad.size() > 1 && total <= joined.size()) {
    std::size_t pos = 0;
    for (ByteView piece : aad) {
      std::copy(piece.begin(), piece.end(), joined.begin() + static_cast<std::ptrdiff_t>(pos));
      pos += piece.size();
    }
    if (total != 0) check(EVP_CipherUpdate(ctx, nullptr, &len, joined.data(), static_cast<int>(total)) == 1, "AEAD aad");
    return;
  }
  for (ByteView piece : aad)
    if (!piece.empty())
      check(EVP_CipherUpdate(ctx, nullptr, &len, piece.data(), static_cast<int>(piece.size())) == 1, "AEAD aad");
}

}  // namespace

// Writes the ciphertext followed by the tag, so `out` needs plaintext.size() + aead_tag_size
// bytes. A nonce must not repeat under one key, because GCM then loses both secrecy and
// authenticity. Each call changes the stored context, so two threads must not seal with the same
// object at once.
void AesGcm::seal(ByteView nonce, std::initializer_list<ByteView> aad, ByteView plaintext, std::uint8_t* out) {
  check(ctx_ != nullptr && nonce.size() == aead_nonce_size, "AEAD nonce size");
  if (!ctx_->seal) ctx_->seal = keyed_context(ctx_->key, true);
  EVP_CIPHER_CTX* ctx = ctx_->seal.get();
  int len = 0;
  // Null cipher and key arguments keep the existing key schedule; setting the nonce starts a new
  // message on the reused context.
  check(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1, "AEAD init");
  feed_aad(ctx, aad);
  if (!plaintext.empty())
    check(EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1,
          "AEAD encrypt");
  // GCM has no final partial block to write, so the tag can go directly behind the ciphertext.
  check(EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &len) == 1, "AEAD final");
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, aead_tag_size, out + plaintext.size()) == 1, "AEAD tag");
}

// Returns false for input shorter than a tag or for a tag that does not match; other failures
// throw. Plaintext is written to `out` before the tag is checked, so the caller must discard it
// when the result is false.
bool AesGcm::open(ByteView nonce, std::initializer_list<ByteView> aad, ByteView ciphertext, std::uint8_t* out) {
  check(ctx_ != nullptr && nonce.size() == aead_nonce_size, "AEAD nonce size");
  if (ciphertext.size() < aead_tag_size) return false;
  if (!ctx_->open) ctx_->open = keyed_context(ctx_->key, false);
  EVP_CIPHER_CTX* ctx = ctx_->open.get();
  const std::size_t n = ciphertext.size() - aead_tag_size;
  int len = 0;
  check(EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1, "AEAD init");
  feed_aad(ctx, aad);
  if (n != 0) check(EVP_DecryptUpdate(ctx, out, &len, ciphertext.data(), static_cast<int>(n)) == 1, "AEAD decrypt");
  // OpenSSL only reads the tag, but its interface takes a mutable pointer.
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, aead_tag_size,
                            const_cast<std::uint8_t*>(ciphertext.data() + n)) == 1,
        "AEAD tag");
  unsigned char final_block[16];
  // The tag comparison happens in this call, which is why its failure is a result and not an
  // exception.
  return EVP_DecryptFinal_ex(ctx, final_block, &len) == 1;
}

Bytes aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  check(key.size() == aead_key_size && nonce.size() == aead_nonce_size, "AEAD key or nonce size");
  Bytes out(plaintext.size() + aead_tag_size);
  AesGcm(key).seal(nonce, {aad}, plaintext, out.data());
  return out;
}

std::optional<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  check(key.size() == aead_key_size && nonce.size() == aead_nonce_size, "AEAD key or nonce size");
  // Tested before open() does the same, because the subtraction below would wrap around for
  // shorter input.
  if (ciphertext.size() < aead_tag_size) return std::nullopt;
  Bytes out(ciphertext.size() - aead_tag_size);
  if (!AesGcm(key).open(nonce, {aad}, ciphertext, out.data())) return std::nullopt;
  return out;
}

KeyPair x25519_generate() {
  KeyPair kp;
  // Any 32 bytes work as a private key, as X25519 clamps the scalar when it is used.
  kp.private_key = random_bytes(x25519_size);
  kp.public_key = x25519_public(kp.private_key);
  return kp;
}

Bytes x25519_public(ByteView private_key_bytes) {
  auto key = private_key(EVP_PKEY_X25519, private_key_bytes, x25519_size, "invalid X25519 private key");
  return raw_public(key, x25519_size);
}

// Returns the shared secret together with the public key of the private half, so a caller needing
// both parses the private key once.
Agreement x25519_agree(ByteView private_key_bytes, ByteView public_key_bytes) {
  auto sk = private_key(EVP_PKEY_X25519, private_key_bytes, x25519_size, "invalid X25519 private key");
  auto pk = public_key(EVP_PKEY_X25519, public_key_bytes, x25519_size, "invalid X25519 public key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(sk.get(), nullptr));
  check(ctx != nullptr && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_derive_set_peer(ctx.get(), pk.get()) == 1,
        "X25519 derivation failed");
  Agreement out;
  out.shared.resize(x25519_size);
  std::size_t len = out.shared.size();
  check(EVP_PKEY_derive(ctx.get(), out.shared.data(), &len) == 1 && len == x25519_size,
        "X25519 derivation failed");
  // Some peer keys of low order give an all-zero secret whatever the private key is. OR-ing all
  // bytes tests for that without stopping at a position that depends on the secret.
  unsigned char acc = 0;
  for (auto b : out.shared) acc |= b;
  check(acc != 0, "X25519 shared secret is zero");
  out.own_public = raw_public(sk, x25519_size);
  return out;
}

Bytes x25519_dh(ByteView private_key_bytes, ByteView public_key_bytes) {
  return x25519_agree(private_key_bytes, public_key_bytes).shared;
}

KeyPair ed25519_generate() {
  KeyPair kp;
  // An Ed25519 private key is a random seed from which the signing scalar is derived, so random
  // bytes are enough.
  kp.private_key = random_bytes(ed25519_private_size);
  kp.public_key = ed25519_public(kp.private_key);
  return kp;
}

Bytes ed25519_public(ByteView private_key_bytes) {
  auto key = private_key(EVP_PKEY_ED25519, private_key_bytes, ed25519_private_size,
                         "invalid Ed25519 private key");
  return raw_public(key, ed25519_public_size);
}

Bytes ed25519_sign(ByteView private_key_bytes, ByteView message) {
  auto key = private_key(EVP_PKEY_ED25519, private_key_bytes, ed25519_private_size,
                         "invalid Ed25519 private key");
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; it also needs the
  // one-shot EVP_DigestSign below.
  check(ctx != nullptr && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1,
        "Ed25519 signing failed");
  Bytes sig(ed25519_signature_size);
  std::size_t len = sig.size();
  check(EVP_DigestSign(ctx.get(), sig.data(), &len, ptr(message), message.size()) == 1 &&
            len == ed25519_signature_size,
        "Ed25519 signing failed");
  return sig;
}

// Reports wrong sizes, an unusable key and failed setup as false instead of throwing, so callers
// handle them like a signature that does not match.
bool ed25519_verify(ByteView public_key_bytes, ByteView message, ByteView signature) {
  if (public_key_bytes.size() != ed25519_public_size || signature.size() != ed25519_signature_size)
    return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key_bytes.data(),
                                       public_key_bytes.size()));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr(message),
                          message.size()) == 1;
}

}  // namespace korvane::e2ee::crypto
