// The local instance server as a program: serves the gateway on loopback (plain, or TLS with
// --tls and the test certificates), prints its base URL, and sends each line read from
// standard input to every open gateway connection as one text frame. A line
// "close CODE REASON" sends a close frame instead, and "restart" drops every connection as a
// restarting server does. Ends at the end of input.
//
// Sign-in and registration answer any user name with a fresh session token (user 1 for
// "anna", user 4 for everyone else); the gateway takes only tokens it gave out and that were
// not logged out.

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvane/testing/instance_server.hpp"

namespace {

using korvane::testing::LocalInstanceServer;
using korvane::testing::RecordedRequest;
using korvane::testing::Reply;

struct Accounts {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> tokens;
  int issued = 0;

  Reply answer(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    if (r.method == "GET" && r.target.starts_with("/api/v1/instance")) {
      return Reply::json(200, R"({"name":"Hafen","join_policy":"open","protocol_version":1})");
    }
    if (r.method == "POST" && (r.target == "/api/v1/auth/login" || r.target == "/api/v1/auth/register")) {
      const std::uint64_t user = r.body.find(R"("username":"anna")") != std::string::npos ? 1 : 4;
      const std::string token = "local-" + std::to_string(++issued);
      tokens[token] = user;
      return Reply::json(200, R"({"token":")" + token + R"(","user":)" + std::to_string(user) + "}");
    }
    if (r.method == "POST" && r.target == "/api/v1/auth/logout") {
      const std::string* auth = r.header("authorization");
      if (auth && auth->starts_with("Bearer ")) tokens.erase(auth->substr(7));
      return Reply::empty(204);
    }
    return Reply::json(404, R"({"code":"not_found","message":"unbekannt"})");
  }

  std::optional<std::string> identified(const std::string& identify) {
    std::lock_guard lock(mutex);
    auto it = tokens.find(LocalInstanceServer::identify_token(identify));
    if (it == tokens.end()) return LocalInstanceServer::invalid_session(R"("Sitzung unbekannt")");
    return LocalInstanceServer::ready(it->second, LocalInstanceServer::snapshot());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool tls = argc > 1 && std::string(argv[1]) == "--tls";
  LocalInstanceServer server(tls ? korvane::testing::Tls::good : korvane::testing::Tls::none);
  auto accounts = std::make_shared<Accounts>();
  server.set_rest_handler([accounts](const RecordedRequest& r) { return accounts->answer(r); });
  server.set_script({.hello = LocalInstanceServer::hello(15000),
                     .ready = std::nullopt,
                     .ack_heartbeats = true,
                     .on_identify = [accounts](const std::string& identify) { return accounts->identified(identify); }});
  std::cout << server.origin() << std::endl;
  std::vector<std::shared_ptr<korvane::testing::GatewayConnection>> open;
  std::string line;
  while (std::getline(std::cin, line)) {
    while (auto c = server.next_connection(std::chrono::milliseconds(0))) open.push_back(std::move(c));
    if (line == "restart") {
      server.restart();
      open.clear();
      continue;
    }
    for (auto& c : open) {
      if (line.starts_with("close ")) {
        auto space = line.find(' ', 6);
        c->send_close(static_cast<std::uint16_t>(std::stoul(line.substr(6, space - 6))),
                      space == std::string::npos ? "" : line.substr(space + 1));
      } else {
        c->send_text(line);
      }
    }
  }
  return 0;
}
