// The bound on the way out: a process whose end is stuck still ends at the
// deadline, with the code it was ending with, and says why.

#include "common/end_deadline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

namespace qn {
namespace {

TEST(EndDeadline, AStuckEndStillEndsWithItsCodeAndANote) {
  // A fresh process for the child (fork and exec): it starts a thread, which
  // a fork of this threaded one may not.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        end_process_after(std::chrono::milliseconds(100), 7, "stuck on the way out");
        for (;;) ::pause();  // the end that never comes by itself
      },
      ::testing::ExitedWithCode(7), "^stuck on the way out\n$");
}

}  // namespace
}  // namespace qn
