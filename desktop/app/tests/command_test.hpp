#pragma once

// Commands through the dispatcher against servers on loopback, with every log line captured
// (the console's WARN lines and the debug log with the sdk's DEBUG lines).

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/desktop/app.hpp"
#include "korvane/desktop/debug_log.hpp"
#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/instances.hpp"
#include "korvane/desktop/join.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/desktop/runtime.hpp"
#include "korvane/desktop/server_admin.hpp"
#include "korvane/desktop/session.hpp"
#include "korvane/sdk/log.hpp"
#include "test_support.hpp"

namespace korvane::desktop::testing {

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() {
    app.dirs.base = BaseDirs{dir / "cfg", dir / "data", dir / "data/logs"};
    debug_log_apply(capture.debug_log(), dir.path() / "debug.log", true);
    sdk::set_debug_sink([](std::string_view target, std::string_view text) { log_event(Level::debug, target, text); });
    use_options({});
  }
  ~CommandTest() override {
    // Every task ends before the runtime stops: none may be left holding its requests.
    EXPECT_TRUE(app.instances->shutdown(std::chrono::seconds(20)));
    runtime.stop();
    sdk::set_debug_sink(nullptr);
    capture.debug_log().close();
  }

  // The sessions' options (servers on loopback are reached past any proxy), with a new
  // registry and a new dispatcher of the joining and administration commands on it.
  void use_options(SessionOptions options) {
    options.http.proxy_from_environment = false;
    dispatcher = std::make_unique<Dispatcher>(runtime);
    app.instances.reset();
    setup_sessions(app, runtime.executor(), nullptr, std::move(options));
    register_join_commands(*dispatcher, app.instances->options(), app.pending_links);
    register_admin_commands(*dispatcher, *app.instances);
  }

  // The reply of one call, or nothing when it stays unanswered or the command is unknown.
  std::optional<Reply> invoke(std::string_view name, Args args) {
    auto done = std::make_shared<std::promise<Reply>>();
    auto reply = done->get_future();
    if (!dispatcher->invoke(name, std::move(args), [done](Reply r) { done->set_value(std::move(r)); })) {
      return std::nullopt;
    }
    if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return reply.get();
  }

  // "ok <answer>" or "err <rejection>", both as JSON; "bytes <n>" for a byte answer of n bytes.
  std::string call(std::string_view name, std::string_view args) {
    auto parsed = wire::parse(args);
    if (!parsed) return "test args unreadable";
    if (!dispatcher->contains(name)) return "unknown";
    return text_of(invoke(name, Args(name, std::move(*parsed))));
  }
  static std::string text_of(const std::optional<Reply>& r) {
    if (!r) return "unanswered";
    if (!*r) return "err " + wire::to_json(r->error());
    if (const auto* bytes = std::get_if<Bytes>(&**r)) return "bytes " + std::to_string(bytes->data.size());
    return "ok " + wire::to_json(std::get<wire::Value>(**r));
  }

  // An instance signed in to `origin` with `token`, without a session task.
  InstanceId add_instance(const std::string& origin, const std::string& token) {
    auto client = sdk::ApiClient::create(origin, app.instances->options().http).value();
    client.token = token;
    return app.instances->locked([&](Instances::Map& map) {
      const InstanceId id = app.instances->next_id();
      map.emplace(id, Instance{client, origin, "bert", std::nullopt, id, false, std::make_shared<CommunitySlot>(),
                               std::make_shared<DeviceSlot>(), {}});
      return id;
    });
  }

  std::vector<std::string> warnings() const { return capture.console(); }
  // Every line written so far, console and debug log.
  std::string all_logs() const {
    std::string out = read_file(dir / "debug.log");
    for (const auto& line : capture.console()) out += line + "\n";
    return out;
  }
  // No log line holds any of the texts.
  void expect_logs_without(const std::vector<std::string>& secrets) const {
    const std::string logs = all_logs();
    EXPECT_FALSE(logs.empty());
    for (const auto& s : secrets) EXPECT_EQ(logs.find(s), std::string::npos) << s << " in\n" << logs;
  }

  TempDir dir;
  LogCapture capture;
  Runtime runtime{2};
  App app;
  std::unique_ptr<Dispatcher> dispatcher;
};

}  // namespace korvane::desktop::testing
