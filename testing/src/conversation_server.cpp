/*
 * Answers device, key package, conversation, commit and message requests under /api/v1 from state
 * held in memory. handle finds the user by bearer token and, under the mutex, lets answer pick the
 * route, change the state and collect the events that follow from it; the listener gets those
 * after the mutex is released. The public setters and getters take the same mutex, while answer
 * and stored rely on their caller holding it. An empty optional instead of a reply means that the
 * request is not answered here.
 */
#include "korvane/testing/conversation_server.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <type_traits>

#include "korvane/wire/json_value.hpp"
#include "korvane/wire/json_writer.hpp"

namespace korvane::testing {

namespace {

constexpr std::string_view kApi = "/api/v1";

Reply error(std::uint16_t status, std::string_view code, std::string_view message) {
  wire::JsonWriter w;
  w.begin_object().field("code", code).field("message", message).end_object();
  return Reply::json(status, w.take());
}

Reply created(std::uint64_t id) { return Reply::json(201, R"({"id":)" + std::to_string(id) + "}"); }

// The whole text must be a decimal number: "12a", "-1", an empty text and a value beyond 64 bits
// all give nothing.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// The path's segments below the API prefix, and its query.
struct Target {
  std::vector<std::string> parts;
  std::string query;
};

// "/api/v1/conversations/7/commits?from=3" becomes the parts "conversations", "7", "commits" and
// the query "from=3". The target must start with kApi, which handle checks beforehand, as the
// prefix is cut off by length alone.
Target split(std::string_view target) {
  Target out;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    out.query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  target.remove_prefix(kApi.size());
  while (!target.empty()) {
    // Drops the slash in front of the segment. A trailing slash therefore leaves an empty last
    // part, and the part count no longer fits the route.
    target.remove_prefix(1);
    const auto slash = target.find('/');
    out.parts.emplace_back(target.substr(0, slash));
    if (slash == std::string_view::npos) break;
    target = target.substr(slash);
  }
  return out;
}

// A missing member and one of another type both read as 0, so a commit without an epoch is taken
// as one for epoch 0.
std::uint64_t u64_member(const wire::Value& body, std::string_view key) {
  const auto* v = body.find(key);
  return v && v->is_u64() ? v->as_u64() : 0;
}

std::optional<std::string> string_member(const wire::Value& body, std::string_view key) {
  const auto* v = body.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// The numbers (T = std::uint64_t) or texts of an array member; other entries are skipped.
template <class T>
std::vector<T> list_member(const wire::Value& body, std::string_view key) {
  std::vector<T> out;
  const auto* v = body.find(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (e.is_string()) out.push_back(e.as_string());
    } else if (e.is_u64()) {
      out.push_back(e.as_u64());
    }
  }
  return out;
}

std::vector<std::uint64_t> id_list(const wire::Value& body, std::string_view key) {
  return list_member<std::uint64_t>(body, key);
}

std::vector<std::string> string_list(const wire::Value& body, std::string_view key) {
  return list_member<std::string>(body, key);
}

void write_ids(wire::JsonWriter& w, std::string_view key, const std::vector<std::uint64_t>& ids) {
  w.key(key).begin_array();
  for (auto id : ids) w.value(id);
  w.end_array();
}

// Key packages appear as a count, not by content; their content leaves through the claim route.
// Without a user the devices of all users are listed.
std::string device_list(const std::vector<ConversationServer::Device>& devices, std::optional<std::uint64_t> user) {
  wire::JsonWriter w;
  w.begin_array();
  for (const auto& d : devices) {
    if (user && d.user != *user) continue;
    w.begin_object()
        .field("id", d.id)
        .field("user", d.user)
        .field("signature_key", d.signature_key)
        .field("key_packages", static_cast<std::uint64_t>(d.packages.size()))
        .field("created_ms", std::uint64_t{1000})
        .end_object();
  }
  w.end_array();
  return w.take();
}

// The members of a log entry that its gateway event shares.
void write_entry(wire::JsonWriter& w, const ConversationServer::Entry& e) {
  w.field("epoch", e.epoch).field("sender", e.sender).field("device", e.device).field("commit", e.commit);
  // The key is written even without a welcome, as null, whereas record leaves a missing title out.
  w.key("welcome");
  if (e.welcome) w.value(*e.welcome);
  else w.null();
  write_ids(w, "added", e.added);
}

// The members of a message record that its gateway event shares.
void write_message(wire::JsonWriter& w, const ConversationServer::Message& m) {
  w.field("channel", m.channel).field("author", m.author);
  w.key("body").begin_object().field("kind", "mls_ciphertext").field("data", m.ciphertext).end_object();
  w.field("timestamp_ms", m.timestamp_ms);
}

}  // namespace

// The "epoch" given here is the one the next commit has to carry, not that of the last log entry:
// after a commit for epoch 4 it reads 5.
std::string ConversationServer::record(const Conversation& c) {
  wire::JsonWriter w;
  w.begin_object().field("id", c.id);
  write_ids(w, "members", c.members);
  if (c.title) w.field("title", *c.title);
  w.field("epoch", c.next_epoch).end_object();
  return w.take();
}

std::optional<Reply> ConversationServer::handle(const RecordedRequest& request) {
  const std::string* auth = request.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (auth == nullptr || !std::string_view(*auth).starts_with(kBearer)) return std::nullopt;
  // Filled by answer while the mutex is held, delivered below once it is free.
  std::vector<Announcement> changes;
  std::optional<Reply> reply;
  Listener listener;
  {
    std::lock_guard lock(mutex_);
    auto user = users_.find(auth->substr(kBearer.size()));
    if (user == users_.end() || !std::string_view(request.target).starts_with(kApi)) return std::nullopt;
    reply = answer(user->second, request, changes);
    // Requests that get no reply here leave no trace. Both lists grow together, so a request and
    // its body share an index.
    if (reply) {
      requests_.push_back(request.method + " " + request.target);
      bodies_.push_back(request.body);
    }
    // Copied under the mutex, so that set_listener may replace it meanwhile, and called outside
    // it, so that a listener can use this server's own methods without waiting for a lock its
    // thread already holds.
    listener = listener_;
  }
  if (listener) {
    for (const auto& c : changes) listener(c);
  }
  return reply;
}

std::optional<Reply> ConversationServer::answer(std::uint64_t me, const RecordedRequest& request,
                                                std::vector<Announcement>& changes) {
  const Target t = split(request.target);
  const auto& p = t.parts;
  const std::string& m = request.method;
  // A request without a body gets a default Value instead of a parse error, which would turn every
  // plain GET into a 400.
  auto parsed = request.body.empty() ? wire::Read<wire::Value>(wire::Value()) : wire::parse(request.body);
  if (!parsed) return error(400, "invalid_input", "kein JSON");
  const wire::Value& body = *parsed;
  // Gives null both for an id that is no number and for one that is unknown. The pointer leads
  // into conversations_, so changes made through it are stored at once.
  auto find_conversation = [&](std::string_view id) -> Conversation* {
    auto n = number(id);
    auto it = n ? conversations_.find(*n) : conversations_.end();
    return it == conversations_.end() ? nullptr : &it->second;
  };

  if (p.size() == 1 && p[0] == "devices" && m == "GET") return Reply::json(200, device_list(devices_, me));
  if (p.size() == 1 && p[0] == "devices" && m == "POST") {
    Device d{next_device_++, me, string_member(body, "signature_key").value_or("")};
    for (auto& k : string_list(body, "key_packages")) d.packages.push_back(std::move(k));
    devices_.push_back(std::move(d));
    return created(devices_.back().id);
  }
  if (p.size() == 3 && p[0] == "devices" && p[2] == "key-packages" && m == "POST") {
    for (auto& d : devices_) {
      // Another user's device is passed over like an unknown one and ends in the same 404. Ids are
      // compared as text, so "07" does not match device 7.
      if (std::to_string(d.id) != p[1] || d.user != me) continue;
      for (auto& k : string_list(body, "key_packages")) d.packages.push_back(std::move(k));
      return Reply::empty(204);
    }
    return error(404, "not_found", "Gerät unbekannt");
  }
  if (p.size() == 3 && p[0] == "members" && p[2] == "devices" && m == "GET") {
    auto user = number(p[1]);
    if (!user) return error(404, "not_found", "unbekannt");
    // A user who has no devices, or is not known at all, gets an empty list, not an error.
    return Reply::json(200, device_list(devices_, *user));
  }
  if (p.size() == 2 && p[0] == "key-packages" && p[1] == "claim" && m == "POST") {
    wire::JsonWriter w;
    w.begin_array();
    // Each claim uses a package up. With packages a and b on device 5, the list [5, 5, 5] yields
    // a, then b, and the third is skipped; unknown devices are left out in the same way. The
    // answer can thus be shorter than the request.
    for (auto id : id_list(body, "devices")) {
      auto d = std::ranges::find_if(devices_, [&](const Device& x) { return x.id == id; });
      if (d == devices_.end() || d->packages.empty()) continue;
      w.begin_object().field("user", d->user).field("device", d->id).field("key_package", d->packages.front()).end_object();
      d->packages.pop_front();
    }
    w.end_array();
    return Reply::json(200, w.take());
  }
  if (p.size() == 1 && p[0] == "conversations" && m == "POST") {
    // A queued reply replaces the whole operation: it is used up by this request, and no
    // conversation is stored or announced.
    if (!create_replies_.empty()) {
      Reply r = std::move(create_replies_.front());
      create_replies_.pop_front();
      return r;
    }
    Conversation c{next_channel_++, {}, string_member(body, "title")};
    // Repeated members are kept once, in the order given, and the creator joins at the end if the
    // list did not name them.
    for (auto u : id_list(body, "members")) {
      if (std::ranges::find(c.members, u) == c.members.end()) c.members.push_back(u);
    }
    if (std::ranges::find(c.members, me) == c.members.end()) c.members.push_back(me);
    // A commit sent along becomes the log's entry for epoch 0, so the next one must be for epoch
    // 1. Without it the log starts empty.
    if (auto commit = string_member(body, "commit")) {
      c.log.push_back(Entry{0, me, u64_member(body, "device"), *commit, string_member(body, "welcome"),
                            id_list(body, "added")});
      c.next_epoch = 1;
    }
    wire::JsonWriter w;
    w.begin_object().field("type", "conversation_created").field("actor", me).key("conversation").raw(record(c)).end_object();
    changes.push_back({c.members, w.take()});
    // The id is kept because c is moved from in the next step; the event above had to be built
    // before that too.
    const auto id = c.id;
    conversations_.emplace(id, std::move(c));
    return created(id);
  }
  if (p.size() == 3 && p[0] == "conversations" && p[2] == "commits") {
    Conversation* c = find_conversation(p[1]);
    if (c == nullptr) return error(404, "not_found", "Unterhaltung unbekannt");
    if (std::ranges::find(c->members, me) == c->members.end()) return error(403, "forbidden", "kein Mitglied");
    if (m == "GET") {
      constexpr std::string_view kFrom = "from=";
      // Counts when the query is exactly "from=" and a number; otherwise the log is sent from
      // epoch 0. With entries 0 to 3, from=2 sends 2 and 3, unless whole_log_ makes the server
      // disregard it.
      const auto from = t.query.starts_with(kFrom) ? number(std::string_view(t.query).substr(kFrom.size())) : std::nullopt;
      wire::JsonWriter w;
      w.begin_array();
      for (const auto& e : c->log) {
        if (!whole_log_ && e.epoch < from.value_or(0)) continue;
        w.begin_object();
        write_entry(w, e);
        w.end_object();
      }
      w.end_array();
      return Reply::json(200, w.take());
    }
    if (m == "POST") {
      // Comes before the epoch check, so a queued reply goes out whatever the epoch, and the log
      // stays as it was.
      if (!commit_replies_.empty()) {
        Reply r = std::move(commit_replies_.front());
        commit_replies_.pop_front();
        return r;
      }
      const auto epoch = u64_member(body, "epoch");
      // Settles races between members: if two commit for epoch 3, the first is logged and moves
      // next_epoch to 4, and the second gets this 409 and has to catch up from the log.
      if (epoch != c->next_epoch) return error(409, "conflict", "Epoche veraltet");
      c->log.push_back(Entry{epoch, me, u64_member(body, "device"), string_member(body, "commit").value_or(""),
                             string_member(body, "welcome"), id_list(body, "added")});
      c->next_epoch = epoch + 1;
      wire::JsonWriter w;
      w.begin_object().field("type", "conversation_committed").field("conversation", c->id);
      write_entry(w, c->log.back());
      // The committer is among the recipients and gets its own commit back as an event.
      changes.push_back({c->members, w.end_object().take()});
      return Reply::empty(204);
    }
  }
  if (p.size() == 4 && p[0] == "conversations" && p[2] == "members" && p[3] == "me" && m == "DELETE") {
    Conversation* c = find_conversation(p[1]);
    if (c == nullptr || std::ranges::find(c->members, me) == c->members.end()) {
      return error(404, "not_found", "Unterhaltung unbekannt");
    }
    wire::JsonWriter w;
    w.begin_object().field("type", "conversation_left").field("conversation", c->id).field("user", me).end_object();
    // The recipients are copied before the erase, so the user who leaves hears of it as well. The
    // log and next_epoch stay untouched: leaving is no commit.
    changes.push_back({c->members, w.take()});
    std::erase(c->members, me);
    return Reply::empty(204);
  }
  if (p.size() == 3 && p[0] == "channels" && p[2] == "messages") {
    // Channels that are no conversation are not answered here.
    Conversation* c = find_conversation(p[1]);
    if (c == nullptr) return std::nullopt;
    if (std::ranges::find(c->members, me) == c->members.end()) return error(403, "forbidden", "kein Mitglied");
    if (m == "POST") {
      // The reference points into messages_ and is used up before another message can be stored,
      // as the mutex is held throughout.
      const Message& msg = stored(c->id, me, string_member(body, "ciphertext").value_or(""));
      wire::JsonWriter w;
      // The event names the id "message", while the list below calls it "id"; the members that
      // both share come from write_message.
      w.begin_object().field("type", "message_created").field("message", msg.id);
      write_message(w, msg);
      changes.push_back({c->members, w.end_object().take()});
      return created(msg.id);
    }
    if (m == "GET") {
      wire::JsonWriter w;
      w.begin_array();
      // One list holds the messages of all conversations in the order they were stored, hence the
      // filter by channel.
      for (const auto& msg : messages_) {
        if (msg.channel != c->id) continue;
        w.begin_object().field("id", msg.id);
        write_message(w, msg);
        w.end_object();
      }
      w.end_array();
      return Reply::json(200, w.take());
    }
  }
  // Also reached by known paths with a method they do not serve, such as DELETE on commits.
  return error(404, "not_found", "unbekannt");
}

void ConversationServer::add_user(std::string token, std::uint64_t user) {
  std::lock_guard lock(mutex_);
  users_[std::move(token)] = user;
}

// The id is taken as given and next_device_ does not move, so it should differ from the ids handed
// out on registration: a claim finds the first device with a matching id.
void ConversationServer::add_device(Device device) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(device));
}

// Replaces a conversation that has the same id, log included, and announces nothing.
void ConversationServer::add_conversation(Conversation conversation) {
  std::lock_guard lock(mutex_);
  const auto id = conversation.id;
  conversations_.insert_or_assign(id, std::move(conversation));
}

// Unlike a posted commit, the entry is neither checked against next_epoch nor announced, so
// clients find it when they read the log. An entry for epoch 5 makes 6 the next one accepted,
// whatever came before. An unknown conversation throws.
void ConversationServer::append(std::uint64_t conversation, Entry entry) {
  std::lock_guard lock(mutex_);
  auto& c = conversations_.at(conversation);
  c.next_epoch = entry.epoch + 1;
  c.log.push_back(std::move(entry));
}

// Stores without an event and without checking that the conversation exists or that the author
// belongs to it.
std::uint64_t ConversationServer::add_message(std::uint64_t conversation, std::uint64_t author, std::string ciphertext) {
  std::lock_guard lock(mutex_);
  return stored(conversation, author, std::move(ciphertext)).id;
}

const ConversationServer::Message& ConversationServer::stored(std::uint64_t conversation, std::uint64_t author,
                                                              std::string ciphertext) {
  const auto id = next_message_++;
  // Without a clock the id serves as the timestamp, which keeps times rising in the order of
  // storing. A clock is called with the mutex held, so it must not call back into this server.
  messages_.push_back(Message{id, conversation, author, std::move(ciphertext), clock_ ? clock_() : id});
  return messages_.back();
}

void ConversationServer::set_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void ConversationServer::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

// Hands out copies, which later requests do not change.
std::vector<ConversationServer::Conversation> ConversationServer::conversations_of(std::uint64_t user) const {
  std::lock_guard lock(mutex_);
  std::vector<Conversation> out;
  for (const auto& [id, c] : conversations_) {
    if (std::ranges::find(c.members, user) != c.members.end()) out.push_back(c);
  }
  return out;
}

// Replies are used first in, first out, one for each commit posted by a member to a known
// conversation; earlier refusals (404, 403) use none up.
void ConversationServer::push_commit_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  commit_replies_.push_back(std::move(reply));
}

void ConversationServer::answer_whole_log(bool whole) {
  std::lock_guard lock(mutex_);
  whole_log_ = whole;
}

void ConversationServer::push_create_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  create_replies_.push_back(std::move(reply));
}

std::vector<ConversationServer::Device> ConversationServer::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

std::optional<ConversationServer::Conversation> ConversationServer::conversation(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = conversations_.find(id);
  if (it == conversations_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ConversationServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> ConversationServer::bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

}  // namespace korvane::testing
