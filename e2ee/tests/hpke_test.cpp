/*
 * Checks the HPKE layer against fixed test vectors and against itself. A small parser turns the
 * vector file into string maps: the first record supplies the key material and setup values, and
 * later ones hold encryptions or exports that the contexts set up from it must reproduce. A second
 * test needs no file: it seals and opens with the one-call functions, then expects opening to fail
 * once an argument or the private key differs.
 */
#include "korvane/e2ee/hpke.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "korvane/e2ee/mls_error.hpp"
#include "test_util.hpp"

namespace korvane::e2ee::hpke {
namespace {

using test::hex;
using test::unhex;
using Record = std::map<std::string, std::string>;

// Reads the RFC 9180 appendix layout: "name: value" lines, long hex values continued on the next
// lines, records separated by blank lines inside ~~~ blocks.
std::vector<Record> read_records(const std::string& text) {
  std::vector<Record> out;
  Record current;
  std::string last;
  std::istringstream in(text);
  std::string line;
  // Runs at every separator and once more after the loop, so repeated separators add no empty
  // records and a file without a trailing blank line keeps its last one.
  auto flush = [&] {
    if (!current.empty()) out.push_back(current);
    current.clear();
    last.clear();
  };
  while (std::getline(in, line)) {
    if (line.rfind("~~~", 0) == 0 || line.empty() || line[0] == '#') {
      flush();
      continue;
    }
    auto colon = line.find(':');
    // A line without a colon continues the value before it. "skEm:" followed by "ab" and "cd" ends
    // up as "abcd".
    if (colon == std::string::npos) {
      current[last] += line;
      continue;
    }
    last = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    current[last] = value;
  }
  flush();
  return out;
}

TEST(Hpke, BaseModeMatchesRfc9180AppendixA1) {
  auto records = read_records(test::read_file(test::testdata("hpke/x25519-sha256-aes128gcm-base.txt")));
  ASSERT_GE(records.size(), 2u);
  const Record& setup = records[0];
  ASSERT_EQ(setup.at("mode"), "0");

  auto eph = derive_key_pair(unhex(setup.at("ikmE")));
  auto rec = derive_key_pair(unhex(setup.at("ikmR")));
  EXPECT_EQ(hex(eph.private_key), setup.at("skEm"));
  EXPECT_EQ(hex(eph.public_key), setup.at("pkEm"));
  EXPECT_EQ(hex(rec.private_key), setup.at("skRm"));
  EXPECT_EQ(hex(rec.public_key), setup.at("pkRm"));

  const Bytes info = unhex(setup.at("info"));
  // Handing in the vector's ephemeral key makes enc, and with it the whole key schedule,
  // reproducible.
  auto sender = setup_base_sender(rec.public_key, info, eph.private_key);
  EXPECT_EQ(hex(sender.enc), setup.at("enc"));
  EXPECT_EQ(hex(sender.shared_secret), setup.at("shared_secret"));
  EXPECT_EQ(hex(sender.context.key()), setup.at("key"));
  EXPECT_EQ(hex(sender.context.base_nonce()), setup.at("base_nonce"));
  EXPECT_EQ(hex(sender.context.exporter_secret()), setup.at("exporter_secret"));
  Context receiver = setup_base_receiver(sender.enc, rec.private_key, info);

  std::size_t encryptions = 0, exports = 0;
  for (std::size_t i = 1; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.count("sequence number")) {
      auto seq = std::stoull(r.at("sequence number"));
      // Both contexts jump to the record's own number, so the records need not count up one by
      // one.
      sender.context.set_sequence(seq);
      receiver.set_sequence(seq);
      EXPECT_EQ(hex(sender.context.seal(unhex(r.at("aad")), unhex(r.at("pt")))), r.at("ct")) << seq;
      EXPECT_EQ(hex(receiver.open(unhex(r.at("aad")), unhex(r.at("ct")))), r.at("pt")) << seq;
      ++encryptions;
    } else if (r.count("exported_value")) {
      EXPECT_EQ(hex(receiver.export_secret(unhex(r.at("exporter_context")), std::stoul(r.at("L")))),
                r.at("exported_value"));
      ++exports;
    }
  }
  // Records of neither kind are skipped silently, so these counts keep the loop from passing
  // without having tested anything.
  EXPECT_GE(encryptions, 4u);
  EXPECT_EQ(exports, 3u);
}

TEST(Hpke, SingleShotRoundTripAndRefusal) {
  auto kp = crypto::x25519_generate();
  auto sealed = seal_base(kp.public_key, unhex("01"), unhex("02"), unhex("abcdef"));
  EXPECT_EQ(open_base(sealed.enc, kp.private_key, unhex("01"), unhex("02"), sealed.ciphertext), unhex("abcdef"));
  EXPECT_THROW(open_base(sealed.enc, kp.private_key, unhex("09"), unhex("02"), sealed.ciphertext), MlsError);
  auto other = crypto::x25519_generate();
  EXPECT_THROW(open_base(sealed.enc, other.private_key, unhex("01"), unhex("02"), sealed.ciphertext), MlsError);
}

}  // namespace
}  // namespace korvane::e2ee::hpke
