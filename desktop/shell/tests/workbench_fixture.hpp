#pragma once

// The workbench window tests' fixture: programs signed in to the demo community of the local
// instance server, driven through their pages as a user would.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "harness.hpp"
#include "session_test.hpp"
#include "korvane/testing/demo_community.hpp"

namespace korvane::desktop::shell::testing {

using korvane::testing::DemoCommunity;
using korvane::testing::kDemoPassword;

// Page-script helpers that act on the page as a user: until(label, what) waits for what() to
// give a truthy value (and fails naming `label` after a minute); type and press fill a field
// and send a key; signIn fills and sends the sign-in form in front (keeping the sign-in only
// when `keep`);
// linesOf lists a message log's lines as "author: text".
constexpr const char* kDrive = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (label, what) => {
  for (const end = Date.now() + 60000; Date.now() < end; await sleep(20)) { const v = what(); if (v) return v; }
  throw new Error('waited in vain for ' + label);
};
const type = (el, text) => { el.focus(); el.value = text; el.dispatchEvent(new Event('input', {bubbles: true})); };
const press = (el, key, extra) =>
  el.dispatchEvent(new KeyboardEvent('keydown', {key, bubbles: true, cancelable: true, ...extra}));
const signIn = async (address, user, password, keep = false) => {
  const form = await until('the sign-in form', () => [...document.querySelectorAll('form.signin')].pop());
  type(form.querySelector('input[autocomplete="url"]'), address);
  type(form.querySelector('input[autocomplete="username"]'), user);
  type(form.querySelector('input[autocomplete="current-password"]'), password);
  const remember = form.querySelector('[role="switch"]');
  if ((remember.getAttribute('aria-checked') === 'true') !== keep) remember.click();
  await sleep(0);
  form.requestSubmit();
  return form;
};
// The window as painted, raised above the other program's, once the page's last change has
// reached a frame.
const shoot = async (path) => {
  await call('system_show');
  for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(() => r()));
  return call('test_snapshot', {path});
};
const linesOf = (log) => {
  let who = '';
  return [...log.querySelectorAll('article.line')].map((a) => {
    const head = a.querySelector('header');
    if (head) who = head.querySelector('.author').textContent.trim();
    return who + ': ' + a.textContent.replace(head?.textContent ?? '', '').trim();
  });
};
)JS";

class WorkbenchShellTest : public SessionTest {
 protected:
  // The program with profile `profile` (none: the one copy the single-instance guard keeps),
  // running `script` with ORIGIN, PASSWORD and SHOT replaced, with `extra_env` in its environment.
  std::unique_ptr<Process> start(const std::string& profile, std::string script, const std::string& shot = "",
                                 const std::map<std::string, std::string>& extra_env = {}) {
    script = std::string(kInvoke) + kDrive + script;
    replace_all(script, "ORIGIN", community_.origin());
    replace_all(script, "PASSWORD", kDemoPassword);
    replace_all(script, "SHOT", shot_path(shot));
    const auto file = session_->dir() / (profile + "-" + std::to_string(++scripts_) + ".js");
    write_file(file, script);
    auto env = session_->env();
    env["KORVANE_TEST_SCRIPT"] = file.string();
    for (const auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> argv{program_path().string()};
    if (!profile.empty()) argv.insert(argv.end(), {"--profile", profile});
    return std::make_unique<Process>(argv, env);
  }

  static std::string shot_path(const std::string& name) {
    std::filesystem::create_directories(KORVANE_TEST_ARTIFACTS);
    return std::string(KORVANE_TEST_ARTIFACTS) + "/" + name;
  }

  static void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  }

  static std::string result(Process& p) {
    // Longer than the page script waits for any one step, so that its own failure shows.
    auto line = p.wait_line("RESULT main ", 3 * kPatience);
    EXPECT_TRUE(line) << "no result from the page";
    return line ? line->substr(12) : "";
  }

  // Whether the server got the request "METHOD target body".
  bool asked(const std::string& request) {
    for (const auto& r : community_.server().rest_requests()) {
      if (r.method + " " + r.target + " " + r.body == request) return true;
    }
    return false;
  }

  DemoCommunity community_;
  int scripts_ = 0;
};

}  // namespace korvane::desktop::shell::testing
