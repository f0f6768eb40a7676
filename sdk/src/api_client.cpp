/*
 * Sends JSON requests to a server's /api/v1 interface and turns each outcome into a value or an
 * SdkError. A request runs from build through send_checked, which performs it and sorts out
 * failures, to a JSON parse or a typed decode; errors travel along as SdkResult, so a request that
 * could not be built is never sent. Token and user are the session state: authenticate sets them
 * together, logout clears them together, and build attaches the token whenever there is one.
 * discover comes before all this and picks the base URL by probing the candidates of
 * resolve_candidates.
 */
#include "korvane/sdk/api_client.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "korvane/sdk/log.hpp"
#include "korvane/wire/json_writer.hpp"
#include "text.hpp"

namespace korvane::sdk {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Header values cannot carry control characters; such a token would also split headers.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The request URL for a path below /api/v1. A base URL with a query or fragment would move
// the API path out of the path.
std::expected<std::string, std::string> request_url(const std::string& base_url, std::string_view path) {
  if (base_url.find_first_of("?#") != std::string::npos) {
    return std::unexpected("builder error: base URL carries a query or fragment");
  }
  std::string url = base_url + "/api/v1" + std::string(path);
  // Checks the joined URL rather than the base alone, so an unusable address fails before anything
  // is sent.
  if (auto ok = check_request_url(url); !ok) return std::unexpected(ok.error());
  return url;
}

// Only status 204 means "no value", given as an empty optional inside a successful result. Any
// other body must parse, whatever the success status.
SdkResult<std::optional<wire::Value>> parse_body(const HttpResponse& answer) {
  if (answer.status == 204) return std::optional<wire::Value>();
  auto v = wire::parse(answer.body);
  if (!v) return std::unexpected(unreadable_body(answer.url, v.error()));
  return std::optional<wire::Value>(std::move(*v));
}

SdkResult<wire::Value> require_value(SdkResult<std::optional<wire::Value>> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  // Two layers are opened here: the outer result holds a failure, the inner optional is empty
  // after a 204, which callers that need a value must see as an error.
  if (!*r) return std::unexpected(SdkError::unexpected_response("leere Antwort"));
  return std::move(**r);
}

}  // namespace

// The reader's exact complaint goes only to the debug line; the caller gets a fixed text of kind
// Unreachable. An empty URL just leaves the origin out of the line.
SdkError unreadable_body(std::string_view url, const wire::ReadError& error) {
  std::string line = "unlesbare Antwort";
  if (!url.empty()) line += " von " + url_path(url);
  log_debug("korvane_sdk", line + ": " + error.text());
  return SdkError::unreachable("error decoding response body");
}

std::string RegisterRequest::to_json() const {
  wire::JsonWriter w;
  w.begin_object().field("username", username).field("password", password);
  // Unset options are left out of the object rather than written as null. An option set to an
  // empty string is still sent.
  if (setup_token) w.field("setup_token", *setup_token);
  if (invite) w.field("invite", *invite);
  if (server_password) w.field("server_password", *server_password);
  if (bot_token) w.field("bot_token", *bot_token);
  w.end_object();
  return w.take();
}

// Encodes byte by byte, so each byte of a UTF-8 character gets its own escape: "a b&ü" becomes
// "a+b%26%C3%BC". The loop variable must be unsigned, or bytes from 0x80 up could index the hex
// table with a negative number.
std::string form_urlencode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Only checks the form and contacts nobody; the client starts logged out. The scheme must be in
// lower case here. Trailing slashes go because request_url appends "/api/v1" directly. The error
// carries the address as passed, untrimmed.
SdkResult<ApiClient> ApiClient::create(std::string_view address, HttpConfig config) {
  std::string_view s = detail::trim_trailing_slashes(detail::trim_white_space(address));
  if (s.size() > 6 && (s.starts_with("http://") || s.starts_with("https://"))) {
    ApiClient client{std::nullopt, std::string(s), std::nullopt, HttpClient(std::move(config))};
    return client;
  }
  return std::unexpected(SdkError::invalid_address(std::string(address)));
}

// Prepares a request without sending it. Problems come back as Unreachable with a "builder error"
// or URL error text, and send_checked passes them on unchanged.
SdkResult<HttpRequest> ApiClient::build(std::string method, std::string_view path,
                                        std::optional<std::string> json_body) const {
  HttpRequest r;
  r.method = std::move(method);
  auto url = request_url(base_url, path);
  if (!url) return std::unexpected(SdkError::unreachable(std::move(url.error())));
  r.url = std::move(*url);
  if (token) {
    if (!valid_header_value(*token)) {
      return std::unexpected(SdkError::unreachable("builder error: token is not a valid header value"));
    }
    r.headers.push_back("Authorization: Bearer " + *token);
  }
  if (json_body) {
    r.headers.emplace_back("Content-Type: application/json");
    r.body = std::move(json_body);
  }
  return r;
}

// Tries the most specific reading first. A body that reads as ApiError wins, so a 404 with such a
// body keeps the server's own code. Without one, 404 and 405 mean the path is unknown to the
// server, and any other status becomes an Api error with code internal: a 502 with an HTML page
// gives "HTTP 502 Bad Gateway". discover relies on the difference between these kinds.
SdkError ApiClient::error_from_response(const HttpResponse& answer) {
  std::string path = url_path(answer.url);
  if (auto v = wire::parse(answer.body)) {
    if (auto e = wire::read_value<ApiError>(*v)) return SdkError::api(std::move(e->message), e->code, answer.status);
  }
  if (answer.status == 404 || answer.status == 405) return SdkError::unknown_endpoint(std::move(path));
  std::string_view phrase = reason_phrase(answer.status);
  std::string message = "HTTP " + std::to_string(answer.status) + " " +
                        (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
  return SdkError::api(std::move(message), ApiErrorCode::internal, answer.status);
}

awaitable<SdkResult<HttpResponse>> ApiClient::send_checked(SdkResult<HttpRequest> request) const {
  if (!request) co_return std::unexpected(std::move(request.error()));
  HttpOutcome outcome = co_await http.perform(std::move(*request));
  if (!outcome) co_return std::unexpected(SdkError::unreachable(std::move(outcome.error())));
  // Everything outside 200 to 299 is an error, including a 3xx that reaches this point.
  if (outcome->status < 200 || outcome->status > 299) co_return std::unexpected(error_from_response(*outcome));
  co_return std::move(*outcome);
}

awaitable<SdkResult<std::optional<wire::Value>>> ApiClient::execute(SdkResult<HttpRequest> request) const {
  auto answer = co_await send_checked(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return parse_body(*answer);
}

awaitable<SdkResult<std::optional<wire::Value>>> ApiClient::request(std::string method, std::string path,
                                                                    std::optional<std::string> json_body) const {
  co_return co_await execute(build(std::move(method), path, std::move(json_body)));
}

// For calls whose answer holds nothing of interest. The body is still parsed before it is dropped,
// so a success status other than 204 with unreadable JSON is reported as a failure.
awaitable<SdkResult<void>> ApiClient::send_empty(std::string method, std::string path,
                                                 std::optional<std::string> json_body) const {
  auto r = co_await request(std::move(method), std::move(path), std::move(json_body));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return SdkResult<void>();
}

// Needs a value in the answer: a 204 fails with UnexpectedResponse, as it does for post_json.
awaitable<SdkResult<wire::Value>> ApiClient::get_json(std::string path) const {
  co_return require_value(co_await request("GET", std::move(path)));
}

awaitable<SdkResult<wire::Value>> ApiClient::post_json(std::string path, std::string json_body) const {
  co_return require_value(co_await request("POST", std::move(path), std::move(json_body)));
}

SdkResult<std::uint64_t> ApiClient::read_created(const wire::Value& v) {
  auto created = decode_record<Created>(v);
  if (!created) return std::unexpected(std::move(created.error()));
  return created->id;
}

// Shared by login and registration. It uses send_checked instead of request because the typed
// decode works on the raw answer.
awaitable<SdkResult<void>> ApiClient::authenticate(std::string path, std::string json_body) {
  auto answer = co_await send_checked(build("POST", path, std::move(json_body)));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto auth = decode_body<AuthResponse>(*answer);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  // Reached only once the answer has been decoded, so a failed attempt leaves an earlier token and
  // user untouched.
  token = std::move(auth->token);
  user = auth->user;
  co_return SdkResult<void>();
}

awaitable<SdkResult<void>> ApiClient::login(std::string username, std::string password) {
  wire::JsonWriter w;
  w.begin_object().field("username", username).field("password", password).end_object();
  co_return co_await authenticate("/auth/login", w.take());
}

awaitable<SdkResult<void>> ApiClient::register_account(RegisterRequest request) {
  co_return co_await authenticate("/auth/register", request.to_json());
}

awaitable<SdkResult<void>> ApiClient::logout() {
  // Without a token there is no session to end on the server, so this succeeds without a request.
  if (!token) {
    user.reset();
    co_return SdkResult<void>();
  }
  auto r = co_await send_empty("POST", "/auth/logout");
  // On failure token and user both stay, so the caller is still logged in and can try again.
  if (!r) co_return r;
  token.reset();
  user.reset();
  co_return SdkResult<void>();
}

awaitable<SdkResult<InstanceInfo>> ApiClient::instance_info(std::optional<std::string> invite) const {
  // Done ahead of build so that a bad base URL is reported as InvalidAddress; build would call the
  // same problem Unreachable.
  auto checked = request_url(base_url, "/instance");
  if (!checked) co_return std::unexpected(SdkError::invalid_address(base_url));
  std::string url = std::move(*checked);
  if (invite) url += "?invite=" + form_urlencode(*invite);
  auto request = build("GET", "/instance");
  // build accepts only a path, so the checked URL with its query is put in afterwards. Encoding
  // the invite first keeps characters such as "&" or "#" from changing the query.
  if (request) request->url = std::move(url);
  auto answer = co_await send_checked(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return decode_body<InstanceInfo>(*answer);
}

awaitable<SdkResult<ApiClient>> ApiClient::discover(std::string address, DiscoverOptions options) {
  auto candidates = co_await resolve_candidates(address, options.srv);
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));
  // A single candidate is returned without a probe, as there is nothing to choose between. Whether
  // a server answers there shows only with the first request.
  if (candidates->size() == 1) co_return create(candidates->front(), options.http);
  SdkError pending = SdkError::invalid_address(address);
  for (const std::string& candidate : *candidates) {
    auto client = create(candidate, options.http);
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto probe = co_await client->instance_info();
    // An Api error also settles the choice, because something answered over HTTP at that address,
    // for example with a rate limit. An unknown endpoint or a failed connection moves on to the
    // next candidate.
    if (probe || probe.error().kind == SdkError::Kind::Api) co_return std::move(*client);
    log_debug("korvane_sdk", candidate + " antwortet nicht: " + probe.error().text());
    // If no candidate is accepted, the caller gets the error of the last one. For "localhost"
    // https is probed first, then http, and the http error is returned.
    pending = std::move(probe.error());
  }
  co_return std::unexpected(std::move(pending));
}

}  // namespace korvane::sdk
