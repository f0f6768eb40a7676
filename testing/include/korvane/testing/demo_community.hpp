#pragma once

// A local instance server that keeps what its members do, for trying the program by hand and
// for window tests with more than one client: a small community ("Hafen") with two demo
// accounts, sign-in and open registration, message history and sending, channel moves, and
// direct conversations between members (their devices, key packages, commit logs and
// messages). Every change is announced to each signed-in gateway connection, as a real server
// does; a change of a conversation only to its members' connections.
//
// The demo accounts are test fixtures: "anna" (the owner) and "ben", both with the password
// kDemoPassword. Registration is open; kDemoInvite is the one invite code the server knows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/testing/instance_server.hpp"

namespace korvane::testing {

inline constexpr const char* kDemoPassword = "hafen";
inline constexpr const char* kDemoInvite = "K7M2P9Q4RT";

class DemoCommunity {
 public:
  // Port 0 takes a free port.
  explicit DemoCommunity(std::uint16_t port = 0, Tls tls = Tls::none);
  ~DemoCommunity();
  DemoCommunity(const DemoCommunity&) = delete;
  DemoCommunity& operator=(const DemoCommunity&) = delete;

  LocalInstanceServer& server() { return server_; }
  std::string origin() const { return server_.origin(); }

  // Dispatches an event (its JSON object) to every signed-in gateway connection.
  void announce(const std::string& event);

  // The user id of the member named `name`, if there is one.
  std::optional<std::uint64_t> user(const std::string& name) const;
  // The ids of the channels of a category (0: outside every category), in display order.
  std::vector<std::uint64_t> channel_order(std::uint64_t category) const;
  // The texts of a channel's messages, oldest first, each as "author-name: text" with the
  // text as its JSON string.
  std::vector<std::string> messages(std::uint64_t channel) const;
  // A crowded community for benchmarks: `members` more members ("mitglied-1" …, who cannot sign
  // in) and `messages` more messages of theirs in "plaudern", after its welcome message.
  void crowd(std::size_t members, std::size_t messages);

 private:
  struct State;
  std::shared_ptr<State> state_;
  LocalInstanceServer server_;
};

}  // namespace korvane::testing
