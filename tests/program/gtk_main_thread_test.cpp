// The main-thread seam over GLib: work runs on the loop's thread, after the
// post returns, in the order it was posted, from any thread.
#include <gtest/gtest.h>
#include <glib.h>

#include <thread>
#include <vector>

#include "platform/gtk/gtk_main_thread.h"

namespace qn {
namespace {

TEST(GtkMainThread, RunsLaterInPostingOrderOnTheLoopThread) {
  GtkMainThread main_thread;
  EXPECT_TRUE(main_thread.is_current());
  std::vector<int> ran;
  std::vector<bool> on_main;
  auto record = [&](int n) {
    ran.push_back(n);
    on_main.push_back(main_thread.is_current());
  };
  main_thread.post([&] {
    record(1);
    main_thread.post([&] { record(4); });  // posted from inside: after what waits already
  });
  main_thread.post([&] { record(2); });
  std::thread worker([&] {
    EXPECT_FALSE(main_thread.is_current());
    main_thread.post([&] { record(3); });
  });
  worker.join();
  EXPECT_TRUE(ran.empty());  // nothing ran inside post()

  const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (ran.size() < 4 && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(on_main, std::vector<bool>(4, true));
}

}  // namespace
}  // namespace qn
