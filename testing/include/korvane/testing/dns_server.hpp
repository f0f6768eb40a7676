#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane::testing {

// One answer record the responder sends.
struct DnsRecord {
  enum class Type : std::uint8_t { srv, txt };
  Type type = Type::srv;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;  // SRV target as text ("." for the root), or the TXT text

  static DnsRecord srv(std::uint16_t priority, std::uint16_t weight, std::string target, std::uint16_t port) {
    return {Type::srv, priority, weight, port, std::move(target)};
  }
  static DnsRecord txt(std::string text) { return {Type::txt, 0, 0, 0, std::move(text)}; }
};

// A UDP DNS responder on 127.0.0.1 (ephemeral port) run on its own thread. Every query gets
// the scripted answer: the records with RCODE 0, NXDOMAIN, or silence.
class TestDnsServer {
 public:
  enum class Mode : std::uint8_t { answer, nxdomain, silent };

  TestDnsServer();
  ~TestDnsServer();
  TestDnsServer(const TestDnsServer&) = delete;
  TestDnsServer& operator=(const TestDnsServer&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:PORT", the form c-ares takes for its server list.
  std::string address() const;

  void answer(std::vector<DnsRecord> records);
  void set_mode(Mode mode);

  // Query names as received, written with a final dot ("_korvane._tcp.host.example.").
  std::vector<std::string> queries() const;
  // Record types of the queries (33 for SRV).
  std::vector<std::uint16_t> query_types() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::testing
