// The audio server's client properties that name the program's streams.

#include "media/mixer_names.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace qn {
namespace {

// Existing properties stay in front, and the name and icon are appended after a space, or without
// one when nothing was there.
TEST(MixerClientProperties, NameAndIconWinOverWhatWasThere) {
  struct Case {
    const char* existing;
    const char* name;
    const char* want;
  };
  // In the last case a quote and a backslash inside the name each gain a backslash, so neither can
  // end the quoted value early.
  const Case cases[] = {
      {"", "QN VARNOLT", "application.name='QN VARNOLT' application.icon_name='com.varnolt.qn.desktop'"},
      {"media.role='music'", "QN VARNOLT",
       "media.role='music' application.name='QN VARNOLT' application.icon_name='com.varnolt.qn.desktop'"},
      {"", "it's \\ odd", "application.name='it\\'s \\\\ odd' application.icon_name='com.varnolt.qn.desktop'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mixer_client_properties(c.existing, c.name, "com.varnolt.qn.desktop"), c.want);
  }
}

TEST(MixerClientProperties, SetForTheProcessAndItsChildren) {
  // The exact match below needs the variable to start without a value, since existing properties
  // would be kept in front. Child processes started later inherit it through the environment.
  test::ScopedEnv env("PULSE_PROP_OVERRIDE", std::nullopt);
  name_audio_streams("QN VARNOLT", "com.varnolt.qn.desktop");
  ASSERT_NE(::getenv("PULSE_PROP_OVERRIDE"), nullptr);
  EXPECT_STREQ(::getenv("PULSE_PROP_OVERRIDE"),
               "application.name='QN VARNOLT' application.icon_name='com.varnolt.qn.desktop'");
}

}  // namespace
}  // namespace qn
