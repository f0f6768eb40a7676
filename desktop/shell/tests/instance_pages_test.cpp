// The pages that change an instance, in the real program under Xvfb against the local instance
// server: the administration sheet and the account page, driven through the page's own DOM
// after a real sign-in. The server answers each request and then announces the change on the
// gateway, as a real one does once it stored it; the page waits until the change shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "../../files/tests/image_fixtures.hpp"
#include "harness.hpp"
#include "korvane/testing/instance_server.hpp"
#include "session_test.hpp"

namespace korvane::desktop::shell::testing {
namespace {

using korvane::testing::GatewayConnection;
using korvane::testing::LocalInstanceServer;
using korvane::testing::RecordedRequest;
using korvane::testing::Reply;

// One request the server knows: "METHOD target" (a target ending in '*' matches by prefix) and,
// when `body_has` is given, a body that contains it; its JSON answer with `status` (empty: 204)
// and the event it then sends on the gateway (empty: none).
struct Route {
  std::string request;
  std::string answer;
  std::string event;
  int status = 200;
  std::string body_has = {};
};

constexpr const char* kSignIn = R"(POST /api/v1/auth/login {"username":"anna","password":"pw"})";

// An instance whose sign-in is `user`: in the small community of the server's snapshot (or
// the one given) anna (user 1) owns it and ben (user 4) is a member. A file uploaded is kept
// under the next id from kFirstFile and served back by it. Every request is recorded, unknown
// ones get 404.
class Instance {
 public:
  explicit Instance(std::vector<Route> routes, std::uint64_t user = 1,
                    const std::string& snapshot = LocalInstanceServer::snapshot())
      : routes_(std::move(routes)) {
    routes_.push_back(
        {"POST /api/v1/auth/login", R"({"token":"tok-1","user":)" + std::to_string(user) + "}", ""});
    routes_.push_back({"GET /api/v1/channels/10/messages*", "[]", ""});
    routes_.push_back({"GET /api/v1/instance*", R"({"name":"Hafen","join_policy":"invite","protocol_version":1})", ""});
    server_.set_rest_handler([this](const RecordedRequest& r) { return answer(r); });
    server_.set_script({.hello = LocalInstanceServer::hello(60000),
                        .ready = LocalInstanceServer::ready(user, snapshot),
                        .ack_heartbeats = true});
  }
  // The connection is let go while the server's loop, whose socket it holds, is still there.
  ~Instance() {
    std::lock_guard lock(mutex_);
    gateway_.reset();
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  static constexpr std::uint64_t kFirstFile = 70;

  std::string origin() const { return server_.origin(); }

  // Takes the client's gateway connection once it opens.
  bool accept() {
    auto gateway = server_.next_connection(kPatience);
    std::lock_guard lock(mutex_);
    gateway_ = std::move(gateway);
    opened_.notify_all();
    return gateway_ != nullptr;
  }

  // Waits until the server got "METHOD target".
  bool wait_for(const std::string& request) {
    std::unique_lock lock(mutex_);
    return answered_.wait_for(lock, kPatience, [&] { return std::ranges::count(seen_, request) > 0; });
  }

  // The requests that change something, as "METHOD target body".
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& q : server_.rest_requests()) {
      if (q.method != "GET") out.push_back(q.method + " " + q.target + " " + q.body);
    }
    return out;
  }

 private:
  Reply answer(const RecordedRequest& r) {
    const std::string request = r.method + " " + r.target;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(request);
      answered_.notify_all();
    }
    if (auto file = stored_file(r)) return *file;
    for (const Route& route : routes_) {
      const bool prefix = route.request.ends_with('*');
      const std::string_view want = prefix ? std::string_view(route.request).substr(0, route.request.size() - 1)
                                           : std::string_view(route.request);
      if (prefix ? !request.starts_with(want) : request != want) continue;
      if (!route.body_has.empty() && r.body.find(route.body_has) == std::string::npos) continue;
      if (!route.event.empty()) announce(route.event);
      return route.answer.empty() ? Reply::empty(204) : Reply::json(route.status, route.answer);
    }
    return Reply::json(404, R"({"code":"not_found"})");
  }

  // The answer to an upload or to the download of an uploaded file; none to other requests.
  std::optional<Reply> stored_file(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    if (r.method == "POST" && r.target == "/api/v1/files") {
      files_.push_back(r.body);
      return Reply::json(201, R"({"id":)" + std::to_string(kFirstFile + files_.size() - 1) + "}");
    }
    constexpr std::string_view kFiles = "/api/v1/files/";
    if (r.method != "GET" || !r.target.starts_with(kFiles)) return std::nullopt;
    const std::string id = r.target.substr(kFiles.size());
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (id == std::to_string(kFirstFile + i)) return Reply::text(200, "application/octet-stream", files_[i]);
    }
    return Reply::json(404, R"({"code":"not_found"})");
  }

  // Changes only follow a sign-in, whose gateway the test thread takes meanwhile.
  void announce(const std::string& event) {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, kPatience, [this] { return gateway_ != nullptr; });
    if (gateway_) gateway_->send_text(LocalInstanceServer::dispatch(++seq_, event));
  }

  std::vector<Route> routes_;
  std::mutex mutex_;
  std::condition_variable opened_, answered_;
  std::vector<std::string> seen_;
  std::vector<std::string> files_;
  std::shared_ptr<GatewayConnection> gateway_;
  std::uint64_t seq_ = 0;
  LocalInstanceServer server_;
};

class InstancePagesTest : public SessionTest {
 protected:
  // Runs `script` (after the DOM helpers; ORIGIN is the server, SHOT the screenshot's path) in
  // the German UI of a fresh profile and answers the page's result. With `chosen`, the file
  // chooser answers that file: the script focuses the control that opens it and signals
  // 'choose', and the test presses Enter as the user would.
  std::string run(Instance& instance, const std::string& profile, std::string script,
                  const std::string& system = "{}", const std::filesystem::path& chosen = {}) {
    std::filesystem::create_directories(KORVANE_TEST_ARTIFACTS);
    const std::string shot = std::string(KORVANE_TEST_ARTIFACTS) + "/korvane-" + profile + ".png";
    for (std::size_t at; (at = script.find("SHOT")) != std::string::npos;) script.replace(at, 4, shot);
    write_file(session_->settings_dir() / "profiles" / profile / "settings.json",
               R"({"version":1,"region":{"language":"de"},"system":)" + system + "}");
    for (std::size_t at; (at = script.find("ORIGIN")) != std::string::npos;) script.replace(at, 6, instance.origin());
    const auto file = session_->dir() / (profile + ".js");
    write_file(file, std::string(kInvoke) + kDom + script);
    auto env = session_->env();
    env["KORVANE_TEST_SCRIPT"] = file.string();
    if (!chosen.empty()) env["KORVANE_TEST_CHOOSE_FILE"] = chosen.string();
    program_ = std::make_unique<Process>(std::vector<std::string>{program_path().string(), "--profile", profile}, env);
    EXPECT_TRUE(instance.accept()) << "the program opened no gateway";
    if (!chosen.empty()) {
      EXPECT_TRUE(step(*program_, "choose")) << ::testing::PrintToString(program_->lines());
      keys("Return");
    }
    auto line = program_->wait_line("RESULT main ", 180s);
    EXPECT_TRUE(line) << "no result from the page: " << ::testing::PrintToString(program_->lines());
    return line ? line->substr(12) : "";
  }

  void TearDown() override {
    program_.reset();
    SessionTest::TearDown();
  }

  // The program, which runs on until the test ends.
  std::unique_ptr<Process> program_;
};

// A small PNG (3 by 2 pixels) with a text chunk, and the same without it.
std::pair<std::string, std::string> emoji_image() {
  namespace img = korvane::desktop::testing;
  const std::string header = img::be32(3) + img::be32(2) + img::bytes("\x08\x06\x00\x00\x00");
  const std::string head = img::kPngSignature + img::png_chunk("IHDR", header);
  const std::string pixels =
      img::png_chunk("IDAT", img::bytes("\x78\xDA\x63\x90\xEB\x78\xFA\x1F\x04\x40\x34\x03\x32\x07\x00\xE5\xBA\x12\x21")) +
      img::png_chunk("IEND", "");
  return {head + img::png_chunk("tEXt", img::bytes("Comment\0Aufgenommen am Hafen")) + pixels, head + pixels};
}

// Renaming the server, an invite created and revoked, a new role placed above the default one,
// a member banned and unbanned, a custom emoji renamed and deleted, and one uploaded from a
// chosen image and deleted again: each request reaches the server, and each change comes back
// through the gateway into the open sheet.
TEST_F(InstancePagesTest, AdministrationSheetChangesReachTheServerAndComeBack) {
  const auto [image, stripped] = emoji_image();
  const auto chosen = session_->dir() / "welle.png";
  write_file(chosen, image);
  std::string snapshot = LocalInstanceServer::snapshot();
  snapshot.insert(snapshot.size() - 1, R"(,"emojis":[{"id":60,"name":"hafen","file":9,"animated":false,"creator":1}])");
  Instance instance(
      {
      {"PATCH /api/v1/server", "", R"({"type":"server_updated","actor":1,"name":"Neuer Hafen","settings":{}})"},
      {"POST /api/v1/invites",
       R"({"invite":{"id":3,"prefix":"K7","creator":1,"created_ms":5,"uses":0},"code":"K7M2P9Q4RT"})",
       R"({"type":"invite_created","actor":1,"invite":{"id":3,"prefix":"K7","creator":1,"created_ms":5,"uses":0}})"},
      {"DELETE /api/v1/invites/3", "", R"({"type":"invite_revoked","actor":1,"invite":3,"creator":1})"},
      {"POST /api/v1/roles", R"({"id":2})",
       R"({"type":"role_created","role":{"id":2,"name":"Neue Rolle","color":null,"position":0,"permissions":0}})"},
      {"POST /api/v1/roles/2/move", "",
       R"({"type":"roles_reordered","positions":[{"role":2,"position":1},{"role":1,"position":0}]})"},
      {"GET /api/v1/moderation-log", "[]", ""},
      {"PUT /api/v1/bans/4", "",
       R"({"type":"member_banned","actor":1,"ban":{"user":4,"username":"ben","actor":1,"created_ms":5,"reason":"Spam"}})"},
      {"DELETE /api/v1/bans/4", "", R"({"type":"member_unbanned","actor":1,"user":4})"},
      {"PATCH /api/v1/emojis/60", "",
       R"({"type":"emoji_updated","actor":1,"emoji":{"id":60,"name":"anker","file":9,"animated":false,"creator":1}})"},
      {"DELETE /api/v1/emojis/60", "", R"({"type":"emoji_deleted","actor":1,"emoji":60})"},
      {"POST /api/v1/emojis", R"({"id":61})",
       R"({"type":"emoji_created","actor":1,"emoji":{"id":61,"name":"welle","file":70,"animated":false,"creator":1}})", 201},
      {"DELETE /api/v1/emojis/61", "", R"({"type":"emoji_deleted","actor":1,"emoji":61})"},
      },
      1, snapshot);
  const std::string r = run(instance, "admin", R"JS(
    await signIn('ORIGIN', 'anna', 'pw', false);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', code: 'Comma', ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true }));
    const title = () => document.querySelector('[role=dialog] h2')?.textContent;
    const button = (text) => until(() => enabled(byText('[role=dialog] button', text)));
    const open = async (section, id) => {
      (await until(() => byText('[role=dialog] nav button', section))).click();
      await until(() => document.querySelector(`[role=dialog] [data-page=${id}]`));
    };

    type(await until(() => document.getElementById('server-name')), 'Neuer Hafen');
    (await button('Speichern')).click();
    await waitFor(() => title() === 'Servereinstellungen von „Neuer Hafen“');
    const renamed = title();

    await open('Einladungen', 'invites');
    (await button('Einladung erstellen')).click();
    const shown = (await until(() => { const v = all('[role=dialog] .secret .value'); return v.length ? v : null; })).map((e) => e.textContent);
    const row = await until(() => all('[role=dialog] li.invite').find((li) => li.querySelector('b')?.textContent === 'K7…'));
    byText('[role=dialog] li.invite button', 'Widerrufen …').click();
    (await button('Widerrufen')).click();
    await until(() => byText('[role=dialog] p', 'Keine offenen Einladungen.'));
    const revoked = !row.isConnected && all('[role=dialog] .secret').length === 0;

    await open('Rollen', 'roles');
    (await button('Neue Rolle')).click();
    const names = () => all('[role=dialog] .role .name').map((e) => e.textContent).join(', ');
    await waitFor(() => names() === 'Neue Rolle, Alle');
    const roles = names();

    await open('Mitglieder', 'members');
    const ben = await until(() => document.querySelector('[role=dialog] li.row[data-user="4"]'));
    byText('[role=dialog] li.row[data-user="4"] button', 'Bannen …').click();
    type(await until(() => document.getElementById('members-ban-reason')), 'Spam');
    (await until(() => byText('[role=dialog] form.ban button', 'Bannen'))).click();
    await until(() => byText('[role=dialog] .bans .mono', '@ben'));
    const banned = !ben.isConnected && !document.querySelector('[role=dialog] li.row[data-user="4"]');
    (await button('Aufheben …')).click();
    (await button('Bann aufheben')).click();
    await until(() => byText('[role=dialog] p', 'Niemand ist gebannt.'));

    await open('Emojis', 'emojis');
    (await button('Umbenennen …')).click();
    type(await until(() => document.getElementById('overlay-prompt-input')), 'anker');
    (await button('Umbenennen')).click();
    const emoji = await until(() => byText('[role=dialog] li .mono', ':anker:'));
    (await button('Löschen …')).click();
    (await button('Löschen')).click();
    await until(() => byText('[role=dialog] p', 'Noch keine eigenen Emojis.'));
    const emojiGone = !emoji.isConnected;

    const upload = await button('Emoji hochladen …');
    await waitFor(() => { upload.focus(); return document.hasFocus() && document.activeElement === upload; });
    await signal('choose');
    const suggested = (await until(() => document.getElementById('emoji-name'))).value;
    (await until(() => enabled(byText('[role=dialog] form.upload button', 'Hochladen')))).click();
    const added = await until(() => all('[role=dialog] li').find((li) => li.querySelector('.mono')?.textContent === ':welle:'));
    const shownImage = await until(() => { const i = added.querySelector('.tile img'); return i?.complete && i.naturalWidth ? i : null; });
    const pixels = [shownImage.naturalWidth, shownImage.naturalHeight];
    const uploadClosed = !document.getElementById('emoji-name');
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const savedEmoji = await call('test_snapshot', { path: 'SHOT'.replace(/\.png$/, '-emoji.png') });
    [...added.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Löschen …').click();
    (await button('Löschen')).click();
    await until(() => byText('[role=dialog] p', 'Noch keine eigenen Emojis.'));
    const uploadedGone = !added.isConnected;

    await open('Rollen', 'roles');
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const saved = await call('test_snapshot', { path: 'SHOT' });
    return { renamed, shown, revoked, roles, banned, emojiGone, suggested, pixels, uploadClosed, savedEmoji, uploadedGone, saved };
  )JS",
                            "{}", chosen);
  EXPECT_EQ(at(r, {"renamed"}), R"("Servereinstellungen von „Neuer Hafen“")") << r;
  const std::string authority = instance.origin().substr(7);
  EXPECT_EQ(at(r, {"shown"}), "[\"korvane://join/" + authority + "/K7M2P9Q4RT\",\"" + instance.origin() +
                                  "/invite/K7M2P9Q4RT\",\"K7M2P9Q4RT\"]");
  EXPECT_EQ(at(r, {"revoked"}), "true");
  EXPECT_EQ(at(r, {"roles"}), R"("Neue Rolle, Alle")");
  EXPECT_EQ(at(r, {"banned"}), "true");
  EXPECT_EQ(at(r, {"emojiGone"}), "true");
  EXPECT_EQ(at(r, {"suggested"}), R"("welle")");
  EXPECT_EQ(at(r, {"pixels"}), "[3,2]");
  EXPECT_EQ(at(r, {"uploadClosed"}), "true");
  EXPECT_EQ(at(r, {"savedEmoji"}), "true");
  EXPECT_EQ(at(r, {"uploadedGone"}), "true");
  EXPECT_EQ(at(r, {"saved"}), "true");
  EXPECT_TRUE(program_->wait_line("CHOSE " + chosen.string(), 1ms));
  EXPECT_EQ(instance.changes(), (std::vector<std::string>{
                                    kSignIn,
                                    R"(PATCH /api/v1/server {"name":"Neuer Hafen"})",
                                    R"(POST /api/v1/invites {"expires_in_ms":604800000})",
                                    "DELETE /api/v1/invites/3 ",
                                    R"(POST /api/v1/roles {"name":"Neue Rolle","color":null,"position":0,"permissions":0})",
                                    R"(POST /api/v1/roles/2/move {"before":1})",
                                    R"(PUT /api/v1/bans/4 {"reason":"Spam"})",
                                    "DELETE /api/v1/bans/4 ",
                                    R"(PATCH /api/v1/emojis/60 {"name":"anker"})",
                                    "DELETE /api/v1/emojis/60 ",
                                    "POST /api/v1/files " + stripped,
                                    R"(POST /api/v1/emojis {"name":"welle","file":70})",
                                    "DELETE /api/v1/emojis/61 ",
                                }));
}

// The account page: the profile saved comes back through the gateway into the view, another
// device's sign-in is ended, and the password is changed after a refused try, each as one
// request to the server; with the debug log on, neither password reaches it or the output.
TEST_F(InstancePagesTest, AccountPageChangesReachTheServerAndTheProfileComesBack) {
  Instance instance({
      {"PATCH /api/v1/users/@me", "",
       R"({"type":"profile_updated","user":1,"profile":{"username":"anna","display_name":"Anna K.",)"
       R"("about":"Kocht gern","bot":false}})"},
      {"GET /api/v1/users/@me/sessions",
       R"([{"id":5,"created_ms":1000,"current":true},{"id":6,"created_ms":2000,"current":false}])", ""},
      {"DELETE /api/v1/users/@me/sessions/6", "", ""},
      {"PUT /api/v1/users/@me/password", R"({"code":"password_wrong","message":"falsch"})", "", 403, "geraten"},
      {"PUT /api/v1/users/@me/password", "", ""},
  });
  const std::string r = run(instance, "account", R"JS(
    await signIn('ORIGIN', 'anna', 'pw', false);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', code: 'Comma', ctrlKey: true, bubbles: true, cancelable: true }));
    await until(() => document.querySelector('[role=dialog] [data-page=account]'));
    const field = (label) => all('[role=dialog] label').find((l) => l.querySelector('.label')?.textContent === label)?.querySelector('input, textarea') ?? null;
    const button = (text) => until(() => enabled(byText('[role=dialog] button', text)));
    const notice = (text) => until(() => all('[role=status]').find((e) => e.textContent.includes(text)));
    const me = async () => (await call('get_state', { instance: 1 })).members.find((m) => m.user === 1);

    type(await until(() => field('Anzeigename')), 'Anna K.');
    type(field('Über mich'), 'Kocht gern');
    (await button('Profil speichern')).click();
    await notice('Profil gespeichert.');
    await waitFor(async () => (await me()).display_name === 'Anna K.');
    const profile = await me();
    const saved = await call('test_snapshot', { path: 'SHOT' });

    const other = await until(() => all('[role=dialog] li').find((li) => li.textContent.includes('Anderes Gerät')));
    [...other.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Abmelden').click();
    await waitFor(() => !other.isConnected);
    const devices = all('[role=dialog] li').filter((li) => li.textContent.includes('Gerät')).length;

    const changePassword = async (current) => {
      type(field('Aktuelles Passwort'), current);
      type(field('Neues Passwort'), 'neues-passwort-1');
      type(field('Neues Passwort wiederholen'), 'neues-passwort-1');
      (await button('Passwort ändern')).click();
    };
    await changePassword('geraten-123');
    const refused = (await until(() => document.querySelector('[role=dialog] form [role=alert]'))).textContent;
    await changePassword('pw');
    await notice('Passwort geändert.');
    return { name: profile.display_name, about: profile.about, devices, refused, saved };
  )JS",
                            R"({"debugLog":true})");
  EXPECT_EQ(at(r, {"name"}), R"("Anna K.")") << r;
  EXPECT_EQ(at(r, {"about"}), R"("Kocht gern")");
  EXPECT_EQ(at(r, {"devices"}), "1");
  EXPECT_EQ(at(r, {"refused"}), R"("Das Passwort stimmt nicht.")");
  EXPECT_EQ(at(r, {"saved"}), "true");
  EXPECT_EQ(instance.changes(), (std::vector<std::string>{
                                    kSignIn,
                                    R"(PATCH /api/v1/users/@me {"display_name":"Anna K.","about":"Kocht gern"})",
                                    "DELETE /api/v1/users/@me/sessions/6 ",
                                    R"(PUT /api/v1/users/@me/password {"current":"geraten-123","new":"neues-passwort-1"})",
                                    R"(PUT /api/v1/users/@me/password {"current":"pw","new":"neues-passwort-1"})",
                                }));
  const std::string log = read_file(session_->dir() / "data/org.korvane.app/logs/profiles/account/debug.log");
  EXPECT_NE(log.find("account_change_password fehlgeschlagen: password_wrong"), std::string::npos) << log;
  for (std::string_view secret : {"geraten-123", "neues-passwort-1"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    for (const auto& line : program_->lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// Deleting the own account: the server deletes it, and the instance is gone from the program
// even though the sign-out the server then refuses (the account no longer exists).
TEST_F(InstancePagesTest, DeletedAccountLeavesTheProgramThoughTheSignOutFails) {
  Instance instance({
      {"GET /api/v1/users/@me/sessions", R"([{"id":5,"created_ms":1000,"current":true}])", ""},
      {"DELETE /api/v1/users/@me", "", ""},
      {"POST /api/v1/auth/logout", R"({"code":"unauthorized","message":"kein Konto"})", "", 401},
  },
                    4);
  const std::string r = run(instance, "delete", R"JS(
    await signIn('ORIGIN', 'ben', 'pw', false);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', code: 'Comma', ctrlKey: true, bubbles: true, cancelable: true }));
    const button = (text) => until(() => enabled(byText('[role=dialog] button', text)));
    const form = await until(() => all('[role=dialog] form').find((f) => f.querySelector('h4')?.textContent === 'Konto löschen'));
    type(form.querySelector('input[type=password]'), 'pw');
    (await button('Konto löschen …')).click();
    (await button('Endgültig löschen')).click();
    const notice = await until(() => all('[role=status]').find((e) => e.textContent.includes('gelöscht')));
    await waitFor(() => !document.querySelector('[data-screen=work]'));
    return { notice: notice.textContent.trim(), work: !!document.querySelector('[data-screen=work]'),
             left: (await call('restore')).length, state: await call('get_state', { instance: 1 }) };
  )JS");
  EXPECT_EQ(at(r, {"notice"}), R"("Dein Konto auf Hafen ist gelöscht.")") << r;
  EXPECT_EQ(at(r, {"work"}), "false");
  EXPECT_EQ(at(r, {"left"}), "0");
  EXPECT_EQ(at(r, {"state", "code"}), R"("not_connected")");
  EXPECT_TRUE(instance.wait_for("POST /api/v1/auth/logout"));
  EXPECT_EQ(instance.changes(), (std::vector<std::string>{
                                    R"(POST /api/v1/auth/login {"username":"ben","password":"pw"})",
                                    R"(DELETE /api/v1/users/@me {"password":"pw"})",
                                    "POST /api/v1/auth/logout ",
                                }));
}

}  // namespace
}  // namespace korvane::desktop::shell::testing
