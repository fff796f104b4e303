#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Text, TrimRemovesEveryWhiteSpaceCharacterAtTheEnds) {
  // All 25 White_Space code points, in UTF-8.
  const std::string ws =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84"
      "\xE2\x80\x85\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
      "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  EXPECT_EQ(qn::trim_white_space(ws + "Song \n name" + ws), "Song \n name");
  EXPECT_EQ(qn::trim_white_space(ws), "");
  EXPECT_EQ(qn::trim_white_space(""), "");
  for (char32_t c = 0; c < 0x3001; ++c) {
    const bool expected = (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
                          (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
                          c == 0x205F || c == 0x3000;
    ASSERT_EQ(qn::is_white_space(c), expected) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Text, TrimKeepsLookalikesAndBrokenBytes) {
  // Zero-width space, zero-width no-break space and U+180E are not White_Space.
  EXPECT_EQ(qn::trim_white_space("\xE2\x80\x8B" "a\xEF\xBB\xBF"), "\xE2\x80\x8B" "a\xEF\xBB\xBF");
  EXPECT_EQ(qn::trim_white_space("\xE1\xA0\x8E" "a"), "\xE1\xA0\x8E" "a");
  // A lone continuation byte or a cut sequence next to white space stays.
  EXPECT_EQ(qn::trim_white_space(" \x80 "), "\x80");
  EXPECT_EQ(qn::trim_white_space(" a\xE2\x80"), "a\xE2\x80");
  // A cut sequence whose last bytes look like the end of U+00A0 stays whole.
  EXPECT_EQ(qn::trim_white_space("a\xE2\xC2\xA0"), "a\xE2");
}

TEST(Text, ClipCountsCodePoints) {
  const std::string thai = "สวัสดี";  // 6 code points, 18 bytes, with a vowel and a tone mark
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  };
  const Case cases[] = {
      {thai, 3, "สวั"},
      {thai, 6, thai},
      {thai, 120, thai},
      {thai, 0, ""},
      {"", 5, ""},
      {"ab\xF0\x9F\x8E\xB5" "cd", 3, "ab\xF0\x9F\x8E\xB5"},
      {"e\xCC\x81x", 1, "e"},  // a combining accent is a character of its own
      {"a\xFF" "bc", 2, "a\xFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(qn::clip_chars(c.in, c.n), c.out) << c.in << " " << c.n;
  EXPECT_EQ(qn::count_chars(thai), 6u);
}

TEST(Text, LinesEndWithLfOrCrlfAndTheLastNeedsNoEnd) {
  const struct {
    std::string in;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\nb\r\nc", {"a", "b", "c"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\r\nb", {"a\r", "b"}},  // only the CR right before the LF belongs to the end
  };
  for (const auto& c : cases) {
    std::string_view rest = c.in;
    std::vector<std::string> got;
    while (auto line = qn::take_line(rest)) got.emplace_back(*line);
    EXPECT_EQ(got, c.lines) << c.in;
  }
}

}  // namespace
