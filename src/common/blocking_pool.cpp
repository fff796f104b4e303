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

BlockingPool::BlockingPool(Options options) : shared_(std::make_shared<Shared>(checked(options))) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::submit(std::unique_ptr<JobBase> job) {
  Shared& s = *shared_;
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(s.mutex);
    if (s.stopping) {
      lock.unlock();
      job.reset();  // dropped outside the lock: its destructor may answer someone
      return;
    }
    ended.swap(s.finished);
    s.queue.push_back(std::move(job));
    // An idle thread for every waiting job, or a new thread while under the
    // bound: a job never waits behind another one's work.
    if (s.idle >= s.queue.size()) {
      s.wake.notify_one();
    } else if (s.running.size() < s.options.max_threads) {
      std::thread t([shared = shared_] { work(shared); });
      const auto id = t.get_id();
      s.running.emplace(id, std::move(t));
    }
  }
  for (auto& t : ended) t.join();
}

void BlockingPool::work(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  std::unique_lock lock(s.mutex);
  for (;;) {
    while (s.queue.empty() && !s.stopping) {
      ++s.idle;
      const bool woken = s.wake.wait_for(lock, s.options.keep_alive, [&s] { return !s.queue.empty() || s.stopping; });
      --s.idle;
      if (!woken) break;
    }
    if (s.stopping || s.queue.empty()) break;
    std::unique_ptr<JobBase> job = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    try {
      job->run();
    } catch (...) {
      report_escaped_exception(std::current_exception(), "blocking job");
    }
    job.reset();
    lock.lock();
  }
  // Handed over to be joined by the next submit or by stop(); a thread that
  // stop() gave up on has no handle left to hand over.
  if (auto it = s.running.find(std::this_thread::get_id()); it != s.running.end()) {
    s.finished.push_back(std::move(it->second));
    s.running.erase(it);
    s.ended.notify_all();
  }
}

std::size_t BlockingPool::stop() {
  Shared& s = *shared_;
  std::deque<std::unique_ptr<JobBase>> dropped;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    dropped.swap(s.queue);
    s.wake.notify_all();
  }
  dropped.clear();

  std::vector<std::thread> done;
  std::vector<std::thread> stuck;
  {
    std::unique_lock lock(s.mutex);
    // A job that stops the pool cannot wait for its own thread.
    const auto self = std::this_thread::get_id();
    auto others_running = [&s, self] { return s.running.size() - (s.running.contains(self) ? 1 : 0); };
    s.ended.wait_for(lock, s.options.stop_grace, [&] { return others_running() == 0; });
    done.swap(s.finished);
    for (auto& [id, t] : s.running) stuck.push_back(std::move(t));
    s.running.clear();
  }
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
  // The calling job's own thread is not left behind: it ends when it returns.
  const auto self = std::this_thread::get_id();
  std::size_t left = 0;
  for (auto& t : stuck) {
    if (t.get_id() != self) ++left;
    if (t.joinable()) t.detach();
  }
  return left;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running.size();
}

}  // namespace qn
