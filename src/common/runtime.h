#pragma once
// The asynchronous runtime: an io_context run by worker threads for tasks
// (C++20 coroutines), a blocking pool that gives every blocking job a thread
// of its own while it runs (common/blocking_pool.h), and timers.
//
// Rules for tasks: never hold a lock across a co_await; hand GUI work to the
// MainThread seam instead of waiting for the main thread. A coroutine lambda
// takes what it uses as parameters, never as captures: the closure is gone
// once spawn() returns, the coroutine frame is not.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/blocking_pool.h"

namespace qn {

template <typename T>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  struct Options {
    unsigned workers = 2;     // threads running tasks
    unsigned blocking = 512;  // most threads of the blocking pool at once; more jobs queue
    // How long an idle blocking thread waits for work before it ends.
    std::chrono::milliseconds blocking_keep_alive{10'000};
    // How long stop() gives blocking jobs that still run; one stuck on a
    // read that never ends is left behind, so the program still ends.
    std::chrono::milliseconds blocking_stop_grace{1'000};
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }

  // Starts a task and never waits for it. An exception that escapes the
  // task is a fatal error of that task: it is reported and the task ends.
  void spawn(Task<void> task, const char* name = "task");

  // Runs a plain function on the runtime's worker threads.
  void post(std::function<void()> work) { asio::post(io_, std::move(work)); }

  // Runs `fn` on the blocking pool and resumes the awaiting task on the
  // runtime with its result. Exceptions of `fn` are rethrown in the task.
  template <typename F>
  auto blocking(F fn) -> Task<std::invoke_result_t<F>>;

  // Runs `fn` on the blocking pool and never waits for it: for work that
  // answers by itself (a file request's responder). An exception that
  // escapes it is reported like a failing task's.
  template <typename F>
  void spawn_blocking(F fn, const char* name = "blocking job");

  // Threads of the blocking pool alive now.
  [[nodiscard]] std::size_t blocking_threads() const { return pool_.threads(); }

  // Waits without holding a thread.
  static Task<void> sleep(std::chrono::steady_clock::duration duration);

  // Stops taking work, cancels what waits and joins every thread; blocking
  // jobs get the stop grace (see Options). Called by the orderly quit path,
  // which ends the process right after, so a job left behind never returns
  // into a runtime that is gone. Idempotent.
  void stop();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  BlockingPool pool_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

void report_blocking_failure(std::exception_ptr error, const char* name);

template <typename F>
void Runtime::spawn_blocking(F fn, const char* name) {
  pool_.post([fn = std::move(fn), name]() mutable {
    try {
      fn();
    } catch (...) {
      report_blocking_failure(std::current_exception(), name);
    }
  });
}

template <typename F>
auto Runtime::blocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [this, &fn](auto handler) mutable {
          pool_.post([fn = std::move(fn), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            try {
              fn();
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
          });
        },
        asio::use_awaitable);
  } else {
    // The value travels in an optional so that result types without a
    // default constructor can pass the error path.
    std::optional<R> result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                            void(std::exception_ptr, std::optional<R>)>(
        [this, &fn](auto handler) mutable {
          pool_.post([fn = std::move(fn), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            std::optional<R> value;
            try {
              value.emplace(fn());
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
              std::move(handler)(error, std::move(value));
            });
          });
        },
        asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace qn
