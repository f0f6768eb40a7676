#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;    // path and query as sent
  HeaderList headers;    // in arrival order, names as sent
  std::string body;
  std::size_t connection = 0;  // 1 for the first accepted connection, and so on

  // The first header of that name (ASCII case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

// What the server does with one request.
struct Reply {
  enum class Action : std::uint8_t {
    answer,  // write the status line, headers and body
    close,   // close the connection without writing anything
    silent,  // keep the connection open and never answer
  };

  Action action = Action::answer;
  std::uint16_t status = 200;
  HeaderList headers;   // Content-Length is added for every answer with a body or a non-204 status
  std::string body;
  std::optional<std::string> raw;  // written as it is instead of a formatted answer
  std::chrono::milliseconds delay{0};
  // A slow sender: the answer goes out `piece` bytes at a time with `pace` after each piece
  // (0: all at once).
  std::size_t piece = 0;
  std::chrono::milliseconds pace{0};
  // A stalled sender: only this many bytes of the answer go out, then the connection stays
  // open without another byte.
  std::optional<std::size_t> stall_after;

  static Reply json(std::uint16_t status, std::string body);
  static Reply text(std::uint16_t status, std::string content_type, std::string body);
  static Reply empty(std::uint16_t status);
  static Reply redirect(std::uint16_t status, std::string location);
  static Reply close_connection();
  static Reply never();
};

enum class Tls : std::uint8_t { none, good, wrong_name, self_signed };
enum class Family : std::uint8_t { v4, v6 };

// A loopback HTTP/1.1 server (plain or TLS) on an ephemeral port with keep-alive, run on its
// own thread. Queued replies answer requests in order; after them the handler answers, and
// without one every request gets 404 with an empty body.
class TestHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  explicit TestHttpServer(Tls tls = Tls::none, Family family = Family::v4);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT", "https://[::1]:PORT", ...
  std::string origin() const;

  void set_handler(Handler handler);
  void push(Reply reply);

  std::vector<RecordedRequest> requests() const;
  std::size_t connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::testing
