/*
 * Feeds JSON texts to the record readers and checks the values they store and the wording of their
 * refusals. A table made with field and required ties keys to variables. read_object takes the
 * text itself and can say where an error lies, while read_parsed_object takes a value that is
 * already parsed and gives the message alone. The first tests share Rec through read_rec, and a
 * new Rec is needed for each independent read because a key the document lacks leaves its variable
 * untouched. The last tests cover parse, which refuses repeated keys at any depth, and describe,
 * which words the values named in errors.
 */
#include "common/json_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using qn::json::field;
using qn::json::required;

// A record with one field of every kind the readers take.
struct Rec {
  // The defaults of the text and the integers are neither empty nor zero, so a read that wrongly
  // reset a missing field would be noticed.
  std::string text = "dflt";
  std::int64_t i64 = 7;
  std::uint64_t u64 = 8;
  std::uint32_t u32 = 9;
  bool flag = false;
  // The optional members accept null and stay empty, whereas null for a plain member such as flag
  // is a type error.
  std::optional<bool> opt_flag;
  std::optional<std::string> opt_text;
  std::optional<std::int64_t> opt_i64;
  std::optional<double> real;
  std::vector<std::string> list;
};

// Ties each JSON key to a member of r, so accepted values land there. No key is required, which is
// why "{}" succeeds. The keys are matched exactly: the member opt_flag is read from "optFlag".
qn::Status read_rec(std::string_view text, Rec& r) {
  return qn::json::read_object(text, {field("text", r.text), field("i64", r.i64), field("u64", r.u64),
                                      field("u32", r.u32), field("flag", r.flag), field("optFlag", r.opt_flag),
                                      field("optText", r.opt_text), field("optI64", r.opt_i64),
                                      field("real", r.real), field("list", r.list)});
}

TEST(JsonRead, ReadsEveryKindAndKeepsDefaultsOfMissingKeys) {
  Rec r;
  // The integers sit at the ends of their ranges: the lowest i64 and the highest u64 and u32.
  ASSERT_TRUE(read_rec(R"( {"text":"h\u00e9\n","i64":-9223372036854775808,"u64":18446744073709551615,
      "u32":4294967295,"flag":true,"optFlag":null,"optText":"x","optI64":5,"real":30,
      "list":["a","b"]} )", r));
  EXPECT_EQ(r.text, "h\xC3\xA9\n");
  EXPECT_EQ(r.i64, INT64_MIN);
  EXPECT_EQ(r.u64, UINT64_MAX);
  EXPECT_EQ(r.u32, UINT32_MAX);
  EXPECT_TRUE(r.flag);
  EXPECT_FALSE(r.opt_flag.has_value());
  EXPECT_EQ(r.opt_text, "x");
  EXPECT_EQ(r.opt_i64, 5);
  // A whole number is accepted for a floating-point field, though the reverse is refused: 1.0 is
  // no i64.
  EXPECT_EQ(r.real, 30.0);
  EXPECT_EQ(r.list, (std::vector<std::string>{"a", "b"}));

  Rec z;
  // Minus zero is zero and fits the unsigned fields, while -1 is refused for them.
  ASSERT_TRUE(read_rec(R"({"u64":-0,"u32":-0,"i64":-0})", z));
  EXPECT_EQ(z.u64, 0u);
  EXPECT_EQ(z.u32, 0u);

  Rec d;
  ASSERT_TRUE(read_rec("{}", d));
  EXPECT_EQ(d.text, "dflt");
  EXPECT_EQ(d.i64, 7);
  EXPECT_FALSE(d.opt_text.has_value());
}

TEST(JsonRead, SkipsUnknownMembersWhateverTheyHold) {
  Rec r;
  // Unknown members are skipped with their values, even ones a strict
  // document parse would refuse (a repeated key inside, a key repeated at the
  // top level).
  ASSERT_TRUE(read_rec(R"({"x":{"a":[1,{"b":null}],"a":2},"text":"t","x":[[]],"TEXT":5})", r));
  // "TEXT" counts as unknown because keys are case-sensitive. Had it matched, its value 5 would
  // have failed as a wrong type. The known key lies between two skipped members, so reading must
  // resume properly after a skip.
  EXPECT_EQ(r.text, "t");
}

TEST(JsonRead, RefusesWrongTypesAndRanges) {
  struct Case {
    const char* doc;
    const char* error;  // beginning of the text
  };
  // A number with a fraction or exponent is floating point even when its value is whole, so 1e3 is
  // refused for i64 and shown as 1000.0. 9223372036854775808 still fits 64 unsigned bits and is
  // reported as an integer out of range, but 18446744073709551616 fits no integer type and becomes
  // floating point. Columns point at the last character read: in the first case the final 0 of 1.0
  // is column 10. A repeated key inside a known field's value is reported before the mismatch of
  // type.
  const Case cases[] = {
      {R"({"i64":1.0})", "field `i64`: invalid type: floating point `1.0`, expected i64 at line 1 column 10"},
      {R"({"i64":1e3})", "field `i64`: invalid type: floating point `1000.0`, expected i64"},
      {R"({"i64":"1"})", "field `i64`: invalid type: string \"1\", expected i64"},
      {R"({"i64":null})", "field `i64`: invalid type: unit value, expected i64"},
      {R"({"i64":9223372036854775808})", "field `i64`: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"u64":-1})", "field `u64`: invalid value: integer `-1`, expected u64"},
      {R"({"u64":18446744073709551616})", "field `u64`: invalid type: floating point"},
      {R"({"u32":4294967296})", "field `u32`: invalid value: integer `4294967296`, expected u32"},
      {R"({"u32":-1})", "field `u32`: invalid value: integer `-1`, expected u32"},
      {R"({"u32":1.0})", "field `u32`: invalid type: floating point `1.0`, expected u32"},
      {R"({"u32":"1"})", "field `u32`: invalid type: string \"1\", expected u32"},
      {R"({"text":null})", "field `text`: invalid type: unit value, expected a string"},
      {R"({"text":["a"]})", "field `text`: invalid type: sequence, expected a string"},
      {R"({"flag":null})", "field `flag`: invalid type: unit value, expected a boolean"},
      {R"({"flag":0})", "field `flag`: invalid type: integer `0`, expected a boolean"},
      {R"({"optFlag":"true"})", "field `optFlag`: invalid type: string \"true\", expected a boolean"},
      {R"({"optI64":0.5})", "field `optI64`: invalid type: floating point `0.5`, expected i64"},
      {R"({"real":"1"})", "field `real`: invalid type: string \"1\", expected f64"},
      {R"({"list":null})", "field `list`: invalid type: unit value, expected a sequence"},
      {R"({"list":["a",1]})", "field `list`: invalid type: integer `1`, expected a string"},
      {R"({"list":{"a":1,"a":2}})", "field `list`: duplicate field `a`"},
      {R"({"text":"a","text":"a"})", "duplicate field `text` at line 1 column 18"},
      {"[]", "invalid type: sequence, expected a JSON object"},
      {R"("x")", "invalid type: string \"x\", expected a JSON object"},
      {"null", "invalid type: unit value, expected a JSON object"},
      {"{} x", "parse error at line 1, column 4"},
      {"{}{}", "parse error"},
      {"", "parse error"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"text":"a)", "parse error"},
      {"{\"text\":\"\xC3\"}", "parse error"},  // not UTF-8
      {R"({"text":"\ud800"})", "parse error"},  // lone surrogate
      {"{\"text\":\"a\tb\"}", "parse error"},  // raw control character
      {R"({"text":"a",})", "parse error"},
      {"{'text':1}", "parse error"},
      {"{\"a\":1 /* c */}", "parse error"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so values stored before one refusal cannot reach the next.
    Rec r;
    qn::Status s = read_rec(c.doc, r);
    ASSERT_FALSE(s.ok()) << "accepted " << c.doc;
    // Compares only the beginning, which lets most cases leave out the position.
    EXPECT_TRUE(s.error().text.starts_with(c.error)) << c.doc << "\n  gave " << s.error().text;
  }
}

TEST(JsonRead, ErrorTextsSayWhereOnLaterLines) {
  Rec r;
  qn::Status s = read_rec("{\n  \"text\": \"a\",\n  \"u64\": 1.5\n}", r);
  ASSERT_FALSE(s.ok());
  // Columns start again on each line: after two spaces, the key, the colon and a space, 1.5 fills
  // columns 10 to 12.
  EXPECT_EQ(s.error().text, "field `u64`: invalid type: floating point `1.5`, expected u64 at line 3 column 12");
}

TEST(JsonRead, RequiredFieldsMissingInTableOrder) {
  // These variables are shared by all the reads below and keep what earlier reads stored.
  std::string a, b, c;
  auto read = [&](std::string_view doc) {
    return qn::json::read_object(doc, {required(field("a", a)), required(field("b", b)), field("c", c)});
  };
  EXPECT_TRUE(read(R"({"b":"2","a":"1"})").ok());
  EXPECT_EQ(a, "1");
  // Both required keys are absent, and the one that comes first in the table is named.
  auto s = read(R"({"c":"3"})");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().text.starts_with("missing field `a`")) << s.error().text;
  // b still holds "2" from the first read, yet it is reported missing: what counts is whether this
  // document has the key, not whether the variable has a value.
  s = read(R"({"a":"1","c":"3"})");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().text.starts_with("missing field `b`")) << s.error().text;
}

TEST(JsonRead, ParsedValueFormGivesBareTexts) {
  std::string title;
  bool paused = false, share = true;
  std::optional<std::int64_t> started;
  auto read = [&](const char* doc) {
    // The last argument names the expected type and appears only when the value is not an object
    // at all, as in the final case below.
    return qn::json::read_parsed_object(nlohmann::json::parse(doc),
                                 {required(field("title", title)), required(field("paused", paused)),
                                  field("share", share), field("startedAt", started)},
                                 "struct NowPlaying");
  };
  // "share" and "startedAt" may be absent, and "Title" is an unknown key that is ignored despite
  // its number.
  EXPECT_TRUE(read(R"({"title":"t","paused":false,"Title":1})").ok());
  struct Case {
    const char* doc;
    const char* error;
  };
  // Missing keys are named in table order, so "{}" reports title although paused sorts first. A
  // default does not make null acceptable: "share" may be left out but not set to null.
  const Case cases[] = {
      {R"({"paused":true})", "missing field `title`"},
      {R"({"Title":"t","paused":true})", "missing field `title`"},
      {R"({"title":"t"})", "missing field `paused`"},
      {R"({})", "missing field `title`"},
      {R"({"title":"t","paused":true,"share":null})", "invalid type: unit value, expected a boolean"},
      {R"({"title":"t","paused":true,"startedAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"title":"t","paused":true,"startedAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      // Members are visited in ascending byte order: "paused" before "title".
      {R"({"title":5,"paused":5})", "invalid type: integer `5`, expected a boolean"},
      {R"("x")", "invalid type: string \"x\", expected struct NowPlaying"},
  };
  for (const Case& c : cases) {
    qn::Status s = read(c.doc);
    ASSERT_FALSE(s.ok()) << c.doc;
    // The whole text is compared here, since this form adds neither the field name nor a position.
    EXPECT_EQ(s.error().text, c.error) << c.doc;
  }
}

TEST(JsonParse, WholeDocumentsWithRepeatedKeysAtAnyDepthAreRefused) {
  auto v = qn::json::parse(R"( [1, -2, 1.5, "s", {"a": {"b": [true, null]}}] )");
  ASSERT_TRUE(v.ok()) << v.error().text;
  EXPECT_EQ((*v)[4]["a"]["b"][0], true);
  // The sign does not turn a whole number into floating point.
  EXPECT_TRUE((*v)[1].is_number_integer());
  // The repeated key is at the top level, in an object inside an array's object, and in an array
  // under a sibling member.
  for (const char* doc : {R"({"a":1,"a":1})", R"([{"x":{"a":1,"a":2}}])", R"({"a":{},"b":[{"c":1,"c":1}]})"}) {
    auto r = qn::json::parse(doc);
    ASSERT_FALSE(r.ok()) << doc;
    EXPECT_TRUE(r.error().text.starts_with("duplicate field `")) << r.error().text;
  }
  // Only one document may be present; a second one after it is refused, not ignored.
  EXPECT_FALSE(qn::json::parse("[] []").ok());
  EXPECT_FALSE(qn::json::parse("[1,]").ok());
  // The root may be a bare number, and the four JSON whitespace characters are allowed around it.
  EXPECT_TRUE(qn::json::parse("\t\r\n 0 \n").ok());
}

TEST(JsonDescribe, NamesValuesTheWayErrorTextsDo) {
  // The parsed string holds a real quote, backslash and line feed; describe escapes them again, so
  // the error text stays on one line.
  EXPECT_EQ(qn::json::describe(nlohmann::json::parse("\"a\\\"b\\\\c\\n\"")), R"(string "a\"b\\c\n")");
  EXPECT_EQ(qn::json::describe(nlohmann::json::parse("-5")), "integer `-5`");
  // An object is named by its kind alone, without its contents, whereas numbers, strings and
  // booleans show their value.
  EXPECT_EQ(qn::json::describe(nlohmann::json::parse("{}")), "map");
  EXPECT_EQ(qn::json::describe(nlohmann::json::parse("false")), "boolean `false`");
  EXPECT_EQ(qn::json::invalid_length(6, "struct NowPlaying with 10 elements").text,
            "invalid length 6, expected struct NowPlaying with 10 elements");
}

}  // namespace
