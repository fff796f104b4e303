#include "common/blocking_pool.h"

#include <exception>

#include "common/fatal.h"

namespace qn {

namespace {

BlockingPool::Options checked(BlockingPool::Options options) {
  if (options.max_threads == 0) options.max_threads = 1;
  return options;
}

}  // namespace

BlockingPool::BlockingPool(Options options) : options_(checked(options)) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::submit(std::unique_ptr<JobBase> job) {
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      lock.unlock();
      job.reset();  // dropped outside the lock: its destructor may answer someone
      return;
    }
    ended.swap(finished_);
    queue_.push_back(std::move(job));
    // An idle thread for every waiting job, or a new thread while under the
    // bound: a job never waits behind another one's work.
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
    } else if (running_.size() < options_.max_threads) {
      std::thread t([this] { work(); });
      const auto id = t.get_id();
      running_.emplace(id, std::move(t));
    }
  }
  for (auto& t : ended) t.join();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, options_.keep_alive, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
    }
    if (stopping_ || queue_.empty()) break;
    std::unique_ptr<JobBase> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job->run();
    } catch (...) {
      report_escaped_exception(std::current_exception(), "blocking job");
    }
    job.reset();
    lock.lock();
  }
  // Handed over to be joined by the next submit or by stop(); after stop()
  // has taken every handle there is nothing left to hand over.
  if (auto it = running_.find(std::this_thread::get_id()); it != running_.end()) {
    finished_.push_back(std::move(it->second));
    running_.erase(it);
  }
}

void BlockingPool::stop() {
  std::deque<std::unique_ptr<JobBase>> dropped;
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    all.swap(finished_);
    for (auto& [id, t] : running_) all.push_back(std::move(t));
    running_.clear();
    wake_.notify_all();
  }
  dropped.clear();
  for (auto& t : all) {
    // A job that stops the pool cannot wait for its own thread.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

}  // namespace qn
