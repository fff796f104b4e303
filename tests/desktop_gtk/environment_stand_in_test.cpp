#include "platform/gtk/environment_stand_in.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace qn {
namespace {

std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::vector<std::string> entries() {
  std::vector<std::string> all;
  for (char** entry = environ; *entry != nullptr; ++entry) all.emplace_back(*entry);
  return all;
}

struct Case {
  const char* what;
  std::optional<std::string> before;  // none: unset
  std::optional<std::string> stand_in;
  std::optional<std::string> inside;
};

TEST(EnvironmentStandIn, ReadsAsTheStandInWhileItLivesAndAsBeforeAfter) {
  const Case cases[] = {
      {"hidden", "unix:path=/run/bus", std::nullopt, std::nullopt},
      {"replaced", "unix:path=/run/bus", "disabled:", "disabled:"},
      {"empty value hidden", "", std::nullopt, std::nullopt},
      {"unset stays unset when hidden", std::nullopt, std::nullopt, std::nullopt},
      {"unset stays unset when replaced", std::nullopt, "disabled:", std::nullopt},
  };
  const char* name = "QN_STAND_IN_TEST";
  ASSERT_EQ(::setenv("QN_STAND_IN_BEFORE", "b", 1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) {
      ASSERT_EQ(::setenv(name, c.before->c_str(), 1), 0);
    } else {
      ASSERT_EQ(::unsetenv(name), 0);
    }
    ASSERT_EQ(::setenv("QN_STAND_IN_AFTER", "a", 1), 0);
    // The snapshot keeps the order of the entries too, so the later comparison also notices one
    // that was moved.
    const std::vector<std::string> all = entries();
    // getenv points into the environment itself, so comparing pointers tells the original entry
    // from an equal copy.
    const char* entry_before = c.before ? std::getenv(name) : nullptr;
    {
      EnvironmentStandIn stand_in(name, c.stand_in);
      EXPECT_EQ(read_env(name), c.inside);
      EXPECT_EQ(read_env("QN_STAND_IN_BEFORE"), "b");
      EXPECT_EQ(read_env("QN_STAND_IN_AFTER"), "a");
      // Holds for the hidden cases too: the variable reads as unset, yet the list is no shorter.
      EXPECT_EQ(entries().size(), all.size());
      // The list may move under it (setenv of a new variable).
      ASSERT_EQ(::setenv("QN_STAND_IN_NEW", "n", 1), 0);
      EXPECT_EQ(read_env(name), c.inside);
    }
    ASSERT_EQ(::unsetenv("QN_STAND_IN_NEW"), 0);
    EXPECT_EQ(entries(), all);
    // The very entry, not a copy of it.
    EXPECT_EQ(c.before ? std::getenv(name) : nullptr, entry_before);
  }
}

}  // namespace
}  // namespace qn
