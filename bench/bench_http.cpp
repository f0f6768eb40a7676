// A small POST over TLS on loopback: as the client sends it, on a connection of its own, beside
// the same client's GET on the connection it keeps open, and the same POST from a bare libcurl
// handle both on a kept connection and on a new one, all in one run. The price of a connection
// of its own is ApiPost - ApiGetOnOpenConnection, and CurlPostNewConnection - CurlPostOpenConnection
// without the client around it. The client here trusts the test CA beside the system's store,
// which makes libcurl read the system's store for each new connection; the last case does the
// same from a bare handle. Without an extra CA (as users run it) libcurl keeps that store.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>

#include "korvane/sdk/api_client.hpp"
#include "korvane/testing/http_server.hpp"
#include "korvane/testing/test_certs.hpp"

namespace {

namespace asio = boost::asio;
using korvane::testing::Reply;
using korvane::testing::TestHttpServer;
using korvane::testing::Tls;

const std::string kBody = R"({"content":"Hallo, wie geht's?","nonce":"4b1d"})";

// One loopback TLS server that answers every request with a small JSON body.
TestHttpServer& server() {
  static TestHttpServer s(Tls::good);
  return s;
}

void answer_everything() {
  server().set_handler([](const auto&) { return Reply::json(200, R"({"id":1})"); });
}

class Client {
 public:
  Client() {
    answer_everything();
    korvane::sdk::HttpConfig config;
    config.extra_ca_pem = korvane::testing::test_certs().ca.cert_pem;
    config.proxy_from_environment = false;
    client_.emplace(*korvane::sdk::ApiClient::create(server().origin(), config));
    client_->token = "bench";
  }
  template <class Op>
  bool run(Op op) {
    std::optional<bool> ok;
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, auto r) { ok = !e && r.has_value(); });
    io_.restart();
    while (!ok && io_.run_one() > 0) {
    }
    return ok.value_or(false);
  }
  bool get() { return run(client_->get_json("/instance")); }
  bool post() { return run(client_->post_json("/channels/1/messages", kBody)); }

 private:
  asio::io_context io_;
  std::optional<korvane::sdk::ApiClient> client_;
};

void ApiGetOnOpenConnection(benchmark::State& state) {
  Client client;
  if (!client.get()) state.SkipWithError("GET failed");  // the connection, outside the timing
  for (auto _ : state) {
    if (!client.get()) state.SkipWithError("GET failed");
  }
}

void ApiPost(benchmark::State& state) {
  Client client;
  if (!client.get()) state.SkipWithError("GET failed");
  const std::size_t before = server().connections();
  for (auto _ : state) {
    if (!client.post()) state.SkipWithError("POST failed");
  }
  state.counters["connections"] =
      benchmark::Counter(static_cast<double>(server().connections() - before), benchmark::Counter::kAvgIterations);
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Trusts the test CA beside the system's certificates, as the client does when given an extra
// CA. libcurl then builds the store from the system's file for every new connection.
CURLcode add_test_ca(CURL*, void* ssl_ctx, void*) {
  const std::string& pem = korvane::testing::test_certs().ca.cert_pem;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)), cert);
  X509_free(cert);
  BIO_free(bio);
  return CURLE_OK;
}

enum class Trust : std::uint8_t { test_ca_only, system_and_test_ca };

// The same POST from one libcurl handle that keeps its connection unless told otherwise.
void curl_post(benchmark::State& state, bool new_connection, Trust trust = Trust::test_ca_only) {
  answer_everything();
  const std::string& ca = korvane::testing::test_certs().ca.cert_pem;
  curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
  const std::string url = server().origin() + "/api/v1/channels/1/messages";
  CURL* e = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer bench");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  if (trust == Trust::test_ca_only) {
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  } else {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &add_test_ca);
  }
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, kBody.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(kBody.size()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, new_connection ? 1L : 0L);
  if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("POST failed");
  const std::size_t before = server().connections();
  for (auto _ : state) {
    if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("POST failed");
  }
  state.counters["connections"] =
      benchmark::Counter(static_cast<double>(server().connections() - before), benchmark::Counter::kAvgIterations);
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
}

void CurlPostOpenConnection(benchmark::State& state) { curl_post(state, false); }
void CurlPostNewConnection(benchmark::State& state) { curl_post(state, true); }
void CurlPostNewConnectionSystemStore(benchmark::State& state) {
  curl_post(state, true, Trust::system_and_test_ca);
}

}  // namespace

BENCHMARK(ApiGetOnOpenConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ApiPost)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(CurlPostOpenConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(CurlPostNewConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(CurlPostNewConnectionSystemStore)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
