// The local instance server as a program: serves the gateway on loopback (plain, or TLS with
// --tls and the test certificates), prints its base URL, and sends each line read from
// standard input to every open gateway connection as one text frame. A line
// "close CODE REASON" sends a close frame instead. Ends at the end of input.

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "korvane/testing/instance_server.hpp"

int main(int argc, char** argv) {
  using korvane::testing::LocalInstanceServer;
  const bool tls = argc > 1 && std::string(argv[1]) == "--tls";
  LocalInstanceServer server(tls ? korvane::testing::Tls::good : korvane::testing::Tls::none);
  server.set_script({.hello = LocalInstanceServer::hello(15000),
                     .ready = LocalInstanceServer::ready(4, LocalInstanceServer::snapshot()),
                     .ack_heartbeats = true});
  std::cout << server.origin() << std::endl;
  std::vector<std::shared_ptr<korvane::testing::GatewayConnection>> open;
  std::string line;
  while (std::getline(std::cin, line)) {
    while (auto c = server.next_connection(std::chrono::milliseconds(0))) open.push_back(std::move(c));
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
