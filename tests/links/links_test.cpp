// The deep-link queue and its announcement.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "links/links.h"
#include "links/recording_link_host.h"

namespace qn {
namespace {

using Strings = std::vector<std::string>;
// A std::string, so that it can stand in the Strings lists that the recorded scripts are compared
// with.
const std::string kAnnouncement(kLinkAnnouncement);

TEST(LinksHandle, QueuesOnlyTextsWithTheExactPrefix) {
  struct Case {
    std::string text;
    bool queued;
  };
  // The colon belongs to the prefix and case counts: `qnvarnolt:` alone is queued,
  // `qnvarnolt//open` is not.
  const Case cases[] = {
      {"qnvarnolt:", true},
      {"qnvarnolt://auth/callback?code=1&state=2", true},
      {"qnvarnolt", false},
      {"qnvarnolt//open", false},
      {"QNVARNOLT://open", false},
      {"https://qn.varnolt.example/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Links links;
    test::RecordingLinkHost host;
    links.handle(host, c.text);
    EXPECT_EQ(links.take(), c.queued ? Strings{c.text} : Strings{}) << c.text;
    EXPECT_EQ(host.scripts, c.queued ? Strings{kAnnouncement} : Strings{}) << c.text;
    EXPECT_EQ(host.shown, 0);
  }
}

TEST(LinksHandle, WithoutWindowTheLinkWaitsUnannounced) {
  Links links;
  test::RecordingLinkHost host;
  // The host now returns false and records nothing; the link has to stay queued all the same.
  host.has_window = false;
  links.handle(host, "qnvarnolt://open/1");
  EXPECT_TRUE(host.scripts.empty());
  EXPECT_EQ(take_links(links), Strings{"qnvarnolt://open/1"});
}

TEST(LinksHandle, FloodKeepsTheTwentyNewestOldestFirst) {
  Links links;
  test::RecordingLinkHost host;
  Strings expected;
  for (int i = 0; i < 25; ++i) {
    std::string link = "qnvarnolt://open/" + std::to_string(i);
    links.handle(host, link);
    // Of 25 links 20 stay, so 0 to 4 fall out and 5 to 24 remain in order of arrival.
    if (i >= 5) expected.push_back(link);
  }
  // Each link is announced, including the five that are pushed out later.
  EXPECT_EQ(host.scripts.size(), 25u);
  EXPECT_EQ(take_links(links), expected);
  EXPECT_EQ(take_links(links), Strings{});
}

TEST(LinksHandle, PageMayDrainWhileTheAnnouncementRuns) {
  // The queue's lock must be free by the time the window is told, or a page
  // that drains at once would wait for itself.
  Links links;
  test::RecordingLinkHost host;
  Strings drained;
  // Runs inside handle(), once for each announcement: the first call drains a, the second b, which
  // leaves the queue empty for the last check.
  host.on_evaluate = [&] {
    for (auto& link : take_links(links)) drained.push_back(std::move(link));
  };
  links.handle(host, "qnvarnolt:a");
  links.handle(host, "qnvarnolt:b");
  EXPECT_EQ(drained, (Strings{"qnvarnolt:a", "qnvarnolt:b"}));
  EXPECT_EQ(take_links(links), Strings{});
}

}  // namespace
}  // namespace qn
