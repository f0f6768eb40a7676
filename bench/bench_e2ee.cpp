// Costs of the MLS machinery next to the raw primitives it is built from, measured in one run.

#include <benchmark/benchmark.h>

#include "korvane/e2ee/crypto.hpp"
#include "korvane/e2ee/framing.hpp"
#include "korvane/e2ee/group.hpp"
#include "korvane/e2ee/key_package.hpp"
#include "korvane/e2ee/treekem.hpp"

namespace {

using namespace korvane::e2ee;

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

}  // namespace

BENCHMARK_MAIN();
