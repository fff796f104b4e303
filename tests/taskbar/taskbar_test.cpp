// The taskbar buttons: glyph pixels, the icon size rule, the buttons per
// play state, the click actions, and the set-up against a recording host.

#include "taskbar/taskbar.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "taskbar/glyphs.h"
#include "taskbar/thumb_buttons.h"

namespace qn {
namespace {

// Pins glyph pixels, icon sizes, button sets and click names by calling the plain functions
// directly, then drives a Taskbar through a host that records each call and can be told to refuse
// some. The Taskbar reads the play state through a callback, so a test sets the fixture's state
// first and triggers install(), on_created(), on_state() or click() afterwards. Results are read
// back from the host's calls and shown lists and from the fixture's actions and log. The pixel
// tests treat a glyph as row-major with four bytes a pixel, and row() reduces a pixel to one
// number after checking that its four bytes agree.
std::vector<int> row(Glyph g, int size, int r) {
  const auto px = render_glyph(g, size);
  std::vector<int> out;
  for (int c = 0; c < size; ++c) {
    const std::size_t at = 4 * static_cast<std::size_t>(r * size + c);
    EXPECT_TRUE(px[at] == px[at + 1] && px[at] == px[at + 2] && px[at] == px[at + 3]) << "row " << r << " col " << c;
    out.push_back(px[at]);
  }
  return out;
}

// Each expected value is 255 * k / 16 rounded down: 191 is k = 12, 95 is k = 6 and 47 is k = 3.
// The rows of kNext are those of kPrevious read backwards, so a change to one shape has to be
// mirrored in the other.
TEST(RenderGlyph, RowsAtSize16) {
  struct Case {
    Glyph glyph;
    int r;
    std::vector<int> values;
  };
  const Case cases[] = {
      {Glyph::kPause, 7, {0, 0, 0, 0, 191, 255, 191, 0, 0, 191, 255, 191, 0, 0, 0, 0}},
      {Glyph::kPause, 3, {0, 0, 0, 0, 95, 127, 95, 0, 0, 95, 127, 95, 0, 0, 0, 0}},
      {Glyph::kPause, 0, std::vector<int>(16, 0)},
      {Glyph::kPause, 15, std::vector<int>(16, 0)},
      // The triangles' rows were worked out apart from this code, with the
      // same sampling rule.
      {Glyph::kPlay, 4, {0, 0, 0, 0, 63, 255, 191, 47, 0, 0, 0, 0, 0, 0, 0, 0}},
      {Glyph::kPlay, 8, {0, 0, 0, 0, 63, 255, 255, 255, 255, 255, 255, 191, 47, 0, 0, 0}},
      {Glyph::kPrevious, 4, {0, 0, 0, 191, 255, 0, 0, 0, 0, 0, 0, 111, 175, 0, 0, 0}},
      {Glyph::kPrevious, 8, {0, 0, 0, 191, 255, 31, 175, 255, 255, 255, 255, 255, 191, 0, 0, 0}},
      {Glyph::kNext, 4, {0, 0, 0, 175, 111, 0, 0, 0, 0, 0, 0, 255, 191, 0, 0, 0}},
      {Glyph::kNext, 8, {0, 0, 0, 191, 255, 255, 255, 255, 255, 175, 31, 255, 191, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(row(c.glyph, 16, c.r), c.values) << "glyph " << int(c.glyph) << " row " << c.r;
  // A size that is not a multiple of 16 shows that the shape is sampled anew for each size.
  EXPECT_EQ(row(Glyph::kPlay, 20, 10),
            (std::vector<int>{0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 223, 63, 0, 0, 0, 0}));
}

// White premultiplied by its alpha has four equal bytes, so a half-covered pixel is 127 four
// times, not 255 with an alpha of 127. The ASSERTs stop at the first bad pixel instead of
// reporting thousands.
TEST(RenderGlyph, EverySizeIsWhiteOnTransparentWithPremultipliedAlpha) {
  for (int size : {16, 20, 24, 32, 64}) {
    for (Glyph g : {Glyph::kPrevious, Glyph::kPlay, Glyph::kPause, Glyph::kNext}) {
      const auto px = render_glyph(g, size);
      ASSERT_EQ(px.size(), static_cast<std::size_t>(size * size * 4));
      for (std::size_t i = 0; i < px.size(); i += 4) {
        ASSERT_TRUE(px[i] == px[i + 1] && px[i] == px[i + 2] && px[i] == px[i + 3]);
      }
      // The corners are always empty.
      EXPECT_EQ(px[0], 0);
      // First byte of the last pixel, index 1020 of 1024 at size 16. One byte is enough, as the
      // loop has shown the four to be equal.
      EXPECT_EQ(px[px.size() - 4], 0);
    }
  }
  EXPECT_TRUE(render_glyph(Glyph::kPlay, 0).empty());
}

TEST(TaskbarIconSize, MetricAtTheWindowsDpiClampedTo16To64) {
  std::uint32_t asked = 0;
  // Builds a metric that gives a fixed value and notes the dpi it was asked for, so both the input
  // and the clamping of the result can be checked.
  auto metric = [&asked](int value) {
    return [&asked, value](std::uint32_t dpi) {
      asked = dpi;
      return value;
    };
  };
  EXPECT_EQ(taskbar_icon_size(120, metric(20)), 20);
  EXPECT_EQ(asked, 120u);
  EXPECT_EQ(taskbar_icon_size(120, metric(10)), 16);
  EXPECT_EQ(taskbar_icon_size(120, metric(80)), 64);
  // A dpi of 0 is replaced by 96 before the metric is asked.
  EXPECT_EQ(taskbar_icon_size(0, metric(16)), 16);
  EXPECT_EQ(asked, 96u);
  EXPECT_EQ(taskbar_icon_size(96, small_icon_metric_for_dpi), 16);
  EXPECT_EQ(taskbar_icon_size(dpi_for_scale(2), small_icon_metric_for_dpi), 32);
  EXPECT_EQ(taskbar_icon_size(dpi_for_scale(5), small_icon_metric_for_dpi), 64);
}

// State 0 disables all three buttons, yet a click still maps to an action: thumb_action_for goes
// by id and state, not by whether the button is enabled. Ids outside 1 to 3 give no action.
TEST(ThumbButtons, FollowThePlayState) {
  struct Case {
    std::uint32_t state;
    Glyph middle;
    std::string_view tip;
    bool enabled;
    std::string_view click2;
  };
  const Case cases[] = {
      {0, Glyph::kPlay, "เล่น", false, "play"},
      {1, Glyph::kPlay, "เล่น", true, "play"},
      {2, Glyph::kPause, "หยุดชั่วคราว", true, "pause"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const auto b = build_thumb_buttons(c.state);
    EXPECT_EQ(b[0], (ThumbButton{1, Glyph::kPrevious, "เพลงก่อนหน้า", c.enabled}));
    EXPECT_EQ(b[1], (ThumbButton{2, c.middle, c.tip, c.enabled}));
    EXPECT_EQ(b[2], (ThumbButton{3, Glyph::kNext, "เพลงถัดไป", c.enabled}));
    EXPECT_EQ(thumb_action_for(1, c.state), "previous");
    EXPECT_EQ(thumb_action_for(2, c.state), c.click2);
    EXPECT_EQ(thumb_action_for(3, c.state), "next");
    EXPECT_EQ(thumb_action_for(4, c.state), std::nullopt);
    EXPECT_EQ(thumb_action_for(0, c.state), std::nullopt);
  }
}

// The fail counters say how many of the next calls to refuse. Refused calls still count in
// icon_calls and calls, while shown holds only the button sets that were accepted.
class RecordingHost : public TaskbarHost {
 public:
  bool toolbar = true;
  int icons_fail = 0, add_fail = 0, update_fail = 0;
  int icon_calls = 0, icon_size = 0;
  std::vector<std::string> calls;
  std::vector<std::array<ThumbButton, 3>> shown;

  [[nodiscard]] bool has_toolbar() const override { return toolbar; }
  [[nodiscard]] std::uint32_t dpi() const override { return 120; }
  [[nodiscard]] int small_icon_metric(std::uint32_t) const override { return 20; }
  Status make_icons(int size, const std::array<std::vector<std::uint8_t>, 4>& glyphs) override {
    ++icon_calls;
    icon_size = size;
    // Fixes the order of the array: slot 2 has to be the pause glyph.
    EXPECT_EQ(glyphs[2], render_glyph(Glyph::kPause, size));
    // The test for > 0 keeps a spent counter at 0; decremented to -1, it would read as true and
    // refuse the call after.
    if (icons_fail > 0 && icons_fail--) return make_error("no icons");
    return {};
  }
  Status add_buttons(const std::array<ThumbButton, 3>& b) override {
    calls.emplace_back("add");
    if (add_fail > 0 && add_fail--) return make_error("add refused");
    shown.push_back(b);
    return {};
  }
  Status update_buttons(const std::array<ThumbButton, 3>& b) override {
    calls.emplace_back("update");
    if (update_fail > 0 && update_fail--) return make_error("update refused");
    shown.push_back(b);
    return {};
  }
};

// taskbar is declared last because it is given host and callbacks into the other members: they are
// built before it and destroyed after it.
struct TaskbarTest : ::testing::Test {
  RecordingHost host;
  std::uint32_t state = 0;
  std::vector<std::string> actions, log;
  Taskbar taskbar{host, [this](std::string_view a) { actions.emplace_back(a); },
                  [this](std::string_view m) { log.emplace_back(m); }, [this] { return state; }};
};

TEST_F(TaskbarTest, WithoutAToolbarNothingIsAttached) {
  host.toolbar = false;
  taskbar.install();
  taskbar.on_state();
  EXPECT_EQ(host.icon_calls, 0);
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(log.empty());
}

TEST_F(TaskbarTest, IconsOnceThenAddOrUpdate) {
  taskbar.on_state();  // before the set-up: nothing
  EXPECT_TRUE(host.calls.empty());
  taskbar.install();
  // The host's metric of 20 lies within 16 to 64, so it arrives unchanged.
  EXPECT_EQ(host.icon_size, 20);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"add"}));
  // The same toolbar announced again: the add fails, the update shows the
  // current state, and nothing is logged.
  state = 2;
  host.add_fail = 1;
  taskbar.on_created();
  EXPECT_EQ(host.calls, (std::vector<std::string>{"add", "add", "update"}));
  EXPECT_EQ(host.shown.back()[1].glyph, Glyph::kPause);
  // The icons made by install() are kept when the toolbar is announced again.
  EXPECT_EQ(host.icon_calls, 1);
  EXPECT_TRUE(log.empty());

  state = 1;
  host.update_fail = 1;
  taskbar.on_state();  // a failed refresh is not logged
  taskbar.on_state();
  // The first on_state() was refused and left kPause as the last set shown; the second gets
  // through, so one failed refresh does not stop later ones.
  EXPECT_EQ(host.shown.back()[1].glyph, Glyph::kPlay);
  EXPECT_TRUE(log.empty());
}

TEST_F(TaskbarTest, FailuresAreLoggedAndIconsRetried) {
  host.icons_fail = 1;
  taskbar.install();
  EXPECT_EQ(log, (std::vector<std::string>{"taskbar: no taskbar object or icons"}));
  EXPECT_TRUE(host.calls.empty());
  taskbar.on_state();
  EXPECT_TRUE(host.calls.empty());

  host.add_fail = 1;
  // The update has to fail too, since an add that is refused but followed by a working update logs
  // nothing. The log then carries the add's error, not the update's.
  host.update_fail = 1;
  taskbar.on_created();
  EXPECT_EQ(host.icon_calls, 2);
  EXPECT_EQ(log.back(), "taskbar buttons: add refused");
}

// Four clicks give three actions, as id 4 is dropped. The state is read at the click: button 2
// turns from pause to play without an on_state() in between.
TEST_F(TaskbarTest, ClicksBecomeMediaEvents) {
  taskbar.install();
  state = 2;
  for (int id : {1, 2, 3, 4}) taskbar.click(id);
  state = 1;
  taskbar.click(2);
  EXPECT_EQ(actions, (std::vector<std::string>{"previous", "pause", "next", "play"}));
}

// Writes the four glyphs at 64 pixels side by side as a picture to look at
// (QN_GLYPH_PICTURE=<file.pgm>).
TEST(RenderGlyph, PictureForALook) {
  const char* out = std::getenv("QN_GLYPH_PICTURE");
  if (out == nullptr) GTEST_SKIP() << "set QN_GLYPH_PICTURE to write the picture";
  const int n = 64;
  std::ofstream f(out, std::ios::binary);
  // Binary greyscale header: 256 by 64 pixels, one byte each.
  f << "P5\n" << 4 * n << " " << n << "\n255\n";
  std::array<std::vector<std::uint8_t>, 4> g = {render_glyph(Glyph::kPrevious, n), render_glyph(Glyph::kPlay, n),
                                                render_glyph(Glyph::kPause, n), render_glyph(Glyph::kNext, n)};
  // The picture is stored in full-width rows, so each pass writes row r of all four glyphs before
  // moving down.
  for (int r = 0; r < n; ++r) {
    for (auto& px : g) {
      for (int c = 0; c < n; ++c) f.put(static_cast<char>(px[4 * static_cast<std::size_t>(r * n + c)]));
    }
  }
}

}  // namespace
}  // namespace qn
