#include "common/runtime.h"

#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "common/fatal.h"

namespace qn {

Runtime::Runtime() : Runtime(Options{}) {}

// The worker count is the io_context's concurrency hint: with one worker,
// work posted from that worker stays in its own queue.
Runtime::Runtime(Options options)
    : io_(static_cast<int>(options.workers == 0 ? 1 : options.workers)),
      guard_(asio::make_work_guard(io_)),
      pool_(BlockingPool::Options{.max_threads = options.blocking == 0 ? 1 : options.blocking,
                                  .keep_alive = options.blocking_keep_alive,
                                  .stop_grace = options.blocking_stop_grace}) {
  const unsigned n = options.workers == 0 ? 1 : options.workers;
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A handler that throws must not take the worker down with it.
          report_escaped_exception(std::current_exception(), "runtime worker");
        }
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(Task<void> task, const char* name) {
  asio::co_spawn(io_, std::move(task), [name](std::exception_ptr error) {
    if (error) report_escaped_exception(error, name);
  });
}

Task<void> Runtime::sleep(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  pool_.stop();
}

void report_blocking_failure(std::exception_ptr error, const char* name) { report_escaped_exception(error, name); }

}  // namespace qn
