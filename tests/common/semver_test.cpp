/*
 * Drives the version parser with texts it must take and texts it must refuse, then compares parsed
 * versions pairwise. Accepted texts must print back unchanged, so parsing may not lose or
 * normalise anything. Ordering by compare_precedence is tested apart from plain equality, because
 * the two treat build metadata differently.
 */
#include "common/semver.h"

#include <gtest/gtest.h>

namespace {

TEST(SemVer, ParsesAndPrintsValidVersions) {
  // The last text has 2^64 - 1 as its major number, the largest value that 64 bits hold.
  for (const char* text : {"0.2.5", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
                           "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "18446744073709551615.0.0"}) {
    auto v = qn::SemVer::parse(text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error().text;
    EXPECT_EQ(v->to_string(), text);
  }
  auto v = qn::SemVer::parse("0.2.5");
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 5u);
  EXPECT_TRUE(v->pre.empty());
  EXPECT_TRUE(v->build.empty());
}

TEST(SemVer, RefusesMalformedVersions) {
  // These cover missing or extra parts, leading zeros, empty identifiers, a character outside
  // letters, digits and hyphen, stray spaces and signs. 18446744073709551616 is 2^64, one more
  // than fits.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-",
                           "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ",
                           "18446744073709551616.0.0", "-1.2.3", "1.-2.3"}) {
    EXPECT_FALSE(qn::SemVer::parse(text).ok()) << "accepted '" << text << "'";
  }
}

// In the list, alpha.1 < alpha.beta because numbers rank below words, beta.2 < beta.11 because
// numbers compare by value, and 1.0.0-rc.1 < 1.0.0 because a pre-release comes before its release.
TEST(SemVer, PrecedenceFollowsTheRules) {
  // Each version ranks strictly below the next.
  const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",            "1.1.0",         "2.0.0-0",          "2.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = *qn::SemVer::parse(ordered[i]);
    auto b = *qn::SemVer::parse(ordered[i + 1]);
    EXPECT_EQ(qn::compare_precedence(a, b), std::strong_ordering::less) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_EQ(qn::compare_precedence(b, a), std::strong_ordering::greater);
  }
  // Build metadata has no say in precedence, yet it still makes two versions unequal.
  EXPECT_EQ(qn::compare_precedence(*qn::SemVer::parse("1.0.0+a"), *qn::SemVer::parse("1.0.0+b")),
            std::strong_ordering::equal);
  EXPECT_NE(*qn::SemVer::parse("1.0.0+a"), *qn::SemVer::parse("1.0.0+b"));
  // Numeric identifiers beyond 64 bits still compare by value.
  EXPECT_EQ(qn::compare_precedence(*qn::SemVer::parse("1.0.0-99999999999999999999"),
                                   *qn::SemVer::parse("1.0.0-100000000000000000000")),
            std::strong_ordering::less);
}

}  // namespace
