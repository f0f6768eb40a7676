#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/sdk/address.hpp"
#include "korvane/sdk/api_error.hpp"
#include "korvane/sdk/http.hpp"
#include "korvane/sdk/instance_info.hpp"
#include "korvane/sdk/sdk_error.hpp"
#include "korvane/wire/ids.hpp"
#include "korvane/wire/json_value.hpp"
#include "korvane/wire/reader.hpp"

namespace korvane::sdk {

// Body of POST /auth/register; absent optional fields are left out.
struct RegisterRequest {
  std::string username;
  std::string password;
  std::optional<std::string> setup_token;
  std::optional<std::string> invite;
  std::optional<std::string> server_password;
  std::optional<std::string> bot_token;

  std::string to_json() const;
};

// The answer of login and registration.
struct AuthResponse {
  std::string token;
  UserId user;
};

// The answer of creation requests.
struct Created {
  std::uint64_t id = 0;
};

// Turns a parsed 2xx body into a record; a body that does not fit is Unreachable with the
// decoding error.
template <class T>
SdkResult<T> decode_record(const wire::Value& v) {
  auto r = wire::read_value<T>(v);
  if (!r) return std::unexpected(SdkError::unreachable("error decoding response body"));
  return std::move(*r);
}

struct DiscoverOptions {
  HttpConfig http;
  SrvLookup srv = srv_lookup();
};

// The client of one server's HTTP API. A value: copies are cheap and share the HTTP client
// (connection pool, TLS configuration). Requests go below base_url + "/api/v1" and run on
// the executor of the awaiting coroutine.
class ApiClient {
 public:
  std::optional<UserId> user;
  std::string base_url;
  std::optional<std::string> token;
  HttpClient http;

  // Trims the address and its trailing slashes; it must then begin with http:// or https://.
  static SdkResult<ApiClient> create(std::string_view address, HttpConfig config = {});

  // Resolves the address into candidates and returns a client for the first one that answers
  // GET /instance (an Api error counts as an answer). One candidate is returned unprobed.
  static boost::asio::awaitable<SdkResult<ApiClient>> discover(std::string address, DiscoverOptions options = {});

  // The request for method and path (below /api/v1) with the bearer token and an optional
  // JSON body. Fails with Unreachable for an invalid URL or token; nothing is sent then.
  SdkResult<HttpRequest> build(std::string method, std::string_view path,
                               std::optional<std::string> json_body = std::nullopt) const;

  // 204: no value; other 2xx: the parsed body.
  boost::asio::awaitable<SdkResult<std::optional<wire::Value>>> request(
      std::string method, std::string path, std::optional<std::string> json_body = std::nullopt) const;
  boost::asio::awaitable<SdkResult<std::optional<wire::Value>>> execute(SdkResult<HttpRequest> request) const;
  // 204 or any 2xx with a JSON body: success.
  boost::asio::awaitable<SdkResult<void>> send_empty(std::string method, std::string path,
                                                     std::optional<std::string> json_body = std::nullopt) const;
  // 204: UnexpectedResponse "leere Antwort"; other 2xx: the parsed body.
  boost::asio::awaitable<SdkResult<wire::Value>> get_json(std::string path) const;
  boost::asio::awaitable<SdkResult<wire::Value>> post_json(std::string path, std::string json_body) const;
  // The id of a Created answer.
  static SdkResult<std::uint64_t> read_created(const wire::Value& v);
  // Any 2xx: the answer itself for the caller to consume.
  boost::asio::awaitable<SdkResult<HttpResponse>> send_checked(SdkResult<HttpRequest> request) const;
  // The error for an answer whose status is outside 200 to 299.
  static SdkError error_from_response(const HttpResponse& answer);

  // Sign-in: on success token and user are replaced; on failure nothing changes.
  boost::asio::awaitable<SdkResult<void>> login(std::string username, std::string password);
  boost::asio::awaitable<SdkResult<void>> register_account(RegisterRequest request);
  boost::asio::awaitable<SdkResult<void>> authenticate(std::string path, std::string json_body);
  // Ends the session at the server and clears token and user; without a token nothing is sent.
  boost::asio::awaitable<SdkResult<void>> logout();

  // GET /instance, with the invite code as a form-encoded query when given.
  boost::asio::awaitable<SdkResult<InstanceInfo>> instance_info(std::optional<std::string> invite = std::nullopt) const;
};

// application/x-www-form-urlencoded form of a text: A-Z a-z 0-9 * - . _ kept, blank as "+",
// every other byte as %XX.
std::string form_urlencode(std::string_view text);

}  // namespace korvane::sdk

namespace korvane::wire {

template <>
struct RecordInfo<sdk::AuthResponse> {
  static constexpr std::string_view name = "AuthResponse";
  static constexpr auto fields =
      std::tuple{field("token", &sdk::AuthResponse::token), field("user", &sdk::AuthResponse::user)};
};

template <>
struct RecordInfo<sdk::Created> {
  static constexpr std::string_view name = "Created";
  static constexpr auto fields = std::tuple{field("id", &sdk::Created::id)};
};

}  // namespace korvane::wire
