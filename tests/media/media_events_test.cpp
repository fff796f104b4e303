/*
 * Follows media buttons and seeks until they are scripts for the page. A button becomes an action
 * name and a seek becomes a position in seconds; page_media_events passes both to the window of a
 * fake host, which records the scripts it is given. Input without a counterpart, such as rewind or
 * a negative position, yields no script.
 */
#include <gtest/gtest.h>

#include "desktop/page_events.h"
#include "media/media_events.h"
#include "desktop/fake_shell_host.h"
#include "test_support/temp_dir.h"

namespace qn {
namespace {

TEST(MediaEvents, ButtonActions) {
  const std::pair<MediaButton, const char*> cases[] = {
      {MediaButton::kPlay, "play"},        {MediaButton::kPause, "pause"},      {MediaButton::kStop, "pause"},
      {MediaButton::kNext, "next"},        {MediaButton::kPrevious, "previous"}, {MediaButton::kRecord, nullptr},
      {MediaButton::kFastForward, nullptr}, {MediaButton::kRewind, nullptr},     {MediaButton::kChannelUp, nullptr},
      {MediaButton::kChannelDown, nullptr},
  };
  for (const auto& [button, action] : cases) {
    auto got = media_button_action(button);
    if (action == nullptr) {
      EXPECT_FALSE(got) << static_cast<int>(button);
    } else {
      EXPECT_EQ(got, action);
    }
  }
}

TEST(MediaEvents, SeekScripts) {
  const std::string head = "window.dispatchEvent(new CustomEvent('qn:desktop-seek',{detail:";
  EXPECT_EQ(seek_event_script(0), head + "0.000}))");
  // Positions come in ticks of 100 ns: 12,345,678 / 10,000,000 = 1.2345678, rounded to three
  // decimals.
  EXPECT_EQ(seek_event_script(12'345'678), head + "1.235}))");
  EXPECT_EQ(seek_event_script(832'500'000), head + "83.250}))");
  EXPECT_FALSE(seek_event_script(-1));
}

TEST(MediaEvents, ControlsReachThePageOfWindowMain) {
  test::TempDir dir;
  test::FakeShellHost app{dir.path()};
  MediaSessionEvents events = page_media_events(app);
  events.button(MediaButton::kStop);
  events.button(MediaButton::kRewind);
  events.seek(10'000'000);
  events.seek(-10);
  EXPECT_EQ(app.window_.scripts,
            (std::vector<std::string>{page_event_script("qn:desktop-media", "pause"), *seek_event_script(10'000'000)}));
  // Without a window the press is dropped, so the count stays at 2.
  app.window_.created = false;
  events.button(MediaButton::kPlay);
  EXPECT_EQ(app.window_.scripts.size(), 2u);
}

}  // namespace
}  // namespace qn
