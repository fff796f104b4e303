#include "common/memory_trim.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records when each trim ran.
struct Trims {
  std::mutex mutex;
  std::vector<Clock::time_point> at;
  qn::MemoryTrim::Trim fn() {
    return [this] {
      std::lock_guard lock(mutex);
      at.push_back(Clock::now());
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return at.size();
  }
  // Waits up to 10 s for `n` trims.
  bool reach(std::size_t n) {
    for (int i = 0; i < 2000 && count() < n; ++i) std::this_thread::sleep_for(5ms);
    return count() >= n;
  }
};

// A burst of large blocks gives one trim, a quiet spell after the last of
// them; small blocks never start one; the next large block starts the next.
TEST(MemoryTrim, OneTrimAQuietSpellAfterTheLastLargeBlock) {
  qn::Runtime rt({.workers = 1, .blocking = 1});
  Trims trims;
  constexpr auto kQuiet = 100ms;
  qn::MemoryTrim trim(rt, kQuiet, trims.fn());

  for (int i = 0; i < 50; ++i) trim.note(qn::MemoryTrim::kLargeBlock - 1);
  Clock::time_point last;
  for (int i = 0; i < 5; ++i) {
    trim.note(std::size_t{1} << 20);
    last = Clock::now();
    std::this_thread::sleep_for(kQuiet / 4);
  }
  ASSERT_TRUE(trims.reach(1));
  EXPECT_GE(trims.at[0] - last, kQuiet);
  std::this_thread::sleep_for(3 * kQuiet);
  EXPECT_EQ(trims.count(), 1u);

  trim.note(qn::MemoryTrim::kLargeBlock);
  EXPECT_TRUE(trims.reach(2));
}

// The real trim: megabyte blocks freed after a burst stay with the allocator
// (their pages resident) until the trim gives them back.
TEST(MemoryTrim, GivesBackThePagesOfFreedBlocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its pages by its own rules";
#endif
  auto resident = [] {
    long pages = 0, rss = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr || std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = -1;
    if (f != nullptr) std::fclose(f);
    return rss * 4096;
  };
  // As after the blocks the program has seen (the allocator raises both by
  // itself): megabyte blocks come from the heap, and a free leaves the
  // heap's top where it is.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::vector<std::string> burst;
  for (int i = 0; i < 32; ++i) burst.emplace_back(std::size_t{1} << 20, 'b');
  std::string keep(64, 'k');  // holds the heap's top, as live blocks do
  burst.clear();
  burst.shrink_to_fit();
  const long kept = resident();
  qn::give_back_free_memory();
  EXPECT_GT(kept - resident(), 8L << 20) << "kept " << kept << " bytes";
}

}  // namespace
