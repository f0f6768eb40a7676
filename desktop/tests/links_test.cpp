#include <gtest/gtest.h>

#include "korvane/desktop/app.hpp"
#include "korvane/desktop/links.hpp"

namespace korvane::desktop {
namespace {

using Links = std::vector<std::string>;

TEST(PendingLinks, StartAndLaterLinksWaitInOrderUntilTaken) {
  App app;
  int joins = 0;
  std::vector<std::string> payloads;
  app.events.listen(std::string(kEventJoin), [&](std::string_view payload) {
    ++joins;
    payloads.emplace_back(payload);
  });
  queue_links(app, {"korvane://join/a.example/ONE", "korvane://join/b.example/TWO"});
  queue_links(app, {});
  EXPECT_EQ(joins, 1);
  // A later start hands over its links as a JSON array; what is not a text is skipped, and a
  // payload that is no array changes nothing.
  on_new_url(app, R"({"links":["korvane://x"]})");
  on_new_url(app, "not json");
  on_new_url(app, "[1,2]");
  EXPECT_EQ(joins, 1);
  on_new_url(app, R"(["korvane://join/c.example/THREE",7,null,"https://c.example/invite/X"])");
  EXPECT_EQ(joins, 2);
  EXPECT_EQ(payloads, (Links{"", ""}));
  EXPECT_EQ(app.pending_links.take(), (Links{"korvane://join/a.example/ONE", "korvane://join/b.example/TWO",
                                             "korvane://join/c.example/THREE", "https://c.example/invite/X"}));
  EXPECT_TRUE(app.pending_links.take().empty());
}

}  // namespace
}  // namespace korvane::desktop
