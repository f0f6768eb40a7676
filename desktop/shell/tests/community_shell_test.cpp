// The community commands in the real program under Xvfb, called from the page through the
// bridge against the local instance server: what they send and answer, and the changes they
// cause coming back as the session's events.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"
#include "korvane/testing/instance_server.hpp"
#include "korvane/wire/json_value.hpp"
#include "korvane/wire/json_writer.hpp"

namespace korvane::desktop::shell::testing {
namespace {

using korvane::testing::LocalInstanceServer;
using korvane::testing::RecordedRequest;
using korvane::testing::Reply;

// Object keys sorted at every level: the page's script engine keeps its own key order.
void sort_keys(wire::Value& v) {
  // Arrays keep their order, so a list in the wrong order still fails a comparison: {b:1, a:[2,1]}
  // becomes {a:[2,1], b:1}.
  if (v.is_array()) {
    for (auto& item : v.as_array()) sort_keys(item);
  } else if (v.is_object()) {
    auto& entries = v.as_object();
    for (auto& entry : entries) sort_keys(entry.second);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
}

std::string canonical(const std::string& json) {
  auto v = wire::parse(json);
  // Bad JSON comes back as a marked text, so the comparison fails and shows the input.
  if (!v) return "unreadable: " + json;
  sort_keys(*v);
  return wire::to_json(*v);
}

// The member `key` of the page's result, its keys sorted.
std::string member(const std::string& json, std::string_view key) {
  auto v = wire::parse(json);
  // find lends a pointer into v, so the sorting below works on a copy; an absent key or unreadable
  // JSON gives a text that matches no expected value.
  const wire::Value* m = v ? v->find(key) : nullptr;
  if (m == nullptr) return "missing in " + json;
  wire::Value copy = *m;
  sort_keys(copy);
  return wire::to_json(copy);
}

// The test and the page script keep in step through the server: the script makes its requests in
// order, with the GET last, and the test waits for that GET before it sends the three gateway
// events. The script then waits for all three and returns one object, which arrives as the
// program's RESULT line.
TEST(CommunityShell, CommandsFromThePageAndTheirChangesThroughTheSession) {
  Session session;
  LocalInstanceServer server;
  server.set_rest_handler([](const RecordedRequest& r) {
    if (r.target == "/api/v1/auth/login") return Reply::json(200, R"({"token":"tok-1","user":1})");
    // The ids 77 and 12 given here come back in the events below, so these match what the page
    // sent and created.
    if (r.target == "/api/v1/channels/10/messages") return Reply::json(201, R"({"id":77})");
    if (r.target == "/api/v1/channels") return Reply::json(201, R"({"id":12})");
    if (r.target == "/api/v1/channels/10/messages?limit=50") {
      return Reply::json(200, R"([{"id":76,"channel":10,"author":4,"body":{"kind":"plaintext","data":"Moin"},)"
                              R"("timestamp_ms":1,"mentions":[1],"mention_everyone":false,"reactions":[]}])");
    }
    // Answers the reaction PUT; the command then gives the page null.
    return Reply::empty(204);
  });
  server.set_script({.hello = LocalInstanceServer::hello(60000),
                     .ready = LocalInstanceServer::ready(1, LocalInstanceServer::snapshot()),
                     .ack_heartbeats = true});
  // call returns an error as a value instead of throwing, so refused can be checked like the rest.
  // quiet is counted before fetch_messages: no event has been sent by then, so a count above 0
  // would mean that the commands themselves raised events. The wait loop allows 1000 rounds of 20
  // ms, about 20 seconds.
  std::string script = R"JS(
    const call = async (c, a) => { try { return JSON.parse(await window.__KORVANE__.invoke(c, JSON.stringify(a ?? {}))); }
      catch (e) { return e.error ? JSON.parse(e.error) : e; } };
    const seen = {message: [], state: [], reaction: []};
    for (const name of Object.keys(seen)) {
      await window.__KORVANE__.listen('korvane://' + name, (p) => seen[name].push(JSON.parse(p)));
    }
    const connected = await call('connect', {serverUrl: 'ORIGIN', username: 'anna', password: 'pw', register: false,
                                             remember: false});
    const instance = connected.info.id;
    const sent = await call('send_message', {instance, channel: 10, content: 'Hallo aus dem Fenster'});
    const created = await call('create_channel', {instance, name: 'neu', kind: 'text', category: 1});
    const reacted = await call('react', {instance, channel: 10, message: 77, emoji: '👍', add: true});
    const refused = await call('react', {instance, channel: 10, message: 77, emoji: 'a', add: true});
    const quiet = seen.message.length + seen.state.length + seen.reaction.length;
    const page = await call('fetch_messages', {instance, channel: 10});
    for (let i = 0; i < 1000 && (!seen.message.length || !seen.state.length || !seen.reaction.length); i++) {
      await new Promise((r) => setTimeout(r, 20));
    }
    const channels = seen.state[0]?.view.categories[0].channels.map((c) => `${c.id} ${c.name}`);
    return {sent, created, reacted, refused, quiet, page, message: seen.message[0], channels,
            reaction: seen.reaction[0]};
  )JS";
  // 6 is the length of ORIGIN, which stands once in the script; the address comes from the server
  // started above.
  script.replace(script.find("ORIGIN"), 6, server.origin());
  const auto file = session.dir() / "community.js";
  write_file(file, script);
  auto env = session.env();
  env["KORVANE_TEST_SCRIPT"] = file.string();
  Process program({program_path().string(), "--profile", "community"}, env);

  // The server announces the changes once the page has made every request, as a real one
  // would after it stored them.
  auto gateway = server.next_connection(60s);
  // Stops the test here, as the sends below dereference gateway.
  ASSERT_TRUE(gateway);
  // Waits up to about 60 seconds, 3000 times 20 ms. The script makes a single GET, so a GET at the
  // end means that the earlier requests are in.
  for (int i = 0; i < 3000; ++i) {
    const auto requests = server.rest_requests();
    if (!requests.empty() && requests.back().method == "GET") break;
    std::this_thread::sleep_for(20ms);
  }
  gateway->send_text(LocalInstanceServer::dispatch(
      1, R"({"type":"message_created","message":77,"channel":10,"author":1,"body":{"kind":"plaintext",)"
         R"("data":"Hallo aus dem Fenster"},"timestamp_ms":2})"));
  gateway->send_text(LocalInstanceServer::dispatch(
      2, R"({"type":"channel_created","channel":12,"category":1,"name":"neu","kind":"text","overrides":[]})"));
  gateway->send_text(LocalInstanceServer::dispatch(
      3, R"({"type":"reaction_added","message":77,"channel":10,"user":1,"emoji":"👍"})"));

  auto line = program.wait_line("RESULT main ", 60s);
  ASSERT_TRUE(line);
  // The prefix waited for, RESULT main and a space, is 12 characters long.
  const std::string r = line->substr(12);
  EXPECT_EQ(member(r, "sent"), "null") << r;
  EXPECT_EQ(member(r, "created"), "12");
  EXPECT_EQ(member(r, "reacted"), "null");
  // The emoji a is turned down before any request goes out: the list of requests below holds one
  // PUT, that of the accepted reaction.
  EXPECT_EQ(member(r, "refused"), R"({"code":"invalid_input","detail":"kein gültiges Emoji"})");
  EXPECT_EQ(member(r, "quiet"), "0");
  // The server also sent mention_everyone as false and an empty reactions list; the page gets
  // neither.
  EXPECT_EQ(member(r, "page"), canonical(R"([{"id":76,"channel":10,"author":4,"body":{"kind":"plaintext",)"
                                         R"("data":"Moin"},"timestamp_ms":1,"mentions":[1]}])"));
  EXPECT_EQ(member(r, "message"), canonical(R"({"instance":1,"message":{"id":77,"channel":10,"author":1,"body":)"
                                            R"({"kind":"plaintext","data":"Hallo aus dem Fenster"},"timestamp_ms":2}})"));
  // 12 comes from the channel_created event and joins the two channels that were there before, so
  // the state event carries the merged view.
  EXPECT_EQ(member(r, "channels"), R"(["10 plaudern","11 Sprechraum","12 neu"])");
  EXPECT_EQ(member(r, "reaction"),
            canonical(R"({"instance":1,"channel":10,"message":77,"user":1,"emoji":"👍","added":true})"));

  std::vector<std::string> sent;
  for (const auto& q : server.rest_requests()) sent.push_back(q.method + " " + q.target + " " + q.body);
  // Order counts, as the vectors are compared item by item. %F0%9F%91%8D is the thumbs-up emoji in
  // UTF-8, percent-encoded, and a trailing space marks an empty body.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"(POST /api/v1/auth/login {"username":"anna","password":"pw"})",
                      R"(POST /api/v1/channels/10/messages {"content":"Hallo aus dem Fenster"})",
                      R"(POST /api/v1/channels {"name":"neu","kind":"text","category":1})",
                      "PUT /api/v1/channels/10/messages/77/reactions/%F0%9F%91%8D ",
                      "GET /api/v1/channels/10/messages?limit=50 ",
                  }));
  program.terminate();
}

}  // namespace
}  // namespace korvane::desktop::shell::testing
