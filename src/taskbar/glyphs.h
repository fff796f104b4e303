#pragma once
// The glyphs of the three media buttons, drawn at run time: white shapes on
// a transparent square, anti-aliased with 16 samples a pixel, as 32-bit
// pixels in the order blue, green, red, alpha with premultiplied alpha (all
// four bytes of a pixel hold the same value).
//
// Usage:
//   std::vector<std::uint8_t> px = qn::render_glyph(qn::Glyph::kPause, 16);  // 16 * 16 * 4 bytes
//   // pixel (row r, column c) at px[4 * (r * 16 + c)]

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/thumb_button.h"

namespace qn {

// N x N x 4 bytes, rows top-down; empty for a size below 1.
std::vector<std::uint8_t> render_glyph(Glyph glyph, int size);

// The size of the glyph icons for a window: the desktop's small-icon metric
// at the window's DPI (a DPI below 97, 0 included, counts as 96), clamped
// to 16..64.
int taskbar_icon_size(std::uint32_t dpi, const std::function<int(std::uint32_t dpi)>& small_icon_metric);

// The small-icon metric of a desktop whose small icons are 16 pixels at 96
// DPI and grow with its scale (what a Linux desktop does).
int small_icon_metric_for_dpi(std::uint32_t dpi);

// The DPI of a window whose scale factor is `scale` (1 on a plain screen).
std::uint32_t dpi_for_scale(int scale);

}  // namespace qn
