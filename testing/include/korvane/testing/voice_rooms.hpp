#pragma once

// The voice signalling of the local instance server: it reads the voice messages of each served
// gateway connection ("join_voice", "voice_key_package", "voice_commit", "leave_voice") and
// answers with voice events ("op":"voice") as a server does:
//   - a join is admitted to the media relay with a fresh participant number and ticket and gets
//     "ready"; the first one in a room creates its group, later ones send a key package;
//   - a key package becomes "add_member" for the room's committer (its oldest member in the
//     group);
//   - a commit goes as "commit" to every other member of the group, and its Welcome as "welcome"
//     to the user it names, who is then in the group;
//   - a leave takes the user out and asks the committer to "remove_member" them;
//   - joins, leaves and "update_voice_state" become "voice_state_changed" events for the
//     community, given to the announcer when one is set.
// Each connection is read on a thread of its own; every text the server sends is built here from
// the wire texts of the voice events, and every text a client sent is kept for the test.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/testing/instance_server.hpp"
#include "korvane/testing/media_relay.hpp"

namespace korvane::testing {

class VoiceRooms {
 public:
  explicit VoiceRooms(MediaRelay& relay);
  ~VoiceRooms();
  VoiceRooms(const VoiceRooms&) = delete;
  VoiceRooms& operator=(const VoiceRooms&) = delete;

  // Serves the connection of `user` from now on.
  void serve(std::shared_ptr<GatewayConnection> connection, std::uint64_t user);

  // Called with each "voice_state_changed" event (the event's JSON object) as the server would
  // dispatch it to every member of the community.
  void on_voice_state(std::function<void(const std::string& event)> announce);

  // Answers the next join with "rejected" and this reason.
  void reject_next_join(std::string reason);
  // Takes a user out of its room as a moderator would: the committer removes it; the user hears
  // "removed" only when `tell` is true (otherwise it goes on with the keys it has).
  void remove(std::uint64_t user, bool tell);
  // Moves a user to another room: "moved", then its join there.
  void move(std::uint64_t user, std::uint64_t to);
  // Sends one voice event (the JSON object of "d") to a user.
  void send_event(std::uint64_t user, const std::string& event);

  // The ops of every text message the user sent so far ("join_voice", "leave_voice", ...).
  std::vector<std::string> ops(std::uint64_t user) const;
  // The text messages of one op the user sent, in order.
  std::vector<std::string> messages(std::uint64_t user, const std::string& op) const;
  // Waits until `done` holds for the user's ops, or `limit` passes.
  bool wait_ops(std::uint64_t user, const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The members of a room's group, oldest first.
  std::vector<std::uint64_t> group(std::uint64_t channel) const;

  // A value of a client message: the number or the string after "key":.
  static std::optional<std::string> value_of(const std::string& message, const std::string& key);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::testing
