/*
 * Exercises reading a channel record, choosing the address it comes from, and comparing a minimum
 * version with the program's own. Record cases start from one valid text and change a single spot
 * in it, apart from bodies that are no record at all. Address cases put a value into the
 * environment variable for one pass of the loop and ask again. Error texts are compared by their
 * beginning, so the tail of a message may change without breaking a test.
 */
#include "web_updates/channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"

namespace {

const std::string kGood =
    R"({"version":"17","url":"bundles/17.tar.gz","size":5242880,"sha256":"ab","signature":"cw==","minDesktop":"0.2.5"})";

// Swaps the first occurrence of `from`, which must be in kGood: otherwise find gives npos and
// replace throws std::out_of_range. Replacing "{" only reaches the opening brace, so the new text
// has to bring its own "{".
std::string with(const std::string& from, const std::string& to) {
  std::string s = kGood;
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST(ChannelRecord, ReadsTheSixKeysStrictly) {
  // Surrounding white space and unknown keys, nested ones included, must not disturb the six that
  // are read.
  auto c = qn::read_channel(" \n" + with("{", R"({"extra":[1,{"a":2}],"notes":null,)") + "\n");
  ASSERT_TRUE(c.ok()) << c.error().text;
  EXPECT_EQ(c->version, "17");
  EXPECT_EQ(c->url, "bundles/17.tar.gz");
  EXPECT_EQ(c->size, 5242880u);
  EXPECT_EQ(c->sha256, "ab");
  EXPECT_EQ(c->signature, "cw==");
  EXPECT_EQ(c->min_desktop, "0.2.5");
  EXPECT_TRUE(qn::read_channel(with(R"("17")", R"("")")).ok());  // values are the check's to judge
  EXPECT_TRUE(qn::read_channel(with("5242880", "0")).ok());
  // This is 2^64 - 1, the largest size that fits; the refused case below is one more.
  EXPECT_TRUE(qn::read_channel(with("5242880", "18446744073709551615")).ok());

  struct Case {
    const char* name;
    std::string body;
    // An empty start matches every message, so those cases check only that the body is refused.
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"no signature", with(R"("signature":"cw==",)", ""), "missing field `signature`"},
      {"url twice", with("{", R"({"url":"x",)"), "duplicate field `url`"},
      {"size with a fraction", with("5242880", "5242880.0"), "field `size`: invalid type"},
      {"negative size", with("5242880", "-1"), "field `size`: invalid"},
      {"size as a string", with("5242880", R"("5242880")"), "field `size`: invalid type"},
      {"size beyond 64 bits", with("5242880", "18446744073709551616"), "field `size`: invalid"},
      {"version as a number", with(R"("17")", "17"), "field `version`: invalid type"},
      {"not an object", "[]", "invalid type"},
      {"trailing text", kGood + "x", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    auto r = qn::read_channel(c.body);
    ASSERT_FALSE(r.ok()) << c.name;
    // With position 0, rfind tries that one place only, which makes this a starts-with test.
    EXPECT_EQ(r.error().text.rfind(c.error_start, 0), 0u) << c.name << ": " << r.error().text;
  }
}

TEST(ChannelAddress, TakesTheOverrideOnlyWhenSafe) {
  const std::string def = "https://media.example/desktop/web/channel-v1.json";
  {
    qn::test::ScopedEnv unset("QN_DESKTOP_WEB_CHANNEL", std::nullopt);
    auto u = qn::channel_url(def);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->href(), def);
  }
  const std::string must = "QN_DESKTOP_WEB_CHANNEL must be https, or http on this computer";
  struct Case {
    const char* value;
    std::optional<std::string> href;  // none: refused
    std::string error_start;
  };
  // Only the exact loopback hosts may use http: a host that merely begins with "localhost" or lies
  // in a private network is refused. LOCALHOST passes and comes back in lower case.
  const std::vector<Case> cases = {
      {"http://localhost:8080/c.json", "http://localhost:8080/c.json", ""},
      {"http://127.0.0.1/c.json", "http://127.0.0.1/c.json", ""},
      {"http://[::1]:9000/c.json", "http://[::1]:9000/c.json", ""},
      {"http://LOCALHOST/c.json", "http://localhost/c.json", ""},
      {"https://cdn.example/c.json", "https://cdn.example/c.json", ""},
      {"http://192.168.1.5/c.json", std::nullopt, must},
      {"http://localhost.evil.example/c.json", std::nullopt, must},
      {"ftp://localhost/c.json", std::nullopt, must},
      {"", std::nullopt, "QN_DESKTOP_WEB_CHANNEL: "},
      {"channel.json", std::nullopt, "QN_DESKTOP_WEB_CHANNEL: "},
  };
  for (const Case& c : cases) {
    qn::test::ScopedEnv env("QN_DESKTOP_WEB_CHANNEL", c.value);
    auto u = qn::channel_url(def);
    if (c.href) {
      ASSERT_TRUE(u.ok()) << c.value << ": " << u.error().text;
      EXPECT_EQ(u->href(), *c.href);
    } else {
      ASSERT_FALSE(u.ok()) << c.value;
      EXPECT_EQ(u.error().text.rfind(c.error_start, 0), 0u) << c.value << ": " << u.error().text;
      // A parsed but refused address must give exactly this sentence; for values that are no full
      // address only the prefix is fixed.
      if (c.error_start == must) {
        EXPECT_EQ(u.error().text, must);
      }
    }
  }
}

TEST(DesktopSatisfies, NeedsThreeNumbersNotAboveTheProgram) {
  const qn::SemVer program{0, 2, 5, {}, {}};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.2.5", true},    {"0.2.4", true},   {"0.1.99", true}, {"0.0.0", true},  {" 0.2.5 \n", true},
      {"0.2.5.", true},   {"0.2.5.x", true}, {"+0.+2.+5", true}, {"0.2.6", false}, {"0.3.0", false},
      {"1.0.0", false},   {"0.2", false},    {"0.2.5.1", false}, {"0.2.5-beta", false}, {"v0.2.5", false},
      {"", false},        {"0..2.5", false}, {"0.2.18446744073709551616", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(qn::desktop_satisfies(program, text), want) << text;
}

}  // namespace
