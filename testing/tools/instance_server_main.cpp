// The local instance server as a program, for trying the desktop program by hand: serves the
// demo community (see demo_community.hpp) on 127.0.0.1, by default on port 8640, the address
// the start screen suggests.
//
//   korvane_instance_server [--port N] [--tls]
//
// Prints its base URL. Each line read from standard input is sent to every signed-in gateway
// connection as one text frame; the line "restart" drops every connection as a restarting
// server does. Runs until it is interrupted.

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "korvane/testing/demo_community.hpp"

namespace {

std::optional<std::uint16_t> port_arg(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long v = std::stoul(text);
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 8640;
  auto tls = korvane::testing::Tls::none;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tls") {
      tls = korvane::testing::Tls::good;
    } else if (a == "--port" && i + 1 < argc) {
      auto p = port_arg(argv[++i]);
      if (!p) {
        std::fprintf(stderr, "ungültiger Port: %s\n", argv[i]);
        return 2;
      }
      port = *p;
    } else {
      std::fprintf(stderr, "Aufruf: %s [--port N] [--tls]\n", argv[0]);
      return 2;
    }
  }

  // The signals that end the server are taken by sigwait below, on this thread only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::optional<korvane::testing::DemoCommunity> community;
  try {
    community.emplace(port, tls);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Port %u nicht verfügbar: %s\n", static_cast<unsigned>(port), e.what());
    return 1;
  }
  std::cout << community->origin() << std::endl;
  std::fprintf(stderr, "Demo-Konten: anna (Eigentümerin) und ben, Passwort \"%s\"\n", korvane::testing::kDemoPassword);

  std::thread([&server = community->server()] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "restart") server.restart();
      else server.broadcast(line);
    }
  }).detach();

  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
