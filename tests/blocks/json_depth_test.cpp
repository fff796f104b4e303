// Every reader of JSON from outside the program, fed documents nested to the
// limit and past it. Past it each refuses the text, at any depth, and none
// of them crashes: a copy or a print of a deep value would overflow the stack.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/json_read.h"
#include "desktop/records.h"
#include "platform/window_state.h"
#include "presence/discord_frame.h"
#include "updates/release_manifest.h"
#include "web_updates/bundle_version.h"
#include "web_updates/channel.h"
#include "web_updates/saved_state.h"

namespace {

// A text that is valid for its reader and holds, under one extra member,
// a value whose arrays bring the document's nesting to `depth`.
struct Reader {
  const char* name;
  std::string head;  // the document up to the deep member's value, at nesting `outer`
  std::string tail;
  std::size_t outer;
  std::function<bool(const std::string&)> accepts;
};

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::vector<Reader> readers() {
  using qn::json::Value;
  return {
      {"json::parse", "{\"deep\":", "}", 1, [](const std::string& t) { return qn::json::parse(t).ok(); }},
      {"IPC message", R"({"s":"x","c":"presence_set","a":{"nowPlaying":{"deep":)", "}}}", 3,
       [](const std::string& t) { return qn::json::parse_ordered(t).ok(); }},
      {"settings.json", R"({"closeToTray":true,"deep":)", "}", 1,
       [](const std::string& t) { return qn::read_settings(t).ok(); }},
      {"install.json", R"({"installId":"pc-1","deep":)", "}", 1,
       [](const std::string& t) { return qn::read_install_record(t).ok(); }},
      {"window state", R"({"x":0,"y":0,"width":1000,"height":700,"maximized":false,"fullscreen":false,"decorated":true,"deep":)", "}", 1,
       [](const std::string& t) { return qn::parse_window_state(t).has_value(); }},
      {"state.json", R"({"active":null,"deep":)", "}", 1,
       [](const std::string& t) { return qn::parse_saved_state(t).has_value(); }},
      {"version.json", R"({"version":"17","deep":)", "}", 1,
       [](const std::string& t) { return qn::read_version(t).has_value(); }},
      {"web channel", R"({"version":"2","url":"b.tgz","size":1,"sha256":"00","signature":"s","minDesktop":"0.1.0","deep":)",
       "}", 1, [](const std::string& t) { return qn::read_channel(t).ok(); }},
      {"Discord frame", R"({"cmd":"DISPATCH","deep":)", "}", 1,
       [](const std::string& t) { return qn::decode_discord_payload(t).ok(); }},
      {"update manifest", R"({"version":"1.0.0","url":"https://a.example/p","signature":"s","deep":)", "}", 1,
       [](const std::string& t) {
         auto parsed = qn::json::parse(t);
         return parsed.ok() && qn::read_release_manifest(*parsed).ok();
       }},
  };
}

TEST(JsonDepth, EveryOutsideReaderTakesTheLimitAndRefusesDeeper) {
  for (const Reader& r : readers()) {
    for (std::size_t depth : {std::size_t{128}, std::size_t{129}, std::size_t{100'000},
                              std::size_t{400'000}}) {
      const std::string text = r.head + nested(depth - r.outer) + r.tail;
      EXPECT_EQ(r.accepts(text), depth <= 128) << r.name << " at depth " << depth;
    }
  }
}

TEST(JsonDepth, RefusalNamesTheBracketThatGoesTooDeep) {
  auto parsed = qn::json::parse("\n " + nested(129));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text, "recursion limit exceeded at line 2 column 130");

  // A record reader says the same, also inside a member it skips.
  auto settings = qn::json::read_object("{\"x\":" + nested(400'000) + "}", {});
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().text, "recursion limit exceeded at line 1 column 133");

  auto ordered = qn::json::parse_ordered(R"({"a":[{"b":)" + nested(126) + "}]}");
  ASSERT_FALSE(ordered);
  EXPECT_EQ(ordered.error().text, "recursion limit exceeded at line 1 column 137");
}

}  // namespace
