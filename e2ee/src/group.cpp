/*
 * Keeps one member's state of an MLS group for one epoch and derives the next. create() and join()
 * produce a first state; commit() and process() work on copies of the tree and private keys, and
 * next_epoch() turns those into a new Group, so the old one lasts until the caller replaces it.
 * Sending and opening private messages, in contrast, advance this Group's secret tree in place.
 * serialize() and deserialize() carry the state across restarts.
 */
#include "korvane/e2ee/group.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "korvane/e2ee/crypto.hpp"
#include "korvane/e2ee/framing.hpp"
#include "korvane/e2ee/key_package.hpp"
#include "korvane/e2ee/welcome.hpp"

namespace korvane::e2ee::mls {

namespace {

// Drops private keys of nodes that a commit blanked or cut off.
void forget_stale_keys(TreeKemPrivate& own, const RatchetTree& tree) {
  // The bounds test comes first, so blank() is asked only about nodes that still exist after the
  // tree has shrunk.
  std::erase_if(own.keys, [&](const auto& entry) { return entry.first >= tree.node_count() || tree.blank(entry.first); });
}

Extension ratchet_tree_extension(const RatchetTree& tree) { return Extension{extension_ratchet_tree, tls::encode(tree)}; }

// The lowest node of `sender`'s filtered direct path above `leaf`, as an index into that path.
std::size_t common_ancestor_slot(const std::vector<NodeIndex>& fdp, LeafIndex leaf) {
  // The path runs upwards, so the first match is the lowest. With four leaves, sender 0 and path
  // {1, 3}, leaf 2 is node 4: it is not below node 1 but is below node 3, giving slot 1.
  for (std::size_t k = 0; k < fdp.size(); ++k)
    if (tree::in_subtree(tree::node_of(leaf), fdp[k])) return k;
  throw MlsError("leaf " + std::to_string(leaf) + " is not below the committer's path");
}

}  // namespace

// Needs tree_ and secrets_ of the new epoch in place, because the secret tree is sized by the leaf
// count and seeded with the encryption secret.
void Group::start_epoch(RatchetLimits limits) {
  limits_ = limits;
  secret_tree_.emplace(secrets_.encryption_secret, tree_.leaf_count(), limits);
}

Group Group::create(ByteView group_id, const Signer& signer, std::uint64_t now, RatchetLimits limits) {
  auto enc = crypto::x25519_generate();
  LeafNode leaf;
  leaf.encryption_key = enc.public_key;
  leaf.signature_key = signer.public_key;
  leaf.credential = signer.credential;
  leaf.capabilities = own_capabilities();
  leaf.source = LeafNodeSource::key_package;
  // Starting the lifetime before `now` lets members whose clocks run behind accept the leaf.
  leaf.lifetime = {now - key_package_backdate_seconds, now + key_package_lifetime_seconds};
  // Signing follows once all fields are set. The group id and leaf index arguments are empty and 0
  // because a leaf from a key package is not bound to a group.
  leaf.sign(signer.private_key, {}, 0);

  Group g;
  g.tree_ = RatchetTree(leaf);
  g.own_.leaf = 0;
  g.own_.keys[0] = enc.private_key;
  g.signature_private_ = signer.private_key;
  g.context_.group_id = to_bytes(group_id);
  g.context_.epoch = 0;
  g.context_.tree_hash = g.tree_.tree_hash();
  // There is no earlier epoch to supply an init secret, so random bytes start the key schedule.
  // The tree hash must already be in the context, which is an input here.
  g.secrets_ = derive_epoch_secrets(crypto::random_bytes(hash_size), zero_secret(), zero_secret(), g.context_);
  g.interim_transcript_hash_ =
      interim_transcript_hash({}, confirmation_tag(g.secrets_.confirmation_key, g.context_.confirmed_transcript_hash));
  g.start_epoch(limits);
  return g;
}

// Builds the state from a Welcome and throws at the first check that fails, so no half-joined
// Group is returned. A tree passed by the caller takes precedence over the one inside the
// GroupInfo. The signer's key is read from the tree only after the tree has matched the hash in
// the context.
Group Group::join(const Welcome& welcome, const KeyPackage& key_package, const KeyPackageSecrets& secrets,
                  ByteView signature_private, RatchetLimits limits, const RatchetTree* tree) {
  const GroupSecrets gs = open_group_secrets(welcome, key_package.ref(), secrets.init_private);
  if (!gs.psks.empty()) throw MlsError("Welcome requires pre-shared keys, which are not supported");
  const GroupInfo info = open_group_info(welcome, gs.joiner_secret);
  const GroupContext& ctx = info.group_context;
  if (ctx.version != protocol_mls10 || ctx.cipher_suite != suite_x25519_aes128gcm_sha256_ed25519)
    throw MlsError("Welcome is for another protocol version or cipher suite");

  const Extension* ext = nullptr;
  for (const auto& e : info.extensions)
    if (e.type == extension_ratchet_tree) ext = &e;
  Group g;
  if (tree != nullptr) {
    g.tree_ = *tree;
  } else if (ext != nullptr) {
    g.tree_ = tls::decode<RatchetTree>(ext->data);
  } else {
    throw MlsError("GroupInfo carries no ratchet tree");
  }
  if (g.tree_.tree_hash() != ctx.tree_hash) throw MlsError("ratchet tree does not match the group's tree hash");
  // Lifetimes of leaves already in the tree are not checked: a member who never committed keeps
  // its key-package leaf long after that lifetime ends (RFC 9420 section 7.3 allows skipping).
  g.tree_.validate(ctx.group_id, std::nullopt);

  const LeafNode* signer = g.tree_.leaf(info.signer);
  if (signer == nullptr || !verify_group_info(info, signer->signature_key))
    throw MlsError("GroupInfo signature is invalid");

  std::optional<LeafIndex> own;
  for (LeafIndex i = 0; i < g.tree_.leaf_count(); ++i) {
    // Leaves are compared by their full encoding, so a leaf with the same key but another
    // credential or signature does not count as our own.
    const LeafNode* l = g.tree_.leaf(i);
    if (l != nullptr && tls::encode(*l) == tls::encode(key_package.leaf_node)) own = i;
  }
  if (!own) throw MlsError("own leaf is missing from the ratchet tree");
  g.own_.leaf = *own;
  g.own_.keys[tree::node_of(*own)] = secrets.encryption_private;
  // The path secret belongs to the lowest node on the signer's path that is above our leaf. Each
  // higher secret is derived from the one below, so the loop recovers the private keys up to the
  // end of the path: starting at slot 1 of three, it fills slots 1 and 2. Without a path secret
  // only the leaf key is known.
  if (gs.path_secret) {
    const auto fdp = g.tree_.filtered_direct_path(info.signer);
    Bytes secret = *gs.path_secret;
    for (std::size_t k = common_ancestor_slot(fdp, *own); k < fdp.size(); ++k) {
      g.own_.keys[fdp[k]] = TreeKemPrivate::node_key_pair(secret).private_key;
      secret = derive_secret(secret, "path");
    }
  }
  if (!g.own_.consistent_with(g.tree_)) throw MlsError("Welcome path secret does not match the ratchet tree");

  g.context_ = ctx;
  g.signature_private_ = to_bytes(signature_private);
  g.secrets_ = derive_epoch_secrets_from_joiner(gs.joiner_secret, zero_secret(), ctx);
  // Recomputing the tag from the derived epoch secrets shows that the joiner secret and the signed
  // context belong together.
  if (!equal_constant_time(confirmation_tag(g.secrets_.confirmation_key, ctx.confirmed_transcript_hash),
                           info.confirmation_tag))
    throw MlsError("GroupInfo confirmation tag is invalid");
  g.interim_transcript_hash_ = interim_transcript_hash(ctx.confirmed_transcript_hash, info.confirmation_tag);
  g.start_epoch(limits);
  return g;
}

FramedContent Group::framed(decltype(FramedContent::content) body) const {
  FramedContent c;
  c.group_id = context_.group_id;
  c.epoch = context_.epoch;
  c.sender = Sender{SenderType::member, own_.leaf};
  c.content = std::move(body);
  return c;
}

// Derives the epoch that follows `commit`. The order is fixed: the new tree hash and transcript
// hash go into the context, the secrets are derived from that context, the confirmation tag needs
// the new confirmation key, and the interim hash needs the tag. The tag is returned so that
// commit() can send it and process() can compare it.
std::pair<Group, Bytes> Group::next_epoch(RatchetTree tree, TreeKemPrivate own, const AuthenticatedContent& commit,
                                          ByteView commit_secret) const {
  Group g;
  g.tree_ = std::move(tree);
  g.own_ = std::move(own);
  forget_stale_keys(g.own_, g.tree_);
  g.signature_private_ = signature_private_;
  g.context_ = context_;
  g.context_.epoch = context_.epoch + 1;
  g.context_.tree_hash = g.tree_.tree_hash();
  g.context_.confirmed_transcript_hash = confirmed_transcript_hash(interim_transcript_hash_, commit);
  g.secrets_ = derive_epoch_secrets(secrets_.init_secret, commit_secret, zero_secret(), g.context_);
  Bytes tag = confirmation_tag(g.secrets_.confirmation_key, g.context_.confirmed_transcript_hash);
  g.interim_transcript_hash_ = interim_transcript_hash(g.context_.confirmed_transcript_hash, tag);
  g.start_epoch(limits_);
  return {std::move(g), std::move(tag)};
}

// Prepares the commit, the Welcome for any new members and the following state without changing
// this Group. The caller decides when to switch to `next`.
Group::CommitOutput Group::commit(const std::vector<KeyPackage>& adds, const std::vector<LeafIndex>& removes) const {
  Commit commit;
  RatchetTree tree = tree_;
  // Removals come first, as in process(), so that both sides place new members in the same leaves.
  for (LeafIndex r : removes) {
    if (r == own_.leaf) throw MlsError("a member cannot remove itself");
    tree.remove_leaf(r);
    commit.proposals.push_back(ProposalOrRef{Proposal{Remove{r}}});
  }
  std::vector<LeafIndex> added;
  for (const auto& kp : adds) {
    added.push_back(tree.add_leaf(kp.leaf_node));
    commit.proposals.push_back(ProposalOrRef{Proposal{Add{kp}}});
  }

  // A commit that only adds members needs no path (RFC 9420 section 12.4): without one its cost
  // does not grow with the encryptions a sparse tree would need. Removals and empty commits renew
  // the committer's path.
  std::optional<CreatedPath> created;
  if (!removes.empty() || adds.empty()) {
    GroupContext provisional = context_;
    provisional.epoch = context_.epoch + 1;
    // The added leaves are passed along so that the path is not encrypted to them; they receive
    // their path secret through the Welcome.
    created = create_update_path(tree, own_.leaf, *tree_.leaf(own_.leaf), signature_private_, provisional, added);
    commit.path = created->path;
  }
  tree.check_unique_keys();  // receivers refuse a tree with repeated keys

  // The real confirmation tag depends on the next epoch's keys, and these depend on a transcript
  // hash over this signed commit. So the commit is signed with a zero tag, which the signature
  // does not cover, and the computed tag is set after next_epoch().
  AuthenticatedContent content = sign_content(WireFormat::private_message, framed(std::move(commit)),
                                              signature_private_, context_, Bytes(hash_size, 0));
  // Receivers also use the zero secret for a commit without a path, so both sides derive the same
  // epoch.
  const Bytes commit_secret = created ? created->commit_secret : zero_secret();
  // `tree` is copied here, not moved, because the Welcome below still needs its filtered path.
  auto [next, tag] = next_epoch(tree, created ? created->private_state : own_, content, commit_secret);
  content.auth.confirmation_tag = tag;

  // The commit travels under the current epoch's keys; a copy of the secret tree keeps this
  // Group unchanged.
  SecretTree sending = *secret_tree_;
  CommitOutput out{MlsMessage{protocol_mls10, protect_private(content, sending, secrets_.sender_data_secret)},
                   std::nullopt, std::move(next)};
  if (!adds.empty()) {
    // Describes the new epoch, not the current one, and is signed last, when its fields are filled
    // in.
    GroupInfo info;
    info.group_context = out.next.context_;
    info.extensions.push_back(ratchet_tree_extension(out.next.tree_));
    info.confirmation_tag = tag;
    info.signer = own_.leaf;
    sign_group_info(info, signature_private_);
    const auto fdp = tree.filtered_direct_path(own_.leaf);
    std::vector<NewMember> members;
    for (std::size_t i = 0; i < adds.size(); ++i) {
      GroupSecrets gs;
      gs.joiner_secret = out.next.secrets_.joiner_secret;
      // Each new member gets the secret of the lowest path node above its leaf, from which join()
      // derives the higher ones. A commit that only adds members created no path, so there is
      // nothing to send.
      if (created) gs.path_secret = created->path_secrets.at(common_ancestor_slot(fdp, added[i]));
      // NewMember points into `adds`, which stays alive past the seal_welcome call.
      members.push_back(NewMember{&adds[i], std::move(gs)});
    }
    out.welcome = MlsMessage{protocol_mls10, seal_welcome(info, out.next.secrets_.joiner_secret, members)};
  }
  return out;
}

// Group and epoch are compared before decryption, so a message meant for another state does not
// touch the ratchets.
Group::Handled Group::handle(const MlsMessage& message, std::uint64_t now) {
  const auto* m = std::get_if<PrivateMessage>(&message.body);
  if (m == nullptr) throw MlsError("only private messages are accepted");
  if (m->group_id != context_.group_id) throw MlsError("message belongs to another group");
  if (m->epoch != context_.epoch)
    throw MlsError("message is from epoch " + std::to_string(m->epoch) + ", the group is at epoch " +
                   std::to_string(context_.epoch));
  // With false, a proposal received this way is verified but not stored for later lookup by
  // resolve().
  return process(unprotect_private(*m, *secret_tree_, secrets_.sender_data_secret), now, false);
}

// Proposals from public messages are stored, so a later commit in this epoch can name them by
// hash.
Group::Handled Group::handle_public(const PublicMessage& message, std::uint64_t now) {
  const FramedContent& c = message.content;
  if (c.group_id != context_.group_id) throw MlsError("message belongs to another group");
  if (c.epoch != context_.epoch) throw MlsError("message is from another epoch");
  if (c.sender.type != SenderType::member) throw MlsError("only members' messages are accepted");
  return process(unprotect_public(message, secrets_.membership_key, context_), now, true);
}

// Returns a reference into `p` itself or into proposals_, so it is valid only as long as that
// owner is unchanged.
const Proposal& Group::resolve(const ProposalOrRef& p) const {
  if (const auto* value = std::get_if<Proposal>(&p.content)) return *value;
  auto it = proposals_.find(std::get<Bytes>(p.content));
  if (it == proposals_.end()) throw MlsError("commit refers to an unknown proposal");
  return it->second;
}

// Shared by both message forms after their protection is removed. The signature is checked before
// the content is used. A commit is applied to local copies, so a throw leaves tree_, own_ and the
// epoch secrets as they were.
Group::Handled Group::process(AuthenticatedContent content, std::uint64_t now, bool keep_proposals) {
  const LeafIndex sender = content.content.sender.index;
  const LeafNode* sender_leaf = tree_.leaf(sender);
  if (sender_leaf == nullptr) throw MlsError("message from a blank leaf");
  if (!verify_content(content, sender_leaf->signature_key, context_)) throw MlsError("message signature is invalid");

  if (auto* data = std::get_if<Bytes>(&content.content.content))
    return Application{sender, sender_leaf->credential.identity, std::move(*data)};
  if (const auto* proposal = std::get_if<Proposal>(&content.content.content)) {
    // The key hashes the whole signed message, not just the proposal, so receiving the same
    // message twice stores one entry.
    if (keep_proposals) proposals_[ref_hash("MLS 1.0 Proposal Reference", tls::encode(content))] = *proposal;
    return ProposalReceived{};
  }
  if (sender == own_.leaf) throw MlsError("an own commit is merged from the pending state, not processed");

  const Commit& commit = std::get<Commit>(content.content.content);
  RatchetTree tree = tree_;
  std::vector<LeafIndex> removes;
  // These pointers refer to `content` or proposals_, neither of which changes while the commit is
  // applied.
  std::vector<const KeyPackage*> adds;
  for (const auto& por : commit.proposals) {
    const Proposal* p = &resolve(por);
    if (const auto* r = std::get_if<Remove>(&p->content)) {
      removes.push_back(r->removed);
    } else if (const auto* a = std::get_if<Add>(&p->content)) {
      adds.push_back(&a->key_package);
    } else {
      throw MlsError("proposal type " + std::to_string(static_cast<int>(p->type())) + " is not supported");
    }
  }
  // Removals apply before additions.
  for (LeafIndex r : removes) {
    if (r == sender) throw MlsError("a committer cannot remove itself");
    // This also catches a leaf listed twice, as the first removal has already blanked it.
    if (tree.leaf(r) == nullptr) throw MlsError("removal of a blank leaf");
    tree.remove_leaf(r);
  }
  // A removed member cannot decrypt the new path, so processing ends before the additions and the
  // key derivation.
  if (std::find(removes.begin(), removes.end(), own_.leaf) != removes.end()) return Removed{};
  std::vector<LeafIndex> added;
  for (const KeyPackage* kp : adds) {
    check_key_package(*kp, now);
    added.push_back(tree.add_leaf(kp->leaf_node));
  }

  TreeKemPrivate own = own_;
  Bytes commit_secret = zero_secret();
  if (commit.path) {
    // The sender's new public keys are merged first, because decrypt_update_path is given the
    // updated tree.
    merge_update_path(tree, sender, *commit.path, context_.group_id);
    GroupContext provisional = context_;
    provisional.epoch = context_.epoch + 1;
    commit_secret = decrypt_update_path(tree, own, sender, *commit.path, provisional, added).commit_secret;
  } else if (!removes.empty() || commit.proposals.empty()) {
    throw MlsError("commit without an UpdatePath must only add members");
  } else {
    tree.check_unique_keys();
  }
  auto [next, tag] = next_epoch(std::move(tree), std::move(own), content, commit_secret);
  // A matching tag shows that both sides reached the same transcript and secrets; the new state is
  // returned only after that.
  if (!equal_constant_time(tag, content.auth.confirmation_tag)) throw MlsError("commit confirmation tag is invalid");
  return std::move(next);
}

// Encrypts with the Group's own secret tree, not a copy as in commit(), so each call moves the
// ratchet on. State serialized before a call should not be used for sending after it, since it
// would hand out the same key again.
MlsMessage Group::protect_content(decltype(FramedContent::content) body) {
  auto content = sign_content(WireFormat::private_message, framed(std::move(body)), signature_private_, context_);
  return MlsMessage{protocol_mls10, protect_private(content, *secret_tree_, secrets_.sender_data_secret)};
}

MlsMessage Group::protect(ByteView plaintext) { return protect_content(to_bytes(plaintext)); }
MlsMessage Group::propose(Proposal proposal) { return protect_content(std::move(proposal)); }

// The result depends on this epoch's exporter secret, so members get equal values only while they
// are at the same epoch.
Bytes Group::exporter(std::string_view label, ByteView context, std::size_t length) const {
  return mls_exporter(secrets_.exporter_secret, label, context, length);
}

std::vector<MemberInfo> Group::members() const {
  std::vector<MemberInfo> out;
  for (LeafIndex i = 0; i < tree_.leaf_count(); ++i) {
    // Blank leaves are skipped, so the indices can have gaps: if leaf 1 of three is blank, the
    // result lists 0 and 2.
    if (const LeafNode* l = tree_.leaf(i)) out.push_back(MemberInfo{i, l->credential.identity, l->signature_key});
  }
  return out;
}

namespace {

// Change this number whenever the layout written by serialize() changes, so that deserialize()
// refuses old data instead of misreading it.
constexpr std::uint8_t state_format = 1;

// The epoch secrets in declaration order.
auto secret_fields(EpochSecrets& s) {
  // This order is part of the stored format. The fields are all byte strings, so reordering them
  // would load old state into the wrong secrets without an error.
  return std::array{&s.joiner_secret,   &s.welcome_secret,  &s.epoch_secret,     &s.sender_data_secret,
                    &s.encryption_secret, &s.exporter_secret, &s.external_secret, &s.confirmation_key,
                    &s.membership_key,  &s.resumption_psk,  &s.epoch_authenticator, &s.init_secret};
}

}  // namespace

// The output holds private keys and epoch secrets unencrypted, so whoever stores it must protect
// it. Proposals waiting in proposals_ are not written.
Bytes Group::serialize() const {
  Writer w;
  w.u8(state_format);
  context_.encode(w);
  tree_.encode(w);
  w.u32(own_.leaf);
  w.vector(own_.keys, [](Writer& ww, const auto& entry) {
    ww.u32(entry.first);
    ww.opaque(entry.second);
  });
  w.opaque(signature_private_);
  // secret_fields takes a mutable reference, so this const method passes it a copy.
  EpochSecrets secrets = secrets_;
  for (const Bytes* field : secret_fields(secrets)) w.opaque(*field);
  w.opaque(interim_transcript_hash_);
  secret_tree_->encode(w);
  return w.take();
}

// Reads the fields in exactly the order serialize() writes them.
Group Group::deserialize(ByteView data) {
  Reader r(data);
  if (r.u8() != state_format) throw MlsError("unknown group state format");
  Group g;
  g.context_ = GroupContext::decode(r);
  g.tree_ = RatchetTree::decode(r);
  g.own_.leaf = r.u32();
  for (auto& [node, key] : r.vector([](Reader& rr) {
         auto node = rr.u32();
         return std::pair{node, rr.opaque()};
       }))
    g.own_.keys[node] = std::move(key);
  g.signature_private_ = r.opaque();
  for (Bytes* field : secret_fields(g.secrets_)) *field = r.opaque();
  g.interim_transcript_hash_ = r.opaque();
  g.secret_tree_.emplace(SecretTree::decode(r));
  r.finish();
  // The limits have no field of their own in the stored state; they come back with the secret tree
  // and are needed by next_epoch().
  g.limits_ = g.secret_tree_->limits();
  return g;
}

}  // namespace korvane::e2ee::mls
