// Deep links from the program's own start, from the deep-link event and from
// later starts, as far as the queue and the window see them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/config.h"
#include "links/deep_links.h"
#include "links/recording_link_host.h"
#include "links/start_links.h"

namespace qn {
namespace {

using Strings = std::vector<std::string>;
// Has to stand above kCommandLines, which copies it: globals in one file are initialised from top
// to bottom.
const std::string kProgram = "/usr/bin/qn-varnolt-desktop";
const std::string kAnnouncement(kLinkAnnouncement);

std::vector<std::string> schemes() { return deep_link_schemes(make_app_config()); }

TEST(DeepLinkSchemes, ComeFromTheConfiguration) { EXPECT_EQ(schemes(), Strings{"qnvarnolt"}); }

struct CommandLineCase {
  Strings args;
  std::optional<std::string> link;  // what the check takes, serialised
};

const CommandLineCase kCommandLines[] = {
    {{kProgram, "qnvarnolt://auth/callback?code=a&state=b"}, "qnvarnolt://auth/callback?code=a&state=b"},
    {{kProgram, "QNVARNOLT://Open/X"}, "qnvarnolt://Open/X"},
    {{kProgram, "qnvarnolt:"}, "qnvarnolt:"},
    {{kProgram}, std::nullopt},
    {{}, std::nullopt},
    {{kProgram, "--autostart", "qnvarnolt://open"}, std::nullopt},
    {{kProgram, "qnvarnolt://a", "qnvarnolt://b"}, std::nullopt},
    {{kProgram, "--autostart"}, std::nullopt},
    {{kProgram, "https://qn.varnolt.example/"}, std::nullopt},
    {{kProgram, "qnvarnolt"}, std::nullopt},
    {{kProgram, "not a url"}, std::nullopt},
    {{kProgram, "qnvarnolt://open/\xff\xfe"}, std::nullopt},
    {{kProgram, "qnvarnolt://open/" + std::string(kMaxLinkBytes, 'a')}, std::nullopt},
};

// Runs each command line through both entrances, the constructor for the program's own start and
// check_command_line for a later one, which must agree on what a link is.
TEST(DeepLinks, TakeOnlyASoleLinkOfTheConfiguredScheme) {
  for (const auto& c : kCommandLines) {
    // Cut to 60 characters so that a failure does not print the row of over 8000 bytes; the size
    // check covers the empty command line.
    const std::string what = c.args.size() > 1 ? c.args[1].substr(0, 60) : "(no argument)";
    DeepLinks at_start(schemes(), c.args);
    ASSERT_EQ(at_start.current().has_value(), c.link.has_value()) << what;
    if (c.link) {
      EXPECT_EQ((*at_start.current())[0].href(), *c.link);
    }

    // Built without a link of its own, so a payload can only stem from the later command line. It
    // is a JSON array holding the one link, and a command line without a link sends none.
    DeepLinks later(schemes(), {kProgram});
    Strings payloads;
    later.listen([&](std::string_view p) { payloads.emplace_back(p); });
    later.check_command_line(c.args);
    EXPECT_EQ(payloads, c.link ? Strings{nlohmann::json::array({*c.link}).dump()} : Strings{}) << what;
  }
}

// The start link waits silently in the queue: no window exists yet, so nothing is announced or
// shown, and the return value alone reports that a link launched the program.
TEST(StartLinks, QueueTheStartLinkUnannouncedAndReportIt) {
  struct Case {
    Strings args;
    Strings queued;
    bool launched_by_link;
  };
  const Case cases[] = {
      {{kProgram, "QNVARNOLT://open/1"}, {"qnvarnolt://open/1"}, true},
      {{kProgram, "--autostart", "qnvarnolt://open/1"}, {}, false},
      {{kProgram}, {}, false},
  };
  for (const auto& c : cases) {
    test::RecordingLinkHost host;
    host.has_window = false;
    Links links;
    DeepLinks deep_links(schemes(), c.args);
    auto launched = start_links(host, links, deep_links);
    ASSERT_TRUE(launched);
    EXPECT_EQ(*launched, c.launched_by_link);
    EXPECT_EQ(links.take(), c.queued);
    EXPECT_TRUE(host.scripts.empty());
    EXPECT_EQ(host.shown, 0);
  }
}

// The payload is checked as a whole before anything is queued: one entry that is no URL, or no
// string, discards the good link before it too. A valid URL of another scheme is merely skipped.
// An empty array is still valid and shows the window, and trailing white space is allowed where
// other text is not.
TEST(DeepLinkListener, TakesWholeArraysOfUrlsOnly) {
  struct Case {
    std::string payload;
    Strings queued;
    bool shown;
  };
  const Case cases[] = {
      {R"(["qnvarnolt://a", "https://qn.varnolt.example/", "QNVARNOLT://b"])", {"qnvarnolt://a", "qnvarnolt://b"}, true},
      {"[]", {}, true},
      {"[\"qnvarnolt://a\"] \n", {"qnvarnolt://a"}, true},
      {R"(["qnvarnolt://a", "no url"])", {}, false},
      {R"(["qnvarnolt://a", 1])", {}, false},
      {R"({"url": "qnvarnolt://a"})", {}, false},
      {R"("qnvarnolt://a")", {}, false},
      {R"(["qnvarnolt://a"] x)", {}, false},
      {R"(["qnvarnolt://a")", {}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    test::RecordingLinkHost host;
    Links links;
    deep_link_listener(host, links, c.payload);
    EXPECT_EQ(links.take(), c.queued) << c.payload;
    // One announcement for each queued link, so the first case gives two.
    EXPECT_EQ(host.scripts.size(), c.queued.size()) << c.payload;
    EXPECT_EQ(host.shown > 0, c.shown) << c.payload;
  }
}

TEST(SingleInstanceCallback, LaterStartQueuesASoleLinkAndAlwaysShowsTheWindow) {
  for (const auto& c : kCommandLines) {
    const std::string what = c.args.size() > 1 ? c.args[1].substr(0, 60) : "(no argument)";
    test::RecordingLinkHost host;
    Links links;
    DeepLinks deep_links(schemes(), {kProgram});
    // This connects the deep links to the queue; the callback below is not given the queue and
    // reaches it only through that connection.
    ASSERT_TRUE(start_links(host, links, deep_links));
    single_instance_callback(host, deep_links, c.args, "/home/someone");
    EXPECT_EQ(links.take(), c.link ? Strings{*c.link} : Strings{}) << what;
    EXPECT_EQ(host.scripts, c.link ? Strings{kAnnouncement} : Strings{}) << what;
    // A lower bound, since both the start itself and its link may show the window.
    EXPECT_GE(host.shown, 1) << what;
  }
}

// A refusal is reported only where a link would otherwise have been taken: as the sole argument,
// with the configured scheme in either case. Behind a flag, or with https, overlong or broken text
// gives no line.
TEST(LinkRefusal, OnlyTheSoleLinkArgumentThatIsNotTakenGetsALine) {
  const std::vector<std::string> schemes{"qnvarnolt"};
  // Pads the 17-byte prefix to exactly the size asked for, so 8192 and 8193 bytes test both sides
  // of the limit.
  auto link = [](std::size_t size) {
    std::string text = "QNVARNOLT://open/";
    text.resize(size, 'a');
    return text;
  };
  const std::string latin1 = "qnvarnolt://open/caf\xe9";  // not UTF-8
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {{"/usr/bin/qn", link(kMaxLinkBytes)}, std::nullopt},
      {{"/usr/bin/qn", "qnvarnolt://open/caf\xc3\xa9"}, std::nullopt},
      {{"/usr/bin/qn", "--autostart", link(kMaxLinkBytes + 1)}, std::nullopt},
      {{"/usr/bin/qn", "--autostart", latin1}, std::nullopt},
      {{"/usr/bin/qn", "https://" + std::string(9000, 'a')}, std::nullopt},
      {{"/usr/bin/qn", "https://open/caf\xe9"}, std::nullopt},
      {{"/usr/bin/qn", link(kMaxLinkBytes + 1)},
       "a link of 8193 bytes is refused: links longer than 8192 bytes are not taken"},
      {{"/usr/bin/qn", latin1}, "a link that is not valid UTF-8 is refused"},
      {{"/usr/bin/qn", "qnvarnolt:\xed\xa0\x80"}, "a link that is not valid UTF-8 is refused"},  // a surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link_refusal(schemes, c.args), c.line) << c.args.back().substr(0, 40);
  }
  // Neither is taken as a link either.
  DeepLinks deep_links(schemes, {"/usr/bin/qn", latin1});
  EXPECT_FALSE(deep_links.current());
}

}  // namespace
}  // namespace qn
