#include "common/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.h"
#include "common/fatal.h"
#include "test_support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Coroutine lambdas take what they use as parameters: captures live in the
// closure, which is gone once spawn() returns.

TEST(Runtime, BlockingWorkRunsOffTheRuntimeAndResumesWithItsValue) {
  qn::Runtime rt({.workers = 2, .blocking = 2});
  std::promise<std::pair<int, bool>> done;
  rt.spawn([](qn::Runtime& rt, std::promise<std::pair<int, bool>>& done) -> qn::Task<void> {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    // A result type without a default constructor passes through.
    qn::Result<int> r = co_await rt.blocking([&ran_on] {
      ran_on = std::this_thread::get_id();
      return qn::Result<int>(41);
    });
    done.set_value({r.value() + 1, ran_on != caller});
  }(rt, done));
  auto [value, other_thread] = done.get_future().get();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(other_thread);
}

TEST(Runtime, ExceptionsOfBlockingWorkReachTheTask) {
  qn::Runtime rt;
  std::promise<std::string> done;
  rt.spawn([](qn::Runtime& rt, std::promise<std::string>& done) -> qn::Task<void> {
    try {
      co_await rt.blocking([]() -> int { throw std::runtime_error("disk gone"); });
      done.set_value("no exception");
    } catch (const std::runtime_error& e) {
      done.set_value(e.what());
    }
  }(rt, done));
  EXPECT_EQ(done.get_future().get(), "disk gone");
}

// Blocking jobs that wait for one another finish only when each has a
// thread of its own; a fixed pool smaller than the group would hang here.
TEST(Runtime, EveryBlockingJobInFlightHasAThreadAndIdleThreadsEnd) {
  qn::Runtime rt({.workers = 1, .blocking = 64, .blocking_keep_alive = 100ms});
  constexpr int kJobs = 16;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> finished{0};
  for (int i = 0; i < kJobs; ++i) {
    rt.spawn_blocking([&] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      if (cv.wait_for(lock, 5s, [&] { return started == kJobs; })) ++finished;
    });
  }
  for (int i = 0; i < 500 && finished < kJobs; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished, kJobs);
  EXPECT_LE(rt.blocking_threads(), std::size_t{kJobs});

  // Idle past the keep-alive, the threads end; the next job starts one.
  for (int i = 0; i < 300 && rt.blocking_threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rt.blocking_threads(), 0U);
  std::promise<void> ran;
  rt.spawn_blocking([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Runtime, BeyondTheBoundBlockingJobsQueueAndStopDropsThemUnrun) {
  qn::Runtime rt({.workers = 1, .blocking = 2});
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) {
    rt.spawn_blocking([gate, &ran] {
      gate.wait();
      ++ran;
    });
  }
  // A third job waits for a thread; dropped unrun, it lets go of what it holds.
  auto held = std::make_shared<int>(0);
  rt.spawn_blocking([held, &ran] { ++ran; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rt.blocking_threads(), 2U);
  EXPECT_EQ(ran, 0);
  std::thread stopper([&rt] { rt.stop(); });
  // stop() drops what waits before it joins what runs.
  for (int i = 0; i < 500 && held.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  release.set_value();
  stopper.join();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(held.use_count(), 1);
}

// A read that never ends (a FIFO nobody writes) must not keep the program
// from ending: stop() waits the grace for running jobs, then leaves the
// stuck one behind on its own thread, which may still end later.
TEST(Runtime, StopGivesRunningJobsAGraceAndLeavesAStuckOneBehind) {
  qn::test::TempDir dir;
  const std::string fifo = (dir.path() / "stuck").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto stuck_started = std::make_shared<std::promise<void>>();
  auto stuck_ended = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> quick_ended{false};
  {
    qn::Runtime rt({.workers = 1, .blocking = 4, .blocking_stop_grace = 300ms});
    rt.spawn_blocking([fifo, stuck_started, stuck_ended] {
      stuck_started->set_value();
      const int fd = ::open(fifo.c_str(), O_RDONLY);  // blocks until a writer comes
      if (fd >= 0) ::close(fd);
      *stuck_ended = true;
    });
    stuck_started->get_future().wait();
    std::promise<void> quick_started;
    rt.spawn_blocking([&quick_started, &quick_ended] {
      quick_started.set_value();
      std::this_thread::sleep_for(100ms);
      quick_ended = true;
    });
    quick_started.get_future().wait();
    const auto began = std::chrono::steady_clock::now();
    rt.stop();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(quick_ended) << "a job that ends within the grace is waited for";
    EXPECT_FALSE(*stuck_ended);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
  }
  // The runtime is gone; the job left behind still ends cleanly.
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ::close(writer);
  for (int i = 0; i < 500 && !*stuck_ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*stuck_ended);
}

TEST(Runtime, SleepWaitsAtLeastItsDuration) {
  qn::Runtime rt;
  std::promise<std::chrono::steady_clock::duration> done;
  rt.spawn([](std::promise<std::chrono::steady_clock::duration>& done) -> qn::Task<void> {
    const auto start = std::chrono::steady_clock::now();
    co_await qn::Runtime::sleep(30ms);
    done.set_value(std::chrono::steady_clock::now() - start);
  }(done));
  EXPECT_GE(done.get_future().get(), 30ms);
}

TEST(Runtime, AFailingTaskIsReportedAndTheRuntimeGoesOn) {
  std::mutex m;
  std::vector<std::string> reports;
  auto previous = qn::set_fatal_hook([&](const qn::FatalInfo& info) {
    std::lock_guard lock(m);
    reports.emplace_back(info.message);
  });
  {
    qn::Runtime rt;
    std::promise<void> second;
    rt.spawn([]() -> qn::Task<void> {
      co_await qn::Runtime::sleep(1ms);
      throw std::runtime_error("boom");
    }(), "failing task");
    rt.spawn([](std::promise<void>& second) -> qn::Task<void> {
      co_await qn::Runtime::sleep(20ms);
      second.set_value();
    }(second));
    second.get_future().get();
  }
  qn::set_fatal_hook(previous);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("failing task"), std::string::npos);
  EXPECT_NE(reports[0].find("boom"), std::string::npos);
}

TEST(Runtime, StopCancelsWaitingTasksAndJoins) {
  std::atomic<bool> finished{false};
  qn::Runtime rt;
  rt.spawn([](std::atomic<bool>& finished) -> qn::Task<void> {
    co_await qn::Runtime::sleep(1h);
    finished = true;
  }(finished));
  rt.stop();
  rt.stop();
  EXPECT_FALSE(finished);
}

}  // namespace
