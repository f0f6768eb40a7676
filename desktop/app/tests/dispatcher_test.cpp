/*
 * Exercises the command dispatcher and the commands registered on it, mostly by comparing exact
 * reply texts, so a change in wording or JSON key order shows up here. A fixture builds an app on
 * a temporary directory with a fake autostart and tray, registers the backend commands and invokes
 * them by name with JSON arguments. Answers that arrive before invoke returns are read directly;
 * those of coroutine handlers come back through a promise and are awaited with a 30 second limit.
 * Two further tables check the argument readers and the updater configuration without an app.
 */
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <stdexcept>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "korvane/desktop/app.hpp"
#include "korvane/desktop/community_commands.hpp"
#include "korvane/desktop/join.hpp"
#include "korvane/desktop/server_admin.hpp"
#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/platform.hpp"
#include "korvane/desktop/runtime.hpp"
#include "fakes.hpp"
#include "test_support.hpp"

namespace korvane::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::json;

// The JSON text of an answer, prefixed "ok " or "err ".
std::string text_of(const Reply& r) {
  if (!r) return "err " + wire::to_json(r.error());
  // Byte answers get a third prefix and are appended unescaped, which keeps an empty byte answer
  // ("bytes ") distinct from a JSON null ("ok null").
  if (const auto* bytes = std::get_if<Bytes>(&*r)) return "bytes " + bytes->data;
  return "ok " + wire::to_json(std::get<wire::Value>(*r));
}

// Keeps the autostart state in memory. Changing the state and querying it fail independently, so a
// test can let a change succeed and the query after it fail.
struct FakeAutostart : Autostart {
  bool enabled = false;
  // A non-empty text makes enable and disable return it as their error and leave the state as it
  // was; empty means they succeed.
  std::string fail;
  bool fail_query = false;
  std::expected<void, std::string> enable() override {
    if (!fail.empty()) return std::unexpected(fail);
    enabled = true;
    return {};
  }
  std::expected<void, std::string> disable() override {
    if (!fail.empty()) return std::unexpected(fail);
    enabled = false;
    return {};
  }
  std::expected<bool, std::string> is_enabled() override {
    // The error text is empty on purpose: SystemCommands expects such an error to reach the UI as
    // a null detail.
    if (fail_query) return std::unexpected(std::string());
    return enabled;
  }
};

// Gives each test a fresh app with the backend commands already registered. Instance commands are
// not among them; a test that needs those registers them itself.
class Commands : public ::testing::Test {
 protected:
  Commands() {
    // The directories and fakes are set before setup_backend runs, so the set-up works on the
    // temporary directory and not on a real profile.
    app.dirs.base = BaseDirs{dir / "cfg", dir / "data", dir / "data/logs"};
    app.debug_log = &capture.debug_log();
    app.autostart = &autostart;
    app.tray = &tray;
    setup_backend(app);
    register_backend_commands(dispatcher, app);
  }
  // The body runs before any member is destroyed, so the log is closed while the temporary
  // directory holding its file still exists.
  ~Commands() override { capture.debug_log().close(); }

  // Calls a command and answers its reply; "unanswered" when no answer came.
  std::string call(std::string_view name, Args args) {
    // The callback writes to this local variable, so the helper suits only commands that answer
    // before invoke returns. Commands added with add_async are invoked with a promise instead,
    // because their answer may come later and from another thread.
    std::optional<Reply> reply;
    const bool known = dispatcher.invoke(name, std::move(args), [&](Reply r) { reply = std::move(r); });
    if (!known) return "unknown";
    return reply ? text_of(*reply) : "unanswered";
  }
  std::string call(std::string_view name, std::string_view args = "{}") {
    return call(name, Args(name, json(args)));
  }

  // Members are destroyed in reverse order: the dispatcher goes before the runtime it was built
  // on, and the app before the capture, autostart and tray it points to. Keep this order when
  // adding members.
  testing::TempDir dir;
  testing::LogCapture capture;
  FakeAutostart autostart;
  testing::FakeTray tray;
  App app;
  Runtime runtime{2};
  Dispatcher dispatcher{runtime};
};

TEST_F(Commands, NamesAreMatchedExactly) {
  EXPECT_EQ(call("get_app_info"), R"(ok {"version":"0.4.0","protocol_version":1})");
  // Covers a trailing space, changed case, and lengths just outside the permitted range: "abcd"
  // has 4 bytes, the alphabet up to x has 24, and the last name is empty.
  for (std::string_view name : {"get_app_info ", "Get_app_info", "GET_APP_INFO", "abcd", "abcdefghijklmnopqrstuvwx", ""}) {
    EXPECT_EQ(call(name), "unknown") << name;
  }
  // The two spaces are right: one belongs to the requested name, the other to the sentence.
  EXPECT_EQ(Dispatcher::not_found_text("get_app_info "), "Command get_app_info  not found");
  // Registration keeps names within 5..23 bytes and unique.
  EXPECT_FALSE(dispatcher.add_sync("abcd", [](const Args&) -> Reply { return wire::Value(); }));
  EXPECT_FALSE(dispatcher.add_sync(std::string(24, 'a'), [](const Args&) -> Reply { return wire::Value(); }));
  // The fixture has already registered this name, so a second registration is refused.
  EXPECT_FALSE(dispatcher.add_sync("settings_get", [](const Args&) -> Reply { return wire::Value(); }));
  // 23 bytes is the longest name accepted, one less than the refused name above.
  EXPECT_TRUE(dispatcher.add_sync(std::string(23, 'a'), [](const Args&) -> Reply { return wire::Value(); }));
}

// The UI's bridge names its commands in one table; each must be one the program registers.
TEST_F(Commands, EveryCommandTheBridgeTableCallsIsRegistered) {
  setup_sessions(app, runtime.executor(), nullptr, {});
  register_instance_commands(dispatcher, app);
  std::set<std::string> registered;
  for (auto& name : dispatcher.names()) registered.insert(name);
  // The window program adds these around the backend's (they need its window and notifications).
  for (std::string_view own : {"system_show", "system_notify", "system_restart"}) {
    // If the backend registered one of these too, the window program's own registration would be
    // refused as a duplicate. They are then added to the set so that the bridge rows using them
    // pass.
    EXPECT_FALSE(registered.contains(std::string(own))) << own;
    registered.insert(std::string(own));
  }

  // The TypeScript source is read when the test runs, so a renamed command on either side fails
  // here without the UI being built.
  std::ifstream file(std::string(KORVANE_SOURCE_DIR) + "/ui/src/lib/bridge/types.ts");
  ASSERT_TRUE(file) << "the bridge's source";
  const std::string source{std::istreambuf_iterator<char>(file), {}};
  const auto start = source.find("const COMMANDS");
  ASSERT_NE(start, std::string::npos);
  // The table ends at the first closing bracket that starts a line. Brackets closing a row's
  // argument keys do not start a line with "];" and so do not cut it short.
  const auto end = source.find("\n];", start);
  ASSERT_NE(end, std::string::npos);
  const std::string table = source.substr(start, end - start);
  // A row: ['method', 'command', [argument keys]].
  const std::regex row(R"(\[\s*'(\w+)',\s*'([^']*)',\s*\[)");
  std::vector<std::string> called;
  // Group 2 is the command name: a row ['appInfo', 'get_app_info', []] yields get_app_info. The
  // pattern allows white space, line breaks included, between the parts.
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it) called.push_back((*it)[2]);
  // Without a lower bound, a change in the table's layout that stopped the pattern from matching
  // would leave the loop below with nothing to check, and the test would pass.
  EXPECT_GT(called.size(), 50u);
  for (const auto& name : called) EXPECT_TRUE(registered.contains(name)) << "the bridge calls " << name << ", which nothing registers";
}

// Pins the rejection texts. A missing key, a null and a wrong type each have their own wording,
// and a payload that is an array is treated as one lacking the key.
TEST_F(Commands, ArgumentRejectionTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"values":{}})",
       "err \"invalid args `section` for command `settings_set`: command settings_set missing required key section\""},
      {R"({"section":5,"values":{}})",
       "err \"invalid args `section` for command `settings_set`: invalid type: integer `5`, expected a string\""},
      {R"({"section":null,"values":{}})",
       "err \"invalid args `section` for command `settings_set`: invalid type: null, expected a string\""},
      {R"({"section":"ui"})",
       "err \"invalid args `values` for command `settings_set`: command settings_set missing required key values\""},
      // A present null is a value: the store refuses it, not the bridge.
      {R"({"section":"ui","values":null})",
       R"(err {"code":"invalid_input","detail":"Einstellungen müssen ein Objekt sein"})"},
      {R"({"section":"ui","values":{"a":1}})", R"(ok {"a":1})"},
      {R"([1,2])",
       "err \"invalid args `section` for command `settings_set`: command settings_set missing required key section\""},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(call("settings_set", args), expected) << args;
  EXPECT_EQ(call("debug_log_open", R"({"reveal":"yes"})"),
            "err \"invalid args `reveal` for command `debug_log_open`: invalid type: string \\\"yes\\\", expected a "
            "boolean\"");
  // A raw body has no keys to look up, so the text says a bytes payload was used instead of
  // reporting the key as missing.
  EXPECT_EQ(call("settings_set", Args("settings_set", RawBody{"bytes", {}})),
            "err \"invalid args `section` for command `settings_set`: command settings_set expected a value for key "
            "section but the IPC call used a bytes payload\"");
}

TEST(ArgReaders, Table) {
  // The numbers sit on the limits: 4294967296 is one more than a u32 can hold, and
  // 18446744073709551615 is the largest u64.
  const Args args("cmd_x", json(R"({"neg":-1,"big":4294967296,"frac":1.5,"text":"5","nul":null,"ok":7,"u64max":18446744073709551615})"));
  auto msg = [](const auto& r) { return r ? std::string("ok") : r.error(); };
  EXPECT_EQ(args.required<std::uint32_t>("ok").value(), 7u);
  // An integer outside the target's range is an "invalid value", while another kind of JSON value
  // is an "invalid type". Hence 1.5 is not truncated and the string "5" is not parsed as a number.
  EXPECT_EQ(msg(args.required<std::uint32_t>("neg")), "invalid args `neg` for command `cmd_x`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(msg(args.required<std::uint32_t>("big")), "invalid args `big` for command `cmd_x`: invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(msg(args.required<std::uint32_t>("frac")), "invalid args `frac` for command `cmd_x`: invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(msg(args.required<std::uint64_t>("text")), "invalid args `text` for command `cmd_x`: invalid type: string \"5\", expected u64");
  EXPECT_EQ(msg(args.required<std::uint64_t>("nul")), "invalid args `nul` for command `cmd_x`: invalid type: null, expected u64");
  EXPECT_EQ(args.required<std::uint64_t>("u64max").value(), 18446744073709551615u);
  // The same number that fits a u64 just above exceeds the i64 maximum of 9223372036854775807, so
  // it is refused instead of wrapping to -1.
  EXPECT_EQ(msg(args.required<std::int64_t>("u64max")), "invalid args `u64max` for command `cmd_x`: invalid value: integer `18446744073709551615`, expected i64");
  // Optional: absent and null alike are absent; a wrong type is still refused.
  EXPECT_EQ(args.optional<std::string>("missing").value(), std::nullopt);
  EXPECT_EQ(args.optional<std::string>("nul").value(), std::nullopt);
  EXPECT_EQ(args.optional<std::string>("text").value(), "5");
  EXPECT_EQ(msg(args.optional<std::string>("ok")), "invalid args `ok` for command `cmd_x`: invalid type: integer `7`, expected a string");

  const Args raw("files_upload", RawBody{"\x01\x02", {{"Instance", "3"}, {"strip-metadata", "true"}}});
  EXPECT_EQ(raw.raw()->bytes, "\x01\x02");
  // Header names match whatever their case: the body was given "Instance", and "instance" finds
  // it.
  EXPECT_EQ(raw.header("instance"), "3");
  EXPECT_EQ(raw.header("STRIP-METADATA"), "true");
  EXPECT_EQ(raw.header("name"), std::nullopt);
  // With a raw body even an optional argument is an error, whereas with JSON an absent key gives
  // an empty optional.
  EXPECT_EQ(msg(raw.optional<std::string>("name")),
            "invalid args `name` for command `files_upload`: command files_upload expected a value for key name but the "
            "IPC call used a bytes payload");
}

// An asynchronous command waits on a timer that the test cancels later: meanwhile a
// synchronous command and a failing asynchronous one are answered.
TEST_F(Commands, SlowAsyncCommandBlocksNothing) {
  // Opened from the test's thread; a channel keeps the opening even when it comes before the
  // command waits (the pool may start the command late).
  using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // A capacity of 1 lets the channel hold one opening until it is received, so try_send succeeds
  // whether or not the command is already waiting.
  auto gate = std::make_shared<Gate>(runtime.executor(), 1);
  // The captured gate belongs to the lambda object, not to the coroutine's frame, so the
  // registered handler has to stay alive while the coroutine waits.
  ASSERT_TRUE(dispatcher.add_async("slow_command", [gate](Args) -> asio::awaitable<Reply> {
    boost::system::error_code ec;
    // redirect_error puts a channel error into ec; without it the co_await would throw.
    co_await gate->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    co_return wire::Value("slow done");
  }));
  ASSERT_TRUE(dispatcher.add_async("fail_command", [](Args args) -> asio::awaitable<Reply> {
    auto n = args.required<std::uint32_t>("instance");
    if (!n) co_return reject_text(n.error());
    co_return reject(UiError(ErrorCode::not_connected));
  }));
  std::promise<Reply> slow, failing;
  ASSERT_TRUE(dispatcher.invoke("slow_command", Args("slow_command", json("{}")),
                                [&](Reply r) { slow.set_value(std::move(r)); }));
  ASSERT_TRUE(dispatcher.invoke("fail_command", Args("fail_command", json(R"({"instance":1})")),
                                [&](Reply r) { failing.set_value(std::move(r)); }));
  // Called on the test's thread while the slow command is still unanswered, which shows that a
  // synchronous command does not queue behind it.
  EXPECT_EQ(call("settings_get"), R"(ok {"version":1})");
  auto failed = failing.get_future();
  ASSERT_EQ(failed.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(text_of(failed.get()), R"(err {"code":"not_connected","detail":null})");
  auto slow_answer = slow.get_future();
  // A wait of zero seconds only polls. The timeout proves that the slow command had not answered
  // before the gate was opened.
  EXPECT_EQ(slow_answer.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(gate->try_send(boost::system::error_code{}));
  ASSERT_EQ(slow_answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(text_of(slow_answer.get()), R"(ok "slow done")");
}

// A handler that throws answers `internal` instead of unwinding into the shell's callback.
TEST_F(Commands, ThrowingHandlersAnswerInternal) {
  ASSERT_TRUE(dispatcher.add_sync("throw_sync", [](const Args&) -> Reply { throw std::runtime_error("kaputt"); }));
  // An int carries no message, so the detail is null, whereas a std::exception supplies its what()
  // text.
  ASSERT_TRUE(dispatcher.add_sync("throw_other", [](const Args&) -> Reply { throw 42; }));
  ASSERT_TRUE(dispatcher.add_async("throw_async", [](Args) -> asio::awaitable<Reply> {
    throw std::out_of_range("weg");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call to the handler instead of the running coroutine.
    co_return wire::Value();
  }));
  EXPECT_EQ(call("throw_sync"), R"(err {"code":"internal","detail":"kaputt"})");
  EXPECT_EQ(call("throw_other"), R"(err {"code":"internal","detail":null})");
  std::promise<Reply> answered;
  ASSERT_TRUE(dispatcher.invoke("throw_async", Args("throw_async", json("{}")),
                                [&](Reply r) { answered.set_value(std::move(r)); }));
  auto reply = answered.get_future();
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(text_of(reply.get()), R"(err {"code":"internal","detail":"weg"})");
}

TEST_F(Commands, BytesAnswersPassUnchanged) {
  // Every byte value, NUL included, from a synchronous and an asynchronous command.
  std::string all;
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  ASSERT_TRUE(dispatcher.add_sync("bytes_sync", [&all](const Args&) -> Reply { return bytes_reply(all); }));
  ASSERT_TRUE(dispatcher.add_async("bytes_async", [&all](Args) -> asio::awaitable<Reply> { co_return bytes_reply(all); }));
  EXPECT_EQ(call("bytes_sync"), "bytes " + all);
  std::promise<Reply> answered;
  ASSERT_TRUE(dispatcher.invoke("bytes_async", Args("bytes_async", json("{}")),
                                [&](Reply r) { answered.set_value(std::move(r)); }));
  auto reply = answered.get_future();
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(text_of(reply.get()), "bytes " + all);
  // An empty byte answer stays bytes, not JSON null.
  ASSERT_TRUE(dispatcher.add_sync("bytes_empty", [](const Args&) -> Reply { return bytes_reply({}); }));
  EXPECT_EQ(call("bytes_empty"), "bytes ");
}

TEST_F(Commands, DebugLogCommands) {
  const std::string path = (dir / "data/logs/debug.log").string();
  EXPECT_EQ(call("debug_log_status"), R"(ok {"enabled":false,"path":")" + path + R"(","exists":false})");
  // While the log is disabled a write still answers "ok null" but is dropped, as the empty console
  // shows, so the UI need not check the setting first.
  EXPECT_EQ(call("debug_log_write", R"({"level":"error","message":"m"})"), "ok null");
  EXPECT_TRUE(capture.console().empty());
  EXPECT_EQ(call("debug_log_open", R"({"reveal":true})"), R"(err {"code":"not_found","detail":null})");
  // Storing this setting switches the log on at once and creates its file; the status below
  // reports both.
  ASSERT_TRUE(call("settings_set", R"({"section":"system","values":{"debugLog":true}})").starts_with("ok"));
  EXPECT_EQ(call("debug_log_status"), R"(ok {"enabled":true,"path":")" + path + R"(","exists":true})");
  EXPECT_EQ(call("debug_log_write", R"({"level":"warn","message":"connect fehlgeschlagen: x"})"), "ok null");
  EXPECT_EQ(capture.console().back(), "2026-03-01T08:15:02.004211Z  WARN korvane_ui: connect fehlgeschlagen: x\n");
}

TEST_F(Commands, SystemCommands) {
  // Marked in the opposite order to the one expected below, which shows that the status lists
  // failed shortcuts sorted by name.
  app.system->mark_failed("toggle_mute");
  app.system->mark_failed("push_to_talk");
  EXPECT_EQ(call("system_status"),
            R"(ok {"autostart":false,"hardwareAccelerationSupported":false,"hardwareAccelerationActive":true,)"
            R"("failedShortcuts":["push_to_talk","toggle_mute"]})");
  EXPECT_EQ(call("system_set_autostart", R"({"enabled":true})"), "ok true");
  EXPECT_TRUE(call("system_status").starts_with(R"(ok {"autostart":true,)"));
  autostart.fail_query = true;
  EXPECT_TRUE(call("system_status").starts_with(R"(ok {"autostart":null,)"));
  // Disabling itself succeeds here because fail is still empty. The error comes from the query,
  // whose empty text becomes a null detail.
  EXPECT_EQ(call("system_set_autostart", R"({"enabled":false})"), R"(err {"code":"internal","detail":null})");
  autostart.fail = "Eintrag nicht schreibbar";
  EXPECT_EQ(call("system_set_autostart", R"({"enabled":false})"),
            R"(err {"code":"internal","detail":"Eintrag nicht schreibbar"})");
  EXPECT_EQ(call("system_set_autostart", "{}"),
            "err \"invalid args `enabled` for command `system_set_autostart`: command system_set_autostart missing "
            "required key enabled\"");

  // A named profile rules autostart out. The fake's faults are cleared as well, so the null state
  // and the refusal below can come only from the profile.
  app.dirs.profile = "work";
  autostart.fail.clear();
  autostart.fail_query = false;
  EXPECT_TRUE(call("system_status").starts_with(R"(ok {"autostart":null,)"));
  EXPECT_EQ(call("system_set_autostart", R"({"enabled":true})"),
            R"(err {"code":"internal","detail":"kein Autostart im Entwicklungsbuild"})");
}

TEST_F(Commands, TrayLabels) {
  // The tray refuses one of the two labels. The command still answers "ok null" and the quit label
  // is still applied, so one refusal neither fails the call nor stops the other label.
  tray.refuse = "show";
  EXPECT_EQ(call("system_set_labels", R"({"show":"Open Korvane","quit":"Quit"})"), "ok null");
  EXPECT_EQ(tray.texts, (std::map<std::string, std::string>{{"quit", "Quit"}}));
  EXPECT_EQ(call("system_set_labels", R"({"show":"x"})"),
            "err \"invalid args `quit` for command `system_set_labels`: command system_set_labels missing required "
            "key quit\"");
}

TEST(UpdatesConfigured, Table) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"updater":{"pubkey":"abc","endpoints":["https://u"]}})", true},
      {R"({"updater":{"pubkey":"  \t ","endpoints":["https://u"]}})", false},
      {R"({"updater":{"pubkey":"\u3000","endpoints":["https://u"]}})", false},
      {R"({"updater":{"pubkey":"abc","endpoints":[]}})", false},
      {R"({"updater":{"pubkey":5,"endpoints":["x"]}})", false},
      {R"({"updater":{"endpoints":["x"]}})", false},
      {R"({"updater":{"pubkey":"abc","endpoints":"x"}})", false},
      {R"({"updater":[]})", false},
      {R"({})", false},
  };
  for (const auto& [plugins, expected] : cases) EXPECT_EQ(updates_configured(json(plugins)), expected) << plugins;
}

}  // namespace
}  // namespace korvane::desktop
