#include "web_updates/saved_state.h"

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"
#include "web_updates/bundle_fixture.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

TEST(SavedState, ReadsMembersInAnyOrderWithDefaults) {
  auto s = parse_saved_state(R"({"active":"12"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Saved{"12", std::nullopt, false, 0, {}}));

  s = parse_saved_state(
      " {\"bad\":[\"3\",\"4\"],\"loads\":4294967295,\"extra\":{\"x\":[1,{}]},\"started\":true,"
      "\"previous\":\"+11\",\"active\":null}\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Saved{std::nullopt, "+11", true, 4294967295u, {"3", "4"}}));
}

TEST(SavedState, UnreadableFilesGiveNothing) {
  const char* cases[] = {
      "",
      "[]",
      R"({"active":"12"} x)",
      R"({"active":"12","active":"13"})",
      R"({"extra":{"k":1,"k":2}})",  // a repeat anywhere makes the file unreadable
      R"({"loads":-1})",
      R"({"loads":1.0})",
      R"({"loads":1e3})",
      R"({"loads":4294967296})",
      R"({"loads":"1"})",
      R"({"bad":null})",
      R"({"bad":[1]})",
      R"({"started":null})",
      R"({"started":0})",
      R"({"active":12})",
      // Versions name folders: anything but a version is refused.
      R"({"active":"../.."})",
      R"({"previous":"/etc"})",
      R"({"active":""})",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_saved_state(text)) << text;
}

TEST(SavedState, WritesTheExactLayout) {
  EXPECT_EQ(format_saved_state(Saved{}),
            "{\n  \"active\": null,\n  \"previous\": null,\n  \"started\": false,\n  \"loads\": 0,\n  \"bad\": []\n}");
  EXPECT_EQ(format_saved_state(Saved{"13", "12", true, 2, {"9", "1\"0"}}),
            "{\n  \"active\": \"13\",\n  \"previous\": \"12\",\n  \"started\": true,\n  \"loads\": 2,\n"
            "  \"bad\": [\n    \"9\",\n    \"1\\\"0\"\n  ]\n}");
  const Saved round{"1", std::nullopt, false, 3, {"2"}};
  EXPECT_EQ(parse_saved_state(format_saved_state(round)), round);
}

TEST(SavedState, WriteReplacesTheFileThroughTheTemporary) {
  test::TempDir tmp;
  const auto root = tmp.path() / "deep" / "web";
  write_saved_state(root, Saved{"5", std::nullopt, false, 1, {}});
  EXPECT_EQ(test::read_text(root / "state.json"), format_saved_state(Saved{"5", std::nullopt, false, 1, {}}));
  EXPECT_FALSE(fs::exists(root / "state.json.tmp"));

  // A root that is a file: nothing is written and nothing fails.
  test::write_file(tmp.path() / "file", "x");
  write_saved_state(tmp.path() / "file", Saved{});
  EXPECT_EQ(test::read_text(tmp.path() / "file"), "x");
}

}  // namespace
}  // namespace qn
