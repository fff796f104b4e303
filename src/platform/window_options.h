#pragma once
// How window "main" is made: what the setup hook decides, handed to the
// platform, which builds the window and its web view from it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/rgba_image.h"
#include "platform/window_state.h"

namespace qn {

struct WindowOptions {
  std::string label = "main";
  std::string url;
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  // The window's icon in several sizes; the desktop picks the one it needs.
  std::vector<RgbaImage> icons;
  // Size, position, maximized, decorations and full screen of an earlier
  // run (never the visibility), and where changes of them go.
  std::optional<WindowState> restore;
  std::function<void(const WindowState&)> save_state;
  bool console_to_stdout = false;  // the page's console messages (test runs)
  std::uint8_t background[4] = {0, 0, 0, 255};  // RGBA, window and web view
  // The navigation rule: the top frame may only show internal URLs; any
  // other is refused and handed to `open_external`. Frames inside the page
  // (embeds) may load http and https pages of any origin.
  std::function<bool(const std::string& url)> is_internal;
  // Frames may also show the page's own content (data:, about:srcdoc, blobs
  // of the page's origin); in the top frame it is refused like any other
  // address that is not internal.
  std::function<bool(const std::string& url)> is_page_content;
  // Every refused navigation and every request for a new window (always
  // denied) ends here; it decides what, if anything, opens.
  std::function<void(const std::string& url)> open_external;
};

}  // namespace qn
