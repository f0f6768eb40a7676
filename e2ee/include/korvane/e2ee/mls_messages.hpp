/*
 * Defines the structures members exchange and the byte strings they sign or hash. MlsMessage is
 * the outermost layer: its wire format selects the body, and nested structs write themselves to
 * the same Writer and are read back from the same Reader, so field order must agree in both
 * directions. Several type values are computed from a variant's index instead of being stored,
 * which ties the order of the alternatives to the enum values. Signatures and references cover
 * encodings, so changing an encode method also changes what peers verify.
 */
#pragma once

// The RFC 9420 structures this client reads and writes, each with its TLS encoding. Decoding is
// strict: unknown enumeration values, bad presence bytes and malformed lengths throw CodecError.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "korvane/e2ee/bytes.hpp"
#include "korvane/e2ee/mls_crypto.hpp"
#include "korvane/e2ee/tls_codec.hpp"

namespace korvane::e2ee::mls {

using tls::Reader;
using tls::Writer;

inline constexpr std::uint16_t credential_basic = 1;
inline constexpr std::uint16_t credential_x509 = 2;
inline constexpr std::uint16_t extension_ratchet_tree = 0x0002;

struct Extension {
  std::uint16_t type = 0;
  Bytes data;
  void encode(Writer& w) const;
  static Extension decode(Reader& r);
};

// The type decides which of the two fields below carries data; the other stays empty.
struct Credential {
  std::uint16_t type = credential_basic;
  Bytes identity;                  // basic
  std::vector<Bytes> certificates;  // x509
  void encode(Writer& w) const;
  static Credential decode(Reader& r);
  static Credential basic(ByteView identity) { return Credential{credential_basic, to_bytes(identity), {}}; }
};

struct Capabilities {
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> extensions;
  std::vector<std::uint16_t> proposals;
  std::vector<std::uint16_t> credentials;
  void encode(Writer& w) const;
  static Capabilities decode(Reader& r);
};

// Bounds in seconds since the Unix epoch. With an hour of backdating and 84 days of validity, a
// package made at 10,000,000 runs from 9,996,400 to 17,257,600.
struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
};

// Selects which source-specific field of LeafNode is encoded: the lifetime, the parent hash or
// neither.
enum class LeafNodeSource : std::uint8_t { key_package = 1, update = 2, commit = 3 };

struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource source = LeafNodeSource::key_package;
  Lifetime lifetime;  // key_package source only
  Bytes parent_hash;  // commit source only
  std::vector<Extension> extensions;
  Bytes signature;

  void encode(Writer& w) const;
  static LeafNode decode(Reader& r);
  // LeafNodeTBS; group id and leaf index take part for the update and commit sources.
  Bytes to_be_signed(ByteView group_id, std::uint32_t leaf_index) const;
  // Call this after every other field is set: the signature covers them, so a later change makes
  // verify fail. For the update and commit sources, verify needs the same group id and leaf index
  // as were signed.
  void sign(ByteView signature_private, ByteView group_id, std::uint32_t leaf_index);
  bool verify(ByteView group_id, std::uint32_t leaf_index) const;
};

// Carries two signatures, the leaf node's own and the package's. The outer one covers the finished
// leaf, so the leaf must be signed first.
struct KeyPackage {
  std::uint16_t version = protocol_mls10;
  std::uint16_t cipher_suite = suite_x25519_aes128gcm_sha256_ed25519;
  Bytes init_key;
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;

  void encode(Writer& w) const;
  static KeyPackage decode(Reader& r);
  Bytes to_be_signed() const;
  // Hashes the whole encoded package, signature included, so any changed byte gives another
  // reference. A Welcome names its recipients by this value.
  Bytes ref() const;  // KeyPackageRef
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  // Leaves below this node that do not hold its private key; a secret meant for the whole subtree
  // must also be encrypted to each of them.
  std::vector<std::uint32_t> unmerged_leaves;
  void encode(Writer& w) const;
  static ParentNode decode(Reader& r);
};

using Node = std::variant<LeafNode, ParentNode>;
// Neither alternative stands for a blank node, so a tree has to represent blanks outside this
// type.
void encode_node(Writer& w, const Node& n);
Node decode_node(Reader& r);

struct UpdatePathNode {
  Bytes encryption_key;
  // One ciphertext for each node in the resolution of the sibling subtree, in resolution order,
  // leaving out leaves added by the same commit.
  std::vector<HpkeCiphertext> encrypted_path_secret;
  void encode(Writer& w) const;
  static UpdatePathNode decode(Reader& r);
};

struct UpdatePath {
  LeafNode leaf_node;
  // Ordered from the sender's leaf towards the root.
  std::vector<UpdatePathNode> nodes;
  void encode(Writer& w) const;
  static UpdatePath decode(Reader& r);
};

// The type selects the fields in use: external takes psk_id, resumption takes usage, psk_group_id
// and psk_epoch. Both carry the nonce.
struct PreSharedKeyId {
  std::uint8_t type = 1;  // external 1, resumption 2
  Bytes psk_id;
  std::uint8_t usage = 0;
  Bytes psk_group_id;
  std::uint64_t psk_epoch = 0;
  Bytes psk_nonce;
  void encode(Writer& w) const;
  static PreSharedKeyId decode(Reader& r);
};

enum class ProposalType : std::uint16_t {
  add = 1,
  update = 2,
  remove = 3,
  psk = 4,
  reinit = 5,
  external_init = 6,
  group_context_extensions = 7,
};

struct Add {
  KeyPackage key_package;
  void encode(Writer& w) const { key_package.encode(w); }
  static Add decode(Reader& r) { return Add{KeyPackage::decode(r)}; }
};
struct Update {
  LeafNode leaf_node;
  void encode(Writer& w) const { leaf_node.encode(w); }
  static Update decode(Reader& r) { return Update{LeafNode::decode(r)}; }
};
struct Remove {
  std::uint32_t removed = 0;
  void encode(Writer& w) const { w.u32(removed); }
  static Remove decode(Reader& r) { return Remove{r.u32()}; }
};
struct PreSharedKey {
  PreSharedKeyId psk;
  void encode(Writer& w) const { psk.encode(w); }
  static PreSharedKey decode(Reader& r) { return PreSharedKey{PreSharedKeyId::decode(r)}; }
};
struct ReInit {
  Bytes group_id;
  std::uint16_t version = protocol_mls10;
  std::uint16_t cipher_suite = 0;
  std::vector<Extension> extensions;
  void encode(Writer& w) const;
  static ReInit decode(Reader& r);
};
struct ExternalInit {
  Bytes kem_output;
  void encode(Writer& w) const { w.opaque(kem_output); }
  static ExternalInit decode(Reader& r) { return ExternalInit{r.opaque()}; }
};
struct GroupContextExtensions {
  std::vector<Extension> extensions;
  void encode(Writer& w) const { tls::encode_all(w, extensions); }
  static GroupContextExtensions decode(Reader& r) { return {tls::decode_all<Extension>(r)}; }
};

struct Proposal {
  std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions> content;
  // The alternatives must stay in ProposalType order. Remove is the third, so index 2 gives 3,
  // which is ProposalType::remove; moving one would change the type value of the others.
  ProposalType type() const { return static_cast<ProposalType>(content.index() + 1); }
  void encode(Writer& w) const;
  static Proposal decode(Reader& r);
};

struct ProposalOrRef {
  std::variant<Proposal, Bytes> content;  // by value, or a ProposalRef
  void encode(Writer& w) const;
  static ProposalOrRef decode(Reader& r);
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  // Absence is encoded as a presence byte, which differs from a path with no nodes.
  std::optional<UpdatePath> path;
  void encode(Writer& w) const;
  static Commit decode(Reader& r);
};

enum class WireFormat : std::uint16_t {
  public_message = 1,
  private_message = 2,
  welcome = 3,
  group_info = 4,
  key_package = 5,
};

enum class ContentType : std::uint8_t { application = 1, proposal = 2, commit = 3 };

enum class SenderType : std::uint8_t { member = 1, external = 2, new_member_proposal = 3, new_member_commit = 4 };

struct Sender {
  SenderType type = SenderType::member;
  // Has no meaning for the two new_member types, whose senders have no leaf yet.
  std::uint32_t index = 0;  // leaf index for members, sender index for external senders
  void encode(Writer& w) const;
  static Sender decode(Reader& r);
};

// Its encoding enters the key schedule, so members whose contexts differ in any field derive
// different epoch secrets.
struct GroupContext {
  std::uint16_t version = protocol_mls10;
  std::uint16_t cipher_suite = suite_x25519_aes128gcm_sha256_ed25519;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  void encode(Writer& w) const;
  static GroupContext decode(Reader& r);
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  std::variant<Bytes, Proposal, Commit> content;  // application data, proposal or commit
  // Index 0 is application data and gives 1; a Commit at index 2 gives 3. The variant must keep
  // the order of ContentType.
  ContentType content_type() const { return static_cast<ContentType>(content.index() + 1); }
  void encode(Writer& w) const;
  static FramedContent decode(Reader& r);
  void encode_body(Writer& w) const;  // the content-type-selected part only
  // The body does not identify itself, so the caller must supply the type, which in a
  // PrivateMessage travels outside the ciphertext.
  static decltype(content) decode_body(Reader& r, ContentType type);
};

struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // present for commits only
  // The type is not stored here; pass that of the accompanying content, or the confirmation tag is
  // dropped or misread.
  void encode(Writer& w, ContentType type) const;
  static FramedContentAuthData decode(Reader& r, ContentType type);
};

// FramedContentTBS: what the sender's signature covers. The context takes part for member senders.
Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content, const GroupContext* context);

struct AuthenticatedContent {
  // Part of the signed bytes, so content signed for one wire format does not verify under the
  // other.
  WireFormat wire_format = WireFormat::private_message;
  FramedContent content;
  FramedContentAuthData auth;
  void encode(Writer& w) const;
  static AuthenticatedContent decode(Reader& r);
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only
  void encode(Writer& w) const;
  static PublicMessage decode(Reader& r);
};

// Group id, epoch and content type stay readable so that a receiver can choose its keys before
// decrypting. The sender's leaf is found only after opening encrypted_sender_data.
struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  void encode(Writer& w) const;
  static PrivateMessage decode(Reader& r);
};

struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  // Leaf index of the member who signed; a joiner needs the tree to find the matching signature
  // key.
  std::uint32_t signer = 0;
  Bytes signature;
  void encode(Writer& w) const;
  static GroupInfo decode(Reader& r);
  Bytes to_be_signed() const;
};

struct GroupSecrets {
  Bytes joiner_secret;
  // Set when the commit had a path; the new member derives from it the private keys of the tree
  // nodes it shares with the committer.
  std::optional<Bytes> path_secret;
  std::vector<PreSharedKeyId> psks;
  void encode(Writer& w) const;
  static GroupSecrets decode(Reader& r);
};

struct EncryptedGroupSecrets {
  // Lets a joiner pick its own entry by comparing with the references of the key packages it
  // holds.
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertext encrypted_group_secrets;
  void encode(Writer& w) const;
  static EncryptedGroupSecrets decode(Reader& r);
};

struct Welcome {
  std::uint16_t cipher_suite = suite_x25519_aes128gcm_sha256_ed25519;
  std::vector<EncryptedGroupSecrets> secrets;
  // Encrypted once for all new members, under a key derived from the joiner secret that each entry
  // above delivers.
  Bytes encrypted_group_info;
  void encode(Writer& w) const;
  static Welcome decode(Reader& r);
};

struct MlsMessage {
  std::uint16_t version = protocol_mls10;
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;
  // Body order must match WireFormat: a Welcome at index 2 gives 3.
  WireFormat wire_format() const { return static_cast<WireFormat>(body.index() + 1); }
  void encode(Writer& w) const;
  // Refuses protocol versions other than MLS 1.0.
  static MlsMessage decode(Reader& r);
};

}  // namespace korvane::e2ee::mls
