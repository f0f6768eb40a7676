// The workbench of the real program under Xvfb, used through its page as a user would (typing,
// clicking, keys) against the demo community of the local instance server: signing in and
// joining, the chat between two running programs, a direct conversation between them and the
// navigator's order.
#include <gtest/gtest.h>

#include "workbench_fixture.hpp"

namespace korvane::desktop::shell::testing {
namespace {

// Two programs signed in as two members of one community: what one sends shows up live in the
// other's open channel, and the answer comes back the same way.
TEST_F(WorkbenchShellTest, MessagesOfOneProgramAppearLiveInTheOther) {
  const std::string open_channel = R"JS(
    await signIn('ORIGIN', USER, 'PASSWORD');
    (await until('the channel', () => document.querySelector('button[data-channel="10"]'))).click();
    const log = await until('the log', () => document.querySelector('[role="log"][aria-label*="plaudern"]'));
    await until('the history', () => log.textContent.includes('Willkommen'));
    const composer = await until('the composer', () => document.querySelector('textarea[aria-label*="plaudern"]'));
    const say = (text) => { type(composer, text); press(composer, 'Enter'); };
  )JS";
  std::string anna_script = "const USER = 'anna';" + open_channel + R"JS(
    await until('the message of ben', () => linesOf(log).some((l) => l.startsWith('ben: Moin')));
    const shown = await shoot('SHOT');
    say('Hallo ben, schön dich zu sehen');
    await until('the own message', () => linesOf(log).some((l) => l.includes('schön dich')));
    return {lines: linesOf(log), shown};
  )JS";
  std::string ben_script = "const USER = 'ben';" + open_channel + R"JS(
    say('Moin aus dem zweiten Fenster');
    await until('the answer of anna', () => linesOf(log).some((l) => l.startsWith('anna: Hallo ben')));
    const shown = await shoot('SHOT');
    return {lines: linesOf(log), shown};
  )JS";
  auto anna = start("anna", anna_script, "korvane-chat-anna.png");
  // The second program starts once the first has loaded the channel's history: what the first
  // shows of the second came live.
  const std::string history = "GET /api/v1/channels/10/messages?limit=50 ";
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < until && !asked(history);) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(asked(history)) << "the first program never opened the channel";
  auto ben = start("ben", ben_script, "korvane-chat-ben.png");

  const std::string a = result(*anna);
  const std::string b = result(*ben);
  const std::string lines =
      R"(["anna: Willkommen im Hafen! Schreibt einfach los.","ben: Moin aus dem zweiten Fenster",)"
      R"("anna: Hallo ben, schön dich zu sehen"])";
  EXPECT_EQ(at(a, {"lines"}), lines) << a;
  EXPECT_EQ(at(b, {"lines"}), lines) << b;
  EXPECT_EQ(at(a, {"shown"}), "true");
  EXPECT_EQ(at(b, {"shown"}), "true");
  EXPECT_EQ(community_.messages(10), (std::vector<std::string>{
                                         R"(anna: "Willkommen im Hafen! Schreibt einfach los.")",
                                         R"(ben: "Moin aus dem zweiten Fenster")",
                                         R"(anna: "Hallo ben, schön dich zu sehen")",
                                     }));
  anna->terminate();
  ben->terminate();
}

// A start with a kept sign-in restores the instance, and its open channel shows the history,
// as it does right after signing in. A suite of its own, so its session's keyring is the one
// it starts (an earlier program's sign-in would have had the bus start a locked one).
class RestartShellTest : public WorkbenchShellTest {};

TEST_F(RestartShellTest, ARestartWithTheKeptSignInShowsTheOpenChannelsHistory) {
  const auto keyring = start_keyring(*session_);
  ASSERT_TRUE(keyring) << "no keyring for the kept sign-in";
  const std::string history = R"JS(
    const log = await until('the log', () => document.querySelector('[data-screen="work"] [role="log"][aria-label*="plaudern"]'));
    await until('the history', () => log.textContent.includes('Willkommen'));
  )JS";
  auto first = start("restart", "await signIn('ORIGIN', 'anna', 'PASSWORD', true);" + history + "return true;");
  EXPECT_EQ(result(*first), "true");
  first->terminate();
  auto second = start("restart", history + "const shown = await shoot('SHOT'); return {lines: linesOf(log), shown};",
                      "korvane-restored.png");
  const std::string r = result(*second);
  EXPECT_EQ(at(r, {"lines"}), R"(["anna: Willkommen im Hafen! Schreibt einfach los."])") << r;
  EXPECT_EQ(at(r, {"shown"}), "true");
  second->terminate();
}

// Moving a channel down with the keyboard in the navigator asks the server, and the order the
// navigator then shows is the one the server announced.
TEST_F(WorkbenchShellTest, ANavigatorMoveReachesTheServerAndComesBack) {
  auto p = start("order", R"JS(
    await signIn('ORIGIN', 'anna', 'PASSWORD');
    const order = () => [...document.querySelectorAll('button[data-channel]')].map((b) => b.dataset.channel).join(' ');
    const row = await until('the channels', () => document.querySelector('button[data-channel="10"]'));
    const before = order();
    row.focus();
    press(row, 'ArrowDown', {altKey: true});
    await until('the new order', () => order() !== before);
    const shown = await shoot('SHOT');
    return {before, after: order(), focused: document.activeElement?.dataset.channel ?? null, shown};
  )JS", "korvane-navigator-move.png");
  const std::string r = result(*p);
  EXPECT_EQ(at(r, {"before"}), R"("10 12 11")") << r;
  EXPECT_EQ(at(r, {"after"}), R"("12 10 11")");
  EXPECT_EQ(at(r, {"focused"}), R"("10")") << r;
  EXPECT_EQ(at(r, {"shown"}), "true");
  EXPECT_EQ(community_.channel_order(1), (std::vector<std::uint64_t>{12, 10, 11}));
  EXPECT_TRUE(asked(R"(POST /api/v1/channels/10/move {"category":1,"before":11})"));
  p->terminate();
}

// Signing in from the start screen: a wrong password shows the server's refusal; then the
// instance opens, and a second account added through the sign-in sheet shows up connected in
// the instance browser.
TEST_F(WorkbenchShellTest, SignInShowsTheRefusalThenAddsInstancesThatConnect) {
  auto p = start("signin", R"JS(
    const form = await signIn('ORIGIN', 'anna', 'falsch');
    const refusal = await until('the refusal', () => form.querySelector('[role="alert"]')?.textContent.trim());
    await signIn('ORIGIN', 'anna', 'PASSWORD');
    await until('the workbench', () => document.querySelector('button[data-channel="10"]'));
    press(document.body, '0', {code: 'Digit0', ctrlKey: true});
    (await until('the instance browser', () => document.querySelector('.browser button.add'))).click();
    await signIn('ORIGIN', 'ben', 'PASSWORD');
    const cards = () => [...document.querySelectorAll('.browser .card')].map((c) =>
      `${c.querySelector('.name').textContent.trim()} ${c.querySelector('.account .mono').textContent.trim()} ` +
      c.querySelector('.status').textContent.trim());
    await until('two connected instances', () => {
      // Adding an instance opens it: back to the browser.
      if (!document.querySelector('.browser')) press(document.body, '0', {code: 'Digit0', ctrlKey: true});
      const c = document.querySelector('.browser') ? cards() : [];
      return c.length === 2 && c.every((t) => t.endsWith('Connected'));
    });
    const shown = await shoot('SHOT');
    return {refusal, cards: cards(), shown};
  )JS", "korvane-instances.png");
  const std::string r = result(*p);
  // The server's refusal (401, unauthorized) in the page's words for it.
  EXPECT_EQ(at(r, {"refusal"}), R"("Not signed in")") << r;
  EXPECT_EQ(at(r, {"cards"}), R"(["Hafen @anna Connected","Hafen @ben Connected"])");
  EXPECT_EQ(at(r, {"shown"}), "true");
  p->terminate();
}

// An invite link given to a second start reaches the running copy, whose page opens the join
// sheet with the invite checked by the server; registering there joins the community.
TEST_F(WorkbenchShellTest, AnInviteLinkOfASecondStartOpensTheJoinSheet) {
  auto first = start("", R"JS(
    const form = await until('the checked invite', () => document.querySelector('form.signin .passed')?.closest('form'));
    const passed = form.querySelector('.passed').textContent.replace(/\s+/g, ' ').trim();
    type(form.querySelector('input[autocomplete="username"]'), 'carla');
    type(form.querySelector('input[autocomplete="new-password"]'), 'geheim');
    const remember = form.querySelector('[role="switch"]');
    if (remember.getAttribute('aria-checked') === 'true') remember.click();
    await sleep(0);
    form.requestSubmit();
    await until('the workbench', () => document.querySelector('button[data-channel="10"]'));
    return {passed};
  )JS");
  ASSERT_TRUE(first->wait_line("LOADED main", kPatience));
  const std::string link = "korvane://join/127.0.0.1:" + std::to_string(community_.server().port()) + "/k7m2p-9q4rt";
  Process second({program_path().string(), link}, session_->env());
  EXPECT_EQ(second.wait_exit(kPatience), 0);
  const std::string r = result(*first);
  EXPECT_EQ(at(r, {"passed"}),
            "\"127.0.0.1:" + std::to_string(community_.server().port()) + " Invite K7M2P9Q4RT is valid. Change\"")
      << r;
  EXPECT_TRUE(asked(R"(POST /api/v1/auth/register {"username":"carla","password":"geheim","invite":"K7M2P9Q4RT"})"));
  first->terminate();
}

// A direct conversation between two running programs: anna starts it with ben from the dialog
// and writes; ben's program lists the conversation and shows her message, which the server only
// ever held encrypted. A suite of its own, so its session's keyring is the one it starts.
class DirectMessageShellTest : public WorkbenchShellTest {};

TEST_F(DirectMessageShellTest, AConversationStartedInOneProgramIsReadInTheOther) {
  const auto keyring = start_keyring(*session_);
  ASSERT_TRUE(keyring) << "no keyring for the devices' stores";
  const std::string text = "Hallo ben, das bleibt unter uns";
  auto ben = start("ben", R"JS(
    await signIn('ORIGIN', 'ben', 'PASSWORD');
    const row = await until('the conversation', () => document.querySelector('button[data-conversation]'));
    row.click();
    const log = await until('the log', () => document.querySelector('[role="log"][aria-label*="anna"]'));
    await until('the message of anna', () => linesOf(log).some((l) => l.startsWith('anna: Hallo ben')));
    const shown = await shoot('SHOT');
    return {name: row.textContent.trim(), lines: linesOf(log), shown};
  )JS", "korvane-dm-ben.png");
  // Anna starts once ben's device is registered: the conversation takes it in from the start.
  auto registered = [&] {
    for (const auto& r : community_.server().rest_requests()) {
      if (r.method == "POST" && r.target == "/api/v1/devices") return true;
    }
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until && !registered();) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(registered()) << "ben's program never registered its device";
  auto anna = start("anna", "const TEXT = '" + text + "';" + R"JS(
    await signIn('ORIGIN', 'anna', 'PASSWORD');
    (await until('the dialog button', () => document.querySelector('button[aria-label="New direct message …"]'))).click();
    type(await until('the search', () => document.querySelector('input[type=search]')), 'ben');
    (await until('ben among the matches', () =>
      [...document.querySelectorAll('.matches button bdi')].find((b) => b.textContent.trim() === 'ben')?.closest('button'))).click();
    (await until('the start button', () =>
      [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Start' && !b.disabled))).click();
    (await until('the conversation', () => document.querySelector('button[data-conversation]'))).click();
    const composer = await until('the composer', () => document.querySelector('textarea[aria-label*="ben"]'));
    type(composer, TEXT);
    press(composer, 'Enter');
    const log = await until('the log', () => document.querySelector('[role="log"][aria-label*="ben"]'));
    await until('the own message', () => linesOf(log).some((l) => l.startsWith('anna: Hallo ben')));
    return {lines: linesOf(log)};
  )JS");

  const std::string a = result(*anna);
  const std::string b = result(*ben);
  const std::string lines = "[\"anna: " + text + "\"]";
  EXPECT_EQ(at(a, {"lines"}), lines) << a;
  EXPECT_EQ(at(b, {"lines"}), lines) << b;
  EXPECT_EQ(at(b, {"name"}), R"("anna")") << b;
  EXPECT_EQ(at(b, {"shown"}), "true");
  bool sealed = false;
  for (const auto& r : community_.server().rest_requests()) {
    EXPECT_EQ(r.body.find("unter uns"), std::string::npos) << r.target;
    if (r.method == "POST" && r.target.ends_with("/messages")) sealed = r.body.find("\"ciphertext\"") != std::string::npos;
  }
  EXPECT_TRUE(sealed) << "no message sent encrypted";
  anna->terminate();
  ben->terminate();
}

}  // namespace
}  // namespace korvane::desktop::shell::testing
