// A direct conversation in the real program under Xvfb, against the local instance server's
// conversation endpoints: the page starts it through its dialog, the program's device makes the
// group with the other member's device, that member's message arrives encrypted and is shown
// decrypted, and the page leaves the conversation again.
#include <gtest/gtest.h>

#include <thread>

#include "harness.hpp"
#include "korvane/e2ee/group_operations.hpp"
#include "korvane/e2ee/key_package.hpp"
#include "korvane/testing/conversation_server.hpp"
#include "korvane/testing/instance_server.hpp"
#include "korvane/wire/base64.hpp"
#include "session_test.hpp"

namespace korvane::desktop::shell::testing {
namespace {

using korvane::testing::ConversationServer;
using korvane::testing::LocalInstanceServer;
using korvane::testing::RecordedRequest;
using korvane::testing::Reply;

using ConversationShell = SessionTest;

std::string b64(e2ee::ByteView b) { return wire::base64_encode(b.data(), b.size()); }

TEST_F(ConversationShell, StartedInTheDialogReadAndLeft) {
  // Ben (user 4) has one device with one key package on the server.
  auto ben = e2ee::MlsIdentity::generate("4").value();
  const auto package = e2ee::create_key_package(ben).value();
  ConversationServer conversations;
  conversations.add_user("tok-1", 1);
  conversations.add_device({40, 4, b64(ben.key_pair().public_key), {b64(package)}});
  LocalInstanceServer server;
  server.set_rest_handler([&](const RecordedRequest& r) {
    if (r.target == "/api/v1/auth/login") return Reply::json(200, R"({"token":"tok-1","user":1})");
    if (r.target.starts_with("/api/v1/instance")) {
      return Reply::json(200, R"({"name":"Hafen","join_policy":"open","protocol_version":1})");
    }
    if (auto a = conversations.handle(r)) return *a;
    return Reply::json(200, "[]");
  });
  server.set_script({.hello = LocalInstanceServer::hello(60000),
                     .ready = LocalInstanceServer::ready(1, LocalInstanceServer::snapshot()),
                     .ack_heartbeats = true});
  std::filesystem::create_directories(KORVANE_TEST_ARTIFACTS);
  const std::string shot = std::string(KORVANE_TEST_ARTIFACTS) + "/korvane-conversation.png";

  // The debug log on, and the sign-in kept: the profile's folders fill as they do in use.
  std::string script = std::string(kInvoke) + kDom + R"JS(
    await call('settings_set', { section: 'region', values: { language: 'de' } });
    await call('settings_set', { section: 'system', values: { debugLog: true } });
    await signIn('ORIGIN', 'anna', 'pw', true);
    (await until(() => document.querySelector('button[aria-label="Neue Direktnachricht …"]'))).click();
    type(await until(() => document.querySelector('input[type=search]')), 'ben');
    (await until(() => byText('.matches button bdi', 'ben')?.closest('button'))).click();
    (await until(() => enabled(byText('button', 'Starten')))).click();
    const row = await until(() => document.querySelector('[data-conversation]'));
    row.click();
    await signal('created');
    const line = await until(() => all('[role=log] article.line').find((l) => l.textContent.includes('Grüße von Ben')));
    // The picture once the line has been painted.
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const saved = await call('test_snapshot', { path: 'SHOT' });
    const left = await call('conversation_leave', { instance: 1, conversation: Number(row.dataset.conversation) });
    return { conversation: row.dataset.conversation, shown: line.textContent.includes('Grüße von Ben'), saved, left };
  )JS";
  script.replace(script.find("ORIGIN"), 6, server.origin());
  script.replace(script.find("SHOT"), 4, shot);
  const auto script_file = session_->dir() / "dm.js";
  write_file(script_file, script);
  // The device's store is sealed with a key from the session's keyring.
  auto keyring = start_keyring(*session_);
  ASSERT_TRUE(keyring);
  auto env = session_->env();
  env["KORVANE_TEST_SCRIPT"] = script_file.string();
  Process program({program_path().string(), "--profile", "dm"}, env);

  // The server announces the conversation once it is registered, as a real one does.
  auto gateway = server.next_connection(kPatience);
  ASSERT_TRUE(gateway);
  std::optional<ConversationServer::Conversation> made;
  for (int i = 0; i < 6000 && !made; ++i) {
    made = conversations.conversation(500);
    if (!made) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(made) << ::testing::PrintToString(program.lines());
  ASSERT_EQ(made->log.size(), 1u);
  EXPECT_EQ(made->log[0].added, std::vector<std::uint64_t>{40});
  gateway->send_text(LocalInstanceServer::dispatch(
      1, R"({"type":"conversation_created","actor":1,"conversation":{"id":500,"members":[4,1]}})"));
  ASSERT_TRUE(step(program, "created")) << ::testing::PrintToString(program.lines());

  // Ben's device joins from the Welcome the server got and writes; the program reads it.
  auto welcome = e2ee::parse_mls_message(wire::base64_decode(*made->log[0].welcome).value());
  ASSERT_TRUE(welcome);
  auto joined = e2ee::join_group(ben, e2ee::GroupConfig::conversation(), *welcome);
  ASSERT_TRUE(joined);
  const std::string text = "Grüße von Ben";
  const auto sealed =
      e2ee::encrypt_message(ben, joined->group_id(), e2ee::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(sealed);
  const auto id = conversations.add_message(500, 4, b64(*sealed));
  gateway->send_text(LocalInstanceServer::dispatch(
      2, R"({"type":"message_created","message":)" + std::to_string(id) +
             R"(,"channel":500,"author":4,"body":{"kind":"mls_ciphertext","data":")" + b64(*sealed) +
             R"("},"timestamp_ms":)" + std::to_string(id) + "}"));

  auto line = program.wait_line("RESULT main ", kPatience);
  ASSERT_TRUE(line) << ::testing::PrintToString(program.lines());
  const std::string r = line->substr(12);
  EXPECT_EQ(at(r, {"conversation"}), R"("500")") << r;
  EXPECT_EQ(at(r, {"shown"}), "true");
  EXPECT_EQ(at(r, {"saved"}), "true");
  EXPECT_EQ(at(r, {"left"}), "null");
  EXPECT_EQ(conversations.conversation(500)->members, std::vector<std::uint64_t>{4});

  // A frame the program cannot read and one it does not expect: the debug log names them
  // without a word of their text.
  gateway->send_text(R"({"op":"dispatch","d":{"seq":"Geheimtext"}})");
  std::string again = LocalInstanceServer::ready(1, LocalInstanceServer::snapshot());
  again.replace(again.find("Hafen"), 5, "Zuckerhafen");
  gateway->send_text(again);
  const auto log_file = session_->dir() / "data/org.korvane.app/logs/profiles/dm/debug.log";
  std::string log;
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       log.find("unerwartete Nachricht ready") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    log = read_file(log_file);
  }
  EXPECT_NE(log.find("Gateway: unlesbare Nachricht (42 Bytes)"), std::string::npos) << log;
  EXPECT_NE(log.find("Gateway: unerwartete Nachricht ready (" + std::to_string(again.size()) + " Bytes)"),
            std::string::npos);
  EXPECT_EQ(log.find("Geheimtext"), std::string::npos);
  EXPECT_EQ(log.find("Zuckerhafen"), std::string::npos);
  program.terminate();

  // Every folder the program made for the profile is the user's alone, and so is every file
  // of its own in them; what the web view keeps lies in its two private folders.
  ASSERT_TRUE(std::filesystem::exists(session_->settings_dir() / "profiles/dm/accounts.json"));
  ASSERT_TRUE(std::filesystem::exists(session_->settings_dir() / "profiles/dm/state.db"));
  const auto webview = session_->dir() / "data/org.korvane.app/profiles/dm/webview";
  const auto mode = [](const std::filesystem::path& p) {
    return static_cast<unsigned>(std::filesystem::status(p).permissions() & std::filesystem::perms::all);
  };
  EXPECT_EQ(mode(webview), 0700u);
  EXPECT_EQ(mode(webview / "cache"), 0700u);
  for (const auto& root : {session_->settings_dir(), session_->dir() / "data/org.korvane.app"}) {
    EXPECT_EQ(mode(root), 0700u) << root;
    for (auto e = std::filesystem::recursive_directory_iterator(root); e != std::filesystem::recursive_directory_iterator(); ++e) {
      if (e->path() == webview) {
        e.disable_recursion_pending();
        continue;
      }
      EXPECT_EQ(mode(e->path()), e->is_directory() ? 0700u : 0600u) << e->path();
    }
  }
}

}  // namespace
}  // namespace korvane::desktop::shell::testing
