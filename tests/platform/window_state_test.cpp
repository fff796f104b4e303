// The remembered size and place of window "main": only complete, sane
// records are taken; the file round-trips.
#include <gtest/gtest.h>

#include "platform/window_state.h"
#include "test_support/temp_dir.h"

namespace qn {
namespace {

TEST(WindowState, ReadsOnlyCompleteSaneRecords) {
  const WindowState s{10, -20, 1200, 800, true, false, true};
  EXPECT_EQ(parse_window_state(format_window_state(s)), s);
  const char* refused[] = {
      "",
      "[]",
      R"({"x":1,"y":2,"width":3,"height":4,"maximized":false,"fullscreen":false})",
      R"({"x":1,"y":2,"width":0,"height":4,"maximized":false,"fullscreen":false,"decorated":true})",
      R"({"x":1,"y":2,"width":3,"height":-4,"maximized":false,"fullscreen":false,"decorated":true})",
      R"({"x":1.5,"y":2,"width":3,"height":4,"maximized":false,"fullscreen":false,"decorated":true})",
      R"({"x":1,"y":2,"width":3,"height":4,"maximized":"no","fullscreen":false,"decorated":true})",
      R"({"x":1,"x":1,"y":2,"width":3,"height":4,"maximized":false,"fullscreen":false,"decorated":true})",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_window_state(text)) << text;
  // Keys it does not know are passed over.
  EXPECT_TRUE(parse_window_state(
      R"({"x":1,"y":2,"width":3,"height":4,"maximized":false,"fullscreen":false,"decorated":true,"visible":false})"));
}

TEST(WindowState, FileRoundTripAndMissingFile) {
  test::TempDir dir;
  EXPECT_FALSE(load_window_state(dir.path() / "none"));
  const WindowState s{0, 0, 1360, 860, false, true, false};
  save_window_state(dir.path() / "new", s);
  EXPECT_EQ(load_window_state(dir.path() / "new"), s);
}

}  // namespace
}  // namespace qn

namespace qn {
namespace {

TEST(FirstWindowSize, FitsTheWorkAreaButNeverUnderTheMinimum) {
  const WindowSize wanted{1360, 860};
  const WindowSize minimum{960, 640};
  struct Case {
    std::optional<WindowSize> area;
    WindowSize size;
  };
  const Case cases[] = {
      {WindowSize{1920, 1080}, {1360, 860}},  // room enough: the wanted size
      {WindowSize{1360, 860}, {1360, 860}},
      {WindowSize{1280, 800}, {1280, 800}},   // a small screen: its work area
      {WindowSize{1366, 728}, {1360, 728}},   // a panel takes height only
      {WindowSize{800, 600}, {960, 640}},     // smaller than the minimum: the minimum
      {WindowSize{1024, 600}, {1024, 640}},
      {std::nullopt, {1360, 860}},            // unknown: the wanted size
      {WindowSize{0, 0}, {1360, 860}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_window_size(wanted, minimum, c.area), c.size)
        << (c.area ? std::to_string(c.area->width) + "x" + std::to_string(c.area->height) : "none");
  }
}

}  // namespace
}  // namespace qn
