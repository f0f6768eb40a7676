// The MLS working group's vectors for tree math, the labelled functions, message syntax and the
// public ratchet tree.

#include <gtest/gtest.h>

#include "korvane/e2ee/mls_crypto.hpp"
#include "korvane/e2ee/mls_messages.hpp"
#include "korvane/e2ee/ratchet_tree.hpp"
#include "korvane/e2ee/tree_math.hpp"
#include "test_util.hpp"
#include "vectors.hpp"

namespace korvane::e2ee::mls {
namespace {

using test::hex_field;
using test::str_field;
using test::u64_field;

// The vectors write null where a node has no such relative, which becomes an empty optional and so
// can be compared directly with the computed side.
std::optional<std::uint32_t> opt_u32(const test::Json& v) {
  if (v.is_null()) return std::nullopt;
  return static_cast<std::uint32_t>(v.as_u64());
}

TEST(MlsVectors, TreeMath) {
  for (const auto& v : test::load_vectors("tree-math.json", false)) {
    const auto n = static_cast<std::uint32_t>(u64_field(v, "n_leaves"));
    // Fatal on mismatch, because the loop below uses the computed width to index the vector's
    // arrays. Four leaves, for example, give 7 nodes with the root at 3.
    ASSERT_EQ(tree::node_width(n), u64_field(v, "n_nodes"));
    ASSERT_EQ(tree::root(n), u64_field(v, "root"));
    const auto& left = test::field(v, "left").as_array();
    const auto& right = test::field(v, "right").as_array();
    const auto& parent = test::field(v, "parent").as_array();
    const auto& sibling = test::field(v, "sibling").as_array();
    for (std::uint32_t i = 0; i < tree::node_width(n); ++i) {
      const bool leaf = tree::is_leaf(i);
      const bool is_root = i == tree::root(n);
      // The tree functions are called only where the relation exists: a leaf has no children and
      // the root has neither parent nor sibling. With four leaves, node 1 has children 0 and 2,
      // parent 3 and sibling 5.
      EXPECT_EQ(leaf ? std::nullopt : std::optional(tree::left(i)), opt_u32(left[i])) << n << " " << i;
      EXPECT_EQ(leaf ? std::nullopt : std::optional(tree::right(i)), opt_u32(right[i])) << n << " " << i;
      EXPECT_EQ(is_root ? std::nullopt : std::optional(tree::parent(i)), opt_u32(parent[i])) << n << " " << i;
      EXPECT_EQ(is_root ? std::nullopt : std::optional(tree::sibling(i)), opt_u32(sibling[i])) << n << " " << i;
    }
  }
}

TEST(MlsVectors, CryptoBasics) {
  for (const auto& v : test::load_vectors("crypto-basics.json")) {
    const auto& rh = test::field(v, "ref_hash");
    EXPECT_EQ(ref_hash(str_field(rh, "label"), hex_field(rh, "value")), hex_field(rh, "out"));

    const auto& ewl = test::field(v, "expand_with_label");
    EXPECT_EQ(expand_with_label(hex_field(ewl, "secret"), str_field(ewl, "label"), hex_field(ewl, "context"),
                                u64_field(ewl, "length")),
              hex_field(ewl, "out"));

    const auto& ds = test::field(v, "derive_secret");
    EXPECT_EQ(derive_secret(hex_field(ds, "secret"), str_field(ds, "label")), hex_field(ds, "out"));

    const auto& dts = test::field(v, "derive_tree_secret");
    EXPECT_EQ(derive_tree_secret(hex_field(dts, "secret"), str_field(dts, "label"),
                                 static_cast<std::uint32_t>(u64_field(dts, "generation")), u64_field(dts, "length")),
              hex_field(dts, "out"));

    const auto& swl = test::field(v, "sign_with_label");
    const auto pub = hex_field(swl, "pub");
    const auto label = str_field(swl, "label");
    const auto content = hex_field(swl, "content");
    EXPECT_TRUE(verify_with_label(pub, label, content, hex_field(swl, "signature")));
    // Our own signature is judged by verification, not by comparing its bytes with the vector's.
    EXPECT_TRUE(verify_with_label(pub, label, content, sign_with_label(hex_field(swl, "priv"), label, content)));
    // The label is part of what is signed, so a signature made for one purpose must not verify
    // under another label.
    EXPECT_FALSE(verify_with_label(pub, label + "x", content, hex_field(swl, "signature")));

    const auto& enc = test::field(v, "encrypt_with_label");
    const auto priv = hex_field(enc, "priv");
    const auto elabel = str_field(enc, "label");
    const auto ctx = hex_field(enc, "context");
    EXPECT_EQ(decrypt_with_label(priv, elabel, ctx, hex_field(enc, "kem_output"), hex_field(enc, "ciphertext")),
              hex_field(enc, "plaintext"));
    // The result is opened with the vector's private key instead of being compared with the
    // vector's ciphertext, because HPKE sealing normally draws a fresh ephemeral key and gives
    // different bytes each time.
    auto mine = encrypt_with_label(hex_field(enc, "pub"), elabel, ctx, hex_field(enc, "plaintext"));
    EXPECT_EQ(decrypt_with_label(priv, elabel, ctx, mine.kem_output, mine.ciphertext), hex_field(enc, "plaintext"));
    EXPECT_THROW(decrypt_with_label(priv, elabel + "x", ctx, mine.kem_output, mine.ciphertext), MlsError);
  }
}

TEST(MlsVectors, Deserialization) {
  for (const auto& v : test::load_vectors("deserialization.json", false)) {
    const auto header = hex_field(v, "vlbytes_header");
    // The reader must consume the header exactly, and the writer must choose the same width for
    // the same length. A length of 63 fits the single byte 3f, while 64 needs the two bytes 40 40.
    tls::Reader r(header);
    EXPECT_EQ(r.varint(), u64_field(v, "length"));
    EXPECT_TRUE(r.empty());
    tls::Writer w;
    w.varint(u64_field(v, "length"));
    EXPECT_EQ(w.bytes(), header);
  }
}

// Decodes the field as T and demands the identical bytes back, which catches fields that are
// dropped, reordered or written in another form. The fatal assertion leaves only this helper, so
// the calling test goes on with its next check.
template <typename T>
void expect_round_trip(const test::Json& v, std::string_view key) {
  const auto bytes = hex_field(v, key);
  // Declared outside the assertion, whose macro wraps its statement in a block of its own.
  Bytes again;
  ASSERT_NO_THROW(again = tls::encode(tls::decode<T>(bytes))) << key;
  EXPECT_EQ(again, bytes) << key;
}

// For values wrapped in an MLSMessage: besides the round trip, the wire format in the header and
// the type held in the body must both fit. If decoding fails, the round trip records it first, and
// the exception from the next decode then ends the test.
template <typename T>
void expect_message(const test::Json& v, std::string_view key, WireFormat format) {
  expect_round_trip<MlsMessage>(v, key);
  EXPECT_EQ(tls::decode<MlsMessage>(hex_field(v, key)).wire_format(), format) << key;
  EXPECT_TRUE(std::holds_alternative<T>(tls::decode<MlsMessage>(hex_field(v, key)).body));
}

TEST(MlsVectors, Messages) {
  for (const auto& v : test::load_vectors("messages.json", false)) {
    expect_message<Welcome>(v, "mls_welcome", WireFormat::welcome);
    expect_message<GroupInfo>(v, "mls_group_info", WireFormat::group_info);
    expect_message<KeyPackage>(v, "mls_key_package", WireFormat::key_package);
    // These fields are bare structures without the MLSMessage header, so they are decoded directly
    // as their own type.
    expect_round_trip<RatchetTree>(v, "ratchet_tree");
    expect_round_trip<GroupSecrets>(v, "group_secrets");
    expect_round_trip<Add>(v, "add_proposal");
    expect_round_trip<Update>(v, "update_proposal");
    expect_round_trip<Remove>(v, "remove_proposal");
    expect_round_trip<PreSharedKey>(v, "pre_shared_key_proposal");
    expect_round_trip<ReInit>(v, "re_init_proposal");
    expect_round_trip<ExternalInit>(v, "external_init_proposal");
    expect_round_trip<GroupContextExtensions>(v, "group_context_extensions_proposal");
    expect_round_trip<Commit>(v, "commit");
    expect_message<PublicMessage>(v, "public_message_application", WireFormat::public_message);
    expect_message<PublicMessage>(v, "public_message_proposal", WireFormat::public_message);
    expect_message<PublicMessage>(v, "public_message_commit", WireFormat::public_message);
    expect_message<PrivateMessage>(v, "private_message", WireFormat::private_message);

    // One byte more after a complete message is refused.
    auto longer = hex_field(v, "mls_key_package");
    longer.push_back(0);
    EXPECT_THROW(tls::decode<MlsMessage>(longer), CodecError);
  }
}

TEST(MlsVectors, TreeValidation) {
  for (const auto& v : test::load_vectors("tree-validation.json")) {
    const auto t = tls::decode<RatchetTree>(hex_field(v, "tree"));
    const auto& resolutions = test::field(v, "resolutions").as_array();
    const auto& hashes = test::field(v, "tree_hashes").as_array();
    // Fatal on mismatch, since both arrays are indexed by node number up to the tree's own node
    // count.
    ASSERT_EQ(resolutions.size(), t.node_count());
    for (NodeIndex n = 0; n < t.node_count(); ++n) {
      // The vectors are compared element by element, so the order of the nodes in a resolution
      // counts as well as their selection.
      std::vector<NodeIndex> want;
      for (const auto& x : resolutions[n].as_array()) want.push_back(static_cast<NodeIndex>(x.as_u64()));
      EXPECT_EQ(t.resolution(n), want) << n;
      EXPECT_EQ(t.tree_hash(n), from_hex(hashes[n].as_string())) << n;
    }
    EXPECT_TRUE(t.parent_hashes_valid());
    EXPECT_NO_THROW(t.validate(hex_field(v, "group_id"), std::nullopt));
    // The signatures bind the group: another group id fails.
    EXPECT_THROW(t.validate(test::unhex("00"), std::nullopt), MlsError);
  }
}

TEST(MlsVectors, TreeOperations) {
  for (const auto& v : test::load_vectors("tree-operations.json")) {
    auto t = tls::decode<RatchetTree>(hex_field(v, "tree_before"));
    // Checked before the change, so that a decoding or hashing fault is not mistaken for a fault
    // in the operation.
    EXPECT_EQ(t.tree_hash(), hex_field(v, "tree_hash_before"));
    const auto proposal = tls::decode<Proposal>(hex_field(v, "proposal"));
    const auto sender = static_cast<LeafIndex>(u64_field(v, "proposal_sender"));
    // Only an update needs the sender, whose own leaf it replaces. An add leaves the choice of the
    // leaf to the tree, and a remove names its leaf in the proposal.
    if (const auto* add = std::get_if<Add>(&proposal.content)) {
      t.add_leaf(add->key_package.leaf_node);
    } else if (const auto* update = std::get_if<Update>(&proposal.content)) {
      t.update_leaf(sender, update->leaf_node);
    } else if (const auto* remove = std::get_if<Remove>(&proposal.content)) {
      t.remove_leaf(remove->removed);
    } else {
      // Leaves the whole test, so the remaining vectors are not run after an unexpected type.
      FAIL() << "unexpected proposal type";
    }
    // Comparing the encoding as well as the hash shows directly whether the tree ended up with the
    // right nodes and the right length.
    EXPECT_EQ(tls::encode(t), hex_field(v, "tree_after"));
    EXPECT_EQ(t.tree_hash(), hex_field(v, "tree_hash_after"));
  }
}

}  // namespace
}  // namespace korvane::e2ee::mls

namespace korvane::e2ee::mls {
namespace {

// Truncated and bit-flipped messages decode or fail with CodecError; nothing else escapes.
TEST(MlsCodec, MangledInputFailsCleanly) {
  // One vector is enough here: every prefix of each message is decoded, so the work grows with the
  // square of the message size.
  const auto v = test::load_vectors("messages.json", false).front();
  for (const char* key : {"mls_welcome", "mls_group_info", "mls_key_package", "public_message_commit", "private_message"}) {
    const Bytes good = hex_field(v, key);
    // Stops one short of the full size, so each input is a proper prefix, starting with the empty
    // one, and has to be refused.
    for (std::size_t n = 0; n < good.size(); ++n) {
      EXPECT_THROW(tls::decode<MlsMessage>(ByteView(good).first(n)), CodecError) << key << " " << n;
    }
    // Flips one bit in every third byte. The bit moves with the position, so byte 3 is changed by
    // 0x08 and byte 9 by 0x02, and 24 bytes are enough to reach all eight bit positions.
    for (std::size_t i = 0; i < good.size(); i += 3) {
      Bytes bad = good;
      bad[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
      // Both outcomes are accepted, because a flipped bit inside opaque data such as a ciphertext
      // still decodes. Any other exception type leaves the try block and fails the test.
      try {
        (void)tls::decode<MlsMessage>(bad);
      } catch (const CodecError&) {
      }
    }
  }
  const Bytes tree = hex_field(v, "ratchet_tree");
  for (std::size_t i = 0; i < tree.size(); i += 5) {
    Bytes bad = tree;
    bad[i] ^= 0x41;
    try {
      // A damaged tree that still decodes goes on through hashing and validation, since those walk
      // the node structure and may meet damage the decoder cannot see.
      auto t = tls::decode<RatchetTree>(bad);
      t.tree_hash();
      (void)t.parent_hashes_valid();
      t.validate(test::unhex("00"), std::nullopt);
    } catch (const MlsError&) {
    }
  }
}

}  // namespace
}  // namespace korvane::e2ee::mls
