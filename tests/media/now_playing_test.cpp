/*
 * Turns JSON texts into a NowPlaying through read_now_playing and compares the fields, or the
 * exact error text, with fixed values. Most tests go through the read() helper, which parses into
 * plain json first; the last one passes an ordered_json straight to the reader. Two input shapes
 * are covered: an object with named keys, and an array whose elements are taken by position.
 * Success is asserted before a field is read, and failure before the error text is read.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "media/now_playing.h"

namespace qn {
namespace {

using nlohmann::json;

// The input must be well-formed JSON: json::parse throws on bad syntax, so such a text would never
// reach the reader.
Result<NowPlaying> read(std::string_view text) { return read_now_playing(json::parse(text)); }

TEST(NowPlayingReader, ObjectWithTheRequiredKeysOnly) {
  auto r = read(R"({"title":"T","artist":"A","paused":false})");
  ASSERT_TRUE(r) << r.error().text;
  NowPlaying want;
  want.title = "T";
  want.artist = "A";
  EXPECT_EQ(*r, want);
  // The comparison above uses a default-built NowPlaying, so it would hold with either default.
  // This line pins that a missing share reads as true.
  EXPECT_TRUE(r->share);
}

TEST(NowPlayingReader, ObjectWithEveryFieldKeepsValuesAsReceived) {
  // The unknown keys "extra" and "Title" are ignored whatever their type: "Title" differs from
  // "title" in case, so its 5 causes no type error. Blanks, an empty title and negative times pass
  // unchanged.
  auto r = read(R"({"duration":200,"position":30,"share":false,"paused":true,"endsAt":-1,"startedAt":-5,
                    "trackUrl":"https://t","coverUrl":"https://c","artist":"  A ","title":"","extra":[1,{}],
                    "Title":5})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->title, "");
  EXPECT_EQ(r->artist, "  A ");
  EXPECT_EQ(r->cover_url, "https://c");
  EXPECT_EQ(r->track_url, "https://t");
  EXPECT_EQ(r->started_at, -5);
  EXPECT_EQ(r->ends_at, -1);
  EXPECT_TRUE(r->paused);
  EXPECT_FALSE(r->share);
  EXPECT_EQ(r->position, 30.0);
  EXPECT_EQ(r->duration, 200.0);
}

TEST(NowPlayingReader, NullMeansNoneOnlyInOptionalFields) {
  auto r = read(R"({"title":"T","artist":"A","paused":false,"coverUrl":null,"trackUrl":null,
                    "startedAt":null,"endsAt":null,"position":null,"duration":null})");
  ASSERT_TRUE(r) << r.error().text;
  // Each operand tests presence, not value, so a stored 0 would fail here too.
  EXPECT_FALSE(r->cover_url || r->track_url || r->started_at || r->ends_at || r->position || r->duration);
}

TEST(NowPlayingReader, RefusalTexts) {
  struct Case {
    const char* input;
    const char* text;
  };
  // Texts must match exactly. With title 1 and artist 2, artist sorts first, so the message names
  // 2 although title was written first and paused is missing. 9223372036854775808 is one above the
  // largest int64, so it is an invalid value, while 1.5 is an invalid type.
  const Case cases[] = {
      {R"({"artist":"A"})", "missing field `title`"},
      {R"({"title":"T"})", "missing field `artist`"},
      {R"({"title":"T","artist":"A"})", "missing field `paused`"},
      {R"({"TITLE":"T","artist":"A","paused":true})", "missing field `title`"},
      // Members are looked at in key order, before the missing keys.
      {R"({"title":1,"artist":2})", "invalid type: integer `2`, expected a string"},
      {R"({"title":"T","artist":"A","paused":true,"share":null})", "invalid type: unit value, expected a boolean"},
      {R"({"title":"T","artist":"A","paused":null})", "invalid type: unit value, expected a boolean"},
      {R"({"title":"T","artist":"A","paused":false,"startedAt":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"title":"T","artist":"A","paused":false,"endsAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"title":"T","artist":"A","paused":false,"position":"3"})", "invalid type: string \"3\", expected f64"},
      {R"({"title":"T","artist":"A","paused":false,"coverUrl":true})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"title":"T","artist":"A","paused":false,"trackUrl":{}})", "invalid type: map, expected a string"},
      {R"("T")", "invalid type: string \"T\", expected struct NowPlaying"},
      {"null", "invalid type: unit value, expected struct NowPlaying"},
      {"7", "invalid type: integer `7`, expected struct NowPlaying"},
      {R"(["T","A",null,null,null,null])", "invalid length 6, expected struct NowPlaying with 10 elements"},
      {R"([])", "invalid length 0, expected struct NowPlaying with 10 elements"},
      {R"(["T","A",null,null,null,null,false,true,1,2,3])", "invalid length 11, expected fewer elements in array"},
      // An element is tested before the length.
      {R"(["T",[],null])", "invalid type: sequence, expected a string"},
      {R"(["T","A",null,null,null,null,false,null])", "invalid type: unit value, expected a boolean"},
  };
  for (const Case& c : cases) {
    auto r = read(c.input);
    // Stops at the first accepted input, since a success holds no error to compare.
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().text, c.text) << c.input;
  }
}

// The order is title, artist, cover, track, start, end, paused, share, position, duration. Seven
// elements are enough: what follows paused may be left off, and share is then true. Six are
// refused in the table above.
TEST(NowPlayingReader, ArrayForm) {
  auto seven = read(R"(["T","A","https://c",null,10,20,true])");
  ASSERT_TRUE(seven) << seven.error().text;
  EXPECT_TRUE(seven->share);
  EXPECT_TRUE(seven->paused);
  EXPECT_EQ(seven->cover_url, "https://c");
  EXPECT_EQ(seven->started_at, 10);
  EXPECT_EQ(seven->ends_at, 20);
  EXPECT_FALSE(seven->position);

  auto nine = read(R"(["T","A",null,null,null,null,false,false,12.5])");
  ASSERT_TRUE(nine) << nine.error().text;
  EXPECT_FALSE(nine->share);
  EXPECT_EQ(nine->position, 12.5);
  EXPECT_FALSE(nine->duration);

  auto ten = read(R"(["T","A",null,null,null,null,false,true,1,0])");
  ASSERT_TRUE(ten) << ten.error().text;
  // A duration of 0 is a present value, unlike the empty one of the nine-element array.
  EXPECT_EQ(ten->duration, 0.0);
}

TEST(NowPlayingReader, OrderedInputReadsInKeyOrder) {
  // The command table holds arguments in their arrival order; the reader
  // still reports the first failing member by key order.
  nlohmann::ordered_json o = nlohmann::ordered_json::parse(R"({"title":1,"artist":2,"paused":false})");
  // read() is bypassed because plain json sorts its keys while parsing, which would lose the
  // arrival order under test.
  auto r = read_now_playing(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "invalid type: integer `2`, expected a string");
}

}  // namespace
}  // namespace qn
