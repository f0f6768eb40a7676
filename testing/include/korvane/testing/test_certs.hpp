#pragma once

#include <string>

namespace korvane::testing {

// A key and certificate in PEM form.
struct KeyPair {
  std::string key_pem;
  std::string cert_pem;
};

// Certificates made fresh at test time (EC P-256), so no key material lives in the repository.
//   ca          a CA certificate that tests add to the client's trust
//   good        signed by ca, for localhost, test.example, *.test.example, 127.0.0.1 and ::1
//   wrong_name  signed by ca, for wrong-name.example only
//   self_signed self-signed, for the names of good
struct TestCerts {
  KeyPair ca;
  KeyPair good;
  KeyPair wrong_name;
  KeyPair self_signed;
};

// One set per process, made on first use.
const TestCerts& test_certs();

}  // namespace korvane::testing
