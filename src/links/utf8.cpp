/*
 * Checks UTF-8 one character at a time: the lead byte gives the length, and a truncated or
 * malformed sequence fails the whole text.
 */
#include "links/utf8.h"

#include <cstdint>

namespace qn {

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
  auto cont = [&](std::size_t at) { return at < n && (byte(at) & 0xC0) == 0x80; };
  while (i < n) {
    const std::uint8_t b = byte(i);
    if (b < 0x80) {
      i += 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return false;
      const std::uint8_t b1 = byte(i + 1);
      // Shuts out overlong forms and surrogates: E0 80 80 would spell U+0000 in three bytes, and
      // ED A0 80 is U+D800.
      if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F)) return false;
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      const std::uint8_t b1 = byte(i + 1);
      // F0 80 80 80 is overlong; F4 90 80 80 would be U+110000, past the last code point.
      if ((b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 > 0x8F)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace qn
