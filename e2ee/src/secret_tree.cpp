/*
 * Turns one encryption secret into a separate key and nonce for each sender and message. Secrets
 * are split down a binary tree on demand; the first use of a leaf replaces its secret with a
 * handshake and an application ratchet, which then yield one key per generation. next() draws the
 * following generation, take() a chosen one, and put_back() returns a key that was taken. Secrets
 * are erased or overwritten once their successors exist, so drawing a key changes state that
 * encode() and decode() must carry in full.
 */
#include "korvane/e2ee/secret_tree.hpp"

#include <string>

#include "korvane/e2ee/mls_crypto.hpp"
#include "korvane/e2ee/mls_error.hpp"

namespace korvane::e2ee::mls {

SecretTree::SecretTree(ByteView encryption_secret, std::uint32_t leaf_count, RatchetLimits limits)
    : leaf_count_(leaf_count), limits_(limits) {
  secrets_[tree::root(leaf_count)] = to_bytes(encryption_secret);
}

SecretTree::Ratchet& SecretTree::ratchet(tree::LeafIndex leaf, RatchetKind kind) {
  // Both maps gain their entry for a leaf in the same call, so finding the leaf in one map means
  // its tree secret has already been spent.
  auto& ratchets = kind == RatchetKind::handshake ? handshake_ : application_;
  if (auto it = ratchets.find(leaf); it != ratchets.end()) return it->second;
  if (leaf >= leaf_count_) throw MlsError("sender leaf " + std::to_string(leaf) + " is outside the tree");

  // Walk down from the root, splitting each secret into its children and erasing it.
  const tree::NodeIndex target = tree::node_of(leaf);
  auto path = tree::direct_path(target, leaf_count_);
  // direct_path() runs upwards, so it is walked in reverse to start at the root. With 4 leaves and
  // target node 4 the path is 5, 3: node 3 is split into 1 and 5, then 5 into 4 and 6. Nodes 1 and
  // 6 stay behind for later leaves.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    auto found = secrets_.find(*it);
    // An ancestor that is absent was split by an earlier walk, and its children already hold what
    // is needed.
    if (found == secrets_.end()) continue;
    secrets_[tree::left(*it)] = expand_with_label(found->second, "tree", view("left"), hash_size);
    secrets_[tree::right(*it)] = expand_with_label(found->second, "tree", view("right"), hash_size);
    // The parent goes only after both children are derived from it. The iterator is used across
    // two insertions, so the container must keep iterators valid when it grows.
    secrets_.erase(found);
  }
  auto leaf_secret = secrets_.find(target);
  if (leaf_secret == secrets_.end()) throw MlsError("secret of leaf " + std::to_string(leaf) + " is gone");
  // Both ratchets are seeded now, whichever kind was asked for, because the leaf secret they come
  // from is erased right after.
  handshake_[leaf].secret = expand_with_label(leaf_secret->second, "handshake", {}, hash_size);
  application_[leaf].secret = expand_with_label(leaf_secret->second, "application", {}, hash_size);
  secrets_.erase(leaf_secret);
  return ratchets.at(leaf);
}

// Key, nonce and next secret all come from the current secret, so the secret must be overwritten
// last. Generation UINT32_MAX is refused before use, which keeps the counter from wrapping to 0.
KeyAndNonce SecretTree::derive(Ratchet& r) {
  if (r.generation == UINT32_MAX) throw MlsError("sender ratchet exhausted");
  KeyAndNonce out;
  out.generation = r.generation;
  out.key = derive_tree_secret(r.secret, "key", r.generation, key_size);
  out.nonce = derive_tree_secret(r.secret, "nonce", r.generation, nonce_size);
  r.secret = derive_tree_secret(r.secret, "secret", r.generation, hash_size);
  ++r.generation;
  return out;
}

KeyAndNonce SecretTree::next(tree::LeafIndex leaf, RatchetKind kind) { return derive(ratchet(leaf, kind)); }

// Asking for generation 5 while the ratchet stands at 2 derives 2, 3 and 4 into the skipped store,
// returns 5 and leaves the ratchet at 6. With a tolerance of 2, generation 2 is then dropped and 3
// and 4 are kept for late messages.
KeyAndNonce SecretTree::take(tree::LeafIndex leaf, RatchetKind kind, std::uint32_t generation) {
  Ratchet& r = ratchet(leaf, kind);
  if (generation < r.generation) {
    auto it = r.skipped.find(generation);
    if (it == r.skipped.end())
      throw MlsError("secret-tree generation " + std::to_string(generation) + " was already used or is too old");
    KeyAndNonce out = std::move(it->second);
    // A stored key is handed out once; asking again for the same generation throws unless
    // put_back() restored it.
    r.skipped.erase(it);
    return out;
  }
  // The subtraction cannot wrap, as smaller generations were handled above. The limit bounds how
  // many derivations one call may trigger.
  if (generation - r.generation > limits_.maximum_forward_distance)
    throw MlsError("secret-tree generation " + std::to_string(generation) + " is beyond the forward limit");
  while (r.generation < generation) {
    KeyAndNonce skipped = derive(r);
    r.skipped.emplace(skipped.generation, std::move(skipped));
  }
  KeyAndNonce out = derive(r);
  // Keep only the skipped keys at most `out_of_order_tolerance` generations behind this one.
  while (!r.skipped.empty() && r.skipped.begin()->first + limits_.out_of_order_tolerance < generation)
    r.skipped.erase(r.skipped.begin());
  return out;
}

void SecretTree::put_back(tree::LeafIndex leaf, RatchetKind kind, KeyAndNonce key) {
  Ratchet& r = ratchet(leaf, kind);
  // Same horizon as the pruning in take(): the last generation drawn is r.generation - 1, so with
  // a tolerance of 2 and the ratchet at 10, generation 7 is still stored and 6 is dropped.
  if (key.generation + limits_.out_of_order_tolerance + 1 >= r.generation) r.skipped.emplace(key.generation, std::move(key));
}

namespace {

void encode_key(tls::Writer& w, const KeyAndNonce& k) {
  w.u32(k.generation);
  w.opaque(k.key);
  w.opaque(k.nonce);
}

KeyAndNonce decode_key(tls::Reader& r) {
  KeyAndNonce k;
  k.generation = r.u32();
  k.key = r.opaque();
  k.nonce = r.opaque();
  return k;
}

}  // namespace

void SecretTree::encode(tls::Writer& w) const {
  w.u32(leaf_count_);
  w.u32(limits_.out_of_order_tolerance);
  w.u32(limits_.maximum_forward_distance);
  w.vector(secrets_, [](tls::Writer& ww, const auto& entry) {
    ww.u32(entry.first);
    ww.opaque(entry.second);
  });
  // The handshake map is written before the application map, and decode() must read them in that
  // order since nothing in the data tells them apart.
  for (const auto* ratchets : {&handshake_, &application_}) {
    w.vector(*ratchets, [](tls::Writer& ww, const auto& entry) {
      ww.u32(entry.first);
      ww.opaque(entry.second.secret);
      ww.u32(entry.second.generation);
      ww.vector(entry.second.skipped, [](tls::Writer& w3, const auto& skipped) { encode_key(w3, skipped.second); });
    });
  }
}

SecretTree SecretTree::decode(tls::Reader& r) {
  SecretTree t;
  t.leaf_count_ = r.u32();
  t.limits_.out_of_order_tolerance = r.u32();
  t.limits_.maximum_forward_distance = r.u32();
  for (auto& [node, secret] : r.vector([](tls::Reader& rr) {
         auto node = rr.u32();
         return std::pair{node, rr.opaque()};
       }))
    t.secrets_[node] = std::move(secret);
  for (auto* ratchets : {&t.handshake_, &t.application_}) {
    auto entries = r.vector([](tls::Reader& rr) {
      auto leaf = rr.u32();
      Ratchet ratchet;
      ratchet.secret = rr.opaque();
      ratchet.generation = rr.u32();
      // Only the key records are stored; the map key is rebuilt from the generation inside each
      // one.
      for (auto& k : rr.vector([](tls::Reader& r3) { return decode_key(r3); }))
        ratchet.skipped.emplace(k.generation, std::move(k));
      return std::pair{leaf, std::move(ratchet)};
    });
    for (auto& [leaf, ratchet] : entries) (*ratchets)[leaf] = std::move(ratchet);
  }
  return t;
}

namespace {
// Takes at most hash_size bytes from the front; a shorter ciphertext is used whole.
ByteView sample(ByteView ciphertext) { return ciphertext.first(std::min(ciphertext.size(), hash_size)); }
}  // namespace

Bytes sender_data_key(ByteView sender_data_secret, ByteView ciphertext) {
  return expand_with_label(sender_data_secret, "key", sample(ciphertext), key_size);
}

Bytes sender_data_nonce(ByteView sender_data_secret, ByteView ciphertext) {
  return expand_with_label(sender_data_secret, "nonce", sample(ciphertext), nonce_size);
}

}  // namespace korvane::e2ee::mls
