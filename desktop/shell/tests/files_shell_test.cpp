// Files of an instance in the real program under Xvfb, against the local instance server: the
// page signs in through its form, attaches a file in the composer (the file chooser answered
// by the test hook after a real key press), and the upload and the file list reach the server
// through the backend's commands.
#include <gtest/gtest.h>

#include <mutex>

#include "harness.hpp"
#include "korvane/testing/instance_server.hpp"
#include "korvane/wire/json_value.hpp"
#include "session_test.hpp"

namespace korvane::desktop::shell::testing {
namespace {

using korvane::testing::LocalInstanceServer;
using korvane::testing::RecordedRequest;
using korvane::testing::Reply;

using FilesShell = SessionTest;

// The page script and this body run side by side and meet at two points: the script reports the
// step "choose" when the button has the focus, and its return value comes back as the RESULT line.
// The server's answers are built from what it received, so the listed name and size can only be
// right if the upload arrived before the list was asked for.
TEST_F(FilesShell, AFileAttachedInTheComposerIsUploadedAndListed) {
  LocalInstanceServer server;
  // The handler keeps state between requests; the lock spans each call, so a list request never
  // sees the name of an upload without its size.
  std::mutex mutex;
  std::string uploaded_name;
  std::size_t uploaded_size = 0;
  server.set_rest_handler([&](const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    if (r.target == "/api/v1/auth/login") return Reply::json(200, R"({"token":"tok-1","user":1})");
    if (r.target.starts_with("/api/v1/instance")) {
      return Reply::json(200, R"({"name":"Hafen","join_policy":"open","protocol_version":1})");
    }
    if (r.method == "POST" && r.target == "/api/v1/files") {
      uploaded_name = r.header("x-filename") ? *r.header("x-filename") : "";
      uploaded_size = r.body.size();
      return Reply::json(201, R"({"id":42})");
    }
    if (r.method == "GET" && r.target == "/api/v1/files") {
      // An empty name stands for "nothing uploaded yet", so a list asked for too early is empty
      // and the count check fails with 0.
      if (uploaded_name.empty()) return Reply::json(200, "[]");
      return Reply::json(200, R"([{"id":42,"uploader":1,"name":")" + uploaded_name +
                                  R"(","content_type":"text/plain","size":)" + std::to_string(uploaded_size) +
                                  R"(,"sha256":"","created_ms":1,"usages":[]}])");
    }
    if (r.target.starts_with("/api/v1/channels/10/messages")) return Reply::json(200, "[]");
    return Reply::empty(204);
  });
  server.set_script({.hello = LocalInstanceServer::hello(60000),
                     .ready = LocalInstanceServer::ready(1, LocalInstanceServer::snapshot()),
                     .ack_heartbeats = true});

  // Each line has 7 fixed bytes plus the digits of its number: 3000 * 7 + 10890 = 31890 bytes in
  // all.
  std::string note;
  for (int i = 0; i < 3000; ++i) note += "Zeile " + std::to_string(i) + "\n";
  const auto file = session_->dir() / "notiz.txt";
  write_file(file, note);
  // This has to be in place before the program starts with the profile "files": the script finds
  // the attach button by its German label.
  write_file(session_->settings_dir() / "profiles/files/settings.json", R"({"version":1,"region":{"language":"de"}})");
  std::filesystem::create_directories(KORVANE_TEST_ARTIFACTS);
  const std::string shot = std::string(KORVANE_TEST_ARTIFACTS) + "/korvane-attachment.png";

  // The wait on the chip ends when its state disappears or when it is marked as failed, so a
  // failed upload shows up in the result at once instead of using up the whole wait. A failed
  // files_list answers an error object without an element 0, and then "file" carries that object.
  // Instance 7 is one the page never signed in to.
  std::string script = std::string(kInvoke) + R"JS(
    const until = async (find) => { let v = null; await waitFor(() => (v = find())); return v; };
    const type = (input, value) => { input.value = value; input.dispatchEvent(new Event('input', { bubbles: true })); };
    type(await until(() => document.querySelector('input[autocomplete=url]')), 'ORIGIN');
    type(document.querySelector('input[autocomplete=username]'), 'anna');
    type(document.querySelector('input[autocomplete=current-password]'), 'pw');
    document.querySelector('input[autocomplete=username]').form.requestSubmit();
    await until(() => document.querySelector('[data-screen=work]'));
    if (!document.querySelector('form.composer')) (await until(() => document.querySelector('button[data-channel="10"]'))).click();
    const attach = await until(() => document.querySelector('form.composer button[aria-label="Datei anhängen"]'));
    // The file chooser opens only for the user's own press: the test presses Enter on the button.
    await waitFor(() => { attach.focus(); return document.hasFocus() && document.activeElement === attach; });
    await call('settings_set', { section: 'test', values: { step: 'choose' } });
    const chip = await until(() => [...document.querySelectorAll('form.composer .chip')].find((c) => c.textContent.includes('notiz.txt')));
    await waitFor(() => !chip.querySelector('.state') || chip.classList.contains('failed'));
    const files = await call('files_list', { instance: 1 });
    const usage = await call('files_usage', { instance: 7 });
    const saved = await call('test_snapshot', { path: 'SHOT' });
    return { chip: chip.querySelector('.name').textContent, state: chip.querySelector('.state')?.textContent ?? chip.title, count: files.length, file: files[0] ?? files, usage, saved };
  )JS";
  // Only the first occurrence is replaced, so each placeholder must stand once in the script. A
  // placeholder that is gone makes replace throw std::out_of_range.
  script.replace(script.find("ORIGIN"), 6, server.origin());
  script.replace(script.find("SHOT"), 4, shot);
  const auto script_file = session_->dir() / "files.js";
  write_file(script_file, script);
  auto env = session_->env();
  env["KORVANE_TEST_SCRIPT"] = script_file.string();
  env["KORVANE_TEST_CHOOSE_FILE"] = file.string();
  Process program({program_path().string(), "--profile", "files"}, env);

  // The key may go out only after this step, because the script has put the focus on the button by
  // then; an earlier Return would land elsewhere.
  ASSERT_TRUE(step(program, "choose")) << ::testing::PrintToString(program.lines());
  keys("Return");

  auto line = program.wait_line("RESULT main ", kPatience);
  ASSERT_TRUE(line) << ::testing::PrintToString(program.lines());
  // "RESULT main " is 12 characters long; the rest of the line is the JSON value.
  const std::string r = line->substr(12);
  // The file was chosen before the script could finish, so the line is expected to be there
  // already and 1ms is enough.
  EXPECT_TRUE(program.wait_line("CHOSE " + file.string(), 1ms));
  EXPECT_EQ(at(r, {"chip"}), R"("notiz.txt")") << r;
  EXPECT_EQ(at(r, {"state"}), R"("notiz.txt")");  // uploaded: no state shown, the name as its title
  EXPECT_EQ(at(r, {"count"}), "1");
  EXPECT_EQ(at(r, {"file", "name"}), R"("notiz.txt")");
  EXPECT_EQ(at(r, {"file", "size"}), std::to_string(note.size()));
  EXPECT_EQ(at(r, {"file", "id"}), "42");
  EXPECT_EQ(at(r, {"usage", "code"}), R"("not_connected")");
  EXPECT_EQ(at(r, {"saved"}), "true");

  std::vector<std::string> sent;
  for (const auto& q : server.rest_requests()) {
    if (q.target.starts_with("/api/v1/files")) sent.push_back(q.method + " " + q.target);
  }
  // Both number and order count: a repeated upload, a list before the upload or a request under
  // this path for instance 7 would make the lists differ.
  EXPECT_EQ(sent, (std::vector<std::string>{"POST /api/v1/files", "GET /api/v1/files"}));
  const auto requests = server.rest_requests();
  for (const auto& q : requests) {
    if (q.method == "POST" && q.target == "/api/v1/files") {
      EXPECT_EQ(*q.header("x-filename"), "notiz.txt");
      // Compared as a bool so that a mismatch prints the size received and not two texts of 31890
      // bytes.
      EXPECT_TRUE(q.body == note) << q.body.size() << " bytes uploaded";
    }
  }
  program.terminate();
}

}  // namespace
}  // namespace korvane::desktop::shell::testing
