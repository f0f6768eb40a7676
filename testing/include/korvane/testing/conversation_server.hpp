#pragma once

// The REST side of direct conversations on an instance server with several signed-in users,
// each known by its session token: conversation devices and their key packages, claiming key
// packages, creating and leaving conversations, each conversation's commit log (a commit made
// in another epoch than the log's next one is refused with "conflict") and its messages. The
// store only keeps what it is given: bodies are not checked as MLS.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvane/testing/http_server.hpp"

namespace korvane::testing {

class ConversationServer {
 public:
  struct Device {
    std::uint64_t id = 0;
    std::uint64_t user = 0;
    std::string signature_key{};        // base64
    std::deque<std::string> packages{}; // unclaimed key packages, base64, oldest first
  };
  struct Entry {
    std::uint64_t epoch = 0;
    std::uint64_t sender = 0;
    std::uint64_t device = 0;
    std::string commit{};                  // base64
    std::optional<std::string> welcome{};  // base64
    std::vector<std::uint64_t> added{};
  };
  struct Conversation {
    std::uint64_t id = 0;
    std::vector<std::uint64_t> members{};
    std::optional<std::string> title{};
    std::uint64_t next_epoch = 0;  // the epoch the next accepted commit must be made in
    std::vector<Entry> log{};
  };
  struct Message {
    std::uint64_t id = 0;
    std::uint64_t channel = 0;
    std::uint64_t author = 0;
    std::string ciphertext{};  // base64
    std::uint64_t timestamp_ms = 0;
  };
  // A change a handled request made, as the gateway event a real server sends for it (its JSON
  // object), and the users it goes to: the conversation's members, one who left included.
  struct Announcement {
    std::vector<std::uint64_t> to;
    std::string event;
  };
  using Listener = std::function<void(const Announcement&)>;
  // A message's time; without one, its id.
  using Clock = std::function<std::uint64_t()>;

  // A conversation as a record of the gateway (in a snapshot or an event): its JSON object.
  static std::string record(const Conversation& conversation);

  // A request of a known user: its answer when it is one of these endpoints (the messages of a
  // channel only when the channel is a conversation).
  std::optional<Reply> handle(const RecordedRequest& request);

  // Hears each change of a handled request, in order, before the request's reply is returned;
  // it is called without the store's lock.
  void set_listener(Listener listener);
  void set_clock(Clock clock);

  void add_user(std::string token, std::uint64_t user);
  void add_device(Device device);
  void add_conversation(Conversation conversation);
  // Appends to a conversation's log as it stands (a test's own history); the next epoch
  // follows the entry.
  void append(std::uint64_t conversation, Entry entry);
  // Stores a message of `author` in a conversation as if it had sent it; its id.
  std::uint64_t add_message(std::uint64_t conversation, std::uint64_t author, std::string ciphertext);
  // Answers the next commit uploads with these replies, and logs nothing for them.
  void push_commit_reply(Reply reply);
  // Answers the next conversation registrations with these replies, and creates nothing.
  void push_create_reply(Reply reply);
  // Answers every read of a commit log with the whole log, whatever epoch it starts from.
  void answer_whole_log(bool whole);

  std::vector<Device> devices() const;
  std::optional<Conversation> conversation(std::uint64_t id) const;
  // The conversations `user` is a member of, by id.
  std::vector<Conversation> conversations_of(std::uint64_t user) const;
  // Every request handled here, "METHOD target", in arrival order.
  std::vector<std::string> requests() const;
  // The body of each handled request, in the same order.
  std::vector<std::string> bodies() const;

 private:
  std::optional<Reply> answer(std::uint64_t user, const RecordedRequest& request, std::vector<Announcement>& changes);
  // Stores a message with the next id; called with the lock held.
  const Message& stored(std::uint64_t conversation, std::uint64_t author, std::string ciphertext);

  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> users_;
  std::vector<Device> devices_;
  std::map<std::uint64_t, Conversation> conversations_;
  std::vector<Message> messages_;
  std::deque<Reply> commit_replies_;
  std::deque<Reply> create_replies_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;
  bool whole_log_ = false;
  Listener listener_;
  Clock clock_;
  std::uint64_t next_device_ = 100;
  std::uint64_t next_channel_ = 500;
  std::uint64_t next_message_ = 9000;
};

}  // namespace korvane::testing
