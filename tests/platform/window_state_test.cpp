// The remembered size and place of window "main": a damaged member takes
// its default and the rest stands; a saved size is restored within the
// screen; the file round-trips.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/window_state.h"
#include "test_support/temp_dir.h"

namespace qn {
namespace {

TEST(WindowState, AMistypedMemberTakesItsDefaultAndTheRestStands) {
  const WindowState s{10, -20, 1200, 800, true, true, false};
  EXPECT_EQ(parse_window_state(format_window_state(s)), s);
  const WindowState unplaced{0, 0, 1200, 800, true, true, false, false};
  EXPECT_EQ(parse_window_state(format_window_state(unplaced)), unplaced);
  for (const char* text : {"", "[]", R"({"x":1,"x":1})"}) EXPECT_FALSE(parse_window_state(text)) << text;
  struct Case {
    const char* member;
    const char* value;
    WindowState want;
  };
  const Case cases[] = {
      // No position: the window is placed as at a first start.
      {"x", "1.5", {0, 0, 1200, 800, true, true, false, false}},
      {"y", "\"2\"", {0, 0, 1200, 800, true, true, false, false}},
      // No size: 0 by 0, and the window opens at its first-start size.
      {"width", "0", {10, -20, 0, 0, true, true, false}},
      {"height", "-4", {10, -20, 0, 0, true, true, false}},
      {"width", "100001", {10, -20, 0, 0, true, true, false}},
      {"height", "null", {10, -20, 0, 0, true, true, false}},
      {"maximized", "\"no\"", {10, -20, 1200, 800, false, true, false}},
      {"fullscreen", "1", {10, -20, 1200, 800, true, false, false}},
      {"decorated", "[]", {10, -20, 1200, 800, true, true, true}},
  };
  for (const auto& c : cases) {
    nlohmann::json file = nlohmann::json::parse(format_window_state(s));
    file[c.member] = nlohmann::json::parse(c.value);
    EXPECT_EQ(parse_window_state(file.dump()), c.want) << file.dump();
    file.erase(c.member);  // missing reads as wrong
    EXPECT_EQ(parse_window_state(file.dump()), c.want) << file.dump();
  }
}

TEST(WindowState, ASavedSizeIsRestoredWithinTheWorkArea) {
  const WindowSize wanted{1360, 860};
  const WindowSize minimum{960, 640};
  const WindowSize area{1920, 1050};
  auto saved = [](std::int64_t w, std::int64_t h) { return WindowState{0, 0, w, h, false, false, true}; };
  struct Case {
    WindowState saved;
    std::optional<WindowSize> area;
    WindowSize size;
  };
  const Case cases[] = {
      {saved(1200, 700), area, {1200, 700}},
      {saved(30000, 30000), area, {1920, 1050}},  // beyond what the web view can paint
      {saved(30000, 500), area, {1920, 640}},
      {saved(0, 0), area, {1360, 860}},           // none saved: the first-start size
      {saved(30000, 30000), std::nullopt, {30000, 30000}},
      {saved(1200, 700), WindowSize{1024, 600}, {1024, 640}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restored_window_size(c.saved, wanted, minimum, c.area), c.size)
        << c.saved.width << "x" << c.saved.height;
  }
}

TEST(WindowState, ASavedPlaceMovesOnlyAsFarAsTheWorkAreaNeeds) {
  const ScreenArea area{1920, 32, 1600, 968};  // a second monitor, a panel above
  const WindowSize size{1200, 800};
  struct Case {
    ScreenPoint saved;
    ScreenPoint at;
  };
  const Case cases[] = {
      {{2000, 100}, {2000, 100}},  // inside: kept
      {{1920, 0}, {1920, 32}},     // under the panel: below it
      {{3000, 500}, {2320, 200}},  // past the right and bottom edges: back inside
      {{1900, 40}, {1920, 40}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_position(c.saved, size, area), c.at) << c.saved.x << "," << c.saved.y;
  }
  // Larger than the area: its top-left corner.
  EXPECT_EQ(fit_position({2500, 600}, {2000, 1200}, area), (ScreenPoint{1920, 32}));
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
