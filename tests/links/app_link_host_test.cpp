// The program's LinkHost over a recording window.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "links/app_link_host.h"
#include "links/start_links.h"

namespace qn {
namespace {

using Strings = std::vector<std::string>;

// The one flag stands for both existing and being visible. A present without a window leaves no
// trace, just as a real one would have nothing to raise, so tests must set the flag before they
// expect entries.
struct RecordingWindow final : WindowHost {
  bool created = true;
  Strings presents;  // the activation token of each present
  Strings scripts;
  bool exists() const override { return created; }
  bool is_visible() const override { return created; }
  void show() override {}
  void hide() override {}
  void present(std::string_view token) override {
    if (created) presents.emplace_back(token);
  }
  void set_title(std::string_view) override {}
  void evaluate_script(std::string script) override { scripts.push_back(std::move(script)); }
  void set_close_handler(std::function<bool()>) override {}
  void add_visibility_listener(std::function<void(bool)>) override {}
  void quit(int) override {}
};

// A later start's link must be queued, announced to the page by one script and followed by a
// present that carries the start's activation token.
TEST(AppLinkHost, SecondStartQueuesAnnouncesAndPresentsWithItsTokenOnce) {
  RecordingWindow window;
  AppLinkHost host(window);
  Links links;
  DeepLinks deep_links({"qnvarnolt"}, {"/usr/bin/qn"});
  ASSERT_TRUE(start_links(host, links, deep_links));
  host.setup_done(deep_links);

  host.second_start(deep_links, SecondStart{{"/usr/bin/qn", "qnvarnolt://open/1"}, "/tmp", "token-1"});
  EXPECT_EQ(links.take(), Strings{"qnvarnolt://open/1"});
  EXPECT_EQ(window.scripts, Strings{std::string(kLinkAnnouncement)});
  ASSERT_FALSE(window.presents.empty());
  EXPECT_EQ(window.presents.front(), "token-1");
  // More presents may follow the first, but the token is handed over only once; the rest carry an
  // empty one.
  for (std::size_t i = 1; i < window.presents.size(); ++i) EXPECT_EQ(window.presents[i], "");

  window.presents.clear();
  host.second_start(deep_links, SecondStart{{"/usr/bin/qn"}, "/tmp", ""});
  host.show_main_window();
  // One present comes from the start without a link, the other from show_main_window.
  EXPECT_EQ(window.presents, (Strings{"", ""}));
  EXPECT_EQ(links.take(), Strings{});
}

TEST(AppLinkHost, SecondStartsBeforeTheSetupWaitAndKeepEveryLinkInOrder) {
  // The program was started with a link; three more starts come before the
  // setup hook has taken it and made the window.
  RecordingWindow window;
  window.created = false;
  AppLinkHost host(window);
  Links links;
  DeepLinks deep_links({"qnvarnolt"}, {"/usr/bin/qn", "qnvarnolt://auth/callback?code=1"});
  // These starts are held back by the host until setup_done, including the one without a link,
  // which still asks for the window.
  host.second_start(deep_links, SecondStart{{"/usr/bin/qn", "qnvarnolt://open/2"}, "/tmp", "token-2"});
  host.second_start(deep_links, SecondStart{{"/usr/bin/qn"}, "/tmp", ""});
  host.second_start(deep_links, SecondStart{{"/usr/bin/qn", "qnvarnolt://open/3"}, "/tmp", ""});
  EXPECT_TRUE(window.presents.empty());

  // Taking the program's own link here, before the held starts are replayed, is what puts it at
  // the head of the queue.
  auto launched = start_links(host, links, deep_links);
  ASSERT_TRUE(launched);
  EXPECT_TRUE(*launched);
  // The window has to exist before setup_done, because the replay presents it.
  window.created = true;
  host.setup_done(deep_links);
  EXPECT_EQ(links.take(), (Strings{"qnvarnolt://auth/callback?code=1", "qnvarnolt://open/2", "qnvarnolt://open/3"}));
  // Each waiting start shows the window; the first with its token.
  ASSERT_GE(window.presents.size(), 3u);
  EXPECT_EQ(window.presents.front(), "token-2");

  // From now on a start runs at once.
  host.second_start(deep_links, SecondStart{{"/usr/bin/qn", "qnvarnolt://open/4"}, "/tmp", ""});
  EXPECT_EQ(links.take(), Strings{"qnvarnolt://open/4"});
}

// Without a window no script can be run, so the link just stays in the queue until it is taken.
TEST(AppLinkHost, BeforeTheWindowExistsLinksWaitUnannounced) {
  RecordingWindow window;
  window.created = false;
  AppLinkHost host(window);
  Links links;
  links.handle(host, "qnvarnolt://open/2");
  EXPECT_TRUE(window.scripts.empty());
  EXPECT_EQ(links.take(), Strings{"qnvarnolt://open/2"});
}

}  // namespace
}  // namespace qn
