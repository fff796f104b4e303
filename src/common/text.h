#pragma once
// Unicode text helpers over UTF-8 strings.
//
// Usage:
//   qn::trim_white_space("\u00A0 Song\n")  -> "Song"   (a view into the input)
//   qn::clip_chars("สวัสดี", 3)            -> "สวั"     (three code points)
//
// "Character" here means a Unicode scalar value: not a byte, not a UTF-16
// unit, not a grapheme cluster, so a combining mark counts as one. Input is
// expected to be UTF-8; a byte that does not start a well-formed sequence
// counts as one character of its own and is never treated as white space.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qn {

// True for the 25 code points with the Unicode White_Space property
// (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). Zero-width space U+200B and U+FEFF are not.
bool is_white_space(char32_t c) noexcept;

// The text without White_Space characters at either end; inner ones stay.
std::string_view trim_white_space(std::string_view text) noexcept;

// The first `n` characters of the text; the whole text when it has `n` or
// fewer; empty when `n` is 0.
std::string clip_chars(std::string_view text, std::size_t n);

// Number of characters in the text.
std::size_t count_chars(std::string_view text) noexcept;

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or
// 0 when `s` is empty or starts with a byte that begins none.
std::size_t utf8_sequence_length(std::string_view s) noexcept;
bool is_valid_utf8(std::string_view s) noexcept;
// The next line of `rest` without its LF or CRLF, and `rest` moved past it;
// none when `rest` is empty. A last line without an end counts as a line.
std::optional<std::string_view> take_line(std::string_view& rest) noexcept;

// The text with U+FFFD in place of every byte that is not part of a
// well-formed sequence.
std::string to_valid_utf8(std::string_view s);

}  // namespace qn
