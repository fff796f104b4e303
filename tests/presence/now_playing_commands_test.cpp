#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "common/text.h"
#include "desktop/fake_shell_host.h"
#include "desktop/shell.h"
#include "desktop/tray.h"
#include "media/media_state.h"
#include "media/recording_session.h"
#include "presence/now_playing_commands.h"
#include "presence/presence.h"
#include "test_support/temp_dir.h"

namespace qn {
namespace {

using namespace std::chrono_literals;

// What the presence worker was sent: a title, or "clear".
struct Sent {
  std::mutex mutex;
  std::condition_variable more;
  std::vector<std::string> items;
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    more.wait_for(lock, 5s, [&] { return items.size() >= n; });
    return items;
  }
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.shell().init(app, false));
    media->attach_session(session);
    presence = start_presence([sent = sent](PresenceReceiver rx, std::shared_ptr<PresenceStatusCell>) {
      for (;;) {
        auto r = rx.wait(1h);
        if (r.what == PresenceReceiver::Received::kClosed) return;
        std::lock_guard lock(sent->mutex);
        sent->items.push_back(r.update ? r.update->title : "clear");
        sent->more.notify_all();
      }
    });
  }
  NowPlaying record(bool paused, bool share) {
    NowPlaying r;
    r.title = " Song ";
    r.artist = "Band";
    r.paused = paused;
    r.share = share;
    r.position = 30;
    r.duration = 200;
    return r;
  }
  test::TempDir tmp;
  test::FakeShellHost app{tmp.path()};
  std::shared_ptr<Media> media = std::make_shared<Media>();
  std::shared_ptr<test::RecordingSession> session = std::make_shared<test::RecordingSession>();
  std::shared_ptr<Sent> sent = std::make_shared<Sent>();
  std::shared_ptr<Presence> presence;
};

TEST_F(Commands, SetFansOutToTitleSessionAndWorker) {
  presence_set(app, *media, *presence, record(false, true));
  EXPECT_EQ(app.window_.calls.back(), "title:Song \u2014 Band");
  EXPECT_EQ(session->calls()[1], "show: Song |Band");
  EXPECT_EQ(session->calls()[2], "playback:playing");
  EXPECT_EQ(session->timelines().back().end, 2'000'000'000);
  EXPECT_NEAR(static_cast<double>(session->timelines().back().position), 300'000'000, 10'000'000);

  presence_set(app, *media, *presence, record(true, false));  // paused, not shared
  EXPECT_EQ(app.window_.calls.back(), "title:QN VARNOLT");
  EXPECT_EQ(session->calls().back(), "timeline:2000000000/300000000");
  EXPECT_EQ(taskbar_play_state().load(), 1);

  presence_clear(app, *media, *presence);
  EXPECT_EQ(app.window_.calls.back(), "title:QN VARNOLT");
  EXPECT_FALSE(media->shown());
  EXPECT_EQ(sent->wait_for(3), (std::vector<std::string>{" Song ", "clear", "clear"}));
}

// A NUL in a title or artist is left out alike in the window title, the
// tray and the media session (none of them can carry one); the text around
// it stays. Discord gets the record as it came.
TEST_F(Commands, ANulIsLeftOutAlikeEverywhere) {
  using namespace std::string_literals;
  struct Case {
    std::string title, artist;
    std::string shown;    // window title and tooltip
    std::string session;  // media session: untrimmed
  };
  const Case cases[] = {
      {"Song\0 (Live)"s, "Band"s, "Song (Live) \u2014 Band", "show:Song (Live)|Band"},
      {"\0Song"s, "\0\0Band\0"s, "Song \u2014 Band", "show:Song|Band"},
      {" \0 Song \0"s, "Band"s, "Song \u2014 Band", "show:  Song |Band"},
      {"\0"s, "\0"s, " \u2014 ", "show:|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    session->clear_calls();
    NowPlaying r = record(false, true);
    r.title = c.title;
    r.artist = c.artist;
    presence_set(app, *media, *presence, std::move(r));
    EXPECT_EQ(app.window_.calls.back(), "title:" + c.shown);
    EXPECT_EQ(app.tray_.tooltip, c.shown);
    const auto calls = session->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.session), calls.end()) << ::testing::PrintToString(calls);
    presence_clear(app, *media, *presence);
  }
  EXPECT_EQ(sent->wait_for(8)[0], "Song\0 (Live)"s);
}

// Texts of megabytes (the display server refuses such a window title, the
// session bus drops the program for such a message) reach the title, the
// tray and the media session cut on a character boundary.
TEST_F(Commands, HugeTextsAreCutBeforeTheyReachTheDesktop) {
  const std::string thai = "\xe0\xb8\x81";  // one character, 3 bytes
  std::string title = "\xc3\xa9";           // one character, 2 bytes, so the cut falls mid-way in bytes
  while (title.size() < 17'000'000) title += thai;
  NowPlaying r = record(false, true);
  r.title = "  " + title;
  r.artist = std::string(17'000'000, 'a');
  presence_set(app, *media, *presence, std::move(r));

  std::string shown_title = "\xc3\xa9";
  for (std::size_t i = 1; i < kNowPlayingChars; ++i) shown_title += thai;
  const std::string shown_artist(kNowPlayingChars, 'a');
  EXPECT_EQ(app.window_.calls.back(), "title:" + shown_title + " \u2014 " + shown_artist);
  EXPECT_EQ(count_chars(app.tray_.tooltip), kTooltipChars);
  // The media session shows the texts as given, only cut.
  EXPECT_EQ(session->calls()[1], "show:" + clip_chars("  " + shown_title, kNowPlayingChars) + "|" + shown_artist);
  EXPECT_EQ(sent->wait_for(1).size(), 1U);  // Discord cuts its own copy
}

}  // namespace
}  // namespace qn
