/*
 * Draws each glyph from up to two bars and a triangle, laid out in a unit square with y pointing
 * down, so one set of coordinates serves all icon sizes. render_glyph() tests sample points
 * against these shapes and turns the share of hits into a pixel value. The functions at the end
 * work out the icon size from a window's DPI or scale.
 */
#include "taskbar/glyphs.h"

#include <algorithm>
#include <array>

namespace qn {
namespace {

struct Point {
  double x, y;
};
struct Bar {
  double x0, x1, y0, y1;
};
struct Triangle {
  Point a, b, c;
};
// Only the first `bar_count` bars are drawn; the rest are filler.
struct Pieces {
  std::array<Bar, 2> bars;
  int bar_count;
  Triangle triangle;
  bool has_triangle;
};

Pieces pieces_of(Glyph glyph) {
  switch (glyph) {
    case Glyph::kPrevious:
      return {{Bar{0.2, 0.31, 0.24, 0.76}, Bar{}}, 1, Triangle{{0.8, 0.24}, {0.8, 0.76}, {0.33, 0.5}}, true};
    case Glyph::kPlay:
      return {{Bar{}, Bar{}}, 0, Triangle{{0.3, 0.2}, {0.3, 0.8}, {0.8, 0.5}}, true};
    case Glyph::kPause:
      return {{Bar{0.26, 0.42, 0.22, 0.78}, Bar{0.58, 0.74, 0.22, 0.78}}, 2, Triangle{}, false};
    case Glyph::kNext:
      return {{Bar{0.69, 0.8, 0.24, 0.76}, Bar{}}, 1, Triangle{{0.2, 0.24}, {0.2, 0.76}, {0.67, 0.5}}, true};
  }
  return {{Bar{}, Bar{}}, 0, Triangle{}, false};
}

// Which side of the line through V and U the point lies on (0 on it).
double edge(Point p, Point u, Point v) { return (p.x - v.x) * (u.y - v.y) - (u.x - v.x) * (p.y - v.y); }

// The corners may run in either direction, since only mixed signs mean outside. For the play
// triangle, (0.5, 0.5) gives -0.12, -0.09 and -0.09, so it is inside; (0.1, 0.5) gives a positive
// first value and a negative second one, so it is outside.
bool in_triangle(Point p, const Triangle& t) {
  const double d1 = edge(p, t.a, t.b);
  const double d2 = edge(p, t.b, t.c);
  const double d3 = edge(p, t.c, t.a);
  const bool negative = d1 < 0 || d2 < 0 || d3 < 0;
  const bool positive = d1 > 0 || d2 > 0 || d3 > 0;
  return !(negative && positive);  // a point on an edge is inside
}

bool inside(Point p, const Pieces& g) {
  for (int i = 0; i < g.bar_count; ++i) {
    const Bar& b = g.bars[static_cast<std::size_t>(i)];
    if (p.x >= b.x0 && p.x <= b.x1 && p.y >= b.y0 && p.y <= b.y1) return true;
  }
  // The flag must be tested first: in an all-zero triangle every edge value is 0, which would put
  // every point inside.
  return g.has_triangle && in_triangle(p, g.triangle);
}

}  // namespace

std::vector<std::uint8_t> render_glyph(Glyph glyph, int size) {
  if (size < 1) return {};
  const Pieces g = pieces_of(glyph);
  const auto n = static_cast<std::size_t>(size);
  std::vector<std::uint8_t> out(n * n * 4, 0);
  static constexpr double kOffsets[] = {0.125, 0.375, 0.625, 0.875};
  for (int r = 0; r < size; ++r) {
    for (int c = 0; c < size; ++c) {
      int k = 0;
      for (double a : kOffsets) {
        for (double b : kOffsets) {
          k += inside(Point{(c + a) / size, (r + b) / size}, g) ? 1 : 0;
        }
      }
      // All 16 hits give 255 and none gives 0. In a 16-pixel pause glyph, column 4 of row 8 has
      // three of its four sample columns in the left bar: 12 hits, so 191.
      const auto v = static_cast<std::uint8_t>(255 * k / 16);
      const std::size_t at = 4 * (static_cast<std::size_t>(r) * n + static_cast<std::size_t>(c));
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), 4, v);
    }
  }
  return out;
}

int taskbar_icon_size(std::uint32_t dpi, const std::function<int(std::uint32_t dpi)>& small_icon_metric) {
  return std::clamp(small_icon_metric(dpi < 97 ? 96 : dpi), 16, 64);
}

int small_icon_metric_for_dpi(std::uint32_t dpi) {
  if (dpi < 97) dpi = 96;
  // Whole-number division rounds down: 144 DPI gives 24, 100 DPI gives 16.
  return static_cast<int>(16 * dpi / 96);
}

std::uint32_t dpi_for_scale(int scale) { return scale < 1 ? 96 : static_cast<std::uint32_t>(96 * scale); }

}  // namespace qn
