/*
 * Makes the key and certificate pairs for TLS tests in memory with OpenSSL. make_all creates a CA
 * first, since its key signs two of the server certificates; a third server certificate signs
 * itself. Each pair becomes PEM text, and the OpenSSL objects are freed by their owners.
 * test_certs() runs this once and shares the result.
 */
#include "korvane/testing/test_certs.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace korvane::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Pkey make_key() {
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// issuer is cert itself when self-signed. X509_add_ext stores a copy, so ext still has to be freed
// here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer/issuer_key null: self-signed.
Cert make_cert(EVP_PKEY* key, const char* common_name, const char* san, bool is_ca, X509* issuer,
               EVP_PKEY* issuer_key, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates clocks that run slightly behind, until 604800 seconds
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(cert.get(), signer, NID_key_usage, is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  // Hashes the public key, so the key must be set before. The authority key identifier below is
  // taken from the issuer's value, so the CA needs this one too.
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (san) {
    add_ext(cert.get(), signer, NID_subject_alt_name, san);
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // Comes last because the signature covers everything set above. The result is the signature's
  // length, or 0 on failure.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

// Takes over the BIO. data points into its memory, so the text is copied before the free.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

KeyPair pem(EVP_PKEY* key, X509* cert) {
  BIO* kb = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  BIO* cb = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(cb, cert) == 1, "certificate PEM");
  return {bio_text(kb), bio_text(cb)};
}

// Each bad certificate has one flaw: wrong chains to the CA but names another host, while self has
// the same names as good but no CA behind it.
TestCerts make_all() {
  const char* local_san = "DNS:localhost,DNS:test.example,DNS:*.test.example,IP:127.0.0.1,IP:::1";
  Pkey ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "Korvane Test CA", nullptr, true, nullptr, nullptr, 1);
  Pkey good_key = make_key();
  Cert good = make_cert(good_key.get(), "localhost", local_san, false, ca.get(), ca_key.get(), 2);
  Pkey wrong_key = make_key();
  Cert wrong = make_cert(wrong_key.get(), "wrong-name.example", "DNS:wrong-name.example", false, ca.get(),
                         ca_key.get(), 3);
  Pkey self_key = make_key();
  Cert self = make_cert(self_key.get(), "localhost", local_san, false, nullptr, nullptr, 4);
  return {pem(ca_key.get(), ca.get()), pem(good_key.get(), good.get()), pem(wrong_key.get(), wrong.get()),
          pem(self_key.get(), self.get())};
}

}  // namespace

// Concurrent first calls wait for a single make_all; if it throws, the next call tries again.
const TestCerts& test_certs() {
  static const TestCerts certs = make_all();
  return certs;
}

}  // namespace korvane::testing
