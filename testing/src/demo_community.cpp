/*
 * Answers REST requests and live connections for a small community kept in memory, seeded with two
 * members, three channels and a welcome message. The REST handler passes a request to
 * State::answer, which locks the mutex, picks the route, changes the state and dispatches the
 * resulting event before it returns the reply. A connection that identifies with a token from
 * sign_in gets a snapshot of the same state. One mutex guards all of this: the public methods,
 * answer and identified take it, and the other State methods expect it to be held. JSON is read
 * and written by hand, with names and texts kept as raw string tokens.
 */
#include "korvane/testing/demo_community.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "korvane/testing/conversation_server.hpp"

namespace korvane::testing {

namespace {

// Accepts only 1 to 19 decimal digits, with no sign or space. The largest 19-digit value,
// 9999999999999999999, still fits in 64 bits, so the sum below cannot overflow and needs no check
// of its own.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Where the value of the member `key` of a flat object begins; npos when it is missing.
std::size_t value_of(const std::string& body, std::string_view key) {
  // The quotes belong to the search, so looking for "name" does not stop at "username".
  const std::string k = "\"" + std::string(key) + "\"";
  auto at = body.find(k);
  if (at == std::string::npos) return at;
  at = body.find_first_not_of(" \t\r\n", at + k.size());
  if (at == std::string::npos || body[at] != ':') return std::string::npos;
  return body.find_first_not_of(" \t\r\n", at + 1);
}

// The raw JSON string token (quotes and escapes as sent) of the member `key`; nothing when it
// is missing or not a string.
std::optional<std::string> raw_string(const std::string& body, std::string_view key) {
  const auto at = value_of(body, key);
  if (at == std::string::npos || body[at] != '"') return std::nullopt;
  for (auto i = at + 1; i < body.size(); ++i) {
    // Steps over the character after a backslash, so an escaped quote does not end the token: for
    // "a\"b" the scan goes on to the last quote.
    if (body[i] == '\\') ++i;
    else if (body[i] == '"') return body.substr(at, i - at + 1);
    else if (static_cast<unsigned char>(body[i]) < 0x20) return std::nullopt;
  }
  return std::nullopt;
}

// The member `key` as an id: missing or not a number (nothing), null (0) or a decimal number.
std::optional<std::uint64_t> id_or_null(const std::string& body, std::string_view key) {
  const auto at = value_of(body, key);
  if (at == std::string::npos) return std::nullopt;
  if (body.compare(at, 4, "null") == 0) return 0;
  // Takes the digits from the start of the value up to the first other character: 12} gives 12. A
  // quoted string or a negative number leaves an empty run, which number() refuses.
  const auto end = body.find_first_not_of("0123456789", at);
  return number(std::string_view(body).substr(at, end == std::string::npos ? end : end - at));
}


// Returns the first match as it was sent, without percent-decoding, and an empty string when the
// key is missing. For "limit=20&before=150" and "before", the first pair ends at index 8, the scan
// resumes at 9 and yields "150".
std::string query_value(std::string_view query, std::string_view key) {
  for (std::size_t at = 0; at < query.size();) {
    auto end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    const auto pair = query.substr(at, end - at);
    // Requiring '=' right after the key keeps "limit" from matching "limits=5". The size check
    // comes first so that the index stays inside the pair.
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
    at = end + 1;
  }
  return {};
}

// The default role's assignment, which every member holds.
constexpr const char* kEveryone = R"({"role":1,"scope":{"type":"server"}})";

// Code and message go into the JSON unescaped, so pass only text without quotes, backslashes or
// control characters.
Reply error(std::uint16_t status, std::string_view code, std::string_view message) {
  return Reply::json(status, "{\"code\":\"" + std::string(code) + "\",\"message\":\"" + std::string(message) + "\"}");
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

// Names, passwords and message texts stay raw JSON tokens, outer quotes included. They can be
// pasted into a reply without escaping, and they are compared token against token, so two
// different escapings of the same text count as different.
struct DemoCommunity::State {
  struct Member {
    std::uint64_t user;
    std::string name;      // JSON string
    std::string password;  // JSON string
  };
  struct Channel {
    std::uint64_t id;
    std::string name;
    std::string kind;
    std::uint64_t category;  // 0: none
  };
  struct Message {
    std::uint64_t id, channel, author, timestamp_ms;
    std::string text;  // JSON string
  };

  // Set by the DemoCommunity constructor and cleared by its destructor; while it is null, events
  // are dropped.
  LocalInstanceServer* server = nullptr;
  mutable std::mutex mutex;
  std::vector<Member> members{{1, "\"anna\"", "\"" + std::string(kDemoPassword) + "\""},
                              {4, "\"ben\"", "\"" + std::string(kDemoPassword) + "\""}};
  // In display order within each category.
  std::vector<Channel> channels{{10, "plaudern", "text", 1}, {12, "werkstatt", "text", 1}, {11, "Sprechraum", "voice", 1}};
  std::vector<Message> history{{100, 10, 1, now_ms(), "\"Willkommen im Hafen! Schreibt einfach los.\""}};
  // From session token to user id. Signing in again adds a token and leaves the earlier ones
  // valid, so a user can hold several.
  std::map<std::string, std::uint64_t> tokens;
  // Direct conversations of the members, who are known there by their session tokens.
  ConversationServer conversations;
  // Shared by new members and messages, and starting above the seeded ids. As it only grows,
  // history stays in ascending id order, which paging relies on.
  std::uint64_t next_id = 200;
  // One counter numbers both the events for everyone and those for chosen users, in the order they
  // are dispatched under the mutex.
  std::uint64_t seq = 0;
  int issued = 0;

  const Member* member(std::uint64_t user) const {
    for (const auto& m : members) {
      if (m.user == user) return &m;
    }
    return nullptr;
  }

  // The pointer leads into the vector, so it must not be used after an insert or erase in
  // channels.
  Channel* channel(std::uint64_t id) {
    for (auto& c : channels) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }

  std::string snapshot(std::uint64_t user) const {
    std::string channel_list;
    // Counts positions separately for each category, starting at 0. The seeded channels 10, 12 and
    // 11 share category 1 and get 0, 1 and 2.
    std::map<std::uint64_t, int> positions;
    for (const auto& c : channels) {
      if (!channel_list.empty()) channel_list += ",";
      channel_list += "{\"id\":" + std::to_string(c.id) + ",\"name\":\"" + c.name + "\",\"category\":" +
                      (c.category ? std::to_string(c.category) : "null") + ",\"overrides\":[],\"kind\":\"" + c.kind +
                      "\",\"position\":" + std::to_string(positions[c.category]++) + "}";
    }
    std::string member_list;
    for (const auto& m : members) {
      if (!member_list.empty()) member_list += ",";
      member_list += "{\"user\":" + std::to_string(m.user) + ",\"assignments\":[" + kEveryone +
                     "],\"profile\":{\"username\":" + m.name + ",\"bot\":false}}";
    }
    // Everyone holds the default role: read, write, react and speak; the owner may do everything.
    return R"({"name":"Hafen","owner":1,"default_role":1,)"
           R"("roles":[{"id":1,"name":"Alle","color":null,"position":0,"permissions":63}],)"
           R"("categories":[{"id":1,"name":"Allgemein","position":0}],"channels":[)" +
           channel_list + R"(],"members":[)" + member_list + R"(],"voice_states":[],"conversations":[)" +
           conversation_list(user) + "]}";
  }

  // The conversations `user` is a member of, as records.
  std::string conversation_list(std::uint64_t user) const {
    std::string out;
    for (const auto& c : conversations.conversations_of(user)) {
      out += (out.empty() ? "" : ",") + ConversationServer::record(c);
    }
    return out;
  }

  // The members a message record and its event share.
  static std::string message_fields(const Message& m) {
    return "\"channel\":" + std::to_string(m.channel) + ",\"author\":" + std::to_string(m.author) +
           ",\"body\":{\"kind\":\"plaintext\",\"data\":" + m.text + "},\"timestamp_ms\":" +
           std::to_string(m.timestamp_ms) + ",\"mentions\":[],\"mention_everyone\":false";
  }

  // Called with the mutex held, so that every connection sees the changes in their order.
  void announce(const std::string& event) {
    if (server != nullptr) server->broadcast(LocalInstanceServer::dispatch(++seq, event));
  }

  // Dispatches an event to the signed-in connections of `users` only; with the mutex held.
  void announce_to(const std::vector<std::uint64_t>& users, const std::string& event) {
    if (server == nullptr) return;
    // The filter reads tokens without locking because the caller already holds the mutex, which is
    // not recursive. A connection whose token was signed out is no longer found and is passed
    // over.
    server->broadcast(LocalInstanceServer::dispatch(++seq, event), [&](const std::string& identify) {
      auto it = tokens.find(LocalInstanceServer::identify_token(identify));
      return it != tokens.end() && std::ranges::find(users, it->second) != users.end();
    });
  }

  // Resolves the session of a request. Gives nothing when the header is missing, does not start
  // with exactly "Bearer ", or carries an unknown token.
  std::optional<std::uint64_t> caller(const RecordedRequest& r) const {
    const std::string* auth = r.header("authorization");
    if (auth == nullptr || !auth->starts_with("Bearer ")) return std::nullopt;
    auto it = tokens.find(auth->substr(7));
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }

  Reply sign_in(const RecordedRequest& r, bool registering) {
    auto name = raw_string(r.body, "username");
    auto password = raw_string(r.body, "password");
    if (!name || !password || *name == "\"\"") return error(400, "invalid_input", "Benutzername und Passwort fehlen");
    auto known = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.name == *name; });
    std::uint64_t user = 0;
    if (registering) {
      auto invite = raw_string(r.body, "invite");
      // A missing invite is let through, in line with the "open" join policy that the instance
      // route reports; only a wrong one is refused.
      if (invite && *invite != "\"" + std::string(kDemoInvite) + "\"") {
        return error(400, "invite_invalid", "Einladung ungültig");
      }
      if (known != members.end()) return error(409, "conflict", "Benutzername vergeben");
      user = next_id++;
      // This may reallocate members and invalidate known, which is why known is read only in the
      // other branch.
      members.push_back({user, *name, *password});
      announce("{\"type\":\"member_joined\",\"user\":" + std::to_string(user) + ",\"profile\":{\"username\":" + *name +
               ",\"bot\":false}}");
      announce("{\"type\":\"role_assigned\",\"user\":" + std::to_string(user) + ",\"assignment\":" + kEveryone + "}");
    } else {
      if (known == members.end() || known->password != *password) {
        return error(401, "unauthorized", "Benutzername oder Passwort falsch");
      }
      user = known->user;
    }
    const std::string token = "demo-" + std::to_string(++issued);
    tokens[token] = user;
    // Conversation requests carry the same bearer token, so each new one has to be registered
    // there as well.
    conversations.add_user(token, user);
    return Reply::json(200, "{\"token\":\"" + token + "\",\"user\":" + std::to_string(user) + "}");
  }

  // The rest is the path after the channels prefix: "10/messages" splits into id 10 and action
  // "messages". Without a slash the whole rest is the id and the action is empty, which ends in
  // 404.
  Reply channel_request(const RecordedRequest& r, std::uint64_t user, std::string_view rest, std::string_view query) {
    const auto slash = rest.find('/');
    auto id = number(rest.substr(0, slash));
    Channel* c = id ? channel(*id) : nullptr;
    if (c == nullptr) return error(404, "not_found", "Kanal unbekannt");
    const std::string_view action = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (action == "messages" && r.method == "GET") {
      // A missing or malformed limit becomes 50, while an explicit 0 gives an empty page.
      const auto limit = number(query_value(query, "limit")).value_or(50);
      const auto before = number(query_value(query, "before"));
      std::vector<const Message*> page;
      for (const auto& m : history) {
        if (m.channel == c->id && (!before || m.id < *before)) page.push_back(&m);
      }
      // Drops the oldest matches and keeps the order: with 120 matches and a limit of 50, the
      // first 70 go and the newest 50 remain, oldest first. To page back, a client sends the first
      // id it received as "before".
      if (page.size() > limit) page.erase(page.begin(), page.end() - static_cast<std::ptrdiff_t>(limit));
      std::string out = "[";
      for (const auto* m : page) {
        out += (out.size() > 1 ? ",{\"id\":" : "{\"id\":") + std::to_string(m->id) + "," + message_fields(*m) +
               ",\"reactions\":[]}";
      }
      return Reply::json(200, out + "]");
    }
    if (action == "messages" && r.method == "POST") {
      auto text = raw_string(r.body, "content");
      if (!text || *text == "\"\"") return error(400, "invalid_input", "Nachricht fehlt");
      Message m{next_id++, c->id, user, now_ms(), *text};
      history.push_back(m);
      announce("{\"type\":\"message_created\",\"message\":" + std::to_string(m.id) + "," + message_fields(m) + "}");
      return Reply::json(201, "{\"id\":" + std::to_string(m.id) + "}");
    }
    if (action == "move" && r.method == "POST") {
      // User 1 is the owner named in the snapshot.
      if (user != 1) return error(403, "forbidden", "Keine Berechtigung");
      auto category = id_or_null(r.body, "category");
      auto before = id_or_null(r.body, "before");
      // Both members must be present, with null read as 0: no category, or no channel to stand
      // before. Category 1 is the only one the snapshot lists.
      if (!category || !before || (*category != 0 && *category != 1)) {
        return error(400, "invalid_input", "Ziel ungültig");
      }
      // The channel is taken out before its new place is looked up, so it could not be found as
      // its own successor.
      if (*before == c->id) return error(400, "invalid_input", "Ziel ungültig");
      if (*before != 0) {
        const Channel* next = channel(*before);
        if (next == nullptr || next->category != *category) return error(400, "invalid_input", "Ziel ungültig");
      }
      // Copied first, because the erase shifts the elements and c would then point at another
      // channel or past the end.
      Channel moved = *c;
      moved.category = *category;
      channels.erase(channels.begin() + (c - channels.data()));
      // With "before" 0 no channel matches, so the search gives the end and the channel becomes
      // the last of its category. Moving 11 before 12 in 10, 12, 11 leaves 10, 12 after the erase
      // and 10, 11, 12 after the insert.
      auto at = std::find_if(channels.begin(), channels.end(), [&](const Channel& x) { return x.id == *before; });
      channels.insert(at, moved);
      // Only the target category is listed; the channels left behind in another category keep
      // their relative order.
      std::string ids;
      for (const auto& x : channels) {
        if (x.category == moved.category) ids += (ids.empty() ? "" : ",") + std::to_string(x.id);
      }
      announce("{\"type\":\"channels_reordered\",\"actor\":" + std::to_string(user) + ",\"category\":" +
               (moved.category ? std::to_string(moved.category) : "null") + ",\"channels\":[" + ids + "]}");
      return Reply::empty(204);
    }
    return error(404, "not_found", "unbekannt");
  }

  // Holds the mutex for the whole request, so a change and its events are not interleaved with
  // those of another request. The instance and sign-in routes come before the session check
  // because their callers have no token yet.
  Reply answer(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    const auto q = r.target.find('?');
    const std::string path = r.target.substr(0, q);
    const std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(r.target).substr(q + 1);
    if (r.method == "GET" && path == "/api/v1/instance") {
      const std::string invite = query_value(query, "invite");
      std::string info = R"({"name":"Hafen","join_policy":"open","protocol_version":1)";
      if (!invite.empty()) info += invite == kDemoInvite ? R"(,"invite":"valid")" : R"(,"invite":"invalid")";
      return Reply::json(200, info + "}");
    }
    if (r.method == "POST" && (path == "/api/v1/auth/login" || path == "/api/v1/auth/register")) {
      return sign_in(r, path.ends_with("register"));
    }
    auto user = caller(r);
    if (!user) return error(401, "unauthorized", "Sitzung unbekannt");
    if (r.method == "POST" && path == "/api/v1/auth/logout") {
      // The header can be dereferenced and cut without a check, since caller() has just found it
      // with its "Bearer " prefix.
      tokens.erase(r.header("authorization")->substr(7));
      return Reply::empty(204);
    }
    constexpr std::string_view channels_path = "/api/v1/channels/";
    if (path.starts_with(channels_path)) {
      const std::string_view rest = std::string_view(path).substr(channels_path.size());
      auto id = number(rest.substr(0, rest.find('/')));
      // Every other channel is a conversation's, or unknown.
      if (id && channel(*id) != nullptr) return channel_request(r, *user, rest, query);
    }
    // Changes of conversations are announced from here, with the mutex held.
    if (auto reply = conversations.handle(r)) return *reply;
    if (path.starts_with(channels_path)) return error(404, "not_found", "Kanal unbekannt");
    return error(404, "not_found", "unbekannt");
  }

  // Looks up the token and builds the snapshot under one lock, so the snapshot never shows a
  // half-made change.
  std::optional<std::string> identified(const std::string& identify) {
    std::lock_guard lock(mutex);
    auto it = tokens.find(LocalInstanceServer::identify_token(identify));
    if (it == tokens.end()) return LocalInstanceServer::invalid_session(R"("Sitzung unbekannt")");
    return LocalInstanceServer::ready(it->second, snapshot(it->second));
  }
};

DemoCommunity::DemoCommunity(std::uint16_t port, Tls tls) : state_(std::make_shared<State>()), server_(tls, port) {
  state_->server = &server_;
  state_->conversations.set_clock(now_ms);
  // Takes a plain pointer because the listener is kept inside the state itself; a shared pointer
  // here would be a cycle that keeps the state alive forever. The handlers below belong to the
  // server and share ownership.
  state_->conversations.set_listener([state = state_.get()](const ConversationServer::Announcement& a) {
    state->announce_to(a.to, a.event);
  });
  server_.set_rest_handler([state = state_](const RecordedRequest& r) { return state->answer(r); });
  // No fixed ready message is set: on_identify decides for each connection between ready and an
  // invalid session.
  server_.set_script({.hello = LocalInstanceServer::hello(15000),
                      .ready = std::nullopt,
                      .ack_heartbeats = true,
                      .on_identify = [state = state_](const std::string& identify) { return state->identified(identify); }});
}

DemoCommunity::~DemoCommunity() {
  // The handlers hold the state: they must not reach the server once it is gone.
  server_.set_rest_handler({});
  // Waits for a request that is still being answered, so the pointer is not cleared halfway
  // through its events.
  std::lock_guard lock(state_->mutex);
  state_->server = nullptr;
}

// Takes the mutex itself, so it must not be called from code that already holds it.
void DemoCommunity::announce(const std::string& event) {
  std::lock_guard lock(state_->mutex);
  state_->announce(event);
}

// Adds the quotes before comparing, so pass the bare name, escaped as it was at registration: ben
// matches the stored token and gives 4.
std::optional<std::uint64_t> DemoCommunity::user(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& m : state_->members) {
    if (m.name == "\"" + name + "\"") return m.user;
  }
  return std::nullopt;
}

// Returns the ids in display order; category 0 selects the channels without a category.
std::vector<std::uint64_t> DemoCommunity::channel_order(std::uint64_t category) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::uint64_t> ids;
  for (const auto& c : state_->channels) {
    if (c.category == category) ids.push_back(c.id);
  }
  return ids;
}

// Fills the state directly and announces nothing, so connections already signed in do not hear of
// the new members and messages.
void DemoCommunity::crowd(std::size_t members, std::size_t messages) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  // The new members get consecutive ids from here on, which lets the authors below be computed. On
  // a fresh state, crowd(3, 5) creates members 200 to 202 and messages 203 to 207, written by 200,
  // 201, 202, 200 and 201.
  const std::uint64_t first = s.next_id;
  for (std::size_t i = 1; i <= members; ++i) {
    // No password any sign-in can give: a JSON string holds no raw control character.
    s.members.push_back({s.next_id++, "\"mitglied-" + std::to_string(i) + "\"", "\"\n\""});
  }
  // Newer than the welcome message, which moves back in time before them.
  const std::uint64_t start = now_ms() - messages * 60'000;
  // Messages lie one minute apart, the last one a minute before now. Older entries are pushed to
  // at least a minute before the first new one, so that times rise along with the ids.
  for (auto& m : s.history) m.timestamp_ms = std::min(m.timestamp_ms, start - 60'000);
  for (std::size_t i = 0; i < messages; ++i) {
    // Without new members the messages come from user 1, which also avoids a division by zero.
    const std::uint64_t author = members ? first + i % members : 1;
    s.history.push_back({s.next_id++, 10, author, start + i * 60'000,
                         "\"Nachricht " + std::to_string(i + 1) + " über den Hafen, die Boote und das Wetter\""});
  }
}

std::vector<std::string> DemoCommunity::messages(std::uint64_t channel) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& m : state_->history) {
    if (m.channel != channel) continue;
    const auto* author = state_->member(m.author);
    // Strips the outer quotes from the name but not from the text, giving lines such as ben:
    // "Hallo". An author who is not a member appears as the bare id.
    const std::string name = author ? author->name.substr(1, author->name.size() - 2) : std::to_string(m.author);
    out.push_back(name + ": " + m.text);
  }
  return out;
}

}  // namespace korvane::testing
