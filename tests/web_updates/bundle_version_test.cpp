/*
 * Tables of inputs and expected answers pin down how a bundle version is parsed, ordered and taken
 * out of a JSON record. A version is an unsigned 64-bit decimal number written as text: parsing
 * decides validity, comparison goes by the number, and reading hands the text back unchanged. The
 * tests share no state, so their order does not matter.
 */
#include "web_updates/bundle_version.h"

#include <gtest/gtest.h>

namespace qn {
namespace {

TEST(BundleVersion, ValidityFollowsUnsigned64Decimal) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  // 18446744073709551615 is 2^64 - 1, and one more must be refused, not wrapped to 0. The same
  // maximum with four leading zeros has 24 digits and still passes, so the digit count cannot
  // serve as the overflow check.
  const Case cases[] = {
      {"0", 0},
      {"+5", 5},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"000018446744073709551615", UINT64_MAX},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"++5", std::nullopt},
      {"5.0", std::nullopt},
      {"0x10", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"5 ", std::nullopt},
      {" 5", std::nullopt},
      {"../..", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_bundle_version(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(BundleVersion, IsNewerComparesNumbersOfValidVersions) {
  struct Case {
    std::string_view candidate, current;
    bool newer;
  };
  // An unreadable current version loses to a valid candidate, yet an unreadable candidate does not
  // win even against an unreadable current one.
  const Case cases[] = {
      {"10", "9", true},     // numeric, not text order
      {"9", "10", false},
      {"7", "007", false},   // equal numbers
      {"7", "7", false},
      {"+8", "7", true},
      {"1", "", true},       // empty built-in version
      {"1", "abc", true},
      {"", "1", false},
      {"abc", "", false},
      {"18446744073709551615", "18446744073709551614", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

TEST(BundleVersion, ReadVersionTakesTheStringMemberAsWritten) {
  struct Case {
    std::string_view json;
    std::optional<std::string> version;
  };
  // "0012" keeps its zeros because the text is not normalised, while "1.2" is a proper JSON string
  // that fails as a version.
  const Case cases[] = {
      {R"({"version":"12"})", "12"},
      {" \t\r\n{\"version\":\"+12\", \"other\": [1]}\n ", "+12"},
      {R"({"version":"0012"})", "0012"},
      {R"({"version":12})", std::nullopt},
      {R"({"version":"12"} x)", std::nullopt},
      {R"({"version":"12"}{})", std::nullopt},
      {R"([{"version":"12"}])", std::nullopt},
      {R"({"version":"1.2"})", std::nullopt},
      {R"({"Version":"12"})", std::nullopt},
      {R"({"version":"12"} // note)", std::nullopt},
      {"", std::nullopt},
      {"{\"version\":\"12\"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_version(c.json), c.version) << c.json;
  }
}

}  // namespace
}  // namespace qn
