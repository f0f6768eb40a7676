// Fuzz entry for the decoders that read outside bytes: MLS messages (and the bare key packages and
// ratchet trees inside them) and SFrame headers. Built as a libFuzzer target where the compiler
// offers one; everywhere else (CI) the main below runs it over the seed corpus and a fixed number
// of deterministic mutations of each seed, so the sanitizer builds see malformed input too.
//
//   decode_fuzz <corpus dir> [--mutations N]

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "korvane/e2ee/group_operations.hpp"
#include "korvane/e2ee/ratchet_tree.hpp"
#include "korvane/e2ee/sframe.hpp"

namespace {

using namespace korvane::e2ee;

// Decoding is strict, so what decodes must encode back to the same bytes.
template <typename T>
void round_trip(ByteView data) {
  auto decoded = tls::try_decode<T>(data);
  if (!decoded) return;
  const Bytes again = tls::encode(*decoded);
  if (!std::equal(again.begin(), again.end(), data.begin(), data.end())) {
    std::cerr << "re-encoding changed the bytes\n";
    std::abort();
  }
}

void check_sframe(ByteView data) {
  auto parsed = sframe::parse_header(data);
  if (!parsed) return;
  if (parsed->size > data.size() || parsed->size > sframe::max_header_size) std::abort();
  std::uint8_t out[sframe::max_header_size];
  const std::size_t n = sframe::write_header(parsed->header, out);
  auto back = sframe::parse_header(ByteView(out, n));
  if (!back || back->header != parsed->header || back->size != n) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  if (auto m = parse_mls_message(in); m) round_trip<mls::MlsMessage>(in);
  round_trip<mls::KeyPackage>(in);
  round_trip<mls::RatchetTree>(in);
  check_sframe(in);
  return 0;
}

#ifndef KORVANE_LIBFUZZER
namespace {

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> v, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    const std::size_t at = v.empty() ? 0 : rng() % v.size();
    switch (rng() % 5) {
      case 0:
        if (!v.empty()) v[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!v.empty()) v[at] = static_cast<std::uint8_t>(rng());
        break;
      case 2:
        v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
      case 3:
        if (!v.empty()) v.erase(v.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      default:
        v.resize(at);
        break;
    }
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: decode_fuzz <corpus dir> [--mutations N]\n";
    return 2;
  }
  int mutations = 0;
  if (argc == 4 && std::strcmp(argv[2], "--mutations") == 0) mutations = std::atoi(argv[3]);
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1]))
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  std::sort(seeds.begin(), seeds.end());
  std::mt19937 rng(9420);
  std::size_t runs = 0;
  for (const auto& path : seeds) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> seed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    ++runs;
    for (int i = 0; i < mutations; ++i, ++runs) {
      const auto input = mutate(seed, rng);
      LLVMFuzzerTestOneInput(input.data(), input.size());
    }
  }
  std::cout << runs << " inputs from " << seeds.size() << " seeds decoded without a fault\n";
  return seeds.empty() ? 1 : 0;
}
#endif
