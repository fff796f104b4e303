#pragma once
// The blocking pool: threads for work that waits on the disk or the CPU
// (file requests, unpacking, records). Every job gets a thread while it is
// in flight: an idle thread takes it, else a new thread starts, up to a
// generous bound; only beyond the bound do jobs queue. A thread that stays
// idle for the keep-alive time ends, so a quiet program holds none.
//
// The threads share the pool's bookkeeping rather than the pool object, so
// a job that is still stuck when stop() gives up on it can end later (or
// never) without touching a pool that is gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qn {

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::milliseconds keep_alive{10'000};
    // How long stop() waits for running jobs before it leaves them behind.
    std::chrono::milliseconds stop_grace{1'000};
  };

  BlockingPool() : BlockingPool(Options{}) {}
  explicit BlockingPool(Options options);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `fn` on a pool thread. After stop() the job is dropped (destroyed
  // unrun), which is how a waiting responder learns that no answer comes.
  template <typename F>
  void post(F&& fn) {
    submit(std::make_unique<Job<std::decay_t<F>>>(std::forward<F>(fn)));
  }

  // Ends the pool: jobs that wait are dropped, running ones get the stop
  // grace to finish and are joined; a job still running after it (stuck on
  // a read that never ends) is left to run out on its detached thread.
  // Returns how many were left behind. Idempotent.
  std::size_t stop();

  // Threads alive now (running or idle), for tests and benchmarks.
  [[nodiscard]] std::size_t threads() const;

 private:
  struct JobBase {
    virtual ~JobBase() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Job final : JobBase {
    explicit Job(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };

  struct Shared {
    explicit Shared(Options o) : options(o) {}
    const Options options;
    std::mutex mutex;
    std::condition_variable wake;   // a job or stop for idle threads
    std::condition_variable ended;  // a thread handed itself over
    std::deque<std::unique_ptr<JobBase>> queue;
    std::unordered_map<std::thread::id, std::thread> running;
    std::vector<std::thread> finished;  // ended on their own; joined later
    std::size_t idle = 0;
    bool stopping = false;
  };

  void submit(std::unique_ptr<JobBase> job);
  static void work(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace qn
