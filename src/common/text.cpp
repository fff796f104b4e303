/*
 * Walks UTF-8 text one code point at a time to trim, clip, count, check and repair it, and splits
 * off lines. The forward loops rest on decode_at, which reports a length of at least one even for
 * a bad byte, so they always advance; trimming the end uses decode_before to step backwards.
 * take_line works on bytes alone. The views returned by trim_white_space and take_line point into
 * the caller's text and must not outlive it.
 */
#include "common/text.h"

#include <cstdint>

namespace qn {

namespace {

// Check `valid` before `cp`: an ill-formed byte gives cp 0, and so does a real NUL character.
struct Decoded {
  char32_t cp;
  std::size_t len;
  bool valid;
};

// Decodes the sequence starting at `i`; an ill-formed one is one byte long.
Decoded decode_at(std::string_view s, std::size_t i) noexcept {
  // Needs i < s.size(); the callers check this first.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t n = 0;
  char32_t min = 0;
  // C0 and C1 are left out because they could only begin overlong forms, and bytes above F4 would
  // pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return {0, 1, false};
  }
  if (s.size() - i < n) return {0, 1, false};
  // The mask keeps the lead byte's payload bits, 0x1F, 0x0F or 0x07 for two, three or four bytes.
  // C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
  char32_t cp = b0 & (0x7Fu >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 1, false};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // Refuses overlong forms, such as E0 80 80 (0, below 0x800), and surrogates, such as ED A0 80
  // (0xD800).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 1, false};
  return {cp, n, true};
}

// Start of the sequence that ends just before `end`, and its decoding.
Decoded decode_before(std::string_view s, std::size_t end, std::size_t& start) noexcept {
  // A sequence is at most four bytes: try the longest well-formed one that
  // ends exactly at `end`.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const auto b = static_cast<unsigned char>(s[end - len]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    Decoded d = decode_at(s, end - len);
    // The sequence must end exactly at `end`. In C3 A9 80 the lead byte decodes to two bytes, not
    // three, so the final 80 stands alone as ill-formed.
    if (d.valid && d.len == len) {
      start = end - len;
      return d;
    }
    break;
  }
  start = end - 1;
  return {0, 1, false};
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (!d.valid || !is_white_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = 0;
    const Decoded d = decode_before(text, end, start);
    if (!d.valid || !is_white_space(d.cp) || start < begin) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string clip_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // A bad byte uses up one of the n characters and is copied unchanged, so the result is valid
  // only if the clipped part was.
  for (std::size_t count = 0; count < n && i < text.size(); ++count) i += decode_at(text, i).len;
  return std::string(text.substr(0, i));
}

std::size_t utf8_sequence_length(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const Decoded d = decode_at(s, 0);
  return d.valid ? d.len : 0;
}

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.len));
    } else {
      // The replacement is three bytes long, so the output can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
    }
    i += d.len;
  }
  return out;
}

std::size_t count_chars(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += decode_at(text, i).len) ++count;
  return count;
}

std::optional<std::string_view> take_line(std::string_view& rest) noexcept {
  if (rest.empty()) return std::nullopt;
  const auto lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  // A final LF leaves nothing behind, so "a\n" is one line, while "a\n\nb" gives "a", an empty
  // line and "b".
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace qn
