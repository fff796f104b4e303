#pragma once
// One media button of the taskbar thumbnail as the taskbar logic hands it to
// the host: which glyph it shows, its tooltip and whether it can be pressed.

#include <string_view>

namespace qn {

enum class Glyph : int { kPrevious = 0, kPlay = 1, kPause = 2, kNext = 3 };

struct ThumbButton {
  int id = 0;                // 1, 2, 3
  Glyph glyph = Glyph::kPlay;
  std::string_view tooltip;  // UTF-8
  bool enabled = false;      // all three alike: something is loaded
  friend bool operator==(const ThumbButton&, const ThumbButton&) = default;
};

}  // namespace qn
