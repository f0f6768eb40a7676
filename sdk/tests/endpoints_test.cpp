// Every REST operation against the loopback HTTPS server: method, path and query, exact
// body bytes, content type, and how each answer kind treats 2xx, 204, empty and 404 answers.
#include <functional>
#include <set>

#include "korvane/sdk/api_client.hpp"
#include "korvane/testing/http_server.hpp"
#include "test_support.hpp"

namespace korvane::sdk {
namespace {

namespace asio = boost::asio;
using korvane::testing::RecordedRequest;
using korvane::testing::Reply;
using korvane::testing::TestHttpServer;
using korvane::testing::Tls;
using test::test_config;

// Turns an operation with a typed result into one without, so that its row can be stored under the
// one signature of Row::call. The value is read and thrown away, while an error is moved through
// unchanged. An asio awaitable is lazy and can be awaited once, hence the by-value parameter and
// the std::move.
template <class T>
asio::awaitable<SdkResult<void>> drop(asio::awaitable<SdkResult<T>> op) {
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return SdkResult<void>();
}

// What an operation answers, which decides how it treats 204 and empty bodies.
enum class Answer { nothing, id, record, bytes, upload };

// One line of the table: how to start an operation and the request it has to produce.
// EveryOperationSendsItsExactRequest checks the request fields, and AnswerKinds picks its
// expectations by answer.
struct Row {
  std::string name;
  // Calling this builds the awaitable; the request goes out when run drives it. The client comes
  // by reference and must live until then.
  std::function<asio::awaitable<SdkResult<void>>(ApiClient&)> call;
  std::string method;
  std::string target;
  std::optional<std::string> body;          // none: no body at all
  std::optional<std::string> content_type;  // none: no Content-Type header
  Answer answer;
  std::string reply = {};  // a 200 body that the operation accepts (not used for `nothing`)
};

constexpr const char* json = "application/json";

Override everyone(std::uint64_t allow, std::uint64_t deny) {
  return Override{OverrideTarget{OverrideTarget::Everyone{}}, Permissions::from_bits_truncate(allow),
                  Permissions::from_bits_truncate(deny)};
}

Override role(std::uint64_t id, std::uint64_t allow, std::uint64_t deny) {
  return Override{OverrideTarget{OverrideTarget::Role{RoleId(id)}}, Permissions::from_bits_truncate(allow),
                  Permissions::from_bits_truncate(deny)};
}

// The parse result is dereferenced unchecked, so text must be a valid reaction.
ReactionEmoji emoji(std::string_view text) { return *ReactionEmoji::parse(text); }

const char* const kInvite = R"({"id":4,"prefix":"ab","creator":1,"created_ms":5,"uses":0})";
const char* const kBot =
    R"({"id":8,"username":"robo","created_by":1,"created_ms":5,"stats":{"connections_open":0,"connections_total":0,"messages_sent":0}})";

// Builds the table afresh on each call. New rows need a method and path pair of their own, and
// update_profile has to stay at index 3, where NothingAnswersAcceptAnyJsonValue looks it up.
// Bodies are compared as text, so the order of keys matters as well.
std::vector<Row> rows() {
  using A = Answer;
  std::vector<Row> t;
  auto add = [&](Row r) { t.push_back(std::move(r)); };

  // Sign-in and account
  add({"login", [](ApiClient& c) { return c.login("anna", "pw"); }, "POST", "/api/v1/auth/login",
       R"({"username":"anna","password":"pw"})", json, A::record, R"({"token":"t2","user":1})"});
  add({"register",
       [](ApiClient& c) {
         RegisterRequest r;
         r.username = "anna";
         r.password = "pw";
         r.invite = "abc";
         return c.register_account(r);
       },
       "POST", "/api/v1/auth/register", R"({"username":"anna","password":"pw","invite":"abc"})", json, A::record,
       R"({"token":"t2","user":1})"});
  add({"logout", [](ApiClient& c) { return c.logout(); }, "POST", "/api/v1/auth/logout", std::nullopt, std::nullopt,
       A::nothing});
  // An empty string is a value and is sent, whereas the avatar, left at nullopt, has no key at
  // all.
  add({"update_profile",
       [](ApiClient& c) { return c.update_profile(UpdateProfile{"Anna B", "", std::nullopt}); }, "PATCH",
       "/api/v1/users/@me", R"({"display_name":"Anna B","about":""})", json, A::nothing});
  add({"change_password", [](ApiClient& c) { return c.change_password("alt", "neu\""); }, "PUT",
       "/api/v1/users/@me/password", R"({"current":"alt","new":"neu\""})", json, A::nothing});
  add({"sessions", [](ApiClient& c) { return drop(c.sessions()); }, "GET", "/api/v1/users/@me/sessions",
       std::nullopt, std::nullopt, A::record, "[]"});
  add({"end_session", [](ApiClient& c) { return c.end_session(17); }, "DELETE", "/api/v1/users/@me/sessions/17",
       std::nullopt, std::nullopt, A::nothing});
  add({"delete_account", [](ApiClient& c) { return c.delete_account("pw"); }, "DELETE", "/api/v1/users/@me",
       R"({"password":"pw"})", json, A::nothing});

  // Instance and setup
  add({"instance_info", [](ApiClient& c) { return drop(c.instance_info("a b&c")); }, "GET",
       "/api/v1/instance?invite=a+b%26c", std::nullopt, std::nullopt, A::record,
       R"({"name":"n","join_policy":"open","protocol_version":1})"});
  add({"check_setup", [](ApiClient& c) { return c.check_setup("st"); }, "POST", "/api/v1/setup/check",
       R"({"setup_token":"st"})", json, A::nothing});

  // Invites and bots
  add({"invites", [](ApiClient& c) { return drop(c.invites()); }, "GET", "/api/v1/invites", std::nullopt,
       std::nullopt, A::record, "[]"});
  // An invite without settings still sends expires_in_ms as null; max_uses and role are left out
  // when unset.
  add({"create_invite", [](ApiClient& c) { return drop(c.create_invite(NewInvite{})); }, "POST", "/api/v1/invites",
       R"({"expires_in_ms":null})", json, A::record, std::string(R"({"invite":)") + kInvite + R"(,"code":"abcd"})"});
  add({"revoke_invite", [](ApiClient& c) { return c.revoke_invite(InviteId(4)); }, "DELETE", "/api/v1/invites/4",
       std::nullopt, std::nullopt, A::nothing});
  add({"bots", [](ApiClient& c) { return drop(c.bots()); }, "GET", "/api/v1/bots", std::nullopt, std::nullopt,
       A::record, "[]"});
  add({"create_bot", [](ApiClient& c) { return drop(c.create_bot("robo")); }, "POST", "/api/v1/bots",
       R"({"username":"robo"})", json, A::record, std::string(R"({"bot":)") + kBot + R"(,"token":"secret"})"});
  add({"delete_bot", [](ApiClient& c) { return c.delete_bot(8); }, "DELETE", "/api/v1/bots/8", std::nullopt,
       std::nullopt, A::nothing});

  // Categories
  add({"create_category", [](ApiClient& c) { return drop(c.create_category("Allgemein")); }, "POST",
       "/api/v1/categories", R"({"name":"Allgemein"})", json, A::id, R"({"id":3})"});
  add({"rename_category", [](ApiClient& c) { return c.rename_category(CategoryId(3), "X"); }, "PATCH",
       "/api/v1/categories/3", R"({"name":"X"})", json, A::nothing});
  add({"delete_category", [](ApiClient& c) { return c.delete_category(CategoryId(3)); }, "DELETE",
       "/api/v1/categories/3", std::nullopt, std::nullopt, A::nothing});
  add({"move_category", [](ApiClient& c) { return c.move_category(CategoryId(3), std::nullopt); }, "POST",
       "/api/v1/categories/3/move", R"({"before":null})", json, A::nothing});
  // The id type selects the path: CategoryId leads to categories, ChannelId further down to
  // channels. List order is kept, everyone before role 7.
  add({"put_overrides category",
       [](ApiClient& c) { return c.put_overrides(CategoryId(9), {everyone(0, 1), role(7, 1, 0)}); }, "PUT",
       "/api/v1/categories/9/overrides",
       R"({"overrides":[{"target":{"type":"everyone"},"allow":0,"deny":1},{"target":{"type":"role","id":7},"allow":1,"deny":0}]})",
       json, A::nothing});

  // Channels and messages
  add({"create_channel", [](ApiClient& c) { return drop(c.create_channel(NewChannel{.name = "Chat", .kind = ChannelKind::text})); },
       "POST", "/api/v1/channels", R"({"name":"Chat","kind":"text","category":null})", json, A::id,
       R"({"id":5})"});
  add({"rename_channel", [](ApiClient& c) { return c.rename_channel(ChannelId(5), "neu"); }, "PATCH",
       "/api/v1/channels/5", R"({"name":"neu"})", json, A::nothing});
  add({"delete_channel", [](ApiClient& c) { return c.delete_channel(ChannelId(5)); }, "DELETE",
       "/api/v1/channels/5", std::nullopt, std::nullopt, A::nothing});
  add({"move_channel", [](ApiClient& c) { return c.move_channel(ChannelId(5), CategoryId(2), ChannelId(6)); },
       "POST", "/api/v1/channels/5/move", R"({"category":2,"before":6})", json, A::nothing});
  add({"put_overrides channel", [](ApiClient& c) { return c.put_overrides(ChannelId(5), {}); }, "PUT",
       "/api/v1/channels/5/overrides", R"({"overrides":[]})", json, A::nothing});
  add({"messages", [](ApiClient& c) { return drop(c.messages(ChannelId(7), MessageId(99), 50)); }, "GET",
       "/api/v1/channels/7/messages?before=99&limit=50", std::nullopt, std::nullopt, A::record, "[]"});
  add({"send_message", [](ApiClient& c) { return drop(c.send_message(ChannelId(7), NewMessage{.content = "hi"})); }, "POST",
       "/api/v1/channels/7/messages", R"({"content":"hi"})", json, A::id, R"({"id":901})"});
  // The emoji is one path segment, so its colon is percent-encoded: custom:42 becomes custom%3A42.
  add({"add_reaction", [](ApiClient& c) { return c.add_reaction(ChannelId(1), MessageId(2), emoji("custom:42")); },
       "PUT", "/api/v1/channels/1/messages/2/reactions/custom%3A42", std::nullopt, std::nullopt, A::nothing});
  // A keycap emoji of three code points. Its # would start a URL fragment if left bare, so it
  // becomes %23, and the other two become three escaped UTF-8 bytes each.
  add({"remove_reaction",
       [](ApiClient& c) { return c.remove_reaction(ChannelId(1), MessageId(2), emoji("#\xEF\xB8\x8F\xE2\x83\xA3")); },
       "DELETE", "/api/v1/channels/1/messages/2/reactions/%23%EF%B8%8F%E2%83%A3", std::nullopt, std::nullopt,
       A::nothing});

  // Conversation devices and direct conversations
  add({"devices", [](ApiClient& c) { return drop(c.devices()); }, "GET", "/api/v1/devices", std::nullopt,
       std::nullopt, A::record, "[]"});
  // Byte strings travel as padded base64: 1, 2, 3 gives AQID, an empty package gives an empty
  // string and 0xFF gives /w==, with the slash of the standard alphabet.
  add({"register_device", [](ApiClient& c) { return drop(c.register_device({1, 2, 3}, {{}, {0xFF}})); }, "POST",
       "/api/v1/devices", R"({"signature_key":"AQID","key_packages":["","/w=="]})", json, A::id, R"({"id":12})"});
  add({"upload_key_packages", [](ApiClient& c) { return c.upload_key_packages(DeviceId(12), {{0, 1}}); }, "POST",
       "/api/v1/devices/12/key-packages", R"({"key_packages":["AAE="]})", json, A::nothing});
  add({"member_devices", [](ApiClient& c) { return drop(c.member_devices(UserId(3))); }, "GET",
       "/api/v1/members/3/devices", std::nullopt, std::nullopt, A::record, "[]"});
  add({"claim_key_packages", [](ApiClient& c) { return drop(c.claim_key_packages({DeviceId(7), DeviceId(9)})); },
       "POST", "/api/v1/key-packages/claim", R"({"devices":[7,9]})", json, A::record, "[]"});
  // Unset optional parts such as title and commit have no key; RequestBodies fills them in.
  add({"create_conversation",
       [](ApiClient& c) {
         NewConversation n;
         n.members = {UserId(3), UserId(5)};
         n.device = DeviceId(12);
         return drop(c.create_conversation(n));
       },
       "POST", "/api/v1/conversations", R"({"members":[3,5],"device":12})", json, A::id, R"({"id":42})"});
  add({"post_commit",
       [](ApiClient& c) { return c.post_commit(ChannelId(42), NewCommit{.device = DeviceId(12), .epoch = 3, .commit = {1}}); }, "POST",
       "/api/v1/conversations/42/commits", R"({"device":12,"epoch":3,"commit":"AQ=="})", json, A::nothing});
  add({"commits", [](ApiClient& c) { return drop(c.commits(ChannelId(42), 0)); }, "GET",
       "/api/v1/conversations/42/commits?from=0", std::nullopt, std::nullopt, A::record, "[]"});
  add({"leave_conversation", [](ApiClient& c) { return c.leave_conversation(ChannelId(42)); }, "DELETE",
       "/api/v1/conversations/42/members/me", std::nullopt, std::nullopt, A::nothing});

  // Roles and member roles
  add({"create_role",
       [](ApiClient& c) {
         // Colors are written in lower case, so #12ABEF arrives as #12abef. All permissions
         // together are 22 set bits: 2^22 - 1 = 4194303.
         return drop(c.create_role(NewRole{"Mod", Color::parse("#12ABEF").value(), 2, Permissions::all()}));
       },
       "POST", "/api/v1/roles", R"({"name":"Mod","color":"#12abef","position":2,"permissions":4194303})", json,
       A::id, R"({"id":4})"});
  // color is optional twice: the outer level says whether to send the key, the inner whether there
  // is a color. Set outside and empty inside gives null; the other fields are unset and absent.
  add({"update_role",
       [](ApiClient& c) { return c.update_role(RoleId(4), RoleUpdate{.color = std::optional<Color>()}); },
       "PATCH", "/api/v1/roles/4", R"({"color":null})", json, A::nothing});
  add({"move_role", [](ApiClient& c) { return c.move_role(RoleId(4), RoleId(2)); }, "POST", "/api/v1/roles/4/move",
       R"({"before":2})", json, A::nothing});
  add({"delete_role", [](ApiClient& c) { return c.delete_role(RoleId(4)); }, "DELETE", "/api/v1/roles/4",
       std::nullopt, std::nullopt, A::nothing});
  // Assigning and unassigning share path and body shape; the last argument picks POST for true and
  // DELETE for false.
  add({"set_member_role assign",
       [](ApiClient& c) {
         return c.set_member_role(UserId(11), RoleAssignment{RoleId(5), Scope{Scope::Category{CategoryId(9)}}}, true);
       },
       "POST", "/api/v1/members/11/roles", R"({"role":5,"scope":{"type":"category","id":9}})", json, A::nothing});
  add({"set_member_role unassign",
       [](ApiClient& c) {
         return c.set_member_role(UserId(11), RoleAssignment{RoleId(5), Scope{Scope::Server{}}}, false);
       },
       "DELETE", "/api/v1/members/11/roles", R"({"role":5,"scope":{"type":"server"}})", json, A::nothing});

  // Server settings and custom emoji
  add({"update_server",
       [](ApiClient& c) {
         // Three kinds of field at once: a plain value, a description that is present but empty
         // and so sent as null, and a map whose sound event becomes a JSON key. What is not set
         // stays out of the body.
         UpdateServer u;
         u.name = "S";
         u.description = std::optional<std::string>();
         u.sounds = std::map<SoundEvent, FileId>{{SoundEvent::mention, FileId(3)}};
         return c.update_server(u);
       },
       "PATCH", "/api/v1/server", R"({"name":"S","description":null,"sounds":{"mention":3}})", json, A::nothing});
  // Here nullopt is sent as null; kick_member below leaves its missing reason out and sends {}.
  add({"set_server_password", [](ApiClient& c) { return c.set_server_password(std::nullopt); }, "PUT",
       "/api/v1/server/password", R"({"password":null})", json, A::nothing});
  add({"create_emoji", [](ApiClient& c) { return drop(c.create_emoji("party", FileId(6))); }, "POST",
       "/api/v1/emojis", R"({"name":"party","file":6})", json, A::id, R"({"id":2})"});
  add({"rename_emoji", [](ApiClient& c) { return c.rename_emoji(EmojiId(2), "p"); }, "PATCH", "/api/v1/emojis/2",
       R"({"name":"p"})", json, A::nothing});
  add({"delete_emoji", [](ApiClient& c) { return c.delete_emoji(EmojiId(2)); }, "DELETE", "/api/v1/emojis/2",
       std::nullopt, std::nullopt, A::nothing});

  // Moderation
  add({"kick_member", [](ApiClient& c) { return c.kick_member(UserId(11), std::nullopt); }, "POST",
       "/api/v1/members/11/kick", "{}", json, A::nothing});
  add({"disconnect_member", [](ApiClient& c) { return c.disconnect_member(UserId(11)); }, "POST",
       "/api/v1/members/11/disconnect", std::nullopt, std::nullopt, A::nothing});
  add({"moderate_voice", [](ApiClient& c) { return c.moderate_voice(UserId(11), true, false); }, "PUT",
       "/api/v1/members/11/voice", R"({"muted":true,"deafened":false})", json, A::nothing});
  add({"move_member_voice", [](ApiClient& c) { return c.move_member_voice(UserId(11), ChannelId(5)); }, "PUT",
       "/api/v1/members/11/voice/channel", R"({"channel":5})", json, A::nothing});
  add({"ban_member", [](ApiClient& c) { return c.ban_member(UserId(11), "Spam"); }, "PUT", "/api/v1/bans/11",
       R"({"reason":"Spam"})", json, A::nothing});
  add({"unban_member", [](ApiClient& c) { return c.unban_member(UserId(11)); }, "DELETE", "/api/v1/bans/11",
       std::nullopt, std::nullopt, A::nothing});
  add({"moderation_log", [](ApiClient& c) { return drop(c.moderation_log()); }, "GET", "/api/v1/moderation-log",
       std::nullopt, std::nullopt, A::record, "[]"});

  // Files
  add({"upload_file", [](ApiClient& c) { return drop(c.upload_file("ä b-._~.txt", std::string("\0\x01", 2))); },
       "POST", "/api/v1/files", std::string("\0\x01", 2), "application/octet-stream", A::upload, R"({"id":6})"});
  add({"files", [](ApiClient& c) { return drop(c.files()); }, "GET", "/api/v1/files", std::nullopt, std::nullopt,
       A::record, "[]"});
  add({"storage_usage", [](ApiClient& c) { return drop(c.storage_usage()); }, "GET", "/api/v1/files/usage",
       std::nullopt, std::nullopt, A::record, R"({"used_bytes":1})"});
  // The body need not be JSON here: it is handed on as raw bytes.
  add({"download_file", [](ApiClient& c) { return drop(c.download_file(FileId(6))); }, "GET",
       "/api/v1/files/6", std::nullopt, std::nullopt, A::bytes, "bytes"});
  add({"delete_file", [](ApiClient& c) { return c.delete_file(FileId(6)); }, "DELETE", "/api/v1/files/6",
       std::nullopt, std::nullopt, A::nothing});
  return t;
}

// Every test gets a fresh server and a client that already carries a token. The table tests go
// through call, while others use client_ directly and either queue replies or install a handler.
class EndpointsTest : public test::AsyncTest {
 protected:
  EndpointsTest() { client_.token = "tok"; }

  // Runs one row's call on a copy of the signed-in client and returns the request it sent.
  std::pair<SdkResult<void>, RecordedRequest> call(const Row& row, Reply reply) {
    // The server keeps the requests of the whole test, so the check below compares against the
    // count before this call.
    std::size_t before = server_.requests().size();
    server_.push(std::move(reply));
    // Whatever a call changes on its client stays in the copy, so each row starts with the token
    // tok.
    ApiClient c = client_;
    auto result = run(row.call(c));
    auto reqs = server_.requests();
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which this function
    // cannot do. The check also catches an operation that sends two requests or none.
    EXPECT_EQ(reqs.size(), before + 1) << row.name;
    // With no request at all, back() would be undefined, so an empty record is returned.
    return {std::move(result), reqs.empty() ? RecordedRequest{} : reqs.back()};
  }

  TestHttpServer server_{Tls::good};
  ApiClient client_ = *ApiClient::create(server_.origin(), test_config());
};

TEST_F(EndpointsTest, EveryOperationSendsItsExactRequest) {
  const auto table = rows();
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // Operations without a result have no reply in the table, so they get an empty JSON object; an
    // empty body would fail them, as AnswerKinds shows.
    Reply reply = row.answer == Answer::nothing ? Reply::json(200, "{}") : Reply::json(200, row.reply);
    auto [result, req] = call(row, std::move(reply));
    EXPECT_TRUE(result) << result.error().text();
    EXPECT_EQ(req.method, row.method);
    EXPECT_EQ(req.target, row.target);
    // A row without a body is compared with the empty string; the framing headers are checked
    // separately below.
    EXPECT_EQ(req.body, row.body.value_or(""));
    const std::string* ct = req.header("content-type");
    if (row.content_type) {
      ASSERT_NE(ct, nullptr);
      EXPECT_EQ(*ct, *row.content_type);
    } else {
      // The streamed *ct is evaluated just when the check fails, and then ct is not null.
      EXPECT_EQ(ct, nullptr) << *ct;
    }
    // A request without a body says so: no chunked body and no length other than 0.
    if (!row.body) {
      const std::string* length = req.header("content-length");
      EXPECT_TRUE(length == nullptr || *length == "0");
      EXPECT_EQ(req.header("transfer-encoding"), nullptr);
    }
    ASSERT_NE(req.header("authorization"), nullptr);
    EXPECT_EQ(*req.header("authorization"), "Bearer tok");
    // The query is cut off, so that two rows differing just in parameters count as a repeat.
    // Without a question mark find gives npos and substr keeps the whole target.
    pairs.emplace(row.method, row.target.substr(0, row.target.find('?')));
  }
  EXPECT_EQ(pairs.size(), table.size());  // no row repeats another's method and path
}

// Puts each operation through four answers: 204, an empty 200, a foreign 404 and a 403 with an
// error body. The first two depend on row.answer; the last two must give the same kind of error
// for every row.
TEST_F(EndpointsTest, AnswerKinds) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    // 204: success without a result; a result that must be read is missing.
    auto [no_content, r1] = call(row, Reply::empty(204));
    // A 204 suits operations without a result, and a download takes it as zero bytes. An id or
    // record cannot be built from it and reports an empty answer. An upload reports a decoding
    // error instead, the same as for an empty 200.
    switch (row.answer) {
      case Answer::nothing:
      case Answer::bytes:
        EXPECT_TRUE(no_content) << no_content.error().text();
        break;
      case Answer::id:
      case Answer::record:
        ASSERT_FALSE(no_content);
        EXPECT_EQ(no_content.error(), SdkError::unexpected_response("leere Antwort"));
        break;
      case Answer::upload:
        ASSERT_FALSE(no_content);
        EXPECT_EQ(no_content.error(), SdkError::unreachable("error decoding response body"));
        break;
    }
    // A 200 with an empty body is not JSON; only the download takes it as zero bytes.
    auto [empty, r2] = call(row, Reply::text(200, "application/json", ""));
    // Status 200 promises JSON even from operations that have no result to return, so the nothing
    // rows fail here although they passed with 204.
    if (row.answer == Answer::bytes) {
      EXPECT_TRUE(empty);
    } else {
      ASSERT_FALSE(empty);
      EXPECT_EQ(empty.error(), SdkError::unreachable("error decoding response body"));
    }
    // A server without the endpoint.
    auto [missing, r3] = call(row, Reply::text(404, "text/html", "<h1>Not Found</h1>"));
    ASSERT_FALSE(missing);
    // The error names the path without the query: /api/v1/instance for the instance_info row. The
    // HTML body has no error code, which sets this 404 apart from one the endpoint itself sends as
    // JSON.
    EXPECT_EQ(missing.error(), SdkError::unknown_endpoint(row.target.substr(0, row.target.find('?'))));
    // A refusal with the server's error body.
    auto [refused, r4] = call(row, Reply::json(403, R"({"code":"forbidden","message":"Keine Berechtigung"})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SdkError::api("Keine Berechtigung", ApiErrorCode::forbidden, 403));
  }
}

TEST_F(EndpointsTest, NothingAnswersAcceptAnyJsonValue) {
  // One row stands for all operations of this kind. The position is fixed by rows(), and the name
  // check stops the test if the table has been reordered.
  const Row row = rows()[3];  // update_profile
  ASSERT_EQ(row.name, "update_profile");
  // The content is ignored but has to be one complete JSON value; whitespace around it is fine.
  for (const char* body : {"{}", "null", "7", "[1,2]", " \"x\" "}) {
    auto [r, req] = call(row, Reply::json(200, body));
    EXPECT_TRUE(r) << body;
  }
  // An unclosed object, a second value after the first, and a bare word that is no JSON literal.
  for (const char* body : {"{", "1 2", "nope"}) {
    auto [r, req] = call(row, Reply::json(200, body));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), SdkError::unreachable("error decoding response body"));
  }
}

TEST_F(EndpointsTest, MessageHistoryQuery) {
  server_.set_handler([](const auto&) { return Reply::json(200, "[]"); });
  ASSERT_TRUE(run(client_.messages(ChannelId(7), std::nullopt, 50)));
  ASSERT_TRUE(run(client_.messages(ChannelId(7), MessageId(99), 50)));
  // With neither value there is no question mark at all.
  ASSERT_TRUE(run(client_.messages(ChannelId(7), std::nullopt, std::nullopt)));
  // MessageId(0) is a given value and does not mean none, so before=0 is sent.
  ASSERT_TRUE(run(client_.messages(ChannelId(7), MessageId(0), std::nullopt)));
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/api/v1/channels/7/messages?limit=50");
  EXPECT_EQ(reqs[1].target, "/api/v1/channels/7/messages?before=99&limit=50");
  EXPECT_EQ(reqs[2].target, "/api/v1/channels/7/messages");
  EXPECT_EQ(reqs[3].target, "/api/v1/channels/7/messages?before=0");
}

TEST_F(EndpointsTest, HistoryIsReadWholeOrNotAtAll) {
  const std::string good =
      R"({"id":1,"channel":7,"author":3,"body":{"kind":"plaintext","data":"hallo"},"timestamp_ms":10})";
  server_.push(Reply::json(200, "[" + good + "," + good + "]"));
  auto ok = run(client_.messages(ChannelId(7), std::nullopt, 50));
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].body, MessageBody{MessageBody::Plaintext{"hallo"}});

  // In the first body the leading record is fine and the second has the negative id -2; the whole
  // answer is refused rather than cut down to one message. The second body wraps the list in an
  // object where an array is expected.
  for (std::string bad : {"[" + good + R"(,{"id":-2,"channel":7,"author":3,"body":{"kind":"plaintext","data":""},"timestamp_ms":1}])",
                          std::string(R"({"messages":[]})")}) {
    server_.push(Reply::json(200, bad));
    auto r = run(client_.messages(ChannelId(7), std::nullopt, 50));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), SdkError::unreachable("error decoding response body"));
  }
}

TEST_F(EndpointsTest, RequestBodies) {
  // One answer has to fit every POST below: id serves the creations, invite and code serve
  // create_invite, and each reader ignores the keys it does not need. PATCH and PUT calls get a
  // 204.
  server_.set_handler([](const auto& req) {
    return req.method == "POST" ? Reply::json(200, R"({"id":901,"invite":)" + std::string(kInvite) + R"(,"code":"c"})")
                                : Reply::empty(204);
  });
  // content is sent even when empty, ciphertext because it is present, and attachments not at all
  // because the list is empty.
  auto sent = run(client_.send_message(ChannelId(7), NewMessage{"", wire::Bytes{0, 1}, {}}));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, MessageId(901));
  ASSERT_TRUE(run(client_.send_message(ChannelId(7), NewMessage{" hi\n", std::nullopt, {FileId(5), FileId(6)}})));
  ASSERT_TRUE(run(client_.create_invite(NewInvite{std::nullopt, 5, RoleId(3)})));
  ASSERT_TRUE(run(client_.create_invite(NewInvite{86400000, std::nullopt, std::nullopt})));
  ASSERT_TRUE(run(client_.update_profile(UpdateProfile{std::nullopt, std::nullopt, FileId(12)})));
  // Differs from the line above just in the level that is empty: FileId(12) sends 12, an empty
  // inner optional sends null, and a bare nullopt would leave the key out.
  ASSERT_TRUE(run(client_.update_profile(UpdateProfile{std::nullopt, std::nullopt, std::optional<FileId>()})));
  ASSERT_TRUE(run(client_.kick_member(UserId(1), "laut")));
  ASSERT_TRUE(run(client_.ban_member(UserId(1), std::nullopt)));
  // welcome is present but holds no bytes, so it goes out as an empty string; left unset, as in
  // the create_conversation row, it has no key.
  NewConversation conv{{UserId(3)}, "Plan", DeviceId(12), wire::Bytes{1}, wire::Bytes{}, {DeviceId(4), DeviceId(5)}};
  ASSERT_TRUE(run(client_.create_conversation(conv)));
  ASSERT_TRUE(run(client_.post_commit(ChannelId(1), NewCommit{DeviceId(12), 3, {1}, wire::Bytes{}, {DeviceId(4)}})));
  NewChannel voice{"Sprache", ChannelKind::voice, CategoryId(2), {role(7, 0x3FFFFF, 0)}};
  ASSERT_TRUE(run(client_.create_channel(voice)));
  ASSERT_TRUE(run(client_.put_overrides(ChannelId(1), {Override{OverrideTarget{OverrideTarget::Member{UserId(8)}},
                                                                 Permissions::none(), Permissions::all()}})));
  ASSERT_TRUE(run(client_.update_role(RoleId(1), RoleUpdate{"Neu", Color::parse("#ABCDEF").value(), Permissions::none()})));
  ASSERT_TRUE(run(client_.set_server_password("geheim")));
  UpdateServer server;
  server.icon = std::optional<FileId>(FileId(4));
  server.join_policy = JoinPolicy::password;
  server.default_channel = std::optional<ChannelId>();
  // Inside upload the missing max_storage is written as null, whereas top-level fields that are
  // unset, such as name, are left out.
  server.upload = UploadLimits{100, std::nullopt, 50, {"image/png"}};
  server.max_emojis = 10;
  ASSERT_TRUE(run(client_.update_server(server)));

  // In the order of the calls above; a new call needs its line at the same position.
  const char* const expected[] = {
      R"({"content":"","ciphertext":"AAE="})",
      "{\"content\":\" hi\\n\",\"attachments\":[5,6]}",
      R"({"expires_in_ms":null,"max_uses":5,"role":3})",
      R"({"expires_in_ms":86400000})",
      R"({"avatar":12})",
      R"({"avatar":null})",
      R"({"reason":"laut"})",
      "{}",
      R"({"members":[3],"title":"Plan","device":12,"commit":"AQ==","welcome":"","added":[4,5]})",
      R"({"device":12,"epoch":3,"commit":"AQ==","welcome":"","added":[4]})",
      R"({"name":"Sprache","kind":"voice","category":2,"overrides":[{"target":{"type":"role","id":7},"allow":4194303,"deny":0}]})",
      R"({"overrides":[{"target":{"type":"member","id":8},"allow":0,"deny":4194303}]})",
      R"({"name":"Neu","color":"#abcdef","permissions":0})",
      R"({"password":"geheim"})",
      R"({"icon":4,"join_policy":"password","default_channel":null,"upload":{"max_file_size":100,"max_storage":null,"max_user_storage":50,"allowed_types":["image/png"]},"max_emojis":10})",
  };
  auto reqs = server_.requests();
  // Fatal, since the loop indexes expected by request number and a longer list of requests would
  // read past its end.
  ASSERT_EQ(reqs.size(), std::size(expected));
  for (std::size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].body, expected[i]) << i;
}

TEST_F(EndpointsTest, CreationAnswersAreRead) {
  // code comes before invite here and after it in rows(); the order of keys in an answer does not
  // matter.
  server_.push(Reply::json(200, std::string(R"({"code":"abcdefgh","invite":)") + kInvite + "}"));
  auto invite = run(client_.create_invite(NewInvite{}));
  ASSERT_TRUE(invite) << invite.error().text();
  EXPECT_EQ(invite->code, "abcdefgh");
  EXPECT_EQ(invite->invite.id, InviteId(4));

  server_.push(Reply::json(200, std::string(R"({"invite":)") + kInvite + "}"));  // no code
  auto no_code = run(client_.create_invite(NewInvite{}));
  ASSERT_FALSE(no_code);
  EXPECT_EQ(no_code.error(), SdkError::unreachable("error decoding response body"));

  server_.push(Reply::json(200, std::string(R"({"bot":)") + kBot + R"(,"token":"geheim"})"));
  auto bot = run(client_.create_bot("robo"));
  ASSERT_TRUE(bot);
  EXPECT_EQ(bot->token, "geheim");
  EXPECT_EQ(bot->bot.username, "robo");

  // A string, a negative number, a missing id and an array instead of an object: none of them is
  // converted or replaced by a default.
  for (const char* body : {R"({"id":"5"})", R"({"id":-1})", R"({})", R"([])"}) {
    server_.push(Reply::json(200, body));
    auto id = run(client_.create_category("x"));
    ASSERT_FALSE(id) << body;
    EXPECT_EQ(id.error(), SdkError::unreachable("error decoding response body"));
  }
}

TEST_F(EndpointsTest, UploadNamesArePercentEncoded) {
  server_.set_handler([](const auto&) { return Reply::json(200, R"({"id":6})"); });
  // The name travels in the X-Filename header, byte by byte: ä is two UTF-8 bytes and becomes
  // %C3%A4, the space becomes %20 (the instance_info query uses + for it), and letters, digits and
  // - . _ ~ stay as they are.
  auto id = run(client_.upload_file("ä b-._~Z9.txt", "x"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, FileId(6));
  // An empty name still sends the header, with an empty value, and an empty body keeps its
  // Content-Type.
  ASSERT_TRUE(run(client_.upload_file("", "")));
  // A bare line break would end the header and begin a new one. Encoded as %0D%0A it stays part of
  // the name, which the missing x-evil header confirms.
  ASSERT_TRUE(run(client_.upload_file("a/b\r\nX-Evil: 1", "")));
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  ASSERT_NE(reqs[0].header("x-filename"), nullptr);
  EXPECT_EQ(*reqs[0].header("x-filename"), "%C3%A4%20b-._~Z9.txt");
  ASSERT_NE(reqs[1].header("x-filename"), nullptr);
  EXPECT_EQ(*reqs[1].header("x-filename"), "");
  EXPECT_EQ(*reqs[1].header("content-type"), "application/octet-stream");
  EXPECT_EQ(*reqs[2].header("x-filename"), "a%2Fb%0D%0AX-Evil%3A%201");
  EXPECT_EQ(reqs[2].header("x-evil"), nullptr);
}

TEST_F(EndpointsTest, NoTokenNoAuthorization) {
  // This client has no token assigned, unlike client_, so the header must be missing altogether
  // and not just empty.
  ApiClient anonymous = *ApiClient::create(server_.origin(), test_config());
  server_.push(Reply::json(200, "[]"));
  ASSERT_TRUE(run(anonymous.invites()));
  EXPECT_EQ(server_.requests().back().header("authorization"), nullptr);
}

}  // namespace
}  // namespace korvane::sdk
