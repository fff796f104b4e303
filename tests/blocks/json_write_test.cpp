/*
 * Pins the exact text the JSON writers produce, byte for byte, since an equality after parsing
 * would hide changes in spacing, key order or escaping. Pretty and compact output are checked on
 * one growing object, string escaping through both the quote function and the pretty writer, and
 * script literals on their own. The last test closes the loop by feeding written text to the
 * project's parser.
 */
#include "common/json_write.h"

#include <gtest/gtest.h>

#include "common/json_read.h"

namespace {

using ordered = nlohmann::ordered_json;

TEST(JsonWrite, PrettyFormKeepsOrderAndEndsWithoutLineFeed) {
  ordered o;
  o["active"] = nullptr;
  o["previous"] = "11";
  o["started"] = false;
  o["loads"] = 0;
  o["bad"] = ordered::array();
  EXPECT_EQ(qn::json::write_pretty(o),
            "{\n  \"active\": null,\n  \"previous\": \"11\",\n  \"started\": false,\n  \"loads\": 0,\n  \"bad\": []\n}");
  // Assigning to an existing key of an ordered object keeps its place, so "bad" stays ahead of
  // "firstSeen", which is appended.
  o["bad"] = ordered::array({"9", "10"});
  o["firstSeen"] = -1700000000000LL;
  o["nested"] = ordered::object();
  EXPECT_EQ(qn::json::write_pretty(o),
            "{\n  \"active\": null,\n  \"previous\": \"11\",\n  \"started\": false,\n  \"loads\": 0,\n"
            "  \"bad\": [\n    \"9\",\n    \"10\"\n  ],\n  \"firstSeen\": -1700000000000,\n  \"nested\": {}\n}");
  EXPECT_EQ(qn::json::write_compact(o),
            R"({"active":null,"previous":"11","started":false,"loads":0,"bad":["9","10"],"firstSeen":-1700000000000,"nested":{}})");
}

TEST(JsonWrite, StringsEscapeOnlyQuotesBackslashesAndControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The control character case passes a length of 4 because its text starts with a NUL, where a
  // plain literal would end. Literals are split after \xA8 since a following "b" would be read as
  // another hex digit.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"เพลง — é", "\"เพลง — é\""},
      {"\xF0\x9F\x8E\xB5", "\"\xF0\x9F\x8E\xB5\""},
      {"a\xE2\x80\xA8" "b", "\"a\xE2\x80\xA8" "b\""},  // JSON keeps U+2028
      {"bad\xFFz", "\"bad\xEF\xBF\xBDz\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qn::json::quote(c.in), c.out) << c.in;
    // The pretty writer escapes the same way.
    EXPECT_EQ(qn::json::write_pretty(ordered(c.in)), c.out) << c.in;
  }
}

TEST(JsonWrite, ScriptLiteralsAlsoEscapeLineTerminators) {
  EXPECT_EQ(qn::json::script_string_literal("play_pause"), R"("play_pause")");
  EXPECT_EQ(qn::json::script_string_literal("a\xE2\x80\xA8" "b\xE2\x80\xA9" "c"), R"("a\u2028b\u2029c")");
  EXPECT_EQ(qn::json::script_string_literal("\"); alert(1); (\""), R"("\"); alert(1); (\"")");
  EXPECT_EQ(qn::json::script_string_literal("x\\\n"), R"("x\\\n")");
}

TEST(JsonWrite, WhatIsWrittenReadsBackTheSame) {
  ordered o;
  o["s"] = "\x01 \"q\" \\ é \xE2\x80\xA8";
  // Both integer limits lie beyond 2^53, so a path through double would change them.
  o["i"] = INT64_MIN;
  o["u"] = UINT64_MAX;
  o["f"] = 0.1;
  auto back = qn::json::parse(qn::json::write_pretty(o));
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ((*back)["s"], o["s"]);
  EXPECT_EQ((*back)["i"].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ((*back)["u"].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ((*back)["f"].get<double>(), 0.1);
}

}  // namespace
