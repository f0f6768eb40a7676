/*
 * Checks the crypto functions against published RFC vectors and against damaged input. Vectors are
 * kept as hex, decoded for the call, and results are encoded again for comparison. Refusal takes
 * two forms here: verifying and AEAD opening report it in their result, while a bad X25519
 * exchange throws.
 */
#include "korvane/e2ee/crypto.hpp"

#include <gtest/gtest.h>

#include "korvane/e2ee/mls_error.hpp"
#include "test_util.hpp"

namespace korvane::e2ee::crypto {
namespace {

using test::hex;
using test::unhex;

TEST(Crypto, HkdfMatchesRfc5869) {
  struct Case {
    const char *ikm, *salt, *info;
    std::size_t length;
    const char *prk, *okm;
  };
  // Both cases ask for 42 bytes, more than one 32-byte SHA-256 block, so expansion has to run a
  // second block and cut it to 10 bytes. The second case covers empty salt and info.
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The salt goes first here, although the table lists the input key material first.
    auto prk = hkdf_extract(unhex(c.salt), unhex(c.ikm));
    EXPECT_EQ(hex(prk), c.prk);
    EXPECT_EQ(hex(hkdf_expand(prk, unhex(c.info), c.length)), c.okm);
  }
}

TEST(Crypto, Ed25519MatchesRfc8032) {
  struct Case {
    const char *secret, *pub, *message, *signature;
  };
  // The messages are hex too: the first is empty, the second is the single byte 0x72.
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(ed25519_public(unhex(c.secret))), c.pub);
    EXPECT_EQ(hex(ed25519_sign(unhex(c.secret), unhex(c.message))), c.signature);
    EXPECT_TRUE(ed25519_verify(unhex(c.pub), unhex(c.message), unhex(c.signature)));
    Bytes tampered = unhex(c.signature);
    // Flips one bit and keeps the length at 64 bytes, so the refusal has to come from the
    // signature check itself and not from a length check.
    tampered[5] ^= 1;
    EXPECT_FALSE(ed25519_verify(unhex(c.pub), unhex(c.message), tampered));
  }
  // A public key of one byte instead of 32 must give false, not an exception.
  EXPECT_FALSE(ed25519_verify(unhex("00"), {}, Bytes(64)));
}

TEST(Crypto, X25519MatchesRfc7748) {
  const auto alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(x25519_public(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(x25519_dh(alice, x25519_public(bob)), x25519_dh(bob, x25519_public(alice)));
  // A small-order point gives an all-zero secret, which must be refused.
  EXPECT_THROW(x25519_dh(alice, Bytes(32, 0)), MlsError);
}

TEST(Crypto, AeadRefusesTamperedInput) {
  const Bytes key(16, 1), nonce(12, 2);
  auto ct = aead_seal(key, nonce, unhex("aa"), unhex("0102"));
  EXPECT_EQ(ct.size(), 2u + aead_tag_size);
  EXPECT_EQ(aead_open(key, nonce, unhex("aa"), ct), unhex("0102"));
  // The ciphertext is intact here; only the associated data differs, which the tag covers as well.
  EXPECT_FALSE(aead_open(key, nonce, unhex("ab"), ct));
  // Changes the ciphertext in place, so the checks that need it intact have to come before this.
  ct[0] ^= 1;
  EXPECT_FALSE(aead_open(key, nonce, unhex("aa"), ct));
  // Three bytes cannot even hold the tag, so this must be refused before a plaintext length is
  // worked out from the size.
  EXPECT_FALSE(aead_open(key, nonce, {}, Bytes(3)));
}

}  // namespace
}  // namespace korvane::e2ee::crypto
