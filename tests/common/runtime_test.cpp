#include "common/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>

#include "common/error.h"
#include "common/fatal.h"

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
