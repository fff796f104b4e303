#pragma once
// A picture as plain pixels: what the window and tray icons are made of,
// whichever side draws or decodes them.

#include <cstdint>
#include <vector>

namespace qn {

struct RgbaImage {
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows from the top
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace qn
