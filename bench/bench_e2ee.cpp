// Costs of the MLS machinery next to the raw primitives it is built from, SFrame next to raw
// AES-128-GCM from OpenSSL, and adding a member next to ts-mls doing the same, all in one run.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <time.h>

#include <chrono>
#include <map>
#include <string>

#include "korvane/e2ee/crypto.hpp"
#include "korvane/e2ee/framing.hpp"
#include "korvane/e2ee/group.hpp"
#include "korvane/e2ee/key_package.hpp"
#include "korvane/e2ee/treekem.hpp"
#include "korvane/e2ee/voice_group.hpp"
#include "node_peer.hpp"

namespace {

using namespace korvane::e2ee;
using korvane::ChannelId;
using korvane::UserId;

// Raw primitives: the baseline for everything below.
void BM_X25519(benchmark::State& state) {
  auto a = crypto::x25519_generate();
  auto b = crypto::x25519_generate();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::x25519_dh(a.private_key, b.public_key));
}
BENCHMARK(BM_X25519);

void BM_Ed25519Sign(benchmark::State& state) {
  auto kp = crypto::ed25519_generate();
  Bytes msg(200, 1);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ed25519_sign(kp.private_key, msg));
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  auto kp = crypto::ed25519_generate();
  Bytes msg(200, 1);
  auto sig = crypto::ed25519_sign(kp.private_key, msg);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ed25519_verify(kp.public_key, msg, sig));
}
BENCHMARK(BM_Ed25519Verify);

void BM_AesGcmSeal(benchmark::State& state) {
  const Bytes key(16, 1), nonce(12, 2), plain(static_cast<std::size_t>(state.range(0)), 3);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::aead_seal(key, nonce, {}, plain));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesGcmSeal)->Arg(100)->Arg(4096);

// Key packages.
void BM_KeyPackageCreate(benchmark::State& state) {
  auto id = MlsIdentity::generate("42").value();
  for (auto _ : state) benchmark::DoNotOptimize(create_key_package(id));
}
BENCHMARK(BM_KeyPackageCreate);

void BM_KeyPackageValidate(benchmark::State& state) {
  auto id = MlsIdentity::generate("42").value();
  const Bytes kp = create_key_package(id).value();
  const auto now = unix_now();
  for (auto _ : state) benchmark::DoNotOptimize(validate_key_package(kp, now));
}
BENCHMARK(BM_KeyPackageValidate);

// A group of n members, each leaf with its own keys. With `full` every parent node holds a key
// (the steady state); otherwise the parents are blank, as right after adding everyone.
struct Group {
  mls::RatchetTree tree;
  Bytes signer;
  mls::LeafNode own;
};

Group make_group(std::uint32_t n, bool full) {
  Group g;
  for (std::uint32_t i = 0; i < n; ++i) {
    auto sig = crypto::ed25519_generate();
    mls::LeafNode leaf;
    leaf.encryption_key = crypto::x25519_generate().public_key;
    leaf.signature_key = sig.public_key;
    leaf.credential = mls::Credential::basic(view(std::to_string(i)));
    leaf.capabilities = mls::own_capabilities();
    leaf.lifetime = {0, UINT64_MAX};
    leaf.sign(sig.private_key, {}, 0);
    if (i == 0) {
      g.tree = mls::RatchetTree(leaf);
      g.signer = sig.private_key;
      g.own = leaf;
    } else {
      g.tree.add_leaf(leaf);
    }
  }
  if (full) {
    for (std::uint32_t p = 1; p < g.tree.node_count(); p += 2) {
      if (g.tree.resolution(p).empty()) continue;
      mls::ParentNode node;
      node.encryption_key = crypto::x25519_generate().public_key;
      g.tree.set_parent(p, node);
    }
  }
  return g;
}

void update_path(benchmark::State& state, bool full) {
  const auto g = make_group(static_cast<std::uint32_t>(state.range(0)), full);
  mls::GroupContext ctx;
  ctx.group_id = to_bytes(std::string_view("korvane-voice:1"));
  for (auto _ : state) {
    auto tree = g.tree;
    benchmark::DoNotOptimize(mls::create_update_path(tree, 0, g.own, g.signer, ctx, {}));
  }
}
void BM_UpdatePathCreateFullTree(benchmark::State& state) { update_path(state, true); }
void BM_UpdatePathCreateAfterAdds(benchmark::State& state) { update_path(state, false); }
BENCHMARK(BM_UpdatePathCreateFullTree)->Arg(2)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdatePathCreateAfterAdds)->Arg(2)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// PrivateMessage protect and unprotect of an application message.
struct Channel {
  mls::GroupContext ctx;
  crypto::KeyPair sig = crypto::ed25519_generate();
  Bytes encryption_secret = crypto::random_bytes(32);
  Bytes sender_data_secret = crypto::random_bytes(32);

  mls::AuthenticatedContent content(std::size_t size) const {
    mls::FramedContent c;
    c.group_id = ctx.group_id;
    c.sender = {mls::SenderType::member, 0};
    c.content = Bytes(size, 7);
    return mls::sign_content(mls::WireFormat::private_message, c, sig.private_key, ctx);
  }
};

void BM_PrivateMessageProtect(benchmark::State& state) {
  Channel ch;
  const auto content = ch.content(static_cast<std::size_t>(state.range(0)));
  mls::SecretTree tree(ch.encryption_secret, 2, {5, UINT32_MAX});
  for (auto _ : state) {
    // Signing is part of sending a message.
    auto signed_content = ch.content(static_cast<std::size_t>(state.range(0)));
    benchmark::DoNotOptimize(mls::protect_private(signed_content, tree, ch.sender_data_secret));
  }
}
BENCHMARK(BM_PrivateMessageProtect)->Arg(100)->Arg(4096);

void BM_PrivateMessageUnprotect(benchmark::State& state) {
  Channel ch;
  const auto content = ch.content(static_cast<std::size_t>(state.range(0)));
  mls::SecretTree sender(ch.encryption_secret, 2, {5, UINT32_MAX});
  std::vector<mls::PrivateMessage> messages;
  for (int i = 0; i < 1000; ++i) messages.push_back(mls::protect_private(content, sender, ch.sender_data_secret));
  std::size_t i = 0;
  std::optional<mls::SecretTree> receiver;
  for (auto _ : state) {
    if (i % messages.size() == 0) {
      state.PauseTiming();
      receiver.emplace(ch.encryption_secret, 2, mls::RatchetLimits{5, UINT32_MAX});
      state.ResumeTiming();
    }
    auto opened = mls::unprotect_private(messages[i++ % messages.size()], *receiver, ch.sender_data_secret);
    benchmark::DoNotOptimize(mls::verify_content(opened, ch.sig.public_key, ch.ctx));
  }
}
BENCHMARK(BM_PrivateMessageUnprotect)->Arg(100)->Arg(4096);

// Joining from a Welcome: the whole tree is validated, one signature check per member.
void BM_WelcomeJoin(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto now = unix_now();
  auto creator = MlsIdentity::generate("1").value();
  auto group = mls::Group::create(view("bench"), {creator.key_pair().private_key, creator.key_pair().public_key,
                                                  creator.credential()}, now);
  std::vector<MlsIdentity> joiners;
  std::vector<mls::KeyPackage> packages;
  for (std::size_t i = 1; i < n; ++i) {
    joiners.push_back(MlsIdentity::generate(std::to_string(i + 1)).value());
    packages.push_back(validate_key_package(create_key_package(joiners.back(), now).value(), now).value());
  }
  auto out = group.commit(packages, {});
  const auto& welcome = std::get<mls::Welcome>(out.welcome->body);
  auto& last = joiners.back();
  const auto secrets = last.key_package(packages.back().ref()).value().secrets;
  for (auto _ : state)
    benchmark::DoNotOptimize(mls::Group::join(welcome, packages.back(), secrets, last.key_pair().private_key));
}
BENCHMARK(BM_WelcomeJoin)->Arg(2)->Arg(100)->Arg(1000)->Arg(4096)->Unit(benchmark::kMillisecond);

// --- SFrame next to raw AES-128-GCM ---

// The baseline: OpenSSL's AES-128-GCM with the key schedule prepared once, a new nonce per frame,
// the same 12 associated bytes, and output into a buffer made beforehand.
class RawGcm {
 public:
  RawGcm() {
    const unsigned char key[16] = {1};
    cipher_ = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    EVP_EncryptInit_ex(enc_, cipher_, nullptr, key, nullptr);
    EVP_DecryptInit_ex(dec_, cipher_, nullptr, key, nullptr);
  }
  ~RawGcm() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    EVP_CIPHER_free(cipher_);
  }
  RawGcm(const RawGcm&) = delete;
  RawGcm& operator=(const RawGcm&) = delete;

  void seal(const unsigned char* iv, ByteView aad, ByteView plain, unsigned char* out) {
    int len = 0;
    EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc_, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(enc_, out, &len, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(enc_, out + plain.size(), &len);
    EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, 16, out + plain.size());
  }
  bool open(const unsigned char* iv, ByteView aad, ByteView sealed, unsigned char* out) {
    int len = 0;
    const auto n = static_cast<int>(sealed.size() - 16);
    EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(dec_, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(dec_, out, &len, sealed.data(), n);
    EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(sealed.data()) + n);
    return EVP_DecryptFinal_ex(dec_, out + n, &len) == 1;
  }

 private:
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* enc_ = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec_ = EVP_CIPHER_CTX_new();
};

// The thread's CPU time, which time slices given to other processes of a loaded machine do not
// inflate.
struct Clock {
  using time_point = std::chrono::nanoseconds;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
};

double ns_since(Clock::time_point start, std::int64_t calls) {
  return static_cast<double>((Clock::now() - start).count()) / static_cast<double>(calls);
}

// Ours and the raw baseline in alternating blocks of CPU time, so the load of a shared machine
// falls on both alike; reported side by side with ours as a fraction of raw speed (goal: at least
// 0.8).
constexpr int rounds = 50;
constexpr int block = 1000;

template <typename Ours, typename Raw>
void beside_raw(benchmark::State& state, Ours ours, Raw raw) {
  double ours_ns = 0, raw_ns = 0;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      auto start = Clock::now();
      for (int i = 0; i < block; ++i) ours();
      ours_ns += ns_since(start, block);
      start = Clock::now();
      for (int i = 0; i < block; ++i) raw();
      raw_ns += ns_since(start, block);
    }
  }
  const auto runs = static_cast<double>(state.iterations()) * rounds;
  state.counters["ns"] = ours_ns / runs;
  state.counters["raw_ns"] = raw_ns / runs;
  state.counters["x_raw_speed"] = raw_ns / ours_ns;
  state.SetBytesProcessed(state.iterations() * rounds * block * state.range(0));
}

const Bytes associated(12, 0x41);  // the head of an audio datagram

// Alice and Bob in one voice room.
struct VoicePair {
  VoiceGroup alice, bob;
  static VoicePair make() {
    VoiceGroupSlots a, b;
    a.own_user = UserId{1};
    VoiceGroup::create(a, ChannelId{1}).value();
    b.own_user = UserId{2};
    b.pending_identity = MlsIdentity::generate("2").value();
    const Bytes kp = create_key_package(*b.pending_identity).value();
    const auto added = a.group->add_member(UserId{2}, kp).value();
    const Bytes welcome = added.welcome.value();
    VoiceGroup::join(b, welcome, ChannelId{1}).value();
    return {std::move(*a.group), std::move(*b.group)};
  }
};

void BM_SframeSeal(benchmark::State& state) {
  auto pair = VoicePair::make();
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 7);
  RawGcm raw;
  std::vector<unsigned char> out(plain.size() + 16);
  unsigned char iv[12] = {};
  MediaBytes frame;  // a send loop's reused buffer
  beside_raw(
      state,
      [&] {
        frame.clear();
        benchmark::DoNotOptimize(MediaKeys::encrypt(pair.alice, stream_audio, plain, associated, frame));
      },
      [&] {
        ++iv[11];
        raw.seal(iv, associated, plain, out.data());
        benchmark::DoNotOptimize(out.data());
      });
}
BENCHMARK(BM_SframeSeal)->Arg(100)->Arg(1200)->Iterations(1);

void BM_SframeOpen(benchmark::State& state) {
  auto pair = VoicePair::make();
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 7);
  std::vector<MediaBytes> sealed;  // each counter opens once
  for (int i = 0; i < rounds * block; ++i)
    sealed.push_back(MediaKeys::encrypt(pair.alice, stream_audio, plain, associated).value());
  RawGcm raw;
  std::vector<unsigned char> ciphertext(plain.size() + 16), out(plain.size());
  unsigned char iv[12] = {};
  raw.seal(iv, associated, plain, ciphertext.data());
  std::size_t next = 0;
  OpenedFrame opened;  // a receive loop's reused result
  beside_raw(
      state, [&] { benchmark::DoNotOptimize(MediaKeys::decrypt(pair.bob, sealed[next++], associated, opened)); },
      [&] { benchmark::DoNotOptimize(raw.open(iv, associated, ciphertext, out.data())); });
}
BENCHMARK(BM_SframeOpen)->Arg(100)->Arg(1200)->Iterations(1);

// --- Adding a member next to ts-mls ---

// ts-mls's median time for the same work at each group size, measured once when first needed.
double ts_mls_add_ms(std::int64_t members) {
  static std::map<std::int64_t, double> figures;
  if (figures.empty()) {
    test::NodePeer peer(std::string(KORVANE_SOURCE_DIR) + "/e2ee/tests/interop", "bench.mjs");
    for (auto [n, iterations] : {std::pair{10, 20}, std::pair{100, 10}, std::pair{1000, 5}})
      figures[n] = std::stod(peer.call("add " + std::to_string(n) + " " + std::to_string(iterations))[0]);
  }
  return figures.at(members);
}

// In a group of n members (made by one commit that added everyone): validate one new member's
// key package and make the commit that adds it, with its Welcome, both encoded.
void BM_AddMemberCommitAndWelcome(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto now = unix_now();
  auto creator = MlsIdentity::generate("1").value();
  auto group = MlsGroup::create(creator, view("bench"), GroupConfig::voice(), now).value();
  std::vector<mls::KeyPackage> packages;
  for (std::size_t i = 2; i <= n; ++i) {
    auto member = MlsIdentity::generate(std::to_string(i)).value();
    packages.push_back(validate_key_package(create_key_package(member, now).value(), now).value());
  }
  if (!packages.empty()) {
    group.add(packages).value();
    group.merge_pending_commit();
  }
  auto joiner = MlsIdentity::generate(std::to_string(n + 1)).value();
  const Bytes kp = create_key_package(joiner, now).value();
  const std::vector<ByteView> batch{kp};

  const auto start = Clock::now();
  for (auto _ : state) {
    auto valid = validate_key_packages(batch, now).value();
    benchmark::DoNotOptimize(group.add(valid).value());
    group.clear_pending_commit();
  }
  const double ours_ms = ns_since(start, state.iterations()) / 1e6;
  const double ts_ms = ts_mls_add_ms(state.range(0));
  state.counters["ms"] = ours_ms;
  state.counters["ts_mls_ms"] = ts_ms;
  state.counters["x_faster_than_ts_mls"] = ts_ms / ours_ms;
}
BENCHMARK(BM_AddMemberCommitAndWelcome)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
