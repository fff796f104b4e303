#pragma once
// A MainThread for tests: posted work waits in a queue until the test runs
// it, so a test can wait for what other threads hand to the main thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/main_thread.h"

namespace qn::test {

class QueuedMainThread final : public MainThread {
 public:
  void post(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    ready_.notify_one();
  }
  [[nodiscard]] bool is_current() const override { return std::this_thread::get_id() == owner_; }

  // Runs the oldest posted work; false when none came within `timeout`.
  bool run_one(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      if (!ready_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return false;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
    return true;
  }

 private:
  std::thread::id owner_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace qn::test
