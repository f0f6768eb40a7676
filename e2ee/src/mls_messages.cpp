/*
 * Converts MLS structures to and from their byte form and builds the byte strings that are signed
 * or hashed. Encoders write fields in a fixed order and decoders read them in that order, with a
 * tag or an earlier field deciding which optional parts follow. MlsMessage is the outer wrapper:
 * its version and wire format select the body, whose nested parts are decoded from the same
 * Reader. Signing and encoding share the routines that write the signed fields, so a change of
 * layout affects both.
 */
#include "korvane/e2ee/mls_messages.hpp"

#include <string>

namespace korvane::e2ee::mls {

namespace {

void encode_u16s(Writer& w, const std::vector<std::uint16_t>& v) {
  w.vector(v, [](Writer& ww, std::uint16_t x) { ww.u16(x); });
}
std::vector<std::uint16_t> decode_u16s(Reader& r) {
  return r.vector([](Reader& rr) { return rr.u16(); });
}

[[noreturn]] void bad(const std::string& what) { throw CodecError(what); }

// The range is tested before the cast, and both bounds are inclusive. With lo 1 and hi 3, a value
// of 0 or 4 throws and 2 becomes the enumerator. This suits only enums whose values have no gaps.
template <typename E>
E checked_enum(std::uint64_t v, std::uint64_t lo, std::uint64_t hi, const char* what) {
  if (v < lo || v > hi) bad(std::string("unknown ") + what + " " + std::to_string(v));
  return static_cast<E>(v);
}

}  // namespace

void Extension::encode(Writer& w) const {
  w.u16(type);
  w.opaque(data);
}
// The type is not checked and the data stays as raw bytes, so an extension unknown to this code
// survives decoding and re-encoding unchanged. Signatures over the enclosing structure depend on
// that.
Extension Extension::decode(Reader& r) {
  Extension e;
  e.type = r.u16();
  e.data = r.opaque();
  return e;
}

void Credential::encode(Writer& w) const {
  w.u16(type);
  if (type == credential_basic) {
    w.opaque(identity);
  } else if (type == credential_x509) {
    w.vector(certificates, [](Writer& ww, const Bytes& c) { ww.opaque(c); });
  } else {
    // The type has already been written at this point, so after the throw the writer holds a
    // partial credential and its contents must be dropped.
    bad("unsupported credential type");
  }
}
Credential Credential::decode(Reader& r) {
  Credential c;
  c.type = r.u16();
  if (c.type == credential_basic) {
    c.identity = r.opaque();
  } else if (c.type == credential_x509) {
    c.certificates = r.vector([](Reader& rr) { return rr.opaque(); });
  } else {
    // No overall length precedes the body, so a credential of an unfamiliar type cannot be stepped
    // over and decoding has to stop.
    bad("unsupported credential type " + std::to_string(c.type));
  }
  return c;
}

void Capabilities::encode(Writer& w) const {
  encode_u16s(w, versions);
  encode_u16s(w, cipher_suites);
  encode_u16s(w, extensions);
  encode_u16s(w, proposals);
  encode_u16s(w, credentials);
}
// The ids are kept as plain numbers without comparing them to known values, so a peer may
// advertise features this code does not implement.
Capabilities Capabilities::decode(Reader& r) {
  Capabilities c;
  c.versions = decode_u16s(r);
  c.cipher_suites = decode_u16s(r);
  c.extensions = decode_u16s(r);
  c.proposals = decode_u16s(r);
  c.credentials = decode_u16s(r);
  return c;
}

namespace {
// The LeafNode fields before the signature.
void encode_leaf_content(Writer& w, const LeafNode& n) {
  w.opaque(n.encryption_key);
  w.opaque(n.signature_key);
  n.credential.encode(w);
  n.capabilities.encode(w);
  // The source byte tells the decoder what follows: a lifetime, nothing, or a parent hash.
  // LeafNode::decode() has to branch in the same way, or the extensions would be read from the
  // wrong offset.
  w.u8(static_cast<std::uint8_t>(n.source));
  switch (n.source) {
    case LeafNodeSource::key_package:
      w.u64(n.lifetime.not_before);
      w.u64(n.lifetime.not_after);
      break;
    case LeafNodeSource::update:
      break;
    case LeafNodeSource::commit:
      w.opaque(n.parent_hash);
      break;
  }
  tls::encode_all(w, n.extensions);
}
}  // namespace

// Everything before the signature comes from the routine that to_be_signed() also uses, so the
// signed bytes cannot differ from the encoded ones.
void LeafNode::encode(Writer& w) const {
  encode_leaf_content(w, *this);
  w.opaque(signature);
}

LeafNode LeafNode::decode(Reader& r) {
  LeafNode n;
  n.encryption_key = r.opaque();
  n.signature_key = r.opaque();
  n.credential = Credential::decode(r);
  n.capabilities = Capabilities::decode(r);
  n.source = checked_enum<LeafNodeSource>(r.u8(), 1, 3, "leaf node source");
  if (n.source == LeafNodeSource::key_package) {
    n.lifetime.not_before = r.u64();
    n.lifetime.not_after = r.u64();
  } else if (n.source == LeafNodeSource::commit) {
    n.parent_hash = r.opaque();
  }
  n.extensions = tls::decode_all<Extension>(r);
  n.signature = r.opaque();
  return n;
}

Bytes LeafNode::to_be_signed(ByteView group_id, std::uint32_t leaf_index) const {
  Writer w;
  encode_leaf_content(w, *this);
  // A leaf in a key package is signed before it has a place in a group, so it cannot name one.
  // Update and commit leaves are bound to both values: a leaf signed for index 2 does not verify
  // at index 3.
  if (source != LeafNodeSource::key_package) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
  return w.take();
}

// Call this after the other fields are set, since a later change to them makes verify() fail. For
// a key_package leaf the group id and index have no effect on the result.
void LeafNode::sign(ByteView signature_private, ByteView group_id, std::uint32_t leaf_index) {
  signature = sign_with_label(signature_private, "LeafNodeTBS", to_be_signed(group_id, leaf_index));
}

// Checks against the key carried in the leaf itself. Success shows that the holder of that key
// signed the leaf, not that the key belongs to the identity in the credential.
bool LeafNode::verify(ByteView group_id, std::uint32_t leaf_index) const {
  return verify_with_label(signature_key, "LeafNodeTBS", to_be_signed(group_id, leaf_index), signature);
}

void KeyPackage::encode(Writer& w) const {
  // The signed bytes go in without a length prefix, because decode() reads the version straight
  // from the start.
  w.raw(to_be_signed());
  w.opaque(signature);
}

KeyPackage KeyPackage::decode(Reader& r) {
  KeyPackage k;
  k.version = r.u16();
  k.cipher_suite = r.u16();
  k.init_key = r.opaque();
  k.leaf_node = LeafNode::decode(r);
  k.extensions = tls::decode_all<Extension>(r);
  k.signature = r.opaque();
  return k;
}

Bytes KeyPackage::to_be_signed() const {
  Writer w;
  w.u16(version);
  w.u16(cipher_suite);
  w.opaque(init_key);
  // The leaf is included together with its own signature, so it must be signed before the package
  // is.
  leaf_node.encode(w);
  tls::encode_all(w, extensions);
  return w.take();
}

// The hash covers the signature too, so signing again with a different result changes the
// reference.
Bytes KeyPackage::ref() const { return ref_hash("MLS 1.0 KeyPackage Reference", tls::encode(*this)); }

void ParentNode::encode(Writer& w) const {
  w.opaque(encryption_key);
  w.opaque(parent_hash);
  w.vector(unmerged_leaves, [](Writer& ww, std::uint32_t x) { ww.u32(x); });
}
ParentNode ParentNode::decode(Reader& r) {
  ParentNode p;
  p.encryption_key = r.opaque();
  p.parent_hash = r.opaque();
  p.unmerged_leaves = r.vector([](Reader& rr) { return rr.u32(); });
  return p;
}

void encode_node(Writer& w, const Node& n) {
  // The variant index gives the type byte, which makes the order of alternatives in Node part of
  // the wire format. LeafNode must stay first and ParentNode second, to match 1 and 2 in
  // decode_node().
  w.u8(static_cast<std::uint8_t>(n.index() + 1));
  std::visit([&](const auto& x) { x.encode(w); }, n);
}
Node decode_node(Reader& r) {
  switch (r.u8()) {
    case 1:
      return LeafNode::decode(r);
    case 2:
      return ParentNode::decode(r);
    default:
      bad("unknown node type");
  }
}

void UpdatePathNode::encode(Writer& w) const {
  w.opaque(encryption_key);
  tls::encode_all(w, encrypted_path_secret);
}
UpdatePathNode UpdatePathNode::decode(Reader& r) {
  UpdatePathNode n;
  n.encryption_key = r.opaque();
  n.encrypted_path_secret = tls::decode_all<HpkeCiphertext>(r);
  return n;
}

void UpdatePath::encode(Writer& w) const {
  leaf_node.encode(w);
  tls::encode_all(w, nodes);
}
UpdatePath UpdatePath::decode(Reader& r) {
  UpdatePath p;
  p.leaf_node = LeafNode::decode(r);
  p.nodes = tls::decode_all<UpdatePathNode>(r);
  return p;
}

void PreSharedKeyId::encode(Writer& w) const {
  w.u8(type);
  // Any type other than 1 is written in the longer resumption form, so callers must set 1 or 2,
  // the only values decode() accepts.
  if (type == 1) {
    w.opaque(psk_id);
  } else {
    w.u8(usage);
    w.opaque(psk_group_id);
    w.u64(psk_epoch);
  }
  w.opaque(psk_nonce);
}
PreSharedKeyId PreSharedKeyId::decode(Reader& r) {
  PreSharedKeyId p;
  p.type = checked_enum<std::uint8_t>(r.u8(), 1, 2, "PSK type");
  if (p.type == 1) {
    p.psk_id = r.opaque();
  } else {
    p.usage = checked_enum<std::uint8_t>(r.u8(), 1, 3, "resumption PSK usage");
    p.psk_group_id = r.opaque();
    p.psk_epoch = r.u64();
  }
  p.psk_nonce = r.opaque();
  return p;
}

void ReInit::encode(Writer& w) const {
  w.opaque(group_id);
  w.u16(version);
  w.u16(cipher_suite);
  tls::encode_all(w, extensions);
}
ReInit ReInit::decode(Reader& r) {
  ReInit x;
  x.group_id = r.opaque();
  x.version = r.u16();
  x.cipher_suite = r.u16();
  x.extensions = tls::decode_all<Extension>(r);
  return x;
}

void Proposal::encode(Writer& w) const {
  // The number from type() must lead decode() back to the alternative held in content; a Remove,
  // for example, has to go out as 3.
  w.u16(static_cast<std::uint16_t>(type()));
  std::visit([&](const auto& x) { x.encode(w); }, content);
}
Proposal Proposal::decode(Reader& r) {
  auto type = r.u16();
  switch (type) {
    case 1:
      return Proposal{Add::decode(r)};
    case 2:
      return Proposal{Update::decode(r)};
    case 3:
      return Proposal{Remove::decode(r)};
    case 4:
      return Proposal{PreSharedKey::decode(r)};
    case 5:
      return Proposal{ReInit::decode(r)};
    case 6:
      return Proposal{ExternalInit::decode(r)};
    case 7:
      return Proposal{GroupContextExtensions::decode(r)};
    default:
      // The body has no length in front of it, so an unknown proposal cannot be skipped and the
      // structure around it fails to decode as well.
      bad("unsupported proposal type " + std::to_string(type));
  }
}

// Tag 1 carries a whole proposal inline and tag 2 only a reference to one. decode() takes the
// reference as plain bytes and does not look it up.
void ProposalOrRef::encode(Writer& w) const {
  if (const auto* p = std::get_if<Proposal>(&content)) {
    w.u8(1);
    p->encode(w);
  } else {
    w.u8(2);
    w.opaque(std::get<Bytes>(content));
  }
}
ProposalOrRef ProposalOrRef::decode(Reader& r) {
  switch (r.u8()) {
    case 1:
      return ProposalOrRef{Proposal::decode(r)};
    case 2:
      return ProposalOrRef{r.opaque()};
    default:
      bad("unknown proposal-or-reference type");
  }
}

void Commit::encode(Writer& w) const {
  tls::encode_all(w, proposals);
  w.optional(path, [](Writer& ww, const UpdatePath& p) { p.encode(ww); });
}
Commit Commit::decode(Reader& r) {
  Commit c;
  c.proposals = tls::decode_all<ProposalOrRef>(r);
  // A missing path gives an empty optional, which is distinct from a path that is present but has
  // no nodes.
  c.path = r.optional([](Reader& rr) { return UpdatePath::decode(rr); });
  return c;
}

void Sender::encode(Writer& w) const {
  w.u8(static_cast<std::uint8_t>(type));
  // For the other sender types nothing follows the type byte, and decode() then leaves index at
  // its default, so check the type before using it.
  if (type == SenderType::member || type == SenderType::external) w.u32(index);
}
Sender Sender::decode(Reader& r) {
  Sender s;
  s.type = checked_enum<SenderType>(r.u8(), 1, 4, "sender type");
  if (s.type == SenderType::member || s.type == SenderType::external) s.index = r.u32();
  return s;
}

// These bytes also go into framed_content_tbs() and GroupInfo::to_be_signed(), so a changed field
// order would break signatures as well as parsing.
void GroupContext::encode(Writer& w) const {
  w.u16(version);
  w.u16(cipher_suite);
  w.opaque(group_id);
  w.u64(epoch);
  w.opaque(tree_hash);
  w.opaque(confirmed_transcript_hash);
  tls::encode_all(w, extensions);
}
GroupContext GroupContext::decode(Reader& r) {
  GroupContext c;
  c.version = r.u16();
  c.cipher_suite = r.u16();
  c.group_id = r.opaque();
  c.epoch = r.u64();
  c.tree_hash = r.opaque();
  c.confirmed_transcript_hash = r.opaque();
  c.extensions = tls::decode_all<Extension>(r);
  return c;
}

// Writes no tag of its own. A caller must record the content type separately, as encode() does
// just before this call, because decode_body() needs it as an argument.
void FramedContent::encode_body(Writer& w) const {
  if (const auto* data = std::get_if<Bytes>(&content)) {
    w.opaque(*data);
  } else if (const auto* p = std::get_if<Proposal>(&content)) {
    p->encode(w);
  } else {
    std::get<Commit>(content).encode(w);
  }
}

decltype(FramedContent::content) FramedContent::decode_body(Reader& r, ContentType type) {
  switch (type) {
    case ContentType::application:
      return r.opaque();
    case ContentType::proposal:
      return Proposal::decode(r);
    case ContentType::commit:
      return Commit::decode(r);
  }
  // Reached only when type holds a value that is not an enumerator; decode() has already limited
  // it to 1 to 3.
  bad("unknown content type");
}

void FramedContent::encode(Writer& w) const {
  w.opaque(group_id);
  w.u64(epoch);
  sender.encode(w);
  w.opaque(authenticated_data);
  w.u8(static_cast<std::uint8_t>(content_type()));
  encode_body(w);
}
FramedContent FramedContent::decode(Reader& r) {
  FramedContent c;
  c.group_id = r.opaque();
  c.epoch = r.u64();
  c.sender = Sender::decode(r);
  c.authenticated_data = r.opaque();
  auto type = checked_enum<ContentType>(r.u8(), 1, 3, "content type");
  c.content = decode_body(r, type);
  return c;
}

// The type must be that of the content being authenticated. It is not stored here, and a wrong one
// would either drop the confirmation tag or make the reader take the following bytes for it.
void FramedContentAuthData::encode(Writer& w, ContentType type) const {
  w.opaque(signature);
  if (type == ContentType::commit) w.opaque(confirmation_tag);
}
FramedContentAuthData FramedContentAuthData::decode(Reader& r, ContentType type) {
  FramedContentAuthData a;
  a.signature = r.opaque();
  if (type == ContentType::commit) a.confirmation_tag = r.opaque();
  return a;
}

// The wire format is part of the signed bytes, so a signature made for a public message does not
// verify when the same content is framed as a private one.
Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content, const GroupContext* context) {
  Writer w;
  w.u16(protocol_mls10);
  w.u16(static_cast<std::uint16_t>(wire_format));
  content.encode(w);
  const auto t = content.sender.type;
  // Members and those joining by a commit also sign the group context, which ties the signature to
  // one state of the group. For other senders context is ignored and may be null.
  if (t == SenderType::member || t == SenderType::new_member_commit) {
    if (context == nullptr) throw MlsError("the group context is needed to sign a member's message");
    context->encode(w);
  }
  return w.take();
}

namespace {
WireFormat decode_wire_format(Reader& r) { return checked_enum<WireFormat>(r.u16(), 1, 5, "wire format"); }
}  // namespace

void AuthenticatedContent::encode(Writer& w) const {
  w.u16(static_cast<std::uint16_t>(wire_format));
  content.encode(w);
  auth.encode(w, content.content_type());
}
AuthenticatedContent AuthenticatedContent::decode(Reader& r) {
  AuthenticatedContent a;
  a.wire_format = decode_wire_format(r);
  a.content = FramedContent::decode(r);
  // The content has to be decoded first, because its type decides whether a confirmation tag
  // follows the signature.
  a.auth = FramedContentAuthData::decode(r, a.content.content_type());
  return a;
}

void PublicMessage::encode(Writer& w) const {
  content.encode(w);
  auth.encode(w, content.content_type());
  if (content.sender.type == SenderType::member) w.opaque(membership_tag);
}
// This only parses. The signature and the membership tag are not checked here, and for a sender
// that is not a member membership_tag stays empty.
PublicMessage PublicMessage::decode(Reader& r) {
  PublicMessage m;
  m.content = FramedContent::decode(r);
  m.auth = FramedContentAuthData::decode(r, m.content.content_type());
  if (m.content.sender.type == SenderType::member) m.membership_tag = r.opaque();
  return m;
}

// Group id, epoch and content type stay in the clear so that a receiver can pick the keys before
// decrypting. The sender travels in encrypted_sender_data.
void PrivateMessage::encode(Writer& w) const {
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<std::uint8_t>(content_type));
  w.opaque(authenticated_data);
  w.opaque(encrypted_sender_data);
  w.opaque(ciphertext);
}
PrivateMessage PrivateMessage::decode(Reader& r) {
  PrivateMessage m;
  m.group_id = r.opaque();
  m.epoch = r.u64();
  m.content_type = checked_enum<ContentType>(r.u8(), 1, 3, "content type");
  m.authenticated_data = r.opaque();
  m.encrypted_sender_data = r.opaque();
  m.ciphertext = r.opaque();
  return m;
}

// The signer index is inside the signed bytes, so it cannot be changed to point at another leaf
// without breaking the signature.
Bytes GroupInfo::to_be_signed() const {
  Writer w;
  group_context.encode(w);
  tls::encode_all(w, extensions);
  w.opaque(confirmation_tag);
  w.u32(signer);
  return w.take();
}
void GroupInfo::encode(Writer& w) const {
  w.raw(to_be_signed());
  w.opaque(signature);
}
GroupInfo GroupInfo::decode(Reader& r) {
  GroupInfo g;
  g.group_context = GroupContext::decode(r);
  g.extensions = tls::decode_all<Extension>(r);
  g.confirmation_tag = r.opaque();
  g.signer = r.u32();
  g.signature = r.opaque();
  return g;
}

void GroupSecrets::encode(Writer& w) const {
  w.opaque(joiner_secret);
  w.optional(path_secret, [](Writer& ww, const Bytes& s) { ww.opaque(s); });
  tls::encode_all(w, psks);
}
GroupSecrets GroupSecrets::decode(Reader& r) {
  GroupSecrets g;
  g.joiner_secret = r.opaque();
  g.path_secret = r.optional([](Reader& rr) { return rr.opaque(); });
  g.psks = tls::decode_all<PreSharedKeyId>(r);
  return g;
}

void EncryptedGroupSecrets::encode(Writer& w) const {
  w.opaque(new_member);
  encrypted_group_secrets.encode(w);
}
EncryptedGroupSecrets EncryptedGroupSecrets::decode(Reader& r) {
  EncryptedGroupSecrets e;
  e.new_member = r.opaque();
  e.encrypted_group_secrets = HpkeCiphertext::decode(r);
  return e;
}

void Welcome::encode(Writer& w) const {
  w.u16(cipher_suite);
  tls::encode_all(w, secrets);
  w.opaque(encrypted_group_info);
}
Welcome Welcome::decode(Reader& r) {
  Welcome x;
  x.cipher_suite = r.u16();
  x.secrets = tls::decode_all<EncryptedGroupSecrets>(r);
  // Kept as ciphertext: a caller has to decrypt it before a GroupInfo can be parsed from it.
  x.encrypted_group_info = r.opaque();
  return x;
}

void MlsMessage::encode(Writer& w) const {
  // The version is written as it stands, while decode() accepts only protocol_mls10, so a message
  // with another value would encode but could not be read back.
  w.u16(version);
  w.u16(static_cast<std::uint16_t>(wire_format()));
  std::visit([&](const auto& x) { x.encode(w); }, body);
}
MlsMessage MlsMessage::decode(Reader& r) {
  MlsMessage m;
  m.version = r.u16();
  if (m.version != protocol_mls10) bad("unsupported protocol version " + std::to_string(m.version));
  // There is no default case because decode_wire_format() has already rejected values outside 1 to
  // 5. A new format needs both a wider range there and a case here, or body would silently keep
  // its initial value.
  switch (decode_wire_format(r)) {
    case WireFormat::public_message:
      m.body = PublicMessage::decode(r);
      break;
    case WireFormat::private_message:
      m.body = PrivateMessage::decode(r);
      break;
    case WireFormat::welcome:
      m.body = Welcome::decode(r);
      break;
    case WireFormat::group_info:
      m.body = GroupInfo::decode(r);
      break;
    case WireFormat::key_package:
      m.body = KeyPackage::decode(r);
      break;
  }
  return m;
}

}  // namespace korvane::e2ee::mls
