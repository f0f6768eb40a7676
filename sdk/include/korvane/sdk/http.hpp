#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::sdk {

// How the shared HTTP client behaves. The defaults are the program's; tests shorten the
// limits and add their own CA.
struct HttpConfig {
  // PEM certificates trusted in addition to the system's certificate store (tests only).
  std::string extra_ca_pem;
  std::chrono::milliseconds connect_timeout{15'000};
  // A request that moves no byte, in either direction, for this long ends: the stall limit.
  std::chrono::milliseconds idle_timeout{60'000};
  // No ordinary request takes longer than this. Uploads and downloads (HttpRequest::transfer)
  // have no total limit: they may take as long as bytes keep moving.
  std::chrono::milliseconds total_timeout{300'000};
  // Answers with a larger body fail.
  std::size_t max_body = std::size_t{32} << 20;
  // Proxies from the environment (http_proxy, ...); tests on loopback switch them off.
  bool proxy_from_environment = true;
  // "host:port:address" entries answered without name resolution (tests only).
  std::vector<std::string> resolve;
};

// How far a transfer has come: bytes of the request body sent and of the answer received,
// each with its total when known (0 when not).
struct TransferProgress {
  std::uint64_t sent = 0;
  std::uint64_t send_total = 0;
  std::uint64_t received = 0;
  std::uint64_t receive_total = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent as it is; none: no body
  // When set, the body of a 2xx answer is handed over piece by piece as it arrives instead of
  // being kept in HttpResponse::body; returning false ends the transfer as a failure. Other
  // answers are kept whole, for their error body.
  std::function<bool(std::string_view)> body_sink{};
  // With a sink: called once before the first piece of a 2xx body goes to it, with the
  // answer's Content-Length, or none when the answer gave none.
  std::function<void(std::optional<std::uint64_t>)> body_start{};
  // This request's body size limit in place of HttpConfig::max_body.
  std::optional<std::uint64_t> max_body{};
  // Called on the client's strand as bytes go out and come in.
  std::function<void(const TransferProgress&)> progress{};
  // An upload or download of any length: only the stall limit applies, not the total one.
  bool transfer = false;
};

// The text of a request that ended because no byte moved for `idle`.
std::string stalled_text(std::chrono::milliseconds idle);

struct HttpResponse {
  std::uint16_t status = 0;
  std::string url;  // the URL that answered, after redirects
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

// The HTTP layer's description of a failure before an answer arrived.
using HttpOutcome = std::expected<HttpResponse, std::string>;

// Checks that a text is a request URL the client would send: http or https, no user
// credentials, no fragment. The error is the request-building error text.
std::expected<void, std::string> check_request_url(std::string_view url);

// Gives an OpenSSL SSL_CTX (passed as void* to keep OpenSSL out of this header) the trust
// of the HTTP client: the system's certificate store libcurl uses, plus the configured extra
// certificates. For connections made outside libcurl, such as the gateway's WebSocket.
std::expected<void, std::string> configure_trust(void* ssl_ctx, const HttpConfig& config);

// The standard reason phrase of a status ("Conflict" for 409), empty for an unassigned one.
std::string_view reason_phrase(std::uint16_t status);

// The path of a URL without query ("/api/v1/instance"), empty when the URL does not parse.
std::string url_path(std::string_view url);

// A handle on one HTTP client: its connection pool and TLS configuration. Copies share
// them. Transfers run on a strand of the executor of the first request; that executor's
// context must outlive the client.
class HttpClient {
 public:
  explicit HttpClient(HttpConfig config = {});

  // Sends the request and reads the whole answer. Never throws.
  boost::asio::awaitable<HttpOutcome> perform(HttpRequest request) const;

  const HttpConfig& config() const;

 struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::sdk
