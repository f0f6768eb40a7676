/*
 * Checks that freshly made key packages pass validation, that their private halves stay
 * retrievable from the identity until forgotten, and that damaged or unsuitable packages are
 * refused with an exact error text. Packages travel as encoded bytes: creation returns them,
 * validation takes views of them and yields decoded structures, and the reference of a decoded
 * package leads back to its stored secrets.
 */
#include "korvane/e2ee/key_package.hpp"

#include <gtest/gtest.h>

#include <set>

#include "korvane/e2ee/crypto.hpp"

namespace korvane::e2ee {
namespace {

MlsIdentity identity(std::string_view user) { return MlsIdentity::generate(user).value(); }

TEST(KeyPackage, BatchOfTwentyValidatesElsewhere) {
  auto alice = identity("42");
  auto batch = generate_key_packages(alice);
  ASSERT_TRUE(batch) << batch.error().text();
  ASSERT_EQ(batch->size(), 20u);

  // The views borrow the buffers in batch, which must stay alive and unchanged while they are
  // used.
  std::vector<ByteView> views(batch->begin(), batch->end());
  auto valid = validate_key_packages(views);  // as another member would
  ASSERT_TRUE(valid) << valid.error().text();
  // A set drops duplicates, so its final size of 20 proves that no init key was used twice.
  std::set<Bytes, BytesLess> init_keys;
  for (std::size_t i = 0; i < valid->size(); ++i) {
    const auto& kp = (*valid)[i];
    const Bytes& encoded = (*batch)[i];
    EXPECT_EQ(kp.cipher_suite, 0x0001);
    // 7,261,200 seconds are 84 days (7,257,600) plus one hour (3,600).
    EXPECT_EQ(kp.leaf_node.lifetime.not_after - kp.leaf_node.lifetime.not_before, 7'261'200u);
    EXPECT_EQ(kp.leaf_node.credential.identity, to_bytes(std::string_view("42")));
    EXPECT_EQ(kp.leaf_node.signature_key, alice.key_pair().public_key);
    EXPECT_TRUE(kp.extensions.empty());
    init_keys.insert(kp.init_key);
    // The private keys wait in the key store and match the public ones.
    auto own = alice.key_package(kp.ref());
    ASSERT_TRUE(own);
    EXPECT_EQ(crypto::x25519_public(own->secrets.init_private), kp.init_key);
    EXPECT_EQ(crypto::x25519_public(own->secrets.encryption_private), kp.leaf_node.encryption_key);
    EXPECT_EQ(tls::encode(own->key_package), encoded);
    alice.forget_key_package(kp.ref());
    EXPECT_FALSE(alice.key_package(kp.ref()));
  }
  EXPECT_EQ(init_keys.size(), 20u);
  // The signature key must outlive the packages: all of them have been forgotten by now, yet it is
  // still found.
  EXPECT_TRUE(alice.signature_key_pair(alice.key_pair().public_key));
}

TEST(KeyPackage, RefusesBadPackages) {
  auto alice = identity("7");
  const std::uint64_t created = 1'800'000'000;
  // A fixed creation time, also passed to validation, keeps the results independent of the clock.
  const Bytes good = create_key_package(alice, created).value();
  const ByteView good_view(good);
  ASSERT_TRUE(validate_key_package(good_view, created));

  // Changes a decoded copy and encodes it again without signing. The signature therefore no longer
  // fits either, and the cases that expect a more specific text also pin down that those checks
  // report before the signature check does.
  auto modified = [&](auto change) {
    auto kp = tls::decode<mls::KeyPackage>(good);
    change(kp);
    return tls::encode(kp);
  };
  Bytes appended = good;
  appended.push_back(0);
  Bytes flipped_signature = modified([](mls::KeyPackage& kp) { kp.signature[0] ^= 1; });
  Bytes p256_key = modified([](mls::KeyPackage& kp) { kp.leaf_node.signature_key = Bytes(65, 4); });
  Bytes same_keys = modified([](mls::KeyPackage& kp) { kp.init_key = kp.leaf_node.encryption_key; });
  Bytes other_suite = modified([](mls::KeyPackage& kp) { kp.cipher_suite = 2; });

  // The bytes are only a view, so the buffers built above have to outlive the table.
  struct Case {
    const char* name;
    ByteView bytes;
    std::uint64_t now;
    const char* text;
  };
  // The two lifetime cases lie one second beyond either end of the validity period, and the other
  // cases use the creation time so that only their own defect counts.
  const Case cases[] = {
      {"expired", good, created + key_package_lifetime_seconds + 1, "MLS: invalid key package: outside its lifetime"},
      {"not yet valid", good, created - key_package_backdate_seconds - 1,
       "MLS: invalid key package: outside its lifetime"},
      {"appended byte", appended, created, "MLS: unexpected bytes after the end of the value"},
      {"truncated", good_view.first(good.size() - 1), created, "MLS: vector length exceeds the remaining data"},
      {"signature", flipped_signature, created, "MLS: invalid key package: signature is invalid"},
      {"P-256 signature key", p256_key, created, "MLS: invalid key package: signature key is not an Ed25519 key"},
      {"init key reused", same_keys, created, "MLS: invalid key package: init key equals the leaf encryption key"},
      {"other suite", other_suite, created, "MLS: invalid key package: cipher suite 2"},
  };
  for (const auto& c : cases) {
    auto r = validate_key_package(c.bytes, c.now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  // The list stops at the first bad package.
  std::vector<ByteView> list{good_view, ByteView(appended), good_view};
  // The good packages around the bad one do not yield a partial list; the whole call fails with
  // the bad one's error.
  auto r = validate_key_packages(list, created);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "MLS: unexpected bytes after the end of the value");
}

TEST(KeyPackage, NonEd25519IdentityIsRefused) {
  // An ECDSA P-256 identity (scheme 0x0403) cannot sign for cipher suite 0x0001.
  MlsIdentity ecdsa(SignatureKeyPair{0x0403, Bytes(32, 1), Bytes(65, 4)}, view("9"));
  auto one = create_key_package(ecdsa);
  ASSERT_FALSE(one);
  // The identity itself can be constructed, and the refusal comes only when a package is made. The
  // scheme appears in decimal in the text: 0x0403 is 1027.
  EXPECT_EQ(one.error().kind(), E2eeError::Kind::Mls);
  EXPECT_EQ(one.error().text(), "MLS: signature scheme 1027 does not match the cipher suite");
  EXPECT_FALSE(generate_key_packages(ecdsa));
}

}  // namespace
}  // namespace korvane::e2ee
