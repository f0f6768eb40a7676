// Fuzz entry for the decoders that read outside bytes: MLS messages (and the bare key packages and
// ratchet trees inside them) and SFrame headers. Built as a libFuzzer target where the compiler
// offers one; everywhere else (CI) testing's fuzz main runs it over the seed corpus and
// deterministic mutations of each seed.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>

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
