#pragma once

// The secret tree and its per-sender hash ratchets (RFC 9420 sections 9 and 6.3.2). Secrets are
// erased as soon as they are used; a receiver keeps at most `out_of_order_tolerance` skipped keys
// per ratchet and refuses to jump more than `maximum_forward_distance` generations ahead.

#include <cstdint>
#include <map>

#include "korvane/e2ee/bytes.hpp"
#include "korvane/e2ee/tls_codec.hpp"
#include "korvane/e2ee/tree_math.hpp"

namespace korvane::e2ee::mls {

struct RatchetLimits {
  std::uint32_t out_of_order_tolerance = 5;
  std::uint32_t maximum_forward_distance = 1000;
};

enum class RatchetKind { handshake, application };

struct KeyAndNonce {
  std::uint32_t generation = 0;
  Bytes key;
  Bytes nonce;
};

class SecretTree {
 public:
  SecretTree(ByteView encryption_secret, std::uint32_t leaf_count, RatchetLimits limits = {});

  // The next key of the sender's own ratchet; the ratchet moves on.
  KeyAndNonce next(tree::LeafIndex leaf, RatchetKind kind);
  // The key of one received generation. Each key can be taken once; throws MlsError for a key
  // already used, one too far behind, or one beyond the forward limit.
  KeyAndNonce take(tree::LeafIndex leaf, RatchetKind kind, std::uint32_t generation);
  // Returns a taken key that turned out not to open its message, so a forged message cannot
  // burn it.
  void put_back(tree::LeafIndex leaf, RatchetKind kind, KeyAndNonce key);

  const RatchetLimits& limits() const { return limits_; }

  // The whole state (remaining secrets, ratchet positions, skipped keys) for storage.
  void encode(tls::Writer& w) const;
  static SecretTree decode(tls::Reader& r);

 private:
  SecretTree() = default;
  struct Ratchet {
    Bytes secret;
    std::uint32_t generation = 0;
    std::map<std::uint32_t, KeyAndNonce> skipped;
  };
  Ratchet& ratchet(tree::LeafIndex leaf, RatchetKind kind);
  static KeyAndNonce derive(Ratchet& r);  // key for r.generation, then advances r

  std::uint32_t leaf_count_ = 0;
  RatchetLimits limits_;
  std::map<tree::NodeIndex, Bytes> secrets_;
  std::map<tree::LeafIndex, Ratchet> handshake_;
  std::map<tree::LeafIndex, Ratchet> application_;
};

// Key and nonce that protect SenderData, from the first Nh bytes of the content ciphertext.
Bytes sender_data_key(ByteView sender_data_secret, ByteView ciphertext);
Bytes sender_data_nonce(ByteView sender_data_secret, ByteView ciphertext);

}  // namespace korvane::e2ee::mls
