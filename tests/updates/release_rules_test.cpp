// The rules of the update manifest that need no server: release order,
// dates, endpoint variables and the version a signature is bound to.

#include <gtest/gtest.h>

#include "updates/package_signature.h"
#include "updates/release_manifest.h"

namespace qn {
namespace {

// Parses a version the test expects to be valid. A failure is recorded and a default SemVer
// returned, so the caller's loop goes on without reading an empty result.
SemVer v(std::string_view text) {
  auto parsed = parse_release_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : SemVer{};
}

// Build metadata breaks ties that precedence leaves: 0.2.5+1 is above 0.2.5, but 0.2.5-rc.1+9
// stays below it. Numeric parts compare as numbers, so +2 is below +10, and sort before letters;
// +01 ranks above +1, and a longer list above its own prefix.
TEST(ReleaseOrder, BuildMetadataCountsAfterPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a <=> b
  } cases[] = {
      {"0.2.6", "0.2.5", 1},
      {"v0.2.6", "0.2.5", 1},
      {"vvv0.2.6", "0.2.6", 0},
      {"0.2.5", "0.2.5", 0},
      {"0.2.4", "0.2.5", -1},
      {"0.2.5+1", "0.2.5", 1},
      {"0.2.5-rc.1", "0.2.5", -1},
      {"0.2.5-rc.1+9", "0.2.5", -1},
      {"0.2.5+2", "0.2.5+10", -1},
      {"0.2.5+01", "0.2.5+1", 1},
      {"0.2.5+1", "0.2.5+a", -1},
      {"0.2.5+a.1", "0.2.5+a", 1},
      {"0.2.5+b", "0.2.5+a", 1},
      {"0.10.0", "0.9.9", 1},
  };
  for (const auto& c : cases) {
    const auto order = compare_releases(v(c.a), v(c.b));
    // Reduced to -1, 0 or 1, so that it can be compared with the table's number and printed on
    // failure.
    const int sign = order < 0 ? -1 : (order > 0 ? 1 : 0);
    EXPECT_EQ(sign, c.order) << c.a << " vs " << c.b;
  }
}

// Leading v's are dropped, but no other character or space is. What remains needs three numbers
// without leading zeros, and a hyphen must be followed by something.
TEST(ReleaseOrder, VersionTextsThatAreNoVersions) {
  for (const char* text : {"", "v", "0.2", "0.2.x", "1.0.0-", "01.0.0", "x0.2.6", " 0.2.6"}) {
    EXPECT_FALSE(parse_release_version(text)) << text;
  }
}

TEST(Rfc3339, Dates) {
  // Second 60 is accepted at 23:59 by the written local time, here with offset -00:30, but refused
  // at 10:00 below. 29 February passes in 2024 and fails in 2025.
  for (const char* good : {"2026-11-02T10:00:00Z", "2026-11-02t10:00:00z", "2026-11-02T10:00:00.123456+07:00",
                           "2024-02-29T23:59:60-00:30", "2026-12-31T00:00:00+23:59"}) {
    EXPECT_TRUE(check_rfc3339(good)) << good;
  }
  for (const char* bad : {"", "2026-11-02", "2026-11-02T10:00:00", "2026-11-02 10:00:00Z", "2026-13-02T10:00:00Z",
                          "2025-02-29T10:00:00Z", "2026-11-02T24:00:00Z", "2026-11-02T10:60:00Z",
                          "2026-11-02T10:00:60Z", "2026-11-02T10:00:00.Z", "2026-11-02T10:00:00+7:00",
                          "2026-11-02T10:00:00Zx", "Mon, 02 Nov 2026 10:00:00 GMT"}) {
    EXPECT_FALSE(check_rfc3339(bad)) << bad;
  }
}

TEST(Endpoint, VariablesAreFilledEncodedFormsFirst) {
  // The version holds a plus sign and a two-byte UTF-8 letter, which must come out as %2B and
  // %C3%A9 in the path and the query alike.
  const EndpointValues values{"0.2.5+b\xC3\xA9", "linux", "x86_64", "run"};
  EXPECT_EQ(expand_endpoint("https://m.example/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}?v={{current_version}}", values),
            "https://m.example/linux/x86_64/run/0.2.5%2Bb%C3%A9?v=0.2.5%2Bb%C3%A9");
  // Braces may arrive percent-encoded, so this spelling of a variable has to be filled as well.
  EXPECT_EQ(expand_endpoint("https://m.example/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D", values),
            "https://m.example/linux-x86_64");
  EXPECT_EQ(expand_endpoint("https://m.example/desktop/releases/channel-v1.json", values),
            "https://m.example/desktop/releases/channel-v1.json");
}

TEST(PlatformKeys, KindFirstThenWithout) {
  // The more specific key comes first, so it wins when a manifest has both. An empty kind gives a
  // single key without a trailing hyphen.
  EXPECT_EQ(platform_keys("linux", "x86_64", "run"), (std::vector<std::string>{"linux-x86_64-run", "linux-x86_64"}));
  EXPECT_EQ(platform_keys("linux", "aarch64", ""), (std::vector<std::string>{"linux-aarch64"}));
}

TEST(VersionBinding, TrustedComments) {
  const std::string mismatch =
      "The update was signed for version 0.2.7 but the update endpoint announced version 0.2.6. The endpoint "
      "response may have been tampered with to force installing a different release.";
  struct Case {
    const char* comment;
    const char* release;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"timestamp:1700000000\tfile:installer.run", "0.2.6", nullptr},
      {"timestamp:1700000000\tfile:installer.run\tversion:0.2.6", "0.2.6", nullptr},
      {"version:v0.2.6", "0.2.6", nullptr},
      {"version:0.2.6+build.1", "0.2.6+build.1", nullptr},
      {"timestamp:1\tversion:0.2.7", "0.2.6", mismatch.c_str()},
      {"version:0.2.6+1", "0.2.6", "The update was signed for version 0.2.6+1"},
      {"version:0.2.6\tversion:0.2.7", "0.2.6", nullptr},
      {"xversion:0.2.7", "0.2.6", nullptr},
      {"version:latest", "0.2.6", "The update was signed for version latest"},
      {"version:", "0.2.6", "The update was signed for version  but"},
  };
  for (const auto& c : cases) {
    Status s = check_version_binding(c.comment, c.release);
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << c.comment << ": " << s.error().text;
    } else {
      ASSERT_FALSE(s) << c.comment;
      EXPECT_EQ(s.error().text.rfind(c.error, 0), 0u) << s.error().text;
    }
  }
}

}  // namespace
}  // namespace qn
