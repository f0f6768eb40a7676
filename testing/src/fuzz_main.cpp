// The main of a fuzz entry where no libFuzzer is at hand (g++, CI): runs the entry's
// LLVMFuzzerTestOneInput over each file of a seed corpus and over a fixed number of
// deterministic mutations of each seed, so the sanitizer builds see malformed input too.
//
//   <entry> <corpus dir> [--mutations N]

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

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
    std::cerr << "usage: " << argv[0] << " <corpus dir> [--mutations N]\n";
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
  std::cout << runs << " inputs from " << seeds.size() << " seeds ran without a fault\n";
  return seeds.empty() ? 1 : 0;
}
