#include <gtest/gtest.h>

#include "korvane/desktop/app.hpp"
#include "korvane/desktop/links.hpp"
#include "test_support.hpp"

namespace korvane::desktop {
namespace {

using Links = std::vector<std::string>;

class PendingLinksTest : public ::testing::Test {
 protected:
  PendingLinksTest() {
    app.events.listen(std::string(kEventJoin), [this](std::string_view payload) { payloads.emplace_back(payload); });
  }
  App app;
  Links payloads;
};

TEST_F(PendingLinksTest, InviteLinksWaitInOrderWithDuplicatesUntilTaken) {
  queue_links(app.pending_links, app.events, {"korvane://join/a.example/ABCDEFGHJK", "no link", "https://b.example/invite/abcde-fghjk",
                    "korvane://join/a.example/ABCDEFGHJK"});
  EXPECT_EQ(payloads, Links{"null"});
  // A batch without an invite link changes nothing and says nothing.
  queue_links(app.pending_links, app.events, {});
  queue_links(app.pending_links, app.events, {"korvane://join/a.example", "http://b.example/invite/ABCDEFGHJK", "korvane://join/u@h/ABCDEFGHJK"});
  EXPECT_EQ(payloads, Links{"null"});
  queue_links(app.pending_links, app.events, {"korvane://join/c.example/ABCDEFGHJK"});
  EXPECT_EQ(payloads, (Links{"null", "null"}));
  // The texts as received, not their parsed form.
  EXPECT_EQ(app.pending_links.take(),
            (Links{"korvane://join/a.example/ABCDEFGHJK", "https://b.example/invite/abcde-fghjk",
                   "korvane://join/a.example/ABCDEFGHJK", "korvane://join/c.example/ABCDEFGHJK"}));
  EXPECT_TRUE(app.pending_links.take().empty());
}

TEST_F(PendingLinksTest, DeepLinksArriveAsTheirUrlSerialisation) {
  struct Case {
    std::string payload;
    Links queued;
  };
  const Case cases[] = {
      // The scheme comes out in lower case; the rest of a korvane link as it was.
      {R"(["KORVANE://join/Chat.Example:8443/abcde-fghjk","korvane://join/[::1]:9000/ABCDEFGHJK"])",
       {"korvane://join/Chat.Example:8443/abcde-fghjk", "korvane://join/[::1]:9000/ABCDEFGHJK"}},
      // http and https hosts are lower-cased and their default port dropped.
      {R"(["HTTPS://Chat.Example:443/invite/ABCDEFGHJK"])", {"https://chat.example/invite/ABCDEFGHJK"}},
      {R"(["  korvane://join/h/ABCDE\tFGHJK\n"])", {"korvane://join/h/ABCDEFGHJK"}},
      // Spaces become %20, which no code holds; "join" must stay lower case.
      {R"(["korvane://join/h/ABCDE FGHJK"])", {}},
      {R"(["korvane://JOIN/h/ABCDEFGHJK"])", {}},
      // One text that is no URL, or no text, drops the whole event.
      {R"(["korvane://join/h/ABCDEFGHJK","http://exa mple/"])", {}},
      {R"(["korvane://join/h/ABCDEFGHJK",7])", {}},
      {R"({"links":["korvane://join/h/ABCDEFGHJK"]})", {}},
      {"not json", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    payloads.clear();
    on_new_url(app.pending_links, app.events, c.payload);
    EXPECT_EQ(app.pending_links.take(), c.queued);
    EXPECT_EQ(payloads.size(), c.queued.empty() ? 0u : 1u);
  }
  queue_start_links(app.pending_links, app.events, {"KORVANE://join/h/abcdefghjk", "korvane://exa mple/", "korvane://invite/x"});
  EXPECT_EQ(app.pending_links.take(), Links{"korvane://join/h/abcdefghjk"});
}

TEST_F(PendingLinksTest, AFullQueueDropsFurtherLinksAndSaysHowMany) {
  testing::LogCapture capture;
  Links flood;
  for (int i = 0; i < 150; ++i) flood.push_back("korvane://join/h" + std::to_string(i) + ".example/ABCDEFGHJK");
  queue_links(app.pending_links, app.events, flood);
  queue_links(app.pending_links, app.events, {"korvane://join/late.example/ABCDEFGHJK"});
  EXPECT_EQ(payloads, Links{"null"});
  const Links taken = app.pending_links.take();
  EXPECT_EQ(taken, Links(flood.begin(), flood.begin() + 100));
  ASSERT_EQ(capture.console().size(), 2u);
  EXPECT_NE(capture.console()[0].find("50 Einladungslink(s) verworfen, es warten schon 100"), std::string::npos)
      << capture.console()[0];
  for (const auto& line : capture.console()) EXPECT_EQ(line.find("korvane://"), std::string::npos) << line;
  // Taken, the queue has room again.
  queue_links(app.pending_links, app.events, {"korvane://join/late.example/ABCDEFGHJK"});
  EXPECT_EQ(app.pending_links.take(), Links{"korvane://join/late.example/ABCDEFGHJK"});
}

}  // namespace
}  // namespace korvane::desktop
