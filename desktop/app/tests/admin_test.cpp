// The administration commands through the dispatcher against the local instance server: the
// exact request of each (method, path, body, content type, token) and what it answers, the
// readers of the server's records, and no secret in any log line.
#include "command_test.hpp"
#include "korvane/testing/instance_server.hpp"

namespace korvane::desktop {
namespace {

using korvane::testing::LocalInstanceServer;
using korvane::testing::RecordedRequest;
using korvane::testing::Reply;

// Expected as the bearer token of each request in run, and searched for in the logs afterwards.
constexpr const char* kToken = "tok-secret-7";
// The largest unsigned 64-bit value, 2^64 - 1. As a double it would round to ...616, so a path
// that ends in ...615 proves that ids stay whole integers from the argument to the request.
constexpr const char* kMax = "18446744073709551615";

// One command call with the server's canned reply, the request it must cause, and the text it must
// answer. Answers read "ok" or "err" followed by JSON, and are compared as exact text, so key
// order counts.
struct Row {
  std::string command;
  std::string args;  // without "instance", which each row gets
  // What the server returns for this row, whatever is requested; a wrong path therefore shows in
  // the target check and not as a 404.
  Reply reply;
  std::string method;
  std::string target;            // below /api/v1
  std::optional<std::string> body;  // none: no body and no content type
  std::string answer;
};

// Signs one instance in at a local server whose REST handler returns whatever `reply` holds at
// that moment. Tests set it row by row through run.
class AdminTest : public testing::CommandTest {
 protected:
  AdminTest() {
    // The handler copies `reply` under the mutex, because the test body replaces it between calls.
    server.set_rest_handler([this](const RecordedRequest&) {
      std::lock_guard lock(mutex);
      return reply;
    });
    // Signing in this way leaves no REST request behind; RefusedCallsSendNothing relies on that
    // when it expects an empty record.
    instance = add_instance(server.origin(), kToken);
  }

  // Runs the rows in order: each sends exactly its request and gives its answer.
  void run(const std::vector<Row>& rows) {
    // The rows share one instance and one server, so they are told apart by counting requests
    // before and after each call.
    for (const auto& row : rows) {
      SCOPED_TRACE(row.command + " " + row.args);
      {
        // This scope releases the lock before the call. The handler takes the same mutex to
        // answer, so holding it across the call would leave both sides waiting.
        std::lock_guard lock(mutex);
        reply = row.reply;
      }
      const std::size_t before = server.rest_requests().size();
      // The comma appears only when the row has arguments: `"bot":8` becomes
      // {"instance":1,"bot":8}, and an empty text becomes {"instance":1}.
      std::string args = "{\"instance\":" + std::to_string(instance) + (row.args.empty() ? "" : ",") + row.args + "}";
      EXPECT_EQ(call(row.command, args), row.answer);
      const auto requests = server.rest_requests();
      // Exactly one more request: a retry or an additional lookup fails here. The fatal check also
      // protects back() on an empty list, but it leaves only run, not the calling test.
      ASSERT_EQ(requests.size(), before + 1);
      const RecordedRequest& r = requests.back();
      EXPECT_EQ(r.method, row.method);
      EXPECT_EQ(r.target, "/api/v1" + row.target);
      // Must be fatal, since the next line dereferences the header.
      ASSERT_NE(r.header("authorization"), nullptr);
      EXPECT_EQ(*r.header("authorization"), std::string("Bearer ") + kToken);
      if (row.body) {
        EXPECT_EQ(r.body, *row.body);
        ASSERT_NE(r.header("content-type"), nullptr);
        EXPECT_EQ(*r.header("content-type"), "application/json");
      } else {
        // A request without a body must not declare a content type. That is distinct from the rows
        // that expect "{}", which do send a JSON body.
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("content-type"), nullptr);
        // A missing content-length counts as "0", so both ways of sending an empty body pass.
        EXPECT_EQ(r.header("content-length") ? *r.header("content-length") : "0", "0");
      }
    }
  }

  LocalInstanceServer server;
  InstanceId instance = 0;
  std::mutex mutex;
  Reply reply = Reply::empty(204);
};

Reply ok(std::string body) { return Reply::json(200, std::move(body)); }
// A 204 is a success for commands that answer nothing, and a protocol error for those that must
// return data; the rows use it for both.
const Reply kNoContent = Reply::empty(204);
const std::string kNull = "ok null";
// The answer when a command needs data but the server sends 204.
const std::string kProtocol = R"(err {"code":"protocol","detail":"unerwartete Antwort vom Server: leere Antwort"})";
// The answer when the status is a success but the body is not the JSON the command needs: an empty
// 200, plain text, or a record with a required field missing.
const std::string kUnreadable = R"(err {"code":"unreachable","detail":"Server nicht erreichbar: error decoding response body"})";

// Deliberately awkward input: keys out of order, an unknown "extra", and no expires_ms, max_uses
// or role. kInviteForm is what must come out: fixed order, unknown key gone, and the three absent
// fields present as null.
const std::string kInvite = R"({"uses":0,"id":4,"prefix":"ab","creator":1,"created_ms":5,"extra":[1]})";
const std::string kInviteForm =
    R"({"id":4,"prefix":"ab","creator":1,"created_ms":5,"expires_ms":null,"max_uses":null,"uses":0,"role":null})";
// The same for a bot, with an unknown key at the top and another inside "stats". It has no "user"
// or "registered_ms", and the stats lack their three time fields; kBotForm shows all five as null.
const std::string kBot =
    R"({"stats":{"messages_sent":0,"connections_total":0,"connections_open":0,"x":1},"username":"robo","id":8,"created_by":1,"created_ms":5,"zz":true})";
const std::string kBotForm =
    R"({"id":8,"username":"robo","created_by":1,"created_ms":5,"user":null,"registered_ms":null,"stats":{"connections_open":0,"connections_total":0,"last_connected_ms":null,"last_disconnected_ms":null,"messages_sent":0,"last_message_ms":null}})";

// Covers invites, bots and emoji, each with a success, and with replies that carry no or unusable
// data. Server errors keep the server's code and message. An empty message becomes a null detail,
// as in the 409 row, and a 404 without a body is taken to mean that the server does not know the
// path.
TEST_F(AdminTest, InvitesBotsAndEmoji) {
  const std::string origin = server.origin();
  const std::string authority = origin.substr(7);
  // Argument names are camelCase, body keys snake_case. For invites_create, "expires_in_ms" is
  // sent even when absent, as null, whereas "max_uses" and "role" are left out when absent or
  // null; a maxUses of 0 is a value and is sent. Names go out untouched, with blanks, colons and
  // capitals. Commands without a result accept a 204 or a JSON body such as {"deleted":true} or
  // [], but not an empty 200.
  run({
      {"invites_list", "", ok("[" + kInvite +
                              R"(,{"id":5,"prefix":"cd","creator":2,"created_ms":6,"expires_ms":9,"max_uses":3,"uses":1,"role":7}])"),
       "GET", "/invites", std::nullopt,
       "ok [" + kInviteForm +
           R"(,{"id":5,"prefix":"cd","creator":2,"created_ms":6,"expires_ms":9,"max_uses":3,"uses":1,"role":7}])"},
      {"invites_list", "", ok("[]"), "GET", "/invites", std::nullopt, "ok []"},
      {"invites_list", "", kNoContent, "GET", "/invites", std::nullopt, kProtocol},
      // The code and both links are the server's code, unchanged.
      {"invites_create", "", ok(R"({"code":"k7m2p-9q4rt","invite":)" + kInvite + "}"), "POST", "/invites",
       R"({"expires_in_ms":null})",
       R"(ok {"invite":)" + kInviteForm + R"(,"code":"k7m2p-9q4rt","client_link":"korvane://join/)" + authority +
           R"(/k7m2p-9q4rt","browser_link":")" + origin + R"(/invite/k7m2p-9q4rt"})"},
      {"invites_create", R"("expiresInMs":86400000,"maxUses":0,"role":7)",
       ok(R"({"code":"K7M2P9Q4RT","invite":)" + kInvite + "}"), "POST", "/invites",
       R"({"expires_in_ms":86400000,"max_uses":0,"role":7})",
       R"(ok {"invite":)" + kInviteForm + R"(,"code":"K7M2P9Q4RT","client_link":"korvane://join/)" + authority +
           R"(/K7M2P9Q4RT","browser_link":")" + origin + R"(/invite/K7M2P9Q4RT"})"},
      {"invites_create", R"("expiresInMs":null,"maxUses":null,"role":null)", ok(R"({"invite":)" + kInvite + "}"),
       "POST", "/invites", R"({"expires_in_ms":null})", kUnreadable},
      {"invites_create", "", kNoContent, "POST", "/invites", R"({"expires_in_ms":null})", kProtocol},
      {"invites_revoke", std::string(R"("invite":)") + kMax, kNoContent, "DELETE", std::string("/invites/") + kMax,
       std::nullopt, kNull},
      {"invites_revoke", R"("invite":4)", Reply::json(404, R"({"code":"not_found","message":"Einladung unbekannt"})"),
       "DELETE", "/invites/4", std::nullopt, R"(err {"code":"not_found","detail":"Einladung unbekannt"})"},

      {"bots_list", "", ok("[" + kBot + "]"), "GET", "/bots", std::nullopt, "ok [" + kBotForm + "]"},
      {"bots_list", "", ok("[]"), "GET", "/bots", std::nullopt, "ok []"},
      {"bots_create", R"("username":" Robo.Bot ")", ok(R"({"token":"bot-token-secret","bot":)" + kBot + "}"), "POST",
       "/bots", R"({"username":" Robo.Bot "})", R"(ok {"bot":)" + kBotForm + R"(,"token":"bot-token-secret"})"},
      {"bots_create", R"("username":"robo")", ok(R"({"token":"bot-token-secret"})"), "POST", "/bots",
       R"({"username":"robo"})", kUnreadable},
      {"bots_create", R"("username":"robo")", kNoContent, "POST", "/bots", R"({"username":"robo"})", kProtocol},
      {"bots_create", R"("username":"robo")", Reply::json(409, R"({"code":"conflict","message":""})"), "POST", "/bots",
       R"({"username":"robo"})", R"(err {"code":"conflict","detail":null})"},
      {"bots_delete", std::string(R"("bot":)") + kMax, kNoContent, "DELETE", std::string("/bots/") + kMax, std::nullopt,
       kNull},
      {"bots_delete", R"("bot":8)", ok(R"({"deleted":true})"), "DELETE", "/bots/8", std::nullopt, kNull},
      {"bots_delete", R"("bot":8)", Reply::empty(200), "DELETE", "/bots/8", std::nullopt, kUnreadable},

      {"emoji_create", R"("name":":Party Time:","file":0)", ok(R"({"name":"x","id":42})"), "POST", "/emojis",
       R"({"name":":Party Time:","file":0})", "ok 42"},
      {"emoji_create", R"("name":"x","file":1)", ok("{}"), "POST", "/emojis", R"({"name":"x","file":1})", kUnreadable},
      {"emoji_create", R"("name":"x","file":1)", kNoContent, "POST", "/emojis", R"({"name":"x","file":1})", kProtocol},
      {"emoji_create", R"("name":"x","file":1)",
       Reply::json(400, R"({"code":"emoji_limit_reached","message":"Höchstens 50 Emoji"})"), "POST", "/emojis",
       R"({"name":"x","file":1})", R"(err {"code":"emoji_limit_reached","detail":"Höchstens 50 Emoji"})"},
      {"emoji_rename", R"("emoji":3,"name":" Neu ")", kNoContent, "PATCH", "/emojis/3", R"({"name":" Neu "})", kNull},
      {"emoji_rename", R"("emoji":3,"name":"neu")", ok("[]"), "PATCH", "/emojis/3", R"({"name":"neu"})", kNull},
      {"emoji_rename", R"("emoji":3,"name":"neu")", Reply::empty(200), "PATCH", "/emojis/3", R"({"name":"neu"})",
       kUnreadable},
      {"emoji_delete", std::string(R"("emoji":)") + kMax, kNoContent, "DELETE", std::string("/emojis/") + kMax,
       std::nullopt, kNull},
      {"emoji_delete", R"("emoji":3)", Reply::empty(404), "DELETE", "/emojis/3", std::nullopt,
       R"(err {"code":"unsupported_version","detail":"Server kennt /api/v1/emojis/3 nicht, ist er älter als der Client?"})"},
  });
  // Both spellings of the invite code are listed, since the rows use one each and a search for one
  // would not find the other. The bot token appears in answers to the page, but must not appear in
  // the logs.
  expect_logs_without({kToken, "bot-token-secret", "k7m2p-9q4rt", "K7M2P9Q4RT"});
}

// Covers the commands on members, bans and the server's settings. Errors without a readable body
// show the HTTP status: an empty 502 becomes "internal" with "HTTP 502 Bad Gateway".
TEST_F(AdminTest, ModerationBansAndServerSettings) {
  // An absent or null reason gives the body "{}", while an empty reason is sent as "".
  // member_disconnect and member_unban have no body at all. For the password, absent and null both
  // send null, and "" stays "". The large server_update row shows the patch being rebuilt: keys in
  // fixed order, "has_password" dropped, {"open":null} written as "open", the empty "upload"
  // filled with defaults, and "sounds" reordered with kick before mention.
  run({
      {"member_kick", R"("user":11)", kNoContent, "POST", "/members/11/kick", "{}", kNull},
      {"member_kick", R"("user":11,"reason":null)", kNoContent, "POST", "/members/11/kick", "{}", kNull},
      {"member_kick", R"("user":11,"reason":"")", kNoContent, "POST", "/members/11/kick", R"({"reason":""})", kNull},
      {"member_kick", R"("user":11,"reason":"  Spam \"x\" ")", ok("{}"), "POST", "/members/11/kick",
       R"({"reason":"  Spam \"x\" "})", kNull},
      {"member_kick", R"("user":11)", Reply::json(403, R"({"code":"forbidden","message":"Keine Berechtigung"})"), "POST",
       "/members/11/kick", "{}", R"(err {"code":"forbidden","detail":"Keine Berechtigung"})"},
      {"member_kick", R"("user":11)", Reply::text(200, "text/plain", "fertig"), "POST", "/members/11/kick", "{}",
       kUnreadable},
      {"member_disconnect", std::string(R"("user":)") + kMax, kNoContent, "POST",
       std::string("/members/") + kMax + "/disconnect", std::nullopt, kNull},
      {"member_disconnect", R"("user":11)", Reply::empty(502), "POST", "/members/11/disconnect", std::nullopt,
       R"(err {"code":"internal","detail":"HTTP 502 Bad Gateway"})"},
      {"member_voice_moderate", R"("user":11,"muted":false,"deafened":false)", kNoContent, "PUT", "/members/11/voice",
       R"({"muted":false,"deafened":false})", kNull},
      {"member_voice_moderate", R"("user":11,"muted":true,"deafened":false)", kNoContent, "PUT", "/members/11/voice",
       R"({"muted":true,"deafened":false})", kNull},
      {"member_voice_move", R"("user":11,"channel":5)", kNoContent, "PUT", "/members/11/voice/channel",
       R"({"channel":5})", kNull},
      {"member_ban", std::string(R"("user":)") + kMax + R"(,"reason":null)", ok("{}"), "PUT",
       std::string("/bans/") + kMax, "{}", kNull},
      {"member_ban", R"("user":11,"reason":"")", kNoContent, "PUT", "/bans/11", R"({"reason":""})", kNull},
      {"member_ban", R"("user":11,"reason":"  spam ")", kNoContent, "PUT", "/bans/11", R"({"reason":"  spam "})", kNull},
      {"member_ban", R"("user":11)", Reply::empty(200), "PUT", "/bans/11", "{}", kUnreadable},
      {"member_unban", R"("user":11)", kNoContent, "DELETE", "/bans/11", std::nullopt, kNull},
      {"member_unban", R"("user":11)", ok("7"), "DELETE", "/bans/11", std::nullopt, kNull},
      {"member_unban", R"("user":11)", Reply::json(404, R"({"code":"not_found","message":"Kein Bann"})"), "DELETE",
       "/bans/11", std::nullopt, R"(err {"code":"not_found","detail":"Kein Bann"})"},
      {"moderation_log", "", kNoContent, "GET", "/moderation-log", std::nullopt, kProtocol},

      {"server_update", R"("patch":{})", kNoContent, "PATCH", "/server", "{}", kNull},
      {"server_update",
       R"("patch":{"sounds":{"mention":5,"kick":6},"max_emojis":0,"upload":{},"default_channel":null,"join_policy":{"open":null},"icon":null,"description":null,"name":"Hafen","has_password":true})",
       ok("{}"), "PATCH", "/server",
       R"({"name":"Hafen","description":null,"icon":null,"join_policy":"open","default_channel":null,)"
       R"("upload":{"max_file_size":26214400,"max_storage":null,"max_user_storage":null,"allowed_types":[]},)"
       R"("max_emojis":0,"sounds":{"kick":6,"mention":5}})",
       kNull},
      {"server_update", R"("patch":{"name":"x"})", Reply::json(400, R"({"code":"invalid_input","message":"Name zu lang"})"),
       "PATCH", "/server", R"({"name":"x"})", R"(err {"code":"invalid_input","detail":"Name zu lang"})"},
      {"server_set_password", R"("password":"pw-secret-1 ")", kNoContent, "PUT", "/server/password",
       R"({"password":"pw-secret-1 "})", kNull},
      {"server_set_password", R"("password":"")", kNoContent, "PUT", "/server/password", R"({"password":""})", kNull},
      {"server_set_password", R"("password":null)", kNoContent, "PUT", "/server/password", R"({"password":null})", kNull},
      {"server_set_password", "", kNoContent, "PUT", "/server/password", R"({"password":null})", kNull},
      {"server_set_password", R"("password":"pw-secret-2")",
       Reply::json(400, R"({"code":"invalid_input","message":"zu kurz"})"), "PUT", "/server/password",
       R"({"password":"pw-secret-2"})", R"(err {"code":"invalid_input","detail":"zu kurz"})"},
      {"server_set_password", R"("password":"pw-secret-3")", Reply::empty(500), "PUT", "/server/password",
       R"({"password":"pw-secret-3"})", R"(err {"code":"internal","detail":"HTTP 500 Internal Server Error"})"},
  });
  // "pw-secret" is the shared start of the three passwords used above, so one entry covers them
  // all, including those in the calls the server refused.
  expect_logs_without({kToken, "pw-secret"});
}

// The server's records as the UI receives them: keys in fixed order, unknown keys dropped,
// and an unreadable record failing the whole list.
TEST_F(AdminTest, BotAndModerationLogReaders) {
  // 4294967295 is the largest value connections_open can hold. A case below uses 4294967296, one
  // more, and expects the list to be refused.
  const std::string stats = R"("stats":{"connections_open":4294967295,"connections_total":9,"last_connected_ms":3,)"
                            R"("last_disconnected_ms":4,"messages_sent":7,"last_message_ms":6})";
  // Written in the order of the output, with the optional fields filled, so the same text serves
  // as input and as expected answer.
  const std::string bot = R"({"id":8,"username":"robo","created_by":1,"created_ms":5,"user":9,"registered_ms":10,)" + stats + "}";
  // Records may also come as arrays, with fields by position: [8,"robo",1,5,null,null,[...]] reads
  // like the object form. The refused cases are an object instead of a list, missing stats, a
  // number beyond its range, a repeated key, a negative id and a fractional time. In the range
  // case the first bot is valid, yet nothing of it is answered.
  const std::vector<std::pair<std::string, std::string>> bots = {
      {"[" + bot + "]", "ok [" + bot + "]"},
      // Not yet registered: null or left out alike.
      {R"([{"id":8,"username":"robo","created_by":1,"created_ms":5,"user":null,"registered_ms":null,)" + stats + "}]",
       R"(ok [{"id":8,"username":"robo","created_by":1,"created_ms":5,"user":null,"registered_ms":null,)" + stats + "}]"},
      {R"([[8,"robo",1,5,null,null,[0,0,null,null,0,null]]])", "ok [" + kBotForm + "]"},
      {"{}", kUnreadable},
      {R"([{"id":8,"username":"robo","created_by":1,"created_ms":5}])", kUnreadable},
      {"[" + kBot + R"(,{"id":9,"username":"x","created_by":1,"created_ms":5,"stats":{"connections_open":4294967296,"connections_total":0,"messages_sent":0}}])",
       kUnreadable},
      {R"([{"id":8,"id":8,"username":"robo","created_by":1,"created_ms":5,)" + stats + "}]", kUnreadable},
      {R"([{"id":-8,"username":"robo","created_by":1,"created_ms":5,)" + stats + "}]", kUnreadable},
      {R"([{"id":8,"username":"robo","created_by":1,"created_ms":5.5,)" + stats + "}]", kUnreadable},
  };
  // A null or absent reason is left out of the answer, while an empty one stays as "". That
  // differs from the bots, whose absent fields appear as null. The action may be a plain name or
  // an object such as {"unban":null}. In the array form the reason's place must be filled:
  // ["ban",7,"eve",1,1000] has five elements instead of six and is refused, although an object may
  // omit the key.
  const std::vector<std::pair<std::string, std::string>> log = {
      {"[]", "ok []"},
      {R"([{"created_ms":1000,"reason":null,"actor":1,"username":"eve","user":7,"action":"kick","x":0},)"
       R"({"action":"ban","user":7,"username":"eve","actor":1,"created_ms":1001},)"
       R"({"action":"ban","user":7,"username":"eve","actor":1,"reason":"spam","created_ms":1002},)"
       R"({"action":{"unban":null},"user":7,"username":"eve","actor":1,"reason":"","created_ms":1003},)"
       R"(["disconnect",7,"eve",1,null,1004]])",
       R"(ok [{"action":"kick","user":7,"username":"eve","actor":1,"created_ms":1000},)"
       R"({"action":"ban","user":7,"username":"eve","actor":1,"created_ms":1001},)"
       R"({"action":"ban","user":7,"username":"eve","actor":1,"reason":"spam","created_ms":1002},)"
       R"({"action":"unban","user":7,"username":"eve","actor":1,"reason":"","created_ms":1003},)"
       R"({"action":"disconnect","user":7,"username":"eve","actor":1,"created_ms":1004}])"},
      {R"([["ban",7,"eve",1,null,1000],{"action":"mute","user":7,"username":"eve","actor":1,"created_ms":1}])",
       kUnreadable},
      {R"([{"action":"ban","user":7,"actor":1,"created_ms":1}])", kUnreadable},
      {R"([{"action":"ban","user":7,"username":"eve","actor":1,"created_ms":1,"created_ms":2}])", kUnreadable},
      {R"([{"action":{"ban":{}},"user":7,"username":"eve","actor":1,"created_ms":1}])", kUnreadable},
      {R"([["ban",7,"eve",1,1000]])", kUnreadable},
      {R"([{"action":"ban","user":-7,"username":"eve","actor":1,"created_ms":1}])", kUnreadable},
      {R"([{"action":"ban","user":7,"username":5,"actor":1,"created_ms":1}])", kUnreadable},
      {R"({"entries":[]})", kUnreadable},
  };
  // Each pair becomes a row with the same request, so run also checks that reading a bad record
  // triggers no second request.
  std::vector<Row> rows;
  for (const auto& [body, answer] : bots) rows.push_back({"bots_list", "", ok(body), "GET", "/bots", std::nullopt, answer});
  for (const auto& [body, answer] : log) {
    rows.push_back({"moderation_log", "", ok(body), "GET", "/moderation-log", std::nullopt, answer});
  }
  run(rows);
}

// What the arguments refuse is refused before any lookup or request, and without a log line;
// an instance that is not signed in sends nothing.
TEST_F(AdminTest, RefusedCallsSendNothing) {
  // The calls below spell out "instance":1, so this stops the test early if the fixture's id were
  // different. Otherwise the argument errors could be mixed up with a missing instance.
  ASSERT_EQ(instance, 1u);
  const std::string id = std::to_string(instance);
  // Each case breaks one argument and keeps the ones read before it valid. A negative or too large
  // integer is an "invalid value", whereas a fraction, a string or a number in place of a boolean
  // is an "invalid type". 4294967296 is one above the 32-bit limit of maxUses and max_emojis.
  const std::pair<std::string, std::string> cases[] = {
      {"bots_delete", R"({"instance":1,"bot":-1})"},
      {"bots_delete", R"({"instance":1,"bot":1.5})"},
      {"bots_create", R"({"instance":1})"},
      {"bots_create", R"({"instance":1,"username":5})"},
      {"member_ban", R"({"instance":1,"user":-1})"},
      {"member_ban", R"({"instance":1,"user":1.5,"reason":null})"},
      {"member_kick", R"({"instance":1,"user":1,"reason":5})"},
      {"member_voice_moderate", R"({"instance":1,"user":1,"muted":1,"deafened":false})"},
      {"member_voice_move", R"({"instance":1,"user":1})"},
      {"emoji_create", R"({"instance":1,"name":"x","file":"5"})"},
      {"invites_create", R"({"instance":1,"maxUses":4294967296})"},
      {"invites_create", R"({"instance":1,"expiresInMs":-5})"},
      {"invites_revoke", R"({"instance":"1","invite":4})"},
      {"server_set_password", R"({"instance":1,"password":5})"},
      {"server_update", R"({"instance":1})"},
      {"server_update", R"({"instance":1,"patch":{"join_policy":"Open"}})"},
      {"server_update", R"({"instance":1,"patch":{"max_emojis":4294967296}})"},
      {"moderation_log", R"({})"},
  };
  // Answers are collected first and compared as one list, so the expected texts below must stay in
  // the same order as the cases.
  std::vector<std::string> answers;
  for (const auto& [command, args] : cases) answers.push_back(call(command, args));
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"(err "invalid args `bot` for command `bots_delete`: invalid value: integer `-1`, expected u64")",
                         R"(err "invalid args `bot` for command `bots_delete`: invalid type: floating point `1.5`, expected u64")",
                         R"(err "invalid args `username` for command `bots_create`: command bots_create missing required key username")",
                         R"(err "invalid args `username` for command `bots_create`: invalid type: integer `5`, expected a string")",
                         R"(err "invalid args `user` for command `member_ban`: invalid value: integer `-1`, expected u64")",
                         R"(err "invalid args `user` for command `member_ban`: invalid type: floating point `1.5`, expected u64")",
                         R"(err "invalid args `reason` for command `member_kick`: invalid type: integer `5`, expected a string")",
                         R"(err "invalid args `muted` for command `member_voice_moderate`: invalid type: integer `1`, expected a boolean")",
                         R"(err "invalid args `channel` for command `member_voice_move`: command member_voice_move missing required key channel")",
                         R"(err "invalid args `file` for command `emoji_create`: invalid type: string \"5\", expected u64")",
                         R"(err "invalid args `maxUses` for command `invites_create`: invalid value: integer `4294967296`, expected u32")",
                         R"(err "invalid args `expiresInMs` for command `invites_create`: invalid value: integer `-5`, expected u64")",
                         R"(err "invalid args `instance` for command `invites_revoke`: invalid type: string \"1\", expected u32")",
                         R"(err "invalid args `password` for command `server_set_password`: invalid type: integer `5`, expected a string")",
                         R"(err "invalid args `patch` for command `server_update`: command server_update missing required key patch")",
                         R"(err "invalid args `patch` for command `server_update`: unknown variant `Open`, expected one of `invite`, `password`, `open`")",
                         R"(err "invalid args `patch` for command `server_update`: invalid value: integer `4294967296`, expected u32")",
                         R"(err "invalid args `instance` for command `moderation_log`: command moderation_log missing required key instance")",
                     }));
  // An instance that was never signed in, or that is gone.
  for (const std::string command : {"invites_list", "bots_list", "moderation_log", "member_unban", "server_update"}) {
    // One argument object serves all five commands: it holds the "user" that member_unban needs
    // and the "patch" that server_update needs, and the others ignore both. The arguments are
    // therefore valid, and the unknown instance 99 is what gets refused.
    EXPECT_EQ(call(command, R"({"instance":99,"user":1,"patch":{}})"), R"(err {"code":"not_connected","detail":null})");
  }
  // Empties the registry under its lock, so the id that was valid a moment ago now takes the same
  // path as one that never existed.
  app.instances->locked([&](Instances::Map& map) { map.clear(); });
  EXPECT_EQ(call("bots_list", "{\"instance\":" + id + "}"), R"(err {"code":"not_connected","detail":null})");
  // Checked last, so it covers the malformed calls and the calls on absent instances together; the
  // warnings check below does too.
  EXPECT_TRUE(server.rest_requests().empty());
  EXPECT_TRUE(warnings().empty());
}

// Tests the patch reader alone, without server or dispatcher, so its messages appear without the
// "invalid args" prefix that the command adds.
TEST(ServerPatch, ReadsEachFieldByItsRule) {
  // For "description", "icon" and "default_channel", null is kept and differs from absent; for the
  // other fields null means absent. A partial "upload" is completed: 26214400 is 25 * 1024 * 1024
  // bytes. Inside it, a null max_file_size is refused although leaving it out is fine. Unknown
  // keys are dropped, and names are case-sensitive, so "Name" is ignored. An array fills the
  // fields by position: ["Neu",null,7] sets name, description and icon. Nine elements are refused
  // for their length, even though the first one already has the wrong type.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "{}"},
      {R"({"name":null})", "{}"},
      {R"({"name":"   "})", R"({"name":"   "})"},
      {R"({"description":null,"icon":null,"default_channel":null})",
       R"({"description":null,"icon":null,"default_channel":null})"},
      {R"({"default_channel":18446744073709551615,"icon":0,"description":"d"})",
       R"({"description":"d","icon":0,"default_channel":18446744073709551615})"},
      {R"({"sounds":{"mention":5,"kick":6,"voice_join":7}})", R"({"sounds":{"voice_join":7,"kick":6,"mention":5}})"},
      {R"({"sounds":{}})", R"({"sounds":{}})"},
      {R"({"sounds":null,"upload":null,"max_emojis":null,"join_policy":null})", "{}"},
      {R"({"upload":{}})",
       R"({"upload":{"max_file_size":26214400,"max_storage":null,"max_user_storage":null,"allowed_types":[]}})"},
      {R"({"upload":{"max_storage":null,"allowed_types":["image/png"],"x":1,"max_user_storage":5}})",
       R"({"upload":{"max_file_size":26214400,"max_storage":null,"max_user_storage":5,"allowed_types":["image/png"]}})"},
      {R"({"upload":[1,2]})", R"({"upload":{"max_file_size":1,"max_storage":2,"max_user_storage":null,"allowed_types":[]}})"},
      {R"({"join_policy":"password"})", R"({"join_policy":"password"})"},
      {R"({"join_policy":{"open":null}})", R"({"join_policy":"open"})"},
      {R"({"max_emojis":0})", R"({"max_emojis":0})"},
      {R"({"max_emojis":4294967295})", R"({"max_emojis":4294967295})"},
      {R"({"has_password":true,"Name":"x"})", "{}"},
      {R"(["Neu",null,7])", R"({"name":"Neu","description":null,"icon":7})"},
      {R"([null,"d",null,{"invite":null},2,[10,null,20,["a"]],3,{"ban":4}])",
       R"({"description":"d","icon":null,"join_policy":"invite","default_channel":2,)"
       R"("upload":{"max_file_size":10,"max_storage":null,"max_user_storage":20,"allowed_types":["a"]},"max_emojis":3,"sounds":{"ban":4}})"},
      {"[]", "{}"},
      // Refused, with the reader's description.
      {R"({"upload":{"max_file_size":null}})", "invalid type: null, expected u64"},
      {R"({"upload":{"allowed_types":null}})", "invalid type: null, expected a sequence"},
      {R"({"upload":[1,2,3,[],5]})", "invalid length 5, expected 4 elements in sequence"},
      {R"({"upload":"big"})", "invalid type: string \"big\", expected struct UploadLimits"},
      {R"({"join_policy":"Open"})", "unknown variant `Open`, expected one of `invite`, `password`, `open`"},
      {R"({"join_policy":{"open":{}}})", "invalid type: map, expected unit"},
      {R"({"join_policy":{"open":null,"invite":null}})", "invalid value: map, expected map with a single key"},
      {R"({"join_policy":{}})", "invalid value: map, expected map with a single key"},
      {R"({"join_policy":2})", "invalid type: integer `2`, expected string or map"},
      {R"({"max_emojis":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"max_emojis":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"max_emojis":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"sounds":{"kick":null}})", "invalid type: null, expected u64"},
      {R"({"sounds":{"boom":1}})",
       "unknown variant `boom`, expected one of `voice_join`, `voice_leave`, `connected`, `disconnected`, `mute`, "
       "`unmute`, `deafen`, `undeafen`, `member_join`, `kick`, `ban`, `mention`"},
      {R"({"sounds":{"kick":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"icon":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"default_channel":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"name":1})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"([1,2,3,4,5,6,7,8,9])", "invalid length 9, expected 8 elements in sequence"},
      {R"("x")", "invalid type: string \"x\", expected struct UpdateServer"},
      {"null", "invalid type: null, expected struct UpdateServer"},
  };
  for (const auto& [patch, expected] : cases) {
    SCOPED_TRACE(patch);
    // value() throws if the case itself is not valid JSON, so a typing error in the table cannot
    // pass as a refusal by the reader.
    auto read = read_server_patch(wire::parse(patch).value());
    // Success and failure share one column: the patch written back as JSON, or the error's
    // message. Comparing the rewritten text checks the key order and the filled-in defaults as
    // well.
    EXPECT_EQ(read ? read->to_json() : read.error().message, expected);
  }
}

}  // namespace
}  // namespace korvane::desktop
