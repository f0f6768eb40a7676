/*
 * Plays the voice signalling server for tests: it reads clients' gateway messages, keeps track of
 * rooms and groups, and answers with voice events. Each served connection has a thread that passes
 * text frames to Impl::handle, which records the message and then acts on it under one mutex.
 * Joins also admit a ticket at the media relay. The public methods take the same mutex to inject
 * events or inspect what was received, and the Impl helpers that send or change rooms expect it to
 * be held already.
 */
#include "korvane/testing/voice_rooms.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

namespace korvane::testing {

namespace {

using namespace std::chrono_literals;

// 16 bytes encode to 24 characters, and EVP_EncodeBlock adds a null byte, so 32 is enough room. n
// does not count the null.
std::string base64(const std::array<std::uint8_t, 16>& bytes) {
  std::array<unsigned char, 32> out{};
  const int n = EVP_EncodeBlock(out.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

// event has to be a complete JSON object already, as it is pasted in unescaped.
std::string voice(const std::string& event) { return R"({"op":"voice","d":)" + event + "}"; }

std::string channel_field(std::uint64_t channel) { return R"("channel":)" + std::to_string(channel); }

}  // namespace

// Searches the text instead of parsing it: the first match at any depth counts, a quoted value is
// preferred over a plain one, no space may follow the colon, and escapes are left as they are. In
// {"channel":42,"self_muted":true} the key channel gives 42, ending at the comma, and self_muted
// gives true, ending at the brace.
std::optional<std::string> VoiceRooms::value_of(const std::string& message, const std::string& key) {
  const std::string quoted = "\"" + key + "\":\"";
  if (auto at = message.find(quoted); at != std::string::npos) {
    const auto begin = at + quoted.size();
    const auto end = message.find('"', begin);
    if (end == std::string::npos) return std::nullopt;
    return message.substr(begin, end - begin);
  }
  const std::string plain = "\"" + key + "\":";
  const auto at = message.find(plain);
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + plain.size();
  const auto end = message.find_first_of(",}", begin);
  if (end == std::string::npos) return std::nullopt;
  return message.substr(begin, end - begin);
}

struct VoiceRooms::Impl {
  explicit Impl(MediaRelay& r) : relay(r) {}

  // Held by reference, so the relay has to outlive the serving threads.
  MediaRelay& relay;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::uint64_t, std::shared_ptr<GatewayConnection>> connections;
  std::map<std::uint64_t, std::vector<std::pair<std::string, std::string>>> received;  // op, text
  // Differs from room_of: a user enters room_of on joining, but enters the group only as its
  // creator or once welcomed. The front member is the one asked to add and remove others.
  std::map<std::uint64_t, std::vector<std::uint64_t>> groups;                         // room: members
  std::map<std::uint64_t, std::uint64_t> room_of;                                      // user: room
  std::optional<std::string> reject_reason;
  // Called with the mutex held, so the callback must not call back into VoiceRooms.
  std::function<void(const std::string&)> announce;
  std::map<std::uint64_t, std::string> flags;  // user: its announced self_* members
  std::uint32_t next_participant = 1;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;

  void send(std::uint64_t user, const std::string& text) {
    auto it = connections.find(user);
    if (it != connections.end()) it->second->send_text(text);
  }

  void announce_state(std::uint64_t user) {
    if (!announce) return;
    auto room = room_of.find(user);
    const std::string flag_fields = flags.contains(user) ? flags[user]
                                                         : R"("self_muted":false,"self_deafened":false,"self_stream":false,"self_video":false)";
    announce(R"({"type":"voice_state_changed","user":)" + std::to_string(user) + R"(,"channel":)" +
             (room == room_of.end() ? "null" : std::to_string(room->second)) + "," + flag_fields + "}");
  }

  // Clears the room and flags before announcing, so the announcement carries a null channel and
  // false flags. If the front member leaves, the next one becomes front and is asked to do the
  // removal; someone who was not yet in the group needs none.
  void leave_room(std::uint64_t user) {
    auto room = room_of.find(user);
    if (room == room_of.end()) return;
    const std::uint64_t channel = room->second;
    room_of.erase(room);
    flags.erase(user);
    announce_state(user);
    auto& members = groups[channel];
    const bool was_member = std::erase(members, user) > 0;
    if (was_member && !members.empty()) {
      send(members.front(), voice(R"({"kind":"remove_member",)" + channel_field(channel) + R"(,"user":)" +
                                  std::to_string(user) + "}"));
    }
  }

  // Leaves the current room first, even if it is the same channel or the join is then rejected. A
  // rejection is used up by one join.
  void join(std::uint64_t user, std::uint64_t channel, const std::string& muted, const std::string& deafened) {
    leave_room(user);
    if (reject_reason) {
      send(user, voice(R"({"kind":"rejected",)" + channel_field(channel) + R"(,"reason":")" + *reject_reason + "\"}"));
      reject_reason.reset();
      return;
    }
    const std::uint32_t participant = next_participant++;
    // The participant number fills the first four bytes, highest byte first, which makes tickets
    // distinct: participant 258 gives 00 00 01 02, followed by twelve bytes of 5A.
    std::array<std::uint8_t, 16> ticket{};
    ticket.fill(0x5A);
    for (int i = 0; i < 4; ++i) ticket[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(participant >> (24 - 8 * i));
    // Admitted before the ready event goes out, so the relay knows the ticket by the time the
    // client can present it.
    relay.admit(ticket, participant);
    room_of[user] = channel;
    flags[user] = R"("self_muted":)" + muted + R"(,"self_deafened":)" + deafened + R"(,"self_stream":false,"self_video":false)";
    announce_state(user);
    auto& members = groups[channel];
    // Only the first one in creates the group. Later joiners stay out of members until a commit
    // welcomes them.
    const bool create = members.empty();
    if (create) members.push_back(user);
    send(user, voice(R"({"kind":"ready",)" + channel_field(channel) + R"(,"sfu":")" + relay.address() +
                     R"(","ticket":")" + base64(ticket) + R"(","participant":)" + std::to_string(participant) +
                     R"(,"create_group":)" + (create ? "true" : "false") + "}"));
  }

  // Every text message is recorded, including unknown ops. The mutex stays held to the end, so a
  // waiter woken by the notify sees the state after the message was handled.
  void handle(std::uint64_t user, const std::string& text) {
    const std::string op = value_of(text, "op").value_or("");
    std::lock_guard lock(mutex);
    received[user].emplace_back(op, text);
    changed.notify_all();
    const auto channel_text = value_of(text, "channel");
    const std::uint64_t channel = channel_text ? std::stoull(*channel_text) : 0;
    if (op == "join_voice") {
      join(user, channel, value_of(text, "self_muted").value_or("false"), value_of(text, "self_deafened").value_or("false"));
    } else if (op == "leave_voice") {
      leave_room(user);
    } else if (op == "update_voice_state" && room_of.contains(user)) {
      // Rebuilds all four flags, so one that the message omits goes back to false.
      std::string fields;
      for (const char* key : {"self_muted", "self_deafened", "self_stream", "self_video"}) {
        fields += std::string(fields.empty() ? "" : ",") + "\"" + key + "\":" + value_of(text, key).value_or("false");
      }
      flags[user] = fields;
      announce_state(user);
    } else if (op == "voice_key_package") {
      auto& members = groups[channel];
      // The group can have emptied between the ready event and this key package; the sender then
      // becomes its creator instead of waiting for a member to add it.
      if (members.empty()) {
        members.push_back(user);
        send(user, voice(R"({"kind":"create_group",)" + channel_field(channel) + "}"));
        return;
      }
      send(members.front(), voice(R"({"kind":"add_member",)" + channel_field(channel) + R"(,"user":)" +
                                  std::to_string(user) + R"(,"key_package":")" +
                                  value_of(text, "key_package").value_or("") + "\"}"));
    } else if (op == "voice_commit") {
      auto& members = groups[channel];
      const std::string commit = voice(R"({"kind":"commit",)" + channel_field(channel) + R"(,"sender":)" +
                                       std::to_string(user) + R"(,"commit":")" + value_of(text, "commit").value_or("") +
                                       "\"}");
      // Goes out before the joiner is added below, so the joiner gets the welcome and not the
      // commit that added it.
      for (std::uint64_t m : members) {
        if (m != user) send(m, commit);
      }
      // Matches a nested object: with "welcome":{"user":7,"welcome":"abc"} value_of skips the
      // outer key, whose value is not quoted, and finds 7 and abc inside.
      if (text.find(R"("welcome":{)") != std::string::npos) {
        const std::uint64_t joiner = std::stoull(value_of(text, "user").value_or("0"));
        send(joiner, voice(R"({"kind":"welcome",)" + channel_field(channel) + R"(,"welcome":")" +
                           value_of(text, "welcome").value_or("") + "\"}"));
        // The joiner may have left or switched rooms meanwhile, and is then not made a member.
        if (room_of.contains(joiner) && room_of[joiner] == channel) members.push_back(joiner);
      }
    }
  }

  void serve(std::shared_ptr<GatewayConnection> connection, std::uint64_t user) {
    while (!stopping) {
      // The 50 ms limit bounds how long an idle thread takes to notice stopping. Whether the
      // connection is gone is checked only when no frame came, so frames still arriving are
      // handled first.
      auto frame = connection->next(50ms);
      if (!frame) {
        if (connection->wait_gone(0ms)) return;
        continue;
      }
      // Opcode 1 is a WebSocket text frame; other frames are ignored.
      if (frame->opcode == 1) handle(user, frame->payload);
    }
  }
};

VoiceRooms::VoiceRooms(MediaRelay& relay) : impl_(std::make_shared<Impl>(relay)) {}

VoiceRooms::~VoiceRooms() {
  impl_->stopping = true;
  for (auto& t : impl_->threads) t.join();
}

// Registers the connection before its thread starts, so the answer to the first message finds it.
// The thread list is changed outside the mutex, so calls must not overlap each other or the
// destructor.
void VoiceRooms::serve(std::shared_ptr<GatewayConnection> connection, std::uint64_t user) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->connections[user] = connection;
  }
  impl_->threads.emplace_back([impl = impl_, connection, user] { impl->serve(connection, user); });
}

void VoiceRooms::on_voice_state(std::function<void(const std::string& event)> announce) {
  std::lock_guard lock(impl_->mutex);
  impl_->announce = std::move(announce);
}

void VoiceRooms::reject_next_join(std::string reason) {
  std::lock_guard lock(impl_->mutex);
  impl_->reject_reason = std::move(reason);
}

// The channel is copied first because leave_room erases the entry that room points to. Does
// nothing for a user in no room.
void VoiceRooms::remove(std::uint64_t user, bool tell) {
  std::lock_guard lock(impl_->mutex);
  auto room = impl_->room_of.find(user);
  if (room == impl_->room_of.end()) return;
  const std::uint64_t channel = room->second;
  impl_->leave_room(user);
  if (tell) impl_->send(user, voice(R"({"kind":"removed",)" + channel_field(channel) + "}"));
}

// Takes the user out of the old room and names the new one, but does not enter it: the client has
// to send join_voice for that.
void VoiceRooms::move(std::uint64_t user, std::uint64_t to) {
  std::lock_guard lock(impl_->mutex);
  auto room = impl_->room_of.find(user);
  if (room == impl_->room_of.end()) return;
  const std::uint64_t channel = room->second;
  impl_->leave_room(user);
  impl_->send(user, voice(R"({"kind":"moved",)" + channel_field(channel) + R"(,"to":)" + std::to_string(to) + "}"));
}

void VoiceRooms::send_event(std::uint64_t user, const std::string& event) {
  std::lock_guard lock(impl_->mutex);
  impl_->send(user, voice(event));
}

std::vector<std::string> VoiceRooms::ops(std::uint64_t user) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  auto it = impl_->received.find(user);
  if (it != impl_->received.end()) {
    for (const auto& [op, text] : it->second) out.push_back(op);
  }
  return out;
}

std::vector<std::string> VoiceRooms::messages(std::uint64_t user, const std::string& op) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  auto it = impl_->received.find(user);
  if (it != impl_->received.end()) {
    for (const auto& [o, text] : it->second) {
      if (o == op) out.push_back(text);
    }
  }
  return out;
}

// done runs with the mutex held, so it must not call ops() or other locking methods. Returns its
// last verdict, which is false if the limit passed without success.
bool VoiceRooms::wait_ops(std::uint64_t user, const std::function<bool(const std::vector<std::string>&)>& done,
                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    std::vector<std::string> ops;
    auto it = impl_->received.find(user);
    if (it != impl_->received.end()) {
      for (const auto& [op, text] : it->second) ops.push_back(op);
    }
    return done(ops);
  });
}

std::vector<std::uint64_t> VoiceRooms::group(std::uint64_t channel) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->groups.find(channel);
  return it == impl_->groups.end() ? std::vector<std::uint64_t>{} : it->second;
}

}  // namespace korvane::testing
