#pragma once
// What the window-state keeper remembers of window "main" between runs:
// size, position, maximized, decorations and full screen. Never the
// visibility: whether the window shows is decided at every start.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qn {

struct WindowState {
  std::int64_t x = 0;  // outer position, screen pixels
  std::int64_t y = 0;
  std::int64_t width = 0;  // inner size of the normal (not maximized) window
  std::int64_t height = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  // Whether x and y name a position; not written. A record whose position
  // is missing or mistyped has none, and the window is placed as at a
  // first start.
  bool placed = true;

  friend bool operator==(const WindowState&, const WindowState&) = default;
};

struct WindowSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// The size of a window that opens without a saved state: `wanted` where the
// monitor's work area (none: unknown) holds it, otherwise the work area,
// each side never under `minimum`.
WindowSize first_window_size(WindowSize wanted, WindowSize minimum, std::optional<WindowSize> work_area);

// The size a window with a saved state opens at: the saved size (`wanted`
// when the record names none) made to fit as `first_window_size` does.
WindowSize restored_window_size(const WindowState& saved, WindowSize wanted, WindowSize minimum,
                                std::optional<WindowSize> work_area);

// A monitor's work area in screen pixels.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct ScreenPoint {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// The saved position moved as little as needed for a window of `size` to
// lie inside `area` (its top-left corner first when it is larger).
ScreenPoint fit_position(ScreenPoint saved, WindowSize size, ScreenArea area);

// The file beside the program's settings.
inline constexpr std::string_view kWindowStateFile = ".window-state.json";

// None when the text is not one JSON object (or repeats a key). A member
// that is missing, of the wrong type or out of range takes its default (a
// size of 0: none saved) and the others stand.
std::optional<WindowState> parse_window_state(std::string_view text);
std::string format_window_state(const WindowState& state);

// Reads and writes the file in `folder`; a missing or unreadable file reads
// as none, and a failed write leaves the old file.
std::optional<WindowState> load_window_state(const std::filesystem::path& folder);
void save_window_state(const std::filesystem::path& folder, const WindowState& state);

}  // namespace qn
