/*
 * Turns the saved window state into JSON and back, and works out the size and position a window
 * gets from it. Loading treats what it reads as doubtful: a size out of range becomes 0 x 0, which
 * restored_window_size() answers with the wanted size. The sizing and placing functions are pure
 * arithmetic and touch no file.
 */
#include "platform/window_state.h"

#include <algorithm>

#include "common/atomic_file.h"
#include "common/file_read.h"
#include "common/json_read.h"
#include "common/json_write.h"

namespace qn {

namespace {
// A side longer than any screen's is no size the window ever had.
constexpr std::int64_t kMaxSavedSide = 100000;
}  // namespace

// The minimum is applied last and so wins over the work area: 1200 wanted on a 1024 wide area
// gives 1024, but with a minimum of 1100 it gives 1100. An empty work area counts as unknown and
// limits nothing.
WindowSize first_window_size(WindowSize wanted, WindowSize minimum, std::optional<WindowSize> work_area) {
  WindowSize size = wanted;
  if (work_area && work_area->width > 0 && work_area->height > 0) {
    size.width = std::min(size.width, work_area->width);
    size.height = std::min(size.height, work_area->height);
  }
  return WindowSize{std::max(size.width, minimum.width), std::max(size.height, minimum.height)};
}

WindowSize restored_window_size(const WindowState& saved, WindowSize wanted, WindowSize minimum,
                                std::optional<WindowSize> work_area) {
  WindowSize size = wanted;
  // Both sides must be in range or neither is used; the check also keeps the casts to int from
  // losing anything.
  if (saved.width > 0 && saved.height > 0 && saved.width <= kMaxSavedSide && saved.height <= kMaxSavedSide) {
    size = WindowSize{static_cast<int>(saved.width), static_cast<int>(saved.height)};
  }
  return first_window_size(size, minimum, work_area);
}

ScreenPoint fit_position(ScreenPoint saved, WindowSize size, ScreenArea area) {
  auto fit = [](std::int64_t at, std::int64_t length, std::int64_t start, std::int64_t room) {
    // The far edge is fitted first and the near edge last, so a window larger than the area starts
    // at the area's origin. With an area from 0 to 1920 and a width of 800, 1800 becomes 1120;
    // with a width of 2000, any position becomes 0.
    return std::max(start, std::min(at, start + room - length));
  };
  return ScreenPoint{fit(saved.x, size.width, area.x, area.width), fit(saved.y, size.height, area.y, area.height)};
}

std::optional<WindowState> parse_window_state(std::string_view text) {
  WindowState s;
  // Optionals tell an absent coordinate from a saved 0; one coordinate without the other counts as
  // no position.
  std::optional<std::int64_t> x;
  std::optional<std::int64_t> y;
  const Status read = json::read_object(text, {
                                                  json::lenient(json::field("x", x)),
                                                  json::lenient(json::field("y", y)),
                                                  json::lenient(json::field("width", s.width)),
                                                  json::lenient(json::field("height", s.height)),
                                                  json::lenient(json::field("maximized", s.maximized)),
                                                  json::lenient(json::field("fullscreen", s.fullscreen)),
                                                  json::lenient(json::field("decorated", s.decorated)),
                                              });
  if (!read) return std::nullopt;
  s.placed = x.has_value() && y.has_value();
  if (s.placed) {
    s.x = *x;
    s.y = *y;
  }
  if (s.width <= 0 || s.height <= 0 || s.width > kMaxSavedSide || s.height > kMaxSavedSide) {
    s.width = 0;
    s.height = 0;
  }
  return s;
}

std::string format_window_state(const WindowState& s) {
  nlohmann::ordered_json o;
  // A window with no position keeps none: the next start places it as a
  // first start does.
  if (s.placed) {
    o["x"] = s.x;
    o["y"] = s.y;
  }
  o["width"] = s.width;
  o["height"] = s.height;
  o["maximized"] = s.maximized;
  o["fullscreen"] = s.fullscreen;
  o["decorated"] = s.decorated;
  return json::write_pretty(o);
}

// A file that cannot be read and one that does not parse look the same to the caller: no state.
std::optional<WindowState> load_window_state(const std::filesystem::path& folder) {
  auto text = read_small_regular_file(folder / kWindowStateFile);
  if (!text) return std::nullopt;
  return parse_window_state(*text);
}

void save_window_state(const std::filesystem::path& folder, const WindowState& state) {
  // Saving is best effort: a failure to make the folder or write the file is dropped, and the
  // caller is not told.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  (void)write_file_atomically(folder / kWindowStateFile, format_window_state(state));
}

}  // namespace qn
