// Many file requests, page loads, confirmations, activations and status
// reads at once, as the blocking pool, the runtime and the main thread make
// them. Run under ThreadSanitizer in the thread-sanitizer build.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_support/temp_dir.h"
#include "web_updates/bundle_fixture.h"
#include "web_updates/web.h"

namespace qn {
namespace {

TEST(WebConcurrency, DecisionsStayConsistentUnderLoad) {
  test::TempDir tmp;
  const auto root = tmp.path() / "web";
  for (const char* v : {"11", "12", "13"}) test::make_bundle(root, v);
  Web web(root, "10", Saved{"11", std::nullopt, false, 0, {}});

  testing::internal::CaptureStderr();  // refusal lines
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto b = web.bundle(i % 5 == t % 5);
        if (b) {
          // Whatever was handed out stays whole while it is used.
          EXPECT_TRUE(b->files.contains(std::string_view("/index.html")));
          EXPECT_TRUE(b->version == "11" || b->version == "12" || b->version == "13") << b->version;
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      (void)web.ready();
      (void)web.status();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      (void)web.activate(i % 2 ? "12" : "13");
      if (i % 10 == 0) web.prune();
    }
    web.mark_bad("12", "/index.html: gone");
  });
  for (std::size_t i = 0; i + 1 < threads.size(); ++i) {
    if (i == 6) stop = true;
    threads[i].join();
  }
  stop = true;
  threads.back().join();
  testing::internal::GetCapturedStderr();

  const auto saved = web.saved();
  EXPECT_NE(saved.active, std::optional<std::string>("12"));
  EXPECT_EQ(std::count(saved.bad.begin(), saved.bad.end(), "12"), 1);
  EXPECT_EQ(parse_saved_state(test::read_text(root / "state.json")), saved);
  web.set_main_window_hidden(true);
  EXPECT_TRUE(web.status().hidden);
}

}  // namespace
}  // namespace qn
